# Allocation routines: argument handling, messages and result lists.

test_that("allocate_rs returns its four elements with their R types", {
  r <- larkspur:::allocate_rs(c(100L, 50L, 20L), c(10, 4, 30), c(1, 2, 4), 120, "budget")
  expect_named(r, c("n", "cost", "variance", "bounded"))
  expect_type(r$n, "integer")
  expect_type(r$cost, "double")
  expect_type(r$variance, "double")
  expect_type(r$bounded, "logical")
  expect_length(r$n, 3)
  expect_lte(r$cost, 120 + 1e-9)
  expect_equal(r$cost, sum(r$n * c(1, 2, 4)))
  N <- c(100, 50, 20)
  S <- c(10, 4, 30)
  expect_equal(r$variance, sum((1 - r$n / N) * N^2 * S^2 / r$n))
})

test_that("allocate_rs worked cases: one stratum, census, exactly two units", {
  one <- larkspur:::allocate_rs(100L, 3, 2, 41, "budget")
  expect_identical(one$n, 20L)
  expect_identical(one$cost, 40)
  expect_false(one$bounded)

  census <- larkspur:::allocate_rs(c(50L, 80L, 20L), c(4, 1, 9), c(1.25, 3.5, 0.75), 1e6, "budget")
  expect_identical(census$n, c(50L, 80L, 20L))
  expect_identical(census$variance, 0)
  expect_true(census$bounded)

  two <- larkspur:::allocate_rs(c(50L, 80L, 20L), c(4, 1, 9), c(1.25, 3.5, 0.75), 11, "budget")
  expect_identical(two$n, c(2L, 2L, 2L))

  big_target <- larkspur:::allocate_rs(c(50L, 80L), c(4, 1), c(1.25, 3.5), 1e12, "variance")
  expect_identical(big_target$n, c(2L, 2L))
  expect_true(big_target$bounded)

  flat <- larkspur:::allocate_rs(c(50L, 80L), c(0, 0), c(1.25, 3.5), 3, "variance")
  expect_identical(flat$n, c(2L, 2L))
  expect_identical(flat$variance, 0)
})

test_that("allocate_rs gives equal ratios to the lowest stratum", {
  r <- larkspur:::allocate_rs(c(20L, 20L, 20L), c(1, 1, 1), c(1, 1, 1), 10, "budget")
  expect_identical(r$n, c(3L, 3L, 4L))
})

test_that("allocate_rs messages reach R unchanged", {
  f <- function(...) larkspur:::allocate_rs(...)
  expect_error(f(c(10L, 10L), c(1, 1), 1, 10, "budget"), "size, sd and cost must have the same length", fixed = TRUE)
  # lengths are checked before the mode
  expect_error(f(c(10L, 10L), c(1, 1), 1, 10, "Budget"), "size, sd and cost must have the same length", fixed = TRUE)
  expect_error(f(10L, 1, 1, 10, "Budget"), "unknown mode Budget", fixed = TRUE)
  expect_error(f(10L, 1, 1, 10, "VARIANCE"), "unknown mode VARIANCE", fixed = TRUE)
  expect_error(f(integer(), double(), double(), 10, "budget"), "at least one stratum is needed", fixed = TRUE)
  expect_error(f(c(10L, NA), c(1, 1), c(1, 1), 10, "budget"), "stratum 1 has fewer than two units", fixed = TRUE)
  expect_error(f(c(10L, -5L), c(1, 1), c(1, 1), 10, "variance"), "stratum 1 has fewer than two units", fixed = TRUE)
  expect_error(f(c(10L, 10L), c(NA, 1), c(1, 1), 10, "budget"), "stratum 0 has an invalid standard deviation",
               fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1, 0), 10, "budget"), "stratum 1 must have a positive cost", fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1, 1), NaN, "budget"), "the budget must be positive", fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1, 1), Inf, "variance"), "the target variance must be positive", fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1.5, 2), 6.5, "budget"),
               "the budget 6.5 does not cover two units per stratum (cost 7)", fixed = TRUE)
  expect_error(f(10L, 1, 1e20, 100, "budget"),
               "the budget 100 does not cover two units per stratum (cost 200000000000000000000)", fixed = TRUE)
  expect_error(f(c(10L, 10L), c(0, 0), c(1, 1), 100, "budget"),
               "every stratum has zero standard deviation; nothing to allocate", fixed = TRUE)
  # complete strata that would use up the budget give back units instead
  expect_identical(f(c(500L, 1000L), c(10, 0), c(1, 1), 500, "budget")$n, c(498L, 2L))
})

