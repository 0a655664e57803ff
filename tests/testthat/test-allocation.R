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
  expect_error(f(c(3L, 1000L), c(5, 0), c(4, 0.01), 12, "budget"),
               "the budget does not cover the strata that must be taken completely", fixed = TRUE)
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
