# R matrices handed to the routines as R stores them (column by column):
# the routines that read them so must give exactly what the row-major
# routines give on the same matrix laid out row by row.

rs <- function(name) get(name, envir = asNamespace("larkspur"))
flat <- function(m) as.double(t(m))

# Coordinate layouts in one to five columns: uniform, whole numbers (as an
# integer matrix converts), duplicated points, a far outlier, one point.
column_layouts <- function(n, d, seed) {
  set.seed(seed)
  u <- matrix(runif(n * d), ncol = d)
  dup <- u[rep(seq_len(ceiling(n / 3)), 3)[seq_len(n)], , drop = FALSE]
  far <- u
  far[7, ] <- 1e5
  list(uniform = u, whole = matrix(as.double(sample(20, n * d, replace = TRUE)), ncol = d),
       duplicated = dup, outlier = far, metres = round(u * 1e5, 1) + 4e5,
       one_point = matrix(2.5, n, d))
}

test_that("column ranges count the missing values and give each column's range in one pass", {
  ranges <- rs("column_ranges_rs")
  reference <- function(m) {
    m <- as.matrix(m)
    c(sum(is.na(m)), as.vector(apply(m, 2, function(v) {
      v <- v[!is.na(v)]
      if (length(v)) c(min(v), max(v)) else c(Inf, -Inf)
    })))
  }
  cases <- list(matrix(runif(12), 4), matrix(c(1, NA, 3, NaN, -Inf, 2), 3), matrix(c(NA, NA, 1, 5), 2),
                matrix(c(-0, 0, 1e308, -1e308), 2), matrix(numeric(0), 0, 3), cbind(c(Inf, 1), c(NaN, NaN)),
                matrix(runif(7), 7, 1))
  for (m in cases) expect_identical(ranges(m, ncol(m)), reference(m))
  expect_identical(ranges(c(3, NA, -1), 1L), c(1, -1, 3))
  expect_error(ranges(c(1, 2, 3), 2L), "x must hold n x p values")
  expect_error(ranges(c(1, 2), 0L), "x must hold n x p values")
  expect_error(ranges(1:2, 1L), "Expected Doubles got Integers")
})

test_that("the column routines of the designs give the row-major routines' samples", {
  for (d in 1:5) {
    for (seed in 1:2) {
      n <- if (d == 2L) 700L else 300L
      set.seed(40 + seed)
      pi <- rs("inclusion_probabilities_rs")(rexp(n), as.integer(n / 7))
      for (nm in names(lay <- column_layouts(n, d, seed))) {
        m <- lay[[nm]]
        label <- paste("d", d, "seed", seed, nm)
        expect_identical(rs("local_pivotal_matrix_rs")(m, d, pi, seed), rs("local_pivotal_rs")(flat(m), d, pi, seed),
                         info = label)
        x <- cbind(pi, m)
        expect_identical(rs("cube_matrix_rs")(x, ncol(x), pi, seed), rs("cube_rs")(flat(x), ncol(x), pi, seed),
                         info = label)
        s <- rs("local_pivotal_rs")(flat(m), d, pi, seed)
        expect_identical(rs("spatial_balance_matrix_rs")(m, d, pi, s), rs("spatial_balance_rs")(flat(m), d, pi, s),
                         info = label)
        expect_identical(rs("spatial_balance_split_matrix_rs")(m, d, pi, s),
                         rs("spatial_balance_split_rs")(flat(m), d, pi, s), info = label)
        if (d == 2L) {
          for (bits in c(1L, 16L, 31L)) {
            order <- rs("hilbert_order_matrix_rs")(m, bits)
            expect_identical(order, rs("hilbert_order_rs")(flat(m), bits) + 1L, info = label)
          }
          for (r in 1:3) {
            got <- rs("systematic_sample_rs")(order, pi, r, seed)
            want <- rs("systematic_replicates_rs")(order - 1L, pi, r, seed)
            expect_identical(got, as.vector(matrix(want, ncol = r, byrow = TRUE)), info = paste(label, "r", r))
          }
        }
      }
    }
  }
})

