#!/usr/bin/env bash
# Installs the package from a clean copy of the working tree into LIBDIR, so
# that several builds can run at once without sharing object files.
# Usage: tools/dev-install.sh LIBDIR
set -euo pipefail
lib=${1:?usage: tools/dev-install.sh LIBDIR}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/larkspur"
(cd "$root" && tar --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='src/engine/build*' \
  --exclude='*.Rcheck' --exclude='bench/.lib' --exclude='larkspur_*.tar.gz' -cf - .) | (cd "$tmp/larkspur" && tar -xf -)
MAKEFLAGS="-j${LARKSPUR_JOBS:-2}" R CMD INSTALL --no-test-load --no-docs --no-help --no-byte-compile \
  -l "$lib" "$tmp/larkspur" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; exit 1; }
