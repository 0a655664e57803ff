# Inputs that once ran without end, gave wrong answers without a word, or
# failed on problems that have a solution. Each case runs in a child R
# process under a timeout, so a case that would hang fails by the timeout.

bounded_child <- '
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(larkspur, lib.loc = args[1]))
ok <- tryCatch(isTRUE(eval(parse(text = args[2]))), error = function(e) paste("error:", conditionMessage(e)))
cat("RESULT", ok, "\\n")
'

run_bounded <- function(check, timeout = 60) {
  script <- tempfile(fileext = ".R")
  writeLines(bounded_child, script)
  on.exit(unlink(script))
  lib <- dirname(system.file(package = "larkspur"))
  out <- suppressWarnings(system2("timeout", c(timeout, file.path(R.home("bin"), "Rscript"), "--vanilla", script,
                                               shQuote(lib), shQuote(check)), stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status == 124) return("timeout")
  line <- grep("^RESULT", out, value = TRUE)
  if (length(line) != 1L) return(paste(out, collapse = "\n"))
  sub("^RESULT ", "", trimws(line))
}

fails_with <- function(expr, pattern) {
  sprintf("grepl(%s, tryCatch({ %s; '' }, error = conditionMessage), fixed = TRUE)", deparse(pattern), expr)
}

bounded_cases <- data.frame(
  what = c(
    # calls and searches that had no end
    "a call plan of 2^31 - 1 calls whose units are never completed",
    "two-stage design with 1e16 secondary units",
    "two-stage design with 3e9 secondary units",
    "call-back factors over 2^31 - 1 calls",
    "simulated calls over 1e7 calls",
    "allocation whose N * S overflows",
    # extreme finite numbers
    "local pivotal sample with coordinates near 1e200",
    "cube sample balanced on values near 1e308",
    "inclusion probabilities of sizes near 1e308",
    "travel matrix across 1e308",
    "travel matrix across 2e308",
    "allocation with a standard deviation of 1e308",
    "two-stage routine with 1e308 secondary units",
    "estimates beyond the largest double",
    "multivariate and two-stage allocations beyond the largest double",
    # solvable problems and inputs that were ignored
    "a budget used up by a complete stratum",
    "compromise with the budget of a census",
    "an integer travel matrix",
    "an infinite certificate time",
    "seeds beyond 2^52"),
  check = c(
    fails_with("plan_calls(travel_matrix(rbind(c(0,0),c(1,0),c(0,1),c(1,1))), depots = 1, completed_at = c(0,0,0),
                max_calls = .Machine$integer.max, iterations = 1)", "at most 1000 calls can be routed"),
    fails_with("allocate_two_stage(400, m_secondary = 1e16, 40, 200, c1 = 60, c2 = 4, target_variance = 0.05)",
               "m_secondary"),
    fails_with("allocate_two_stage(400, m_secondary = 3e9, 40, 200, c1 = 60, c2 = 4, target_variance = 0.05)",
               "m_secondary"),
    fails_with("callback_factors(0.5, max_calls = .Machine$integer.max)", "max_calls"),
    fails_with("simulate_calls(rep(0.5, 1000), max_calls = 1e7)", "max_calls"),
    "a <- allocate(size = c(2^31-1, 2^31-1), sd = c(1e300, 1e300), cost = c(1e-300, 1e-300), budget = 1e308);
     all(a$n == 2^31 - 1)",
    "all(sapply(1:100, function(s) sum(sample_local_pivotal(rep(0.5, 10), cbind(c(0, 1e200 * (1:9)), 0),
                                                            seed = s)$selected)) == 5)",
    "all(sapply(1:100, function(s) sum(sample_cube(rep(0.3, 10), cbind(0.3, rep(1e308, 10)), seed = s)$selected)) == 3)",
    "isTRUE(all.equal(as.vector(inclusion_probabilities(c(1e308, 1e308, 1e308), 2)), rep(2/3, 3)))",
    "m <- travel_matrix(cbind(c(0, 1e308), 0)); all(is.finite(m)) && m[1, 2] == 1e308",
    fails_with("travel_matrix(cbind(c(-1e308, 1e308), 0))", "coordinates are too far apart"),
    fails_with("larkspur:::allocate_rs(c(100L, 200L), c(1e308, 1), c(1, 1), 100, 'budget')",
               "the standard deviations are too large"),
    fails_with("larkspur:::two_stage_rs(400L, 1e308, 40, 200, 60, 4, 0.05, 'variance')",
               "at most 10000000"),
    paste(fails_with("larkspur:::ht_total_rs(c(1e308, 1), c(0.5, 0.5), c(TRUE, TRUE))", "exceeds the largest double"),
          "&&", fails_with("larkspur:::srs_variance_rs(c(1e200, 0, 1), c(TRUE, TRUE, TRUE), 10L)",
                           "exceeds the largest double")),
    paste(fails_with("larkspur:::allocate_multi_rs(c(100L, 300L, 50L), c(1, 1e308, 4), c(1, 2, 3, 4, 5, 6), c(5e4, 5e4))",
                     "exceeds the largest double"), "&&",
          fails_with("larkspur:::two_stage_rs(400L, 25, 1e308, 200, 60, 4, 5000, 'budget')",
                     "exceeds the largest double")),
    "all(allocate(size = c(500, 1000), sd = c(10, 0), cost = 1, budget = 500)$n == c(498, 2))",
    "a <- allocate_compromise(c(10, 10), sd = cbind(c(1, 1), c(2, 2)), budget = 1000); all(a$n == 10)",
    "m <- matrix(c(0L, 3L, 4L, 3L, 0L, 5L, 4L, 5L, 0L), 3); plan_routes(m, depots = 1, seed = 1)$total == 12",
    "set.seed(3); xy <- rbind(c(5, 5), matrix(runif(40, 0, 10), ncol = 2));
     r <- plan_routes(travel_matrix(xy), depots = 1, iterations = 50, certify_time = Inf, seed = 1); isTRUE(r$optimal)",
    paste(fails_with("simulate_calls(0.5, seed = 2^53)", "`seed` must be at most 2^52"), "&&",
          "identical(attr(simulate_calls(0.5, seed = 2^52), 'seed'), 2^52)")),
  stringsAsFactors = FALSE
)

test_that("no input runs without end, and extreme or unusual inputs give a right answer or a clear error", {
  skip_on_os("windows")
  skip_if(Sys.which("timeout") == "", "needs timeout")
  for (k in seq_len(nrow(bounded_cases))) {
    expect_identical(run_bounded(bounded_cases$check[k]), "TRUE", label = bounded_cases$what[k])
  }
})
