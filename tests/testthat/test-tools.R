# The developer scripts of the source tree (not installed with the package).
root <- testthat::test_path("..", "..")
have_tree <- file.exists(file.path(root, "tools", "install-packages.R"))

test_that("packages are installed from the configured repository, never a written-in address", {
  skip_if_not(have_tree, "source tree not available")
  env <- new.env()
  sys.source(file.path(root, "tools", "install-packages.R"), envir = env)
  withr_repos <- function(value, code) {
    old <- options(repos = value)
    on.exit(options(old))
    code
  }
  for (unset in list(NULL, c(CRAN = "@CRAN@"), character(), c(CRAN = ""))) {
    expect_error(withr_repos(unset, env$configured_repos()), "no package repository is configured")
  }
  expect_identical(withr_repos(c(CRAN = "https://mirror.example"), env$configured_repos()),
                   c(CRAN = "https://mirror.example"))
  # nothing already installed is fetched again
  expect_identical(withr_repos(NULL, env$install_missing("stats")), character())
  scripts <- list.files(file.path(root, c("bench", "tools", ".ci")), recursive = TRUE, full.names = TRUE,
                        all.files = TRUE, pattern = "(\\.R|\\.sh|run)$")
  scripts <- scripts[!grepl("/\\.lib/", scripts)]
  for (f in scripts) {
    text <- readLines(f, warn = FALSE)
    expect_false(any(grepl("repos *= *\"(https?|ftp)://", text)), info = f)
  }
})
