lpm <- function(...) larkspur:::local_pivotal_rs(...)
hilbert <- function(...) larkspur:::hilbert_order_rs(...)
sys_rep <- function(...) larkspur:::systematic_replicates_rs(...)

# Row-major x, y pairs of n uniform points.
points <- function(n, d = 2) as.vector(t(matrix(runif(n * d), n, d)))

# Selection counts over `seeds` runs must stay within `k` binomial standard
# deviations of seeds * p, unit by unit.
expect_frequencies <- function(hits, p, seeds, k = 5) {
  sd <- sqrt(seeds * p * (1 - p))
  expect_true(all(abs(hits - seeds * p) <= k * sd + 1e-9),
              info = paste("worst deviation in sd:", format(max(abs(hits - seeds * p) / pmax(sd, 1e-12)))))
}

# ---- Hilbert order ----

test_that("hilbert_order_rs orders the corners of the unit square along the curve", {
  expect_identical(hilbert(c(1, 1, 0, 0, 1, 0, 0, 1), 1L), c(1L, 3L, 0L, 2L))
  # bits given as a whole double works as the integer
  expect_identical(hilbert(c(1, 1, 0, 0, 1, 0, 0, 1), 1), c(1L, 3L, 0L, 2L))
})

test_that("hilbert_order_rs handles single points, coincident points and lines", {
  for (bits in c(1L, 16L, 31L)) {
    expect_identical(hilbert(c(3.5, -2), bits), 0L)
    expect_identical(hilbert(rep(7.25, 12), bits), 0:5)
  }
  # A horizontal line: the bottom row of the 4 x 4 curve, (0,0), (1,0), (2,0), (3,0).
  expect_identical(hilbert(c(3, 5, 0, 5, 2, 5, 1, 5), 2L), c(1L, 3L, 2L, 0L))
  # The longer side sets the scale: (4, 1) is cell (3, 1), visited before (3, 0).
  expect_identical(hilbert(c(4, 0, 0, 0, 4, 1, 0, 1), 2L), c(1L, 3L, 2L, 0L))
})

test_that("hilbert_order_rs visits every cell of a full grid in adjacent steps", {
  set.seed(4)
  cells <- expand.grid(x = 0:15, y = 0:15)[sample(256), ]
  o <- hilbert(as.numeric(t(as.matrix(cells))), 4L) + 1L
  expect_setequal(o, 1:256)
  steps <- abs(diff(cells$x[o])) + abs(diff(cells$y[o]))
  expect_true(all(steps == 1))
  expect_identical(unname(unlist(cells[o[1], ])), c(0L, 0L))
})

test_that("hilbert_order_rs reports its errors", {
  expect_error(hilbert(c(1, 2, 3), 0L), "coords must be an n x 2 matrix", fixed = TRUE)
  expect_error(hilbert(numeric(0), 8L), "coords must be an n x 2 matrix", fixed = TRUE)
  for (bits in c(0L, 32L, -1L)) {
    expect_error(hilbert(c(1, NA), bits), "bits must lie between 1 and 31", fixed = TRUE)
  }
  expect_error(hilbert(c(1, NA), 4L), "coordinates must be finite", fixed = TRUE)
  expect_error(hilbert(c(1, 2, Inf, 0), 4L), "coordinates must be finite", fixed = TRUE)
  expect_error(hilbert(1:4, 4L), "Expected Doubles got Integers", fixed = TRUE)
  expect_error(hilbert(c(1, 2), 2.5), "Failed to convert a float to a whole number: not a whole number", fixed = TRUE)
  expect_error(hilbert(c(1, 2), NA_integer_), "Must not be NA.", fixed = TRUE)
})

# ---- systematic replicates ----

test_that("one replicate of halves takes one unit of each pair", {
  for (seed in 0:20) {
    s <- sys_rep(0:3, rep(0.5, 4), 1L, seed)
    expect_length(s, 4)
    expect_identical(sum(s), 2L)
    expect_identical(s[1], s[3])
    expect_identical(s[2], s[4])
    expect_false(s[1] == s[2])
  }
})

