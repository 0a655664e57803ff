# Estimators, the spatial balance measure and the cube method from R:
# worked examples, every message, conversions, and seeded samples.

ht <- function(...) larkspur:::ht_total_rs(...)
srs <- function(...) larkspur:::srs_variance_rs(...)
lmv <- function(...) larkspur:::local_mean_variance_rs(...)
sbal <- function(...) larkspur:::spatial_balance_rs(...)
cube <- function(...) larkspur:::cube_rs(...)

test_that("ht_total_rs worked example, empty sample and NA handling", {
  expect_identical(ht(c(10, 20, 30), c(0.5, 0.25, 1), c(TRUE, TRUE, FALSE)), 100)
  expect_identical(ht(c(1, 2), c(0.5, 0.5), c(FALSE, FALSE)), 0)
  # NA in `sampled` means not sampled; unsampled units may hold NA.
  expect_identical(ht(c(NA, 20, 30), c(NA, 0.25, 1), c(NA, TRUE, TRUE)), 110)
})

test_that("ht_total_rs messages reach R unchanged", {
  expect_error(ht(c(1, 2), 0.5, c(TRUE, TRUE)), "y, pi and sampled must have the same length", fixed = TRUE)
  expect_error(ht(c(1, 2), c(0.5, 0.5), TRUE), "y, pi and sampled must have the same length", fixed = TRUE)
  # unit 0 is unsampled with an invalid pi; unit 1 is sampled with y NA
  expect_error(ht(c(1, NA), c(-1, 0.5), c(FALSE, TRUE)), "y[1] of a sampled unit is not finite", fixed = TRUE)
  expect_error(ht(c(1, Inf), c(0.5, 0.5), c(TRUE, TRUE)), "y[1] of a sampled unit is not finite", fixed = TRUE)
  expect_error(ht(c(1, 2), c(0.5, 0), c(TRUE, TRUE)), "pi[1] of a sampled unit must lie in (0, 1]", fixed = TRUE)
  expect_error(ht(c(1, 2), c(1.5, 0.5), c(TRUE, TRUE)), "pi[0] of a sampled unit must lie in (0, 1]", fixed = TRUE)
  expect_error(ht(c(1, 2), c(NA, 0.5), c(TRUE, TRUE)), "pi[0] of a sampled unit must lie in (0, 1]", fixed = TRUE)
  # conversions, in argument order
  expect_error(ht(1:2, c(0.5, 0.5), c(TRUE, TRUE)), "Expected Doubles got Integers", fixed = TRUE)
  expect_error(ht(c(1, 2), "a", c(TRUE, TRUE)), "Expected Doubles got Strings", fixed = TRUE)
  expect_error(ht(c(1, 2), c(0.5, 0.5), c(1, 1)), "Expected Logicals got Doubles", fixed = TRUE)
})

test_that("srs_variance_rs worked examples", {
  y <- c(1, 2, 3, 4)
  expect_identical(srs(y, rep(TRUE, 4), 4L), 0)
  expect_equal(srs(y, rep(TRUE, 4), 8L), 40 / 3, tolerance = 1e-14)
  expect_identical(srs(y, rep(TRUE, 4), 8L), ((1 - 4 / 8) * 64) * (5 / 3) / 4)
  # a whole double is accepted for the population size
  expect_identical(srs(y, rep(TRUE, 4), 8), srs(y, rep(TRUE, 4), 8L))
  # unsampled units, NA in `sampled` included, are ignored
  expect_identical(srs(c(1, 99, 2, NA, 3, 4), c(TRUE, FALSE, TRUE, NA, TRUE, TRUE), 8L), srs(y, rep(TRUE, 4), 8L))
  expect_true(is.nan(srs(c(1, NaN, 3), rep(TRUE, 3), 10L)))
})

