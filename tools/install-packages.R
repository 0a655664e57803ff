# Installs R packages that are missing, from the package repository R is
# configured with (getOption("repos"), usually set in Rprofile.site or
# ~/.Rprofile). Sourced by the benchmarks and CI; also runs as a script:
#   Rscript tools/install-packages.R testthat knitr markdown
# Set LARKSPUR_LIB to install into another library than the first of
# .libPaths().

# The configured repositories, or an error that says how to set one.
configured_repos <- function() {
  repos <- getOption("repos")
  repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
  if (length(repos) == 0L) {
    stop("no package repository is configured: set one with options(repos = c(CRAN = \"<mirror>\")) ",
         "in your Rprofile, then run this again", call. = FALSE)
  }
  repos
}

# Installs those of `pkgs` that cannot be loaded; returns the ones still
# missing afterwards.
install_missing <- function(pkgs, lib = NULL, quiet = TRUE) {
  missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing) == 0L) return(character())
  if (is.null(lib)) lib <- .libPaths()[1L]
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  utils::install.packages(missing, lib = lib, repos = configured_repos(), quiet = quiet)
  missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
}

if (!interactive() && sys.nframe() == 0L) {
  pkgs <- commandArgs(trailingOnly = TRUE)
  lib <- Sys.getenv("LARKSPUR_LIB")
  left <- install_missing(pkgs, lib = if (nzchar(lib)) lib else NULL, quiet = FALSE)
  if (length(left)) stop("could not install: ", paste(left, collapse = ", "), call. = FALSE)
}
