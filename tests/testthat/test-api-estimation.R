test_that("ht_total() accepts indices, logical vectors and samples alike", {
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
  set.seed(3)
  xy <- cbind(runif(200), runif(200))
  y <- 10 + 5 * xy[, 1] + rnorm(200)
  p <- rep(0.1, 200)
  s <- sample_local_pivotal(p, xy, seed = 4)
  expect_identical(ht_total(y, s), larkspur:::ht_total_rs(y, p, s$selected))
  expect_identical(local_mean_variance(y, s),
                   larkspur:::local_mean_variance_rs(as.vector(t(xy)), 2L, y, p, s$selected, 4L))
  expect_identical(local_mean_variance(y, s, k = 2), local_mean_variance(y, s$units, p, xy, k = 2))
  # Uniform points have no tied distances: both tie rules give the routine's value.
  expect_identical(spatial_balance(s, ties = "first"),
                   larkspur:::spatial_balance_rs(as.vector(t(xy)), 2L, p, s$selected))
  expect_identical(spatial_balance(s), spatial_balance(s, ties = "first"))
  expect_identical(spatial_balance(s$units, pi = p, coords = xy), spatial_balance(s))
  expect_error(local_mean_variance(y, s, k = 0), "`k` must be at least 1")
  expect_error(local_mean_variance(y, s$units, p), "`coords` is needed")
  expect_error(local_mean_variance(y, 5, p, xy), "`sample` must hold at least two units")
  expect_error(spatial_balance(integer(), pi = p, coords = xy), "`sample` must hold at least one unit")
})

test_that("srs_variance() uses the population size and checks it", {
  expect_equal(srs_variance(c(1, 2, 3, 4), 1:4, population_size = 8), 40 / 3)
  expect_identical(srs_variance(c(1, 2, 3, 4), 1:4), 0)
  expect_error(srs_variance(c(1, 2, 3), 1), "`sample` must hold at least two units")
  expect_error(srs_variance(c(1, 2, 3), 1:3, population_size = 2),
               "`population_size` \\(2\\) must be at least the sample size \\(3\\)")
})

test_that("spatial_balance() shares tied units equally among the tied sample units", {
  half <- rep(0.5, 4)
  # `first` by d = 1, 2, 3: in the plane a sampled unit keeps its own pi,
  # otherwise it goes to the first sample unit at its point.
  cases <- list(
    # unit 3 is halfway between sampled units 2 and 4: v = (1.25, 0.75)
    list(x = 0:3, sample = c(2, 4), split = 0.0625, first = c(0.25, 0.25, 0.25)),
    # all four at one point: each sampled unit collects half of 2
    list(x = rep(5, 4), sample = c(2, 4), split = 0, first = c(1, 0.25, 1)),
    # two dwellings per building, one building wholly sampled
    list(x = c(0, 0, 7, 7), sample = c(1, 2, 3), split = 0.5 / 3, first = c(1 / 3, 0.5 / 3, 1 / 3))
  )
  for (cs in cases) {
    for (d in 1:3) {
      xy <- cbind(cs$x, matrix(0, 4, d - 1))
      expect_equal(spatial_balance(cs$sample, pi = half, coords = xy), cs$split, tolerance = 1e-15)
      expect_equal(spatial_balance(cs$sample, pi = half, coords = xy, ties = "first"), cs$first[d],
                   tolerance = 1e-15)
    }
  }
  expect_error(spatial_balance(c(2, 4), pi = half, coords = cbind(0:3, 0), ties = "last"),
               "`ties` must be one of \"split\", \"first\"")
})

test_that("spatial_balance() does not depend on the unit of the coordinates", {
  set.seed(11)
  xy <- cbind(runif(2000), runif(2000))
  dup <- xy[rep(1:1000, each = 2), ]
  p <- rep(0.02, 2000)
  s <- sort(sample(2000, 40))
  for (layout in list(xy, dup)) {
    ref <- c(spatial_balance(s, pi = p, coords = layout), spatial_balance(s, pi = p, coords = layout, ties = "first"))
    for (e in -8:8) {
      got <- c(spatial_balance(s, pi = p, coords = layout * 10^e),
               spatial_balance(s, pi = p, coords = layout * 10^e, ties = "first"))
      expect_equal(got, ref, tolerance = 1e-12, info = paste("scale 1e", e))
    }
  }
})

