#!/usr/bin/env bash
# Installs larkspur into the user's R library and runs the example of
# tools/example.R: a survey's field work planned end to end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
lib=$(Rscript -e 'lib <- Sys.getenv("R_LIBS_USER"); if (!nzchar(lib)) lib <- .libPaths()[1]; dir.create(lib, recursive = TRUE, showWarnings = FALSE); cat(normalizePath(lib))')
echo "installing larkspur into $lib"
bash tools/dev-install.sh "$lib"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript tools/example.R