test_that("srs_variance_rs messages reach R unchanged", {
  expect_error(srs(c(1, 2), TRUE, 5L), "y and sampled must have the same length", fixed = TRUE)
  expect_error(srs(c(1, 2), c(TRUE, FALSE), 5L), "at least two sampled units are needed", fixed = TRUE)
  expect_error(srs(c(1, 2), c(TRUE, FALSE), -5L), "at least two sampled units are needed", fixed = TRUE)
  expect_error(srs(c(1, 2), c(TRUE, TRUE), 1L), "the population size must be at least the sample size", fixed = TRUE)
  expect_error(srs(c(1, 2), c(TRUE, TRUE), -1L), "the population size must be at least the sample size", fixed = TRUE)
  expect_error(srs(c(1, 2), c(TRUE, TRUE), 2.5),
               "Failed to convert a float to a whole number: not a whole number. Actual value received: 2.5", fixed = TRUE)
  expect_error(srs(c(1, 2), c(TRUE, TRUE), NA_integer_), "Must not be NA.", fixed = TRUE)
  expect_error(srs(c(1, 2), c(TRUE, TRUE), integer(0)), "Expected non zero length", fixed = TRUE)
})

test_that("local_mean_variance_rs gives 400 for two units whatever k", {
  for (k in c(1L, 2L, 5L, 0L, -3L)) {
    expect_identical(lmv(c(0, 0, 3, 4), 2L, c(5, 15), c(0.5, 0.5), c(TRUE, TRUE), k), 400)
  }
  # with unsampled units around, in one dimension
  expect_identical(lmv(c(0, 9, 1), 1L, c(5, NA, 15), c(0.5, NA, 0.5), c(TRUE, NA, TRUE), 1L), 400)
})

test_that("local_mean_variance_rs: k below 1 is k = 1, k beyond the sample is the whole sample", {
  set.seed(3)
  n <- 60
  coords <- as.vector(t(cbind(runif(n), runif(n))))
  y <- rnorm(n, 10)
  pi <- runif(n, 0.2, 0.9)
  s <- runif(n) < 0.5
  one <- lmv(coords, 2L, y, pi, s, 1L)
  expect_identical(lmv(coords, 2L, y, pi, s, 0L), one)
  expect_identical(lmv(coords, 2L, y, pi, s, -7L), one)
  m <- sum(s)
  expect_identical(lmv(coords, 2L, y, pi, s, 10000L), lmv(coords, 2L, y, pi, s, as.integer(m - 1)))
})

test_that("local_mean_variance_rs matches the definition written in R", {
  reference <- function(coords, d, y, pi, s, k) {
    X <- matrix(coords, ncol = d, byrow = TRUE)
    idx <- which(s)
    m <- length(idx)
    total <- 0
    for (i in idx) {
      others <- setdiff(idx, i)
      dist <- vapply(others, function(j) {
        acc <- 0
        for (c in seq_len(d)) acc <- acc + (X[i, c] - X[j, c])^2
        acc
      }, numeric(1))
      o <- order(dist, method = "radix")  # stable
      t <- min(m - 1, k)
      thr <- dist[o][t] * 1.000000000001
      hood <- c(i, others[o][dist[o] <= thr])
      e <- y[hood] / pi[hood]
      acc <- 0
      for (v in e) acc <- acc + v
      a <- length(hood)
      total <- total + (y[i] / pi[i] - acc / a)^2 * (a / (a - 1))
    }
    total
  }
  set.seed(11)
  for (d in 1:3) {
    n <- 80
    coords <- as.numeric(sample(0:4, n * d, replace = TRUE))  # many ties and duplicates
    y <- rnorm(n, 50, 10)
    pi <- runif(n, 0.1, 1)
    s <- runif(n) < 0.6
    for (k in c(1L, 3L, 6L)) {
      expect_identical(lmv(coords, d, y, pi, s, k), reference(coords, d, y, pi, s, k))
    }
  }
})