test_that("allocate_rs converts its arguments in order", {
  f <- function(...) larkspur:::allocate_rs(...)
  expect_error(f(c(10, 10), c(1, 1), c(1, 1), 10, "budget"), "Expected Integers got Doubles", fixed = TRUE)
  expect_error(f(10L, 1L, 1, 10, "budget"), "Expected Doubles got Integers", fixed = TRUE)
  expect_error(f(10L, 1, "a", 10, "budget"), "Expected Doubles got Strings", fixed = TRUE)
  expect_error(f(10L, 1, 1, NA_real_, "budget"), "Must not be NA.", fixed = TRUE)
  expect_error(f(10L, 1, 1, 10, NA_character_), "Must not be NA.", fixed = TRUE)
  expect_error(f(10L, 1, 1, 10, 1), "Expected Strings got Doubles", fixed = TRUE)
  # an integer target is read as a double
  expect_identical(f(100L, 3, 2, 41L, "budget")$n, 20L)
})

test_that("allocate_multi_rs returns its five elements", {
  sd <- c(10, 1, 20, 2, 5, 8)  # 3 strata x 2 variables, row-major
  r <- larkspur:::allocate_multi_rs(c(100L, 200L, 50L), c(1, 2, 4), sd, c(2e5, 3e4))
  expect_named(r, c("n", "cost", "attained", "bounded", "multipliers"))
  expect_type(r$n, "integer")
  expect_type(r$attained, "double")
  expect_type(r$bounded, "logical")
  expect_length(r$multipliers, 2)
  expect_true(all(r$attained <= c(2e5, 3e4) * (1 + 1e-9)))
  S <- matrix(sd, nrow = 3, byrow = TRUE)
  N <- c(100, 200, 50)
  expect_equal(r$attained, colSums(N^2 * S^2 / r$n - N * S^2))
  expect_identical(r$cost, sum(r$n * c(1, 2, 4)))
})

test_that("allocate_multi_rs edge cases and messages", {
  flat <- larkspur:::allocate_multi_rs(c(100L, 200L), c(1, 2), c(0, 0, 0, 0), c(1, 2))
  expect_identical(flat$n, c(2L, 2L))
  expect_identical(flat$multipliers, c(1e-6, 1e-6))
  expect_true(flat$bounded)
  shape <- "sizes and costs need one entry per stratum, sd one row per stratum and one column per target"
  f <- function(...) larkspur:::allocate_multi_rs(...)
  expect_error(f(integer(), double(), double(), 1), shape, fixed = TRUE)
  expect_error(f(10L, 1, 1, double()), shape, fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1, 1, 1), 1), shape, fixed = TRUE)
  expect_error(f(c(10L, NA), c(1, 1), c(1, 1), 1), "every stratum needs at least two units", fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 0), c(1, 1), 1), "costs must be positive", fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1, NA), 1), "standard deviations must be finite and non-negative",
               fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1, 1), 0), "target variances must be positive", fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1e10, 1), 1e-9),
               "a target variance cannot be met even by observing every unit", fixed = TRUE)
  expect_error(f(c(10L, 10L), 1L, c(1, 1), 1), "Expected Doubles got Integers", fixed = TRUE)
})

test_that("two_stage_rs returns its seven elements", {
  r <- larkspur:::two_stage_rs(1000L, 20, 4, 40, 16, 1, 1000, "budget")
  expect_named(r, c("n", "m", "m_optimal", "cost", "variance_mean", "variance_total", "bounded"))
  expect_type(r$n, "integer")
  expect_type(r$m, "integer")
  expect_type(r$m_optimal, "double")
  expect_type(r$bounded, "logical")
  expect_lte(r$cost, 1000)
  expect_identical(r$cost, 16 * r$n + 1 * (r$n * r$m))
  expect_identical(r$m_optimal, sqrt((40 * 16) / ((4 - 40 / 20) * 1)))
  expect_identical(r$variance_total, ((20 * 1000) * (20 * 1000)) * r$variance_mean)
  v <- larkspur:::two_stage_rs(1000L, 20, 4, 40, 16, 1, r$variance_mean, "variance")
  expect_lte(v$variance_mean, r$variance_mean * (1 + 1e-9))
  expect_lte(v$cost, r$cost + 1e-9)
})