test_that("the column routines refuse what the row-major routines refuse, with their messages", {
  m <- cbind(c(0, 1, 2, 3), c(1, 1, 0, 0))
  pi <- rep(0.5, 4)
  msg <- function(expr) tryCatch({
    expr
    "no error"
  }, error = conditionMessage)
  holes <- list(na = 3L, nan = 6L, inf = 2L)
  values <- list(na = NA_real_, nan = NaN, inf = -Inf)
  for (k in names(holes)) {
    bad <- m
    bad[holes[[k]]] <- values[[k]]
    expect_identical(msg(rs("local_pivotal_matrix_rs")(bad, 2L, pi, 1)), msg(rs("local_pivotal_rs")(flat(bad), 2L, pi, 1)))
    expect_identical(msg(rs("cube_matrix_rs")(bad, 2L, pi, 1)), msg(rs("cube_rs")(flat(bad), 2L, pi, 1)))
    expect_identical(msg(rs("spatial_balance_split_matrix_rs")(bad, 2L, pi, c(TRUE, FALSE, TRUE, FALSE))),
                     msg(rs("spatial_balance_split_rs")(flat(bad), 2L, pi, c(TRUE, FALSE, TRUE, FALSE))))
    expect_identical(msg(rs("hilbert_order_matrix_rs")(bad, 8L)), "coordinates must be finite")
  }
  # Shapes that do not fit reach the engine's own shape checks unchanged.
  for (d in c(0L, 3L, -1L)) {
    expect_identical(msg(rs("local_pivotal_matrix_rs")(m, d, pi, 1)), msg(rs("local_pivotal_rs")(flat(m), d, pi, 1)))
    expect_identical(msg(rs("cube_matrix_rs")(m, d, pi, 1)), msg(rs("cube_rs")(flat(m), d, pi, 1)))
    expect_identical(msg(rs("spatial_balance_matrix_rs")(m, d, pi, rep(TRUE, 4))),
                     msg(rs("spatial_balance_rs")(flat(m), d, pi, rep(TRUE, 4))))
  }
  expect_identical(msg(rs("local_pivotal_matrix_rs")(m, 2L, rep(0.5, 3), 1)),
                   "coords must be an 3 x 2 matrix (got 8 values)")
  expect_identical(msg(rs("hilbert_order_matrix_rs")(c(1, 2, 3), 8L)), "coords must be an n x 2 matrix")
  expect_identical(msg(rs("hilbert_order_matrix_rs")(numeric(0), 0L)), "coords must be an n x 2 matrix")
  expect_identical(msg(rs("hilbert_order_matrix_rs")(m, 0L)), "bits must lie between 1 and 31")
  # 1-based orders: NA, 0 and numbers beyond N are no permutation.
  for (order in list(c(1L, NA, 2L, 3L), c(0L, 1L, 2L, 3L), c(1L, 2L, 3L, 5L), c(1L, 1L, 2L, 3L))) {
    expect_identical(msg(rs("systematic_sample_rs")(order, pi, 1L, 1)),
                     "order must be a permutation of the unit indices")
  }
  expect_identical(msg(rs("systematic_sample_rs")(1:4, pi, 0L, 1)), "at least one replicate is needed")
})

