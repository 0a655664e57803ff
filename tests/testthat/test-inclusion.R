ip <- function(...) larkspur:::inclusion_probabilities_rs(...)

test_that("worked cases", {
  expect_identical(ip(c(1, 2, 3), 2L), c(1 / 3, 2 / 3, 1))
  expect_identical(ip(c(10, 9, 1), 2L), c(1, 0.9, 0.1))
  expect_identical(ip(c(10, 1, 1), 2L), c(1, 0.5, 0.5))
  expect_identical(ip(c(1, 2, 3), 3L), c(1, 1, 1))
  expect_identical(ip(c(0, 5, 5), 2L), c(0, 1, 1))
  expect_identical(ip(c(-0, 2, 2), 1L), c(0, 0.5, 0.5))
})

test_that("errors", {
  expect_error(ip(c(1, 2, 3), 0L), "sample size 0 must be between 1 and the population size 3", fixed = TRUE)
  expect_error(ip(c(1, 2, 3), 4L), "sample size 4 must be between 1 and the population size 3", fixed = TRUE)
  expect_error(ip(c(1, 2, 3), -1L),
               "sample size 18446744073709551615 must be between 1 and the population size 3", fixed = TRUE)
  expect_error(ip(numeric(0), 1L), "sample size 1 must be between 1 and the population size 0", fixed = TRUE)
  expect_error(ip(c(0, 0, 5), 2L), "only 1 units have a positive size, fewer than the sample size 2", fixed = TRUE)
  for (bad in list(-1e-300, NA_real_, NaN, Inf)) {
    expect_error(ip(c(1, bad, 3), 1L), "sizes must be finite and non-negative", fixed = TRUE)
  }
})

test_that("probabilities sum to n and respect [0, 1] on skewed sizes", {
  set.seed(11)
  size <- c(rlnorm(2000, sdlog = 2), rep(0, 50))
  for (n in c(1L, 50L, 500L)) {
    p <- ip(size, n)
    expect_equal(sum(p), n, tolerance = 1e-12)
    expect_true(all(p >= 0 & p <= 1))
    expect_true(all(p[size == 0] == 0))
  }
})
