has_routine <- function(name) exists(name, envir = asNamespace("larkspur"), inherits = FALSE)

test_that("ht_total() accepts indices, logical vectors and samples alike", {
  skip_if_not(has_routine("ht_total_rs"))
  y <- c(10, 20, 30)
  p <- c(0.5, 0.25, 1)
  expect_identical(ht_total(y, c(1, 2), p), 100)
  expect_identical(ht_total(y, c(TRUE, TRUE, FALSE), p), 100)
  expect_identical(ht_total(c(10, 20, NA), c(1, 2), c(0.5, 0.25, NA)), 100)
  expect_identical(ht_total(y, integer(), p), 0)
  expect_error(ht_total(y, c(1, 2)), "`pi` is needed when `sample` is not a larkspur sample")
  expect_error(ht_total(c(10, NA, 30), c(2, 3), p),
               "`y` must be finite for every sampled unit, but unit 2 is not")
  expect_error(ht_total(y, c(1, 3), c(0.5, 0.25, 0)),
               "`pi` must lie in \\(0, 1\\] for every sampled unit, but unit 3 has 0")
  expect_error(ht_total(y, c(1, 4), p), "`sample` must hold unit indices between 1 and 3")
})

test_that("the estimators take pi and coordinates from a sample", {
  skip_if_not(has_routine("local_pivotal_rs") && has_routine("local_mean_variance_rs") &&
                has_routine("spatial_balance_rs"))
  set.seed(3)
  xy <- cbind(runif(200), runif(200))
  y <- 10 + 5 * xy[, 1] + rnorm(200)
  p <- rep(0.1, 200)
  s <- sample_local_pivotal(p, xy, seed = 4)
  expect_identical(ht_total(y, s), larkspur:::ht_total_rs(y, p, s$selected))
  expect_identical(local_mean_variance(y, s),
                   larkspur:::local_mean_variance_rs(as.vector(t(xy)), 2L, y, p, s$selected, 4L))
  expect_identical(local_mean_variance(y, s, k = 2), local_mean_variance(y, s$units, p, xy, k = 2))
  expect_identical(spatial_balance(s), larkspur:::spatial_balance_rs(as.vector(t(xy)), 2L, p, s$selected))
  expect_identical(spatial_balance(s$units, pi = p, coords = xy), spatial_balance(s))
  expect_error(local_mean_variance(y, s, k = 0), "`k` must be at least 1")
  expect_error(local_mean_variance(y, s$units, p), "`coords` is needed")
  expect_error(local_mean_variance(y, 5, p, xy), "`sample` must hold at least two units")
  expect_error(spatial_balance(integer(), pi = p, coords = xy), "`sample` must hold at least one unit")
})

test_that("srs_variance() uses the population size and checks it", {
  skip_if_not(has_routine("srs_variance_rs"))
  expect_equal(srs_variance(c(1, 2, 3, 4), 1:4, population_size = 8), 40 / 3)
  expect_identical(srs_variance(c(1, 2, 3, 4), 1:4), 0)
  expect_error(srs_variance(c(1, 2, 3), 1), "`sample` must hold at least two units")
  expect_error(srs_variance(c(1, 2, 3), 1:3, population_size = 2),
               "`population_size` \\(2\\) must be at least the sample size \\(3\\)")
})