test_that("exported designs and measures read integer matrices, data frames and sf points as before", {
  set.seed(12)
  n <- 400L
  whole <- matrix(sample(0:50, 2 * n, replace = TRUE), ncol = 2, dimnames = list(NULL, c("x", "y")))
  pi <- rep(0.05, n)
  frames <- list(integer = whole, double = whole + 0, data_frame = as.data.frame(whole))
  if (requireNamespace("sf", quietly = TRUE)) {
    frames$sf <- sf::st_as_sf(as.data.frame(whole + 0), coords = c("x", "y"))
  }
  xy <- whole + 0
  bits <- larkspur:::hilbert_bits(xy)
  order <- rs("hilbert_order_rs")(flat(xy), bits) + 1L
  lpm <- rs("local_pivotal_rs")(flat(xy), 2L, pi, 5)
  for (nm in names(frames)) {
    f <- frames[[nm]]
    expect_identical(hilbert_order(f), order, info = nm)
    sys <- sample_systematic(pi, coords = f, replicates = 2L, seed = 5)
    want <- matrix(rs("systematic_replicates_rs")(order - 1L, pi, 2L, 5), ncol = 2, byrow = TRUE)
    expect_identical(unname(sys$replicate), want, info = nm)
    s <- sample_local_pivotal(pi, f, seed = 5)
    expect_identical(s$selected, lpm, info = nm)
    x <- if (nm == "sf") xy else f
    expect_identical(sample_cube(pi, x, seed = 5)$selected, rs("cube_rs")(flat(xy), 2L, pi, 5), info = nm)
    expect_identical(spatial_balance(lpm, pi = pi, coords = f), rs("spatial_balance_split_rs")(flat(xy), 2L, pi, lpm),
                     info = nm)
    expect_identical(spatial_balance(lpm, pi = pi, coords = f, ties = "first"),
                     rs("spatial_balance_rs")(flat(xy), 2L, pi, lpm), info = nm)
  }
  # Strata: each stratum's rows, laid out by the routine.
  strata <- rep(c("a", "b"), length.out = n)
  s <- sample_local_pivotal(pi, frames$integer, seed = 5, strata = strata)
  for (h in 1:2) {
    idx <- which(strata == c("a", "b")[h])
    expect_identical(s$selected[idx], rs("local_pivotal_rs")(flat(xy[idx, ]), 2L, pi[idx], 5 + h - 1))
  }
})

test_that("missing and infinite coordinates are refused naming the argument, whatever reads them", {
  xy <- cbind(x = c(0, 1, 2, 3, 4, 5), y = c(0, 1, 0, 1, 0, 1))
  pi <- rep(0.5, 6)
  na <- xy
  na[4, 2] <- NA
  inf <- xy
  inf[2, 1] <- Inf
  calls <- list(
    hilbert_order = function(m) hilbert_order(m),
    sample_systematic = function(m) sample_systematic(pi, coords = m, seed = 1),
    sample_local_pivotal = function(m) sample_local_pivotal(pi, m, seed = 1),
    sample_cube = function(m) sample_cube(pi, x = m, seed = 1),
    spatial_balance = function(m) spatial_balance(c(1, 3, 5), pi = pi, coords = m),
    local_mean_variance = function(m) local_mean_variance(1:6 + 0, c(1, 3, 5), pi = pi, coords = m)
  )
  for (nm in names(calls)) {
    arg <- if (nm == "sample_cube") "x" else "coords"
    what <- if (nm == "sample_cube") "values" else "coordinates"
    expect_error(calls[[nm]](na), paste0("`", arg, "` must not contain missing values, but row 4 of column 2 is NA"),
                 fixed = TRUE, info = nm)
    expect_error(calls[[nm]](inf), paste0("`", arg, "` must contain finite ", what), fixed = TRUE, info = nm)
    expect_error(calls[[nm]](as.data.frame(na)), "row 4 of column 2 is NA", info = nm)
  }
})

