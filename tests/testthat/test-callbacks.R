test_that("simulate_calls_rs gives the completing call of each unit", {
  out <- larkspur:::simulate_calls_rs(c(1, 0, 1, 0.5), 3L, 11)
  expect_type(out, "integer")
  expect_length(out, 4L)
  expect_identical(out[1:3], c(1L, 0L, 1L))
  expect_true(out[4] %in% 0:3)
  # the same seed gives the same draws; seeds are truncated like every seed
  expect_identical(larkspur:::simulate_calls_rs(rep(0.4, 50), 4L, 7),
                   larkspur:::simulate_calls_rs(rep(0.4, 50), 4L, 7.9))
})

test_that("a unit's outcome depends on its position, not on earlier units", {
  a <- larkspur:::simulate_calls_rs(c(0, 0, 0.35, 0.6), 5L, 3)
  b <- larkspur:::simulate_calls_rs(c(1, 0.2, 0.35, 0.6), 5L, 3)
  expect_identical(a[3:4], b[3:4])
})

test_that("simulate_calls_rs edge cases and errors", {
  expect_identical(larkspur:::simulate_calls_rs(numeric(0), 2L, 1), integer(0))
  expect_error(larkspur:::simulate_calls_rs(numeric(0), 0L, 1), "at least one call is needed", fixed = TRUE)
  expect_error(larkspur:::simulate_calls_rs(0.5, -3L, 1), "at least one call is needed", fixed = TRUE)
  for (bad in list(1.5, NaN, NA_real_, -0.1)) {
    expect_error(larkspur:::simulate_calls_rs(c(0.2, bad), 3L, 1),
                 "contact probabilities must be in [0, 1]", fixed = TRUE)
  }
  # the probability check comes before the call count
  expect_error(larkspur:::simulate_calls_rs(1.5, 0L, 1), "contact probabilities must be in [0, 1]", fixed = TRUE)
  expect_error(larkspur:::simulate_calls_rs(1L, 3L, 1), "Expected Doubles got Integers", fixed = TRUE)
  expect_error(larkspur:::simulate_calls_rs(0.5, 2.5, 1), "not a whole number", fixed = TRUE)
})

test_that("callback_factors_rs gives the closed-form multipliers", {
  expect_identical(larkspur:::callback_factors_rs(1, 3L), list(visits = 1, travel = 1, completed = 1))
  expect_identical(larkspur:::callback_factors_rs(0, 4L), list(visits = 4, travel = 4, completed = 0))
  expect_identical(larkspur:::callback_factors_rs(0.5, 2L),
                   list(visits = 1.5, travel = 1 + sqrt(0.5), completed = 0.75))
  p <- 0.23
  w <- (1 - p)^(0:4)
  out <- larkspur:::callback_factors_rs(p, 5L)
  expect_equal(out$visits, sum(w), tolerance = 1e-15)
  expect_equal(out$travel, sum(sqrt(w)), tolerance = 1e-15)
  expect_identical(out$completed, 1 - (1 - p)^5)
})

test_that("callback_factors_rs errors", {
  expect_error(larkspur:::callback_factors_rs(0.5, 0L), "at least one call is needed", fixed = TRUE)
  expect_error(larkspur:::callback_factors_rs(0.5, -2L), "at least one call is needed", fixed = TRUE)
  expect_error(larkspur:::callback_factors_rs(-0.1, 2L), "the contact probability must be in [0, 1]", fixed = TRUE)
  expect_error(larkspur:::callback_factors_rs(NaN, 0L), "the contact probability must be in [0, 1]", fixed = TRUE)
  expect_error(larkspur:::callback_factors_rs(NA_real_, 2L), "Must not be NA.", fixed = TRUE)
})