test_that("the result is the n x r indicator matrix, row-major, rows in unit order", {
  for (seed in 0:20) {
    m <- matrix(sys_rep(c(2L, 0L, 3L, 1L), rep(0.5, 4), 2L, seed), nrow = 4, byrow = TRUE)
    expect_identical(colSums(m), c(1, 1))  # each replicate holds one unit
  }
  m <- matrix(sys_rep(c(3L, 1L, 0L, 2L), c(0, 1, 1, 0), 2L, 5), nrow = 4, byrow = TRUE)
  expect_identical(rowSums(m), c(0, 1, 1, 0))
})

test_that("equal arguments and seed give equal replicates; the seed changes only the starts", {
  set.seed(2)
  p <- larkspur:::inclusion_probabilities_rs(runif(300) + 0.1, 60L)
  o <- sample(300) - 1L
  a <- sys_rep(o, p, 3L, 99)
  expect_identical(a, sys_rep(o, p, 3L, 99))
  expect_identical(a, sys_rep(o, p, 3L, 99.5))
  b <- sys_rep(o, p, 3L, 100)
  expect_false(identical(a, b))
  expect_identical(colSums(matrix(b, ncol = 3, byrow = TRUE)), rep(20, 3))
})

test_that("systematic_replicates_rs reports its errors in order", {
  half <- rep(0.5, 4)
  expect_error(sys_rep(0:2, half, 1L, 1), "order and pi must have the same length", fixed = TRUE)
  expect_error(sys_rep(c(1L, 1L, 0L, 2L), half, 1L, 1), "order must be a permutation of the unit indices", fixed = TRUE)
  expect_error(sys_rep(c(0L, 4L, 1L, 2L), half, 1L, 1), "order must be a permutation of the unit indices", fixed = TRUE)
  expect_error(sys_rep(c(0L, NA, 1L, 2L), half, 0L, 1), "order must be a permutation of the unit indices", fixed = TRUE)
  expect_error(sys_rep(c(0L, -1L, 1L, 2L), half, 1L, 1), "order must be a permutation of the unit indices", fixed = TRUE)
  expect_error(sys_rep(0:3, c(0.5, 2, 0.5, 0.5), 0L, 1), "at least one replicate is needed", fixed = TRUE)
  expect_error(sys_rep(0:3, c(0.5, NA, 0.5, 0.5), 1L, 1), "inclusion probabilities must lie in [0, 1]", fixed = TRUE)
  expect_error(sys_rep(0:3, c(0.5, -0.1, 0.5, 0.5), 1L, 1), "inclusion probabilities must lie in [0, 1]",
               fixed = TRUE)
  expect_error(sys_rep(0:1, c(0.5, 0.5), 2L, 1), "the sample size 1.00 is smaller than the number of replicates 2",
               fixed = TRUE)
  expect_error(sys_rep(0:2, rep(0.5, 3), 2L, 1), "the sample size 1.50 is smaller than the number of replicates 2",
               fixed = TRUE)
  expect_error(sys_rep(0:3, half, -1L, 1),
               "the sample size 2.00 is smaller than the number of replicates 18446744073709551615", fixed = TRUE)
  expect_error(sys_rep(as.numeric(0:3), half, 1L, 1), "Expected Integers got Doubles", fixed = TRUE)
  expect_error(sys_rep(0:3, half, 1L, NA_real_), "Must not be NA.", fixed = TRUE)
})

test_that("replicates along a Hilbert order select units with frequency pi", {
  set.seed(21)
  n <- 40
  xy <- points(n)
  p <- larkspur:::inclusion_probabilities_rs(runif(n) + 0.2, 8L)
  o <- hilbert(xy, 10L)
  r <- 4L
  seeds <- 1500
  hits <- numeric(n)
  sizes <- matrix(0, seeds, r)
  for (seed in seq_len(seeds)) {
    m <- matrix(sys_rep(o, p, r, seed), nrow = n, byrow = TRUE)
    sizes[seed, ] <- colSums(m)
    hits <- hits + rowSums(m)
  }
  expect_true(all(sizes == 2))  # 8 / 4 units in every replicate
  # Each of seeds * r replicates holds unit k with probability pi_k / r.
  expect_frequencies(hits, p / r, seeds * r)
})

# ---- local pivotal method ----