test_that("spatial_balance() agrees with BalancedSampling::sb on common layouts", {
  skip_if_not_installed("BalancedSampling")
  set.seed(12)
  n <- 1200
  layouts <- list(
    uniform = cbind(runif(n), runif(n)),
    clustered = cbind(rep(runif(12), each = 100), rep(runif(12), each = 100)) + rnorm(2 * n, sd = 0.01),
    # sb splits only distances that are equal to the last bit: a grid with
    # spacing 0.1 leaves ties to rounding there, while ours stays the value
    # of the exact grid (checked below).
    gridded = as.matrix(expand.grid(1:40, 1:30)),
    duplicated = cbind(runif(n / 2), runif(n / 2))[rep(1:(n / 2), each = 2), ],
    one_point = matrix(3, n, 2),
    three_d = cbind(runif(n), runif(n), runif(n))
  )
  for (nm in names(layouts)) {
    xy <- layouts[[nm]]
    p <- inclusion_probabilities(rep(1, n) + (seq_len(n) %% 3), 60)
    for (seed in 1:3) {
      s <- sample_local_pivotal(p, xy, seed = seed)
      ours <- spatial_balance(s)
      theirs <- BalancedSampling::sb(p, xy, s$units)
      expect_equal(ours, theirs, tolerance = 1e-12, info = paste(nm, seed))
      if (nm == "gridded") expect_identical(spatial_balance(s$units, pi = p, coords = xy / 10), ours)
    }
  }
})

test_that("the estimators take y for the sampled units only, in sample order", {
  set.seed(31)
  xy <- cbind(runif(300), runif(300))
  y <- 5 + 3 * xy[, 1] + rnorm(300)
  p <- rep(0.1, 300)
  s <- sample_local_pivotal(p, xy, seed = 2)
  ys <- y[s$units]
  expect_identical(ht_total(ys, s), ht_total(y, s))
  expect_identical(local_mean_variance(ys, s), local_mean_variance(y, s))
  # indices in any order take their values in that order
  idx <- rev(s$units)
  expect_identical(ht_total(y[idx], idx, p), ht_total(y, s))
  expect_identical(ht_total(ys, s$selected, p), ht_total(y, s))
  # a length that fits neither is blamed on `y`
  expect_error(ht_total(ys[-1], s), "`y` must have one value per unit \\(300\\) or one per sampled unit")
  # a nonrespondent is refused, never dropped
  ys[3] <- NA
  expect_error(ht_total(ys, s), paste0("`y` must be finite for every sampled unit, but unit ", s$units[3]))
})

test_that("as_svydesign() hands the sample to survey with its probabilities", {
  skip_if_not_installed("survey")
  set.seed(32)
  frame <- data.frame(x = runif(500), y = runif(500))
  frame$income <- 100 + 50 * frame$x + rnorm(500, sd = 5)
  frame$region <- factor(ifelse(frame$y < 0.5, "south", "north"))
  p <- inclusion_probabilities(1 + frame$x, 60)
  for (s in list(sample_local_pivotal(p, frame[, c("x", "y")], seed = 3),
                 sample_cube(p, cbind(p, frame$x), seed = 4),
                 sample_systematic(p, coords = frame[, c("x", "y")], seed = 5))) {
    d <- as_svydesign(s, frame)
    expect_s3_class(d, "survey.design")
    expect_equal(unname(coef(survey::svytotal(~income, d))), ht_total(frame$income, s), tolerance = 1e-12)
    expect_equal(unname(1 / weights(d)), p[s$units])
    # data for the sampled units only, in sample order
    d2 <- as_svydesign(s, frame[s$units, ])
    expect_equal(coef(survey::svytotal(~income, d2)), coef(survey::svytotal(~income, d)))
    # domains through survey
    by_region <- survey::svyby(~income, ~region, d, survey::svytotal)
    south <- frame$region == "south"
    expect_equal(unname(coef(by_region)[["south"]]), ht_total(ifelse(south, frame$income, 0), s),
                 tolerance = 1e-12)
  }
  expect_error(as_svydesign(s, frame[1:3, ]), "`data` must have one row per unit \\(500\\)")
  expect_error(as_svydesign(s$selected, frame), "`sample` must be a larkspur sample")
})
