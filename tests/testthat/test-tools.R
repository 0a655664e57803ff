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

test_that("the README's install builds help pages and the vignette; tests keep a fast install", {
  skip_if_not(have_tree, "source tree not available")
  example <- readLines(file.path(root, "tools", "example.sh"))
  install <- grep("dev-install.sh", example, value = TRUE)
  expect_length(install, 1L)
  expect_match(install, "--full")
  dev <- readLines(file.path(root, "tools", "dev-install.sh"))
  full <- dev[seq(grep("if \\[ \"\\$full\" -eq 1 \\]", dev), grep("^else$", dev))]
  expect_true(any(grepl("R CMD build", full)))
  expect_false(any(grepl("--no-docs|--no-help|--no-build-vignettes", full)))
  fast <- dev[seq(grep("^else$", dev), length(dev))]
  expect_true(any(grepl("--no-docs --no-help", fast)))
  # the test runner uses the fast install
  runner <- readLines(file.path(root, "tools", "run-tests.sh"))
  expect_false(any(grepl("dev-install.sh --full", runner)))
})