test_that("two_stage_rs edge cases and messages", {
  tight <- larkspur:::two_stage_rs(50L, 8, 2, 10, 3, 1.5, 9, "budget")
  expect_identical(c(tight$n, tight$m), c(2L, 1L))
  expect_identical(larkspur:::two_stage_rs(100L, 10, 1, 10, 5, 1, 200, "budget")$m_optimal, 10)
  f <- function(...) larkspur:::two_stage_rs(...)
  pop <- "the population needs at least two primary units and one secondary unit"
  expect_error(f(0L, 5, 1, 1, 1, 1, 10, "budget"), pop, fixed = TRUE)
  expect_error(f(-3L, 5, 1, 1, 1, 1, 10, "budget"), pop, fixed = TRUE)
  expect_error(f(10L, 0.5, 1, 1, 1, 1, 10, "budget"), pop, fixed = TRUE)
  expect_error(f(10L, 5, -1, 1, 1, 1, 10, "budget"), "variance components must be finite and non-negative",
               fixed = TRUE)
  expect_error(f(10L, 5, 1, 1, 0, 1, 10, "variance"), "costs must be positive", fixed = TRUE)
  expect_error(f(10L, 5, 1, 1, 1, 1, 0, "budget"), "the budget must be positive", fixed = TRUE)
  expect_error(f(10L, 5, 1, 1, 1, 1, NaN, "variance"), "the target variance must be positive", fixed = TRUE)
  expect_error(f(10L, 5, 1, 1, 1, 1, 3.99, "budget"),
               "the budget covers fewer than two primary units with one secondary unit each", fixed = TRUE)
  expect_error(f(10L, 5.5, 1, 10, 1, 1, 1e-6, "variance"),
               "the target variance cannot be reached even by observing every unit", fixed = TRUE)
  # the mode is checked before the engine validates anything
  expect_error(f(0L, 5, 1, 1, 1, 1, 10, "Budget"), "unknown mode Budget", fixed = TRUE)
  expect_error(f(10L, 5, 1, 1, 1, 1, 10, "cost"), "unknown mode cost", fixed = TRUE)
  expect_error(f(2.5, 5, 1, 1, 1, 1, 10, "budget"),
               "Failed to convert a float to a whole number: not a whole number. Actual value received: 2.5",
               fixed = TRUE)
  expect_identical(f(50, 8, 2, 10, 3, 1.5, 9, "budget")$n, 2L)
})

test_that("allocate_compromise_rs returns its nine elements", {
  sd <- c(10, 1, 20, 2, 5, 8)
  for (crit in c("minimax", "weighted", "average")) {
    r <- larkspur:::allocate_compromise_rs(c(100L, 200L, 50L), c(1, 2, 4), sd, 300, c(3, 1), crit)
    expect_named(r, c("n", "cost", "attained", "optimum", "loss", "weights", "individual", "gap", "bounded"))
    expect_type(r$n, "integer")
    expect_length(r$individual, 6)
    expect_type(r$gap, "double")
    expect_type(r$bounded, "logical")
    expect_lte(sum(r$n * c(1, 2, 4)), 300 * (1 + 1e-12))
    expect_equal(r$loss, r$attained / r$optimum)
    expect_true(all(r$loss >= 1 - 1e-9))
  }
  w <- larkspur:::allocate_compromise_rs(c(100L, 200L, 50L), c(1, 2, 4), sd, 300, c(3, 1), "weighted")
  expect_identical(w$weights, c(0.75, 0.25))
  expect_identical(w$gap, 0)
  e <- larkspur:::allocate_compromise_rs(c(100L, 200L, 50L), c(1, 2, 4), sd, 300, double(), "average")
  expect_identical(e$weights, c(0.5, 0.5))
})

test_that("allocate_compromise_rs with one variable gives its own optimum", {
  r <- lapply(c("minimax", "weighted", "average"), function(k)
    larkspur:::allocate_compromise_rs(c(100L, 200L, 50L), c(1, 2, 4), c(10, 20, 5), 300, double(), k))
  expect_identical(r[[1]]$gap, 0)
  expect_identical(r[[1]]$weights, 1)
  expect_identical(r[[1]]$n, r[[2]]$n)
  expect_identical(r[[2]]$n, r[[3]]$n)
})

