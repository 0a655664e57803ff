#!/usr/bin/env bash
# Installs the package from a clean copy of the working tree into LIBDIR, so
# that several builds can run at once without sharing object files.
# Usage: tools/dev-install.sh [--full] LIBDIR
#   By default a fast install for tests: no help pages, no vignette, no
#   byte-compilation. With --full the package is built as users get it
#   (R CMD build, which builds the vignette; knitr and markdown are needed)
#   and installed with its help pages and vignette.
set -euo pipefail
full=0
if [ "${1:-}" = "--full" ]; then
  full=1
  shift
fi
lib=${1:?usage: tools/dev-install.sh [--full] LIBDIR}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/larkspur"
(cd "$root" && tar --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='src/engine/build*' \
  --exclude='*.Rcheck' --exclude='bench/.lib' --exclude='larkspur_*.tar.gz' --exclude='./build' \
  -cf - .) | (cd "$tmp/larkspur" && tar -xf -)
export MAKEFLAGS="-j${LARKSPUR_JOBS:-2}"
if [ "$full" -eq 1 ]; then
  # R CMD build installs the package into a temporary library to build the
  # vignette; the tarball then holds the built vignette for the install.
  (cd "$tmp" && R_LIBS="$lib${R_LIBS:+:$R_LIBS}" R CMD build larkspur >"$tmp/build.log" 2>&1) ||
    { cat "$tmp/build.log" >&2; exit 1; }
  R CMD INSTALL -l "$lib" "$tmp"/larkspur_*.tar.gz >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; exit 1; }
else
  R CMD INSTALL --no-test-load --no-docs --no-help --no-byte-compile \
    -l "$lib" "$tmp/larkspur" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; exit 1; }
fi