test_that("stratified probabilities and systematic samples from one native pass equal the loop over strata", {
  set.seed(31)
  n <- 900L
  xy <- cbind(x = runif(n), y = runif(n))
  size <- rexp(n)
  labels <- sample(c("north", "south", "east"), n, replace = TRUE, prob = c(0.5, 0.3, 0.2))
  forms <- list(factor = factor(labels), ordered = factor(labels, c("south", "north", "east"), ordered = TRUE),
                character = labels)
  sizes <- c(north = 40, south = 25, east = 12)
  for (nm in names(forms)) {
    strata <- forms[[nm]]
    pi <- inclusion_probabilities(size, sizes, strata = strata)
    expect_identical(pi, larkspur:::stratified_probabilities(size, sizes, strata, NULL), info = nm)
    for (r in 1:2) {
      s <- sample_systematic(pi, coords = xy, replicates = r, seed = 7, strata = strata)
      groups <- larkspur:::check_strata(strata, n)
      want <- larkspur:::systematic_by_stratum(s$order, pi, groups, r, 7)
      expect_identical(unname(s$replicate), want, info = paste(nm, r))
      rev_order <- sample_systematic(pi, order = rev(seq_len(n)), replicates = r, seed = 3, strata = strata)
      expect_identical(unname(rev_order$replicate), larkspur:::systematic_by_stratum(rev(seq_len(n)), pi, groups, r, 3))
    }
  }
  # Integer sizes with names; a stratum whose probabilities sum to exactly
  # the number of replicates is judged in R and drawn as before.
  whole <- stats::setNames(as.integer(round(size * 10)) + 1L, paste0("u", seq_len(n)))
  pi <- inclusion_probabilities(whole, sizes, strata = forms$factor)
  expect_identical(pi, larkspur:::stratified_probabilities(as.double(whole), sizes, forms$factor, names(whole)))
  tight <- inclusion_probabilities(size, c(north = 2, south = 2, east = 2), strata = forms$factor)
  s <- sample_systematic(tight, coords = xy, replicates = 2, seed = 5, strata = forms$factor)
  expect_identical(unname(s$replicate),
                   larkspur:::systematic_by_stratum(s$order, tight, forms$factor, 2L, 5))
})

test_that("stratified calls refuse what the full checks refuse, in their words", {
  set.seed(32)
  size <- rexp(60)
  strata <- factor(rep(c("a", "b", "c"), 20))
  msg <- function(expr) tryCatch({
    expr
    "no error"
  }, error = function(e) paste0(deparse(conditionCall(e)), ": ", conditionMessage(e)))
  cases <- list(
    list(size, c(a = 5, b = 5, c = 25), strata, "`n` of stratum \"c\" must lie between 1 and its number of units (20), not 25"),
    list(size, c(a = 5, b = 0, c = 5), strata, "`n` of stratum \"b\" must lie between 1"),
    list(replace(size, 7, -1), c(a = 5, b = 5, c = 5), strata, "`size` must be at least 0, but element 7 is -1"),
    list(replace(size, 8, NA), c(a = 5, b = 5, c = 5), strata, "`size` must not contain missing values"),
    list(size, c(a = 5, b = 5, c = 5), replace(strata, 3, NA), "`strata` must not contain missing labels"),
    list(size, c(a = 5, b = 5, c = 5), factor(strata, c("a", "b", "c", "d")), "no error"),
    list(size, c(a = 5, b = 5, d = 5), strata, "`n` has a name that"),
    list(replace(size, strata == "b", 0), c(a = 5, b = 5, c = 5), strata, "only 0 units have a positive size")
  )
  for (case in cases) {
    got <- msg(inclusion_probabilities(case[[1]], case[[2]], strata = case[[3]]))
    if (case[[4]] == "no error") {
      # an unused level is dropped, as before
      expect_identical(got, "no error")
      expect_identical(inclusion_probabilities(case[[1]], case[[2]], strata = case[[3]]),
                       inclusion_probabilities(case[[1]], case[[2]], strata = strata))
      next
    }
    expect_match(got, "^inclusion_probabilities\\(\\): ")
    expect_true(grepl(case[[4]], got, fixed = TRUE), info = got)
  }
  pi <- inclusion_probabilities(size, c(a = 2, b = 2, c = 2), strata = strata)
  expect_identical(msg(sample_systematic(pi, replicates = 3, seed = 1, strata = strata)),
                   paste0("sample_systematic(): the inclusion probabilities of stratum \"a\" sum to 2, ",
                          "fewer than `replicates` (3)"))
})