test_that("local_mean_variance_rs messages reach R unchanged", {
  two <- c(TRUE, TRUE)
  expect_error(lmv(c(0, 1), 1L, c(1, 2), 0.5, two, 1L), "y, pi and sampled must have the same length", fixed = TRUE)
  expect_error(lmv(c(0, 1), 1L, c(1, NA), c(0.5, 0.5), two, 1L), "y[1] of a sampled unit is not finite", fixed = TRUE)
  expect_error(lmv(c(0, 1), 1L, c(1, 2), c(0.5, 2), two, 1L), "pi[1] of a sampled unit must lie in (0, 1]", fixed = TRUE)
  expect_error(lmv(c(0, 1), 0L, c(1, 2), c(0.5, 0.5), two, 1L), "coords must be an 2 x 0 matrix", fixed = TRUE)
  expect_error(lmv(c(0, 1, 2), 2L, c(1, 2), c(0.5, 0.5), two, 1L), "coords must be an 2 x 2 matrix", fixed = TRUE)
  expect_error(lmv(c(0, 1), -1L, c(1, 2), c(0.5, 0.5), two, 1L),
               "coords must be an 2 x 18446744073709551615 matrix", fixed = TRUE)
  expect_error(lmv(c(0, 1), 1L, c(1, 2), c(0.5, 0.5), c(TRUE, NA), 1L), "at least two sampled units are needed", fixed = TRUE)
  # coordinates of unsampled units must be finite as well
  expect_error(lmv(c(0, 1, NA), 1L, c(1, 2, NA), c(0.5, 0.5, NA), c(TRUE, TRUE, FALSE), 1L),
               "coordinates must be finite", fixed = TRUE)
  # conversions: d and k are integer scalars
  expect_error(lmv(c(0, 1), 1.5, c(1, 2), c(0.5, 0.5), two, 1L),
               "Failed to convert a float to a whole number: not a whole number. Actual value received: 1.5", fixed = TRUE)
  expect_error(lmv(c(0, 1), 1L, c(1, 2), c(0.5, 0.5), two, NA), "Must not be NA.", fixed = TRUE)
  expect_error(lmv(c(0, 1), 1L, c(1, 2), c(0.5, 0.5), 1:2, 1L), "Expected Logicals got Integers", fixed = TRUE)
})

test_that("spatial_balance_rs worked examples on a line", {
  half <- rep(0.5, 4)
  expect_identical(sbal(c(0, 1, 2, 3), 1L, half, c(FALSE, TRUE, FALSE, TRUE)), 0.25)
  expect_identical(sbal(c(0, 1, 2, 3), 1L, half, c(TRUE, FALSE, TRUE, FALSE)), 0)
  # the same line in the plane, searched through the grid
  plane <- c(0, 0, 1, 0, 2, 0, 3, 0)
  expect_identical(sbal(plane, 2L, half, c(FALSE, TRUE, FALSE, TRUE)), 0.25)
  expect_identical(sbal(plane, 2L, half, c(TRUE, FALSE, TRUE, FALSE)), 0)
  # all sampled: the mean of (pi - 1)^2; one sample unit collects everything
  pi <- c(0.2, 0.5, 0.9)
  expect_equal(sbal(c(0, 0, 1, 5, 2, 2), 2L, pi, rep(TRUE, 3)), mean((pi - 1)^2), tolerance = 1e-15)
  expect_equal(sbal(c(0, 0, 1, 5, 2, 2), 2L, pi, c(NA, TRUE, FALSE)), (sum(pi) - 1)^2, tolerance = 1e-15)
})

test_that("spatial_balance_rs in the plane agrees with a brute-force search", {
  set.seed(2)
  n <- 400
  X <- cbind(runif(n), runif(n))
  pi <- rep(0.05, n)
  s <- seq_len(n) %in% sample(n, 20)
  near <- vapply(seq_len(n), function(j) {
    if (s[j]) return(j)
    idx <- which(s)
    idx[which.min((X[idx, 1] - X[j, 1])^2 + (X[idx, 2] - X[j, 2])^2)]
  }, integer(1))
  v <- vapply(which(s), function(i) sum(pi[near == i]), numeric(1))
  expect_equal(sbal(as.vector(t(X)), 2L, pi, s), mean((v - 1)^2), tolerance = 1e-12)
})

test_that("spatial_balance_rs messages reach R unchanged", {
  msg <- "coords must be n x d, pi and sampled of length n"
  expect_error(sbal(c(0, 1), 0L, c(0.5, 0.5), c(TRUE, TRUE)), msg, fixed = TRUE)
  expect_error(sbal(c(0, 1), -2L, c(0.5, 0.5), c(TRUE, TRUE)), msg, fixed = TRUE)
  expect_error(sbal(c(0, 1, 2), 2L, c(0.5, 0.5), c(TRUE, TRUE)), msg, fixed = TRUE)
  expect_error(sbal(c(0, 1), 1L, c(0.5, 0.5), TRUE), msg, fixed = TRUE)
  expect_error(sbal(c(0, NaN), 1L, c(2, 0.5), c(FALSE, FALSE)), "coordinates must be finite", fixed = TRUE)
  expect_error(sbal(c(0, 1), 1L, c(NA, 0.5), c(FALSE, FALSE)), "inclusion probabilities must lie in [0, 1]", fixed = TRUE)
  expect_error(sbal(c(0, 1), 1L, c(0.5, 0.5), c(NA, FALSE)), "the sample is empty", fixed = TRUE)
})