test_that("local_pivotal_rs reports its errors in order", {
  expect_error(lpm(c(0, 0, 1, 1, 2), 2L, c(0.5, 0.5, 0.5), 1), "coords must be an 3 x 2 matrix (got 5 values)",
               fixed = TRUE)
  expect_error(lpm(c(0, 0, 1, 1, 2, 2), 0L, c(NA, 0.5, 0.5), 1), "coords must be an 3 x 0 matrix (got 6 values)",
               fixed = TRUE)
  expect_error(lpm(c(0, 0, 1, 1, 2, 2), -1L, c(0.5, 0.5, 0.5), 1),
               "coords must be an 3 x 18446744073709551615 matrix (got 6 values)", fixed = TRUE)
  expect_error(lpm(c(0, NA, 1, 1, 2, 2), 2L, c(0.5, NA, 0.5), 1), "inclusion probabilities must lie in [0, 1]",
               fixed = TRUE)
  expect_error(lpm(c(0, 0, 1, 1, 2, 2), 2L, c(0.5, 1.5, 0.5), 1), "inclusion probabilities must lie in [0, 1]",
               fixed = TRUE)
  expect_error(lpm(c(0, NA, 1, 1, 2, 2), 2L, c(0.5, 0.5, 0.5), 1), "coordinates must be finite", fixed = TRUE)
  expect_error(lpm(c(0, 0, 1, 1, 2, -Inf), 3L, c(0.5, 0.5), 1), "coordinates must be finite", fixed = TRUE)
  expect_error(lpm(1:4, 2L, c(0.5, 0.5), 1), "Expected Doubles got Integers", fixed = TRUE)
  expect_error(lpm(c(0, 0, 1, 1), 2L, c(0.5, 0.5), "1"), "Expected Numeric, got Strings", fixed = TRUE)
})

test_that("decided units need no draws and single halves give one unit", {
  expect_identical(lpm(as.numeric(1:5), 1L, c(0, 1, 1e-12, 0.999999999999, 1), 3), c(FALSE, TRUE, FALSE, TRUE, TRUE))
  for (d in 1:3) {
    for (seed in 0:10) expect_identical(sum(lpm(rep(0, 2 * d), d, c(0.5, 0.5), seed)), 1L)
  }
})

test_that("seeds are read as whole non-negative numbers", {
  set.seed(3)
  xy <- points(200)
  p <- rep(0.1, 200)
  expect_identical(lpm(xy, 2L, p, 7), lpm(xy, 2L, p, 7.9))
  expect_identical(lpm(xy, 2L, p, 0), lpm(xy, 2L, p, -3))
  expect_identical(lpm(xy, 2L, p, 0), lpm(xy, 2L, p, NaN))
  expect_identical(lpm(xy, 2L, p, 7), lpm(xy, 2L, p, 7L))
  expect_false(identical(lpm(xy, 2L, p, 7), lpm(xy, 2L, p, 8)))
})

test_that("the local pivotal method selects each unit with frequency pi and a fixed size", {
  set.seed(8)
  n <- 30
  seeds <- 2000
  for (d in c(1L, 2L, 4L)) {
    xy <- points(n, d)
    p <- larkspur:::inclusion_probabilities_rs(runif(n) + 0.2, 6L)
    hits <- numeric(n)
    sizes <- integer(seeds)
    for (seed in seq_len(seeds)) {
      s <- lpm(xy, d, p, seed)
      sizes[seed] <- sum(s)
      hits <- hits + s
    }
    expect_true(all(sizes == 6L), info = paste("d =", d))
    expect_frequencies(hits, p, seeds)
  }
})

test_that("duplicate coordinates still give a fixed-size sample", {
  set.seed(9)
  xy <- as.vector(t(matrix(floor(runif(400) * 4), 200, 2)))  # 16 distinct points
  p <- rep(0.15, 200)
  for (seed in 1:20) expect_identical(sum(lpm(xy, 2L, p, seed)), 30L)
  expect_identical(lpm(xy, 2L, p, 5), lpm(xy, 2L, p, 5))
})

test_that("the sample is spread: neighbours on a line are rarely both taken", {
  adjacent <- 0
  for (seed in 1:100) {
    s <- lpm(as.numeric(0:19), 1L, rep(0.5, 20), seed)
    adjacent <- adjacent + sum(s[-1] & s[-20])
  }
  # An unrestricted sample of 10 from 20 has 4.5 adjacent pairs on average.
  expect_lt(adjacent / 100, 3)
})