test_that("the stratified routines refuse codes, orders and sizes that do not fit", {
  strata <- rs("systematic_strata_rs")
  probs <- rs("inclusion_probabilities_strata_rs")
  g <- c(1L, 2L, 1L, 2L)
  pi <- rep(1, 4)
  # A unit twice in the order would overfill its stratum's part of the order.
  for (order in list(c(1L, 1L, 2L, 3L), c(1L, 2L, 3L, 5L), c(0L, 1L, 2L, 3L), c(1L, NA, 2L, 3L))) {
    expect_error(strata(order, pi, g, 2L, 1L, 1), "order must be a permutation")
  }
  expect_error(strata(1:4, pi, c(1L, 2L, 3L, 1L), 2L, 1L, 1), "codes from 1 to the number of strata")
  expect_error(strata(1:4, pi, g, 2L, 2L, 1), "sum to about the number of replicates or less")
  expect_error(strata(1:3, pi, g, 2L, 1L, 1), "one entry per unit")
  expect_identical(strata(c(4L, 3L, 2L, 1L), rep(0.75, 4), g, 2L, 1L, 1),
                   as.vector(larkspur:::systematic_by_stratum(c(4L, 3L, 2L, 1L), rep(0.75, 4), factor(g), 1L, 1)))
  expect_error(probs(c(1, 2, 3), c(1L, 2L), c(1L, 1L)), "same length")
  expect_error(probs(c(1, 2, 3), c(1L, 2L, NA), c(1L, 1L)), "codes from 1 to the number of strata")
  expect_error(probs(c(1, 2, 3), c(1L, 2L, 1L), c(3L, 1L)), "must lie between 1 and its number of units")
  expect_error(probs(c(1, -2, 3), c(1L, 2L, 1L), c(1L, 1L)), "sizes must be finite and non-negative")
  expect_identical(probs(c(1, 2, 3, 4), c(2L, 1L, 2L, 1L), c(1L, 1L)), c(1 / 4, 2 / 6, 3 / 4, 4 / 6))
})

test_that("stratified cube samples in one pass equal the draws stratum by stratum", {
  set.seed(33)
  n <- 800L
  x <- cbind(pi = rep(0.1, n), a = rnorm(n), b = runif(n))
  strata <- factor(sample(c("u", "v", "w"), n, replace = TRUE))
  for (seed in 1:3) {
    s <- sample_cube(rep(0.1, n), x, seed = seed, strata = strata)
    want <- larkspur:::by_stratum(strata, seed, function(idx, seed_h) {
      rs("cube_rs")(flat(x[idx, , drop = FALSE]), ncol(x), rep(0.1, length(idx)), seed_h)
    })
    expect_identical(s$selected, want)
    expect_identical(sample_cube(rep(0.1, n), as.data.frame(x), seed = seed, strata = as.character(strata))$selected, want)
  }
  expect_error(rs("cube_strata_rs")(x, 3L, rep(0.1, n), c(1L, 2L), 2L, 1), "groups of length n")
  expect_error(rs("cube_strata_rs")(x, 3L, rep(0.1, n), replace(as.integer(strata), 9, 4L), 3L, 1),
               "codes from 1 to the number of strata")
  expect_error(sample_cube(replace(rep(0.1, n), 3, 1.5), x, seed = 1, strata = strata),
               "`pi` must be at most 1, but element 3 is 1.5")
})

test_that("inclusion probabilities: sizes checked by the routine are still refused in R's words, size first", {
  msg <- function(expr) tryCatch({
    expr
    "no error"
  }, error = conditionMessage)
  cases <- list(
    list(c(1, NA, 3), 2, "`size` must not contain missing values"),
    list(c(1, NaN, 3), 2, "`size` must not contain missing values"),
    list(c(1, Inf, 3), 2, "`size` must contain finite values"),
    list(c(1, 3, -1), 2, "`size` must be at least 0, but element 3 is -1"),
    list(c(1, 3, -1), 7, "`size` must be at least 0, but element 3 is -1"),
    list(c(1, 2, 3), 0, "`n` must lie between 1 and the number of units (3), not 0"),
    list(c(1, 2, 3), NA, "`n` must be a single whole number"),
    list(c(0, 0, 5), 2, "only 1 units have a positive size, fewer than the sample size 2")
  )
  for (case in cases) expect_identical(msg(inclusion_probabilities(case[[1]], case[[2]])), case[[3]])
  sized <- c(a = 10, b = 9, c = 1, d = -0)
  expect_identical(inclusion_probabilities(sized, 2L), c(a = 1, b = 0.9, c = 0.1, d = 0))
  expect_identical(inclusion_probabilities(c(10L, 9L, 1L), 2), c(1, 0.9, 0.1))
})
