#!/usr/bin/env bash
# Installs larkspur into the user's R library, as users get it (help pages
# and the vignette included), and runs the example of tools/example.R: a
# survey's field work planned end to end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
lib=$(Rscript -e 'lib <- Sys.getenv("R_LIBS_USER"); if (!nzchar(lib)) lib <- .libPaths()[1]; dir.create(lib, recursive = TRUE, showWarnings = FALSE); cat(normalizePath(lib))')
# The vignette is built with knitr and markdown, from the configured repository.
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" LARKSPUR_LIB="$lib" Rscript tools/install-packages.R knitr markdown
echo "installing larkspur (with help pages and the vignette) into $lib"
bash tools/dev-install.sh --full "$lib"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript tools/example.R
echo
echo "Help: library(larkspur); ?plan_routes   (or help(plan_routes, package = \"larkspur\"))"
echo "Vignette: vignette(\"field-work\", package = \"larkspur\")"