test_that("cube_rs balances, respects certainty and repeats for equal seeds", {
  set.seed(4)
  N <- 400
  pi <- rep(0.1, N)
  X <- cbind(pi, runif(N), runif(N))
  x <- as.vector(t(X))
  s <- cube(x, 3L, pi, 17)
  expect_type(s, "logical")
  expect_length(s, N)
  expect_identical(sum(s), 40L)
  expect_identical(cube(x, 3L, pi, 17), s)
  # seeds are truncated; negative seeds act as 0
  expect_identical(cube(x, 3L, pi, 17.9), s)
  expect_identical(cube(x, 3L, pi, -3), cube(x, 3L, pi, 0))
  expect_false(identical(cube(x, 3L, pi, 18), s))
  # decided units keep their state
  p2 <- c(1, 0, 0.5, 0.5, 1, 0)
  for (seed in 1:20) {
    r <- cube(p2, 1L, p2, seed)
    expect_identical(r[c(1, 2, 5, 6)], c(TRUE, FALSE, TRUE, FALSE))
    expect_identical(sum(r), 3L)
  }
  expect_identical(cube(numeric(0), 2L, numeric(0), 1), logical(0))
})

test_that("cube_rs selection frequencies and balancing totals over many seeds", {
  set.seed(9)
  N <- 25
  pi <- runif(N, 0.1, 0.9)
  pi <- pi * 10 / sum(pi)
  X <- cbind(pi, runif(N), rnorm(N))
  x <- as.vector(t(X))
  reps <- 1500
  hits <- numeric(N)
  size <- integer(reps)
  dev <- numeric(reps)
  for (seed in seq_len(reps)) {
    s <- cube(x, 3L, pi, seed)
    hits <- hits + s
    size[seed] <- sum(s)
    dev[seed] <- abs(sum(X[s, 2] / pi[s]) - sum(X[, 2]))
  }
  expect_true(all(size == 10L))
  freq <- hits / reps
  expect_true(all(abs(freq - pi) <= 4.5 * sqrt(pi * (1 - pi) / reps)))
  # Balanced on the second column: well below the deviation of a Poisson
  # sample with the same probabilities (mean absolute deviation about 0.8 of
  # its standard deviation), even with only 25 units to land on.
  poisson_sd <- sqrt(sum(X[, 2]^2 * (1 - pi) / pi))
  expect_lt(mean(dev), 0.5 * poisson_sd)
})

test_that("cube_rs messages reach R unchanged", {
  msg <- "x must be n x p with p at least 1"
  expect_error(cube(c(1, 1), 0L, c(0.5, 0.5), 1), msg, fixed = TRUE)
  expect_error(cube(c(1, 1), -1L, c(0.5, 0.5), 1), msg, fixed = TRUE)
  expect_error(cube(c(1, 1, 1), 2L, c(0.5, 0.5), 1), msg, fixed = TRUE)
  expect_error(cube(c(NA, 1, 1), 2L, c(0.5, 0.5), 1), msg, fixed = TRUE)
  expect_error(cube(c(1, NA), 1L, c(0.5, 2), 1), "balancing variables must be finite", fixed = TRUE)
  expect_error(cube(c(1, 1), 1L, c(0.5, 1.01), 1), "inclusion probabilities must lie in [0, 1]", fixed = TRUE)
  expect_error(cube(c(1, 1), 1L, c(0.5, NaN), 1), "inclusion probabilities must lie in [0, 1]", fixed = TRUE)
  expect_error(cube(c(1, 1), 1L, c(0.5, 0.5), NA), "Must not be NA.", fixed = TRUE)
  expect_error(cube(c(1, 1), 1L, c(0.5, 0.5), "1"), "Expected Numeric, got Strings", fixed = TRUE)
})
