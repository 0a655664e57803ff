# Estimates with standard errors, overall and by domain.

fixture <- function() {
  set.seed(21)
  xy <- cbind(x = runif(400), y = runif(400))
  list(xy = xy, y = 50 + 20 * xy[, 1] + rnorm(400, sd = 3),
       region = ifelse(xy[, 2] < 0.4, "south", "north"),
       s = sample_local_pivotal(rep(0.1, 400), xy, seed = 3))
}

test_that("the overall estimate agrees with ht_total and the variance estimators", {
  f <- fixture()
  e <- estimate_total(f$y, f$s)
  expect_s3_class(e, "larkspur_estimate")
  expect_identical(e$total, ht_total(f$y, f$s))
  expect_identical(e$se, sqrt(local_mean_variance(f$y, f$s)))
  expect_equal(e$cv, e$se / e$total)
  expect_equal(e$mean, e$total / sum(1 / f$s$pi[f$s$units]))
  srs <- estimate_total(f$y, f$s, variance = "srs")
  expect_identical(srs$se, sqrt(srs_variance(f$y, f$s$units, population_size = 400)))
  # y for the sampled units only gives the same estimate
  expect_identical(estimate_total(f$y[f$s$units], f$s), e)
})

test_that("domain totals add up to the total and match the survey package", {
  f <- fixture()
  d <- estimate_total(f$y, f$s, by = f$region)
  expect_identical(d$domain, c("north", "south"))
  expect_equal(sum(d$total), estimate_total(f$y, f$s)$total)
  expect_equal(sum(d$sampled), length(f$s$units))
  for (r in d$domain) {
    inside <- f$region == r
    expect_identical(d$total[d$domain == r], ht_total(ifelse(inside, f$y, 0), f$s))
    expect_equal(d$mean[d$domain == r],
                 sum((f$y / f$s$pi)[f$s$units][inside[f$s$units]]) / sum((1 / f$s$pi)[f$s$units][inside[f$s$units]]))
  }
  # labels per sampled unit give the same table
  expect_identical(estimate_total(f$y, f$s, by = f$region[f$s$units]), d)
  skip_if_not_installed("survey")
  design <- as_svydesign(f$s, data.frame(y = f$y, region = f$region))
  theirs <- survey::svyby(~y, ~region, design, survey::svytotal)
  expect_equal(unname(coef(theirs)[d$domain]), d$total)
})

test_that("estimate_total() refuses what it cannot use, naming the argument", {
  f <- fixture()
  expect_error(estimate_total(f$y, f$s, by = f$region[1:3]), "`by` must have one label per unit \\(400\\)")
  bad <- f$region
  bad[f$s$units[2]] <- NA
  expect_error(estimate_total(f$y, f$s, by = bad), "`by` must give a domain for every sampled unit")
  expect_error(estimate_total(f$y, f$s, variance = "jackknife"), "`variance` must be one of")
  expect_error(estimate_total(f$y, f$s$units, pi = f$s$pi), "`coords` is needed")
  y <- f$y
  y[f$s$units[1]] <- NA
  expect_error(estimate_total(y, f$s), "`y` must be finite for every sampled unit", class = "error")
})

test_that("the estimate prints its standard error and CV", {
  f <- fixture()
  out <- capture.output(print(estimate_total(f$y, f$s, by = f$region)))
  expect_match(out[1], "Horvitz-Thompson estimates \\(local-mean variance\\), 40 of 400 units sampled")
  expect_true(any(grepl("cv", out)) && any(grepl("%", out[-1], fixed = TRUE)))
  expect_identical(class(as.data.frame(estimate_total(f$y, f$s))), "data.frame")
})