test_that("allocate_compromise_rs messages", {
  f <- function(...) larkspur:::allocate_compromise_rs(...)
  expect_error(f(c(10L, 10L), c(1, 1), c(1, 1), 10, double(), "Minimax"), "unknown criterion Minimax", fixed = TRUE)
  # the criterion is checked before the engine validates anything
  expect_error(f(integer(), double(), double(), 10, double(), "best"), "unknown criterion best", fixed = TRUE)
  expect_error(f(integer(), double(), double(), 10, double(), "minimax"),
               "sizes and costs need one entry per stratum, sd one row per stratum and one column per variable",
               fixed = TRUE)
  expect_error(f(c(10L, NA), c(1, 1), c(1, 1), 10, double(), "weighted"), "every stratum needs at least two units",
               fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1, 1), 10, c(1, 2), "weighted"), "weights need one entry per variable",
               fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1, 1), 10, -1, "weighted"), "weights must be finite and non-negative",
               fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1, 1), 10, 0, "weighted"), "at least one weight must be positive",
               fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1.5), c(1, 1), 4.5, double(), "weighted"),
               "the budget 4.5 does not cover two units per stratum (cost 5)", fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1, 0, 2, 0), 10, double(), "average"),
               "variable 1 has no variance under its own optimum for this budget; its relative loss is undefined",
               fixed = TRUE)
  expect_error(f(c(10L, 10L), c(1, 1), c(1, 1), 10, 1L, "weighted"), "Expected Doubles got Integers", fixed = TRUE)
})

test_that("dual_frame_rs returns its ten elements", {
  args <- list(c(4000L, 1500L, 9000L), c(50, 80, 30), c(20, 35, 15), 10, 4, 1, 1.5)
  r <- do.call(larkspur:::dual_frame_rs, c(args, list(0.5, 5000, "budget")))
  expect_named(r, c("n_a", "n_b", "theta", "cost", "variance", "variance_a", "variance_b", "overlap_a",
                    "overlap_b", "bounded"))
  expect_type(r$n_a, "integer")
  expect_type(r$n_b, "integer")
  expect_identical(r$theta, 0.5)
  expect_lte(r$cost, 5000)
  expect_identical(r$variance, r$variance_b + r$variance_a)
  expect_identical(r$overlap_a, (1500 * r$n_a) / 5500)
  opt <- do.call(larkspur:::dual_frame_rs, c(args, list(-1, 5000, "budget")))
  expect_lte(opt$variance, r$variance)
  grid <- vapply(0:100 / 100, function(t) do.call(larkspur:::dual_frame_rs, c(args, list(t, 5000, "budget")))$variance, 0)
  expect_true(all(opt$variance <= grid))
  v <- do.call(larkspur:::dual_frame_rs, c(args, list(-1, r$variance, "variance")))
  expect_lte(v$variance, r$variance * (1 + 1e-9))
})

test_that("dual_frame_rs messages", {
  f <- function(size = c(4000L, 1500L, 9000L), mean = c(50, 80, 30), sd = c(20, 35, 15), theta = 0.5,
                target = 5000, mode = "budget", deff_a = 1)
    larkspur:::dual_frame_rs(size, mean, sd, 10, 4, deff_a, 1.5, theta, target, mode)
  three <- "size, mean and sd must describe the three domains a, ab, b"
  expect_error(f(size = c(1L, 2L)), three, fixed = TRUE)
  expect_error(f(sd = c(1, 2, 3, 4), mode = "x"), three, fixed = TRUE)
  expect_error(f(mode = "Budget"), "unknown mode Budget", fixed = TRUE)
  expect_error(f(mean = c(1, NA, 2)), "domain ab has an invalid mean or sd", fixed = TRUE)
  expect_error(f(size = c(1L, NA, 0L)), "each frame needs at least two units", fixed = TRUE)
  expect_error(f(theta = 1.5), "theta must lie in [0, 1]", fixed = TRUE)
  expect_error(f(theta = NaN), "theta must lie in [0, 1]", fixed = TRUE)
  expect_error(f(target = -1), "the budget must be positive", fixed = TRUE)
  expect_error(f(target = -1, mode = "variance"), "the target variance must be positive", fixed = TRUE)
  expect_error(f(deff_a = Inf), "stratum 0 has an invalid standard deviation", fixed = TRUE)
  expect_error(f(deff_a = 0), "design effects must be positive", fixed = TRUE)
  expect_error(f(target = 10), "the budget 10 does not cover two units per stratum (cost 28)", fixed = TRUE)
  expect_error(f(mean = c(0, 0, 0), sd = c(0, 0, 0), theta = -1),
               "every stratum has zero standard deviation; nothing to allocate", fixed = TRUE)
  expect_identical(f(theta = 0)$theta, 0)
})
