# The estimators' quick paths (the routine checks the values, R only the
# shapes) give what the full checks give: the same estimates and, on bad
# input, the same messages naming the argument.

rs <- function(name) get(name, envir = asNamespace("larkspur"))
flat <- function(m) as.double(t(m))
failure <- function(expr) tryCatch({
  expr
  "no error"
}, error = function(e) paste0(deparse(conditionCall(e)), ": ", conditionMessage(e)))

estimation_frame <- function(n = 600, seed = 9) {
  set.seed(seed)
  xy <- cbind(x = runif(n), y = runif(n))
  pi <- rep(0.1, n)
  s <- sample_local_pivotal(pi, xy, seed = seed)
  list(xy = xy, pi = pi, s = s, y = 5 + 10 * xy[, 1] + rnorm(n), n = n,
       strata = ifelse(xy[, 2] < 0.5, "south", "north"), region = ifelse(xy[, 1] < 0.4, "west", "east"))
}

test_that("the local-mean variance reads the whole matrix in place and agrees with the sampled rows", {
  f <- estimation_frame()
  units <- f$s$units
  sub <- rep(TRUE, length(units))
  for (d in 1:3) {
    xy <- cbind(f$xy, f$y)[, seq_len(d), drop = FALSE]
    for (k in c(1L, 4L)) {
      want <- rs("local_mean_variance_rs")(flat(xy[units, , drop = FALSE]), d, f$y[units], f$pi[units], sub, k)
      expect_identical(rs("local_mean_variance_matrix_rs")(xy, d, f$y, f$pi, f$s$selected, k), want)
      expect_identical(local_mean_variance(f$y, f$s, coords = xy, k = k), want)
    }
  }
  whole <- round(f$xy * 100)
  frames <- list(integer = matrix(as.integer(whole), ncol = 2), data_frame = as.data.frame(whole))
  if (requireNamespace("sf", quietly = TRUE)) {
    frames$sf <- sf::st_as_sf(as.data.frame(whole), coords = c("x", "y"))
  }
  want <- rs("local_mean_variance_rs")(flat(whole[units, ]), 2L, f$y[units], f$pi[units], sub, 4L)
  for (nm in names(frames)) expect_identical(local_mean_variance(f$y, f$s, coords = frames[[nm]]), want, info = nm)
  # Named values and rows are matched by name, as before.
  y_named <- stats::setNames(f$y, paste0("u", seq_len(f$n)))
  xy_named <- f$xy
  rownames(xy_named) <- names(y_named)
  expect_identical(local_mean_variance(y_named, f$s, coords = xy_named[rev(seq_len(f$n)), ]),
                   local_mean_variance(f$y, f$s))
})

test_that("bad values reach the user in R's words on the quick paths", {
  f <- estimation_frame()
  u <- f$s$units
  cases <- list(
    list(what = "a sampled y is NA", y = replace(f$y, u[4], NA), pi = f$pi, xy = f$xy,
         message = paste0("`y` must be finite for every sampled unit, but unit ", u[4], " is not")),
    list(what = "a sampled y is infinite", y = replace(f$y, u[2], -Inf), pi = f$pi, xy = f$xy,
         message = paste0("unit ", u[2], " is not")),
    list(what = "a sampled pi is 0", y = f$y, pi = replace(f$pi, u[3], 0), xy = f$xy,
         message = paste0("`pi` must lie in (0, 1] for every sampled unit, but unit ", u[3], " has 0")),
    list(what = "a sampled pi is NA", y = f$y, pi = replace(f$pi, u[1], NA), xy = f$xy,
         message = paste0("but unit ", u[1], " has NA")),
    list(what = "an unsampled coordinate is NA", y = f$y, pi = f$pi, xy = replace(f$xy, which(!f$s$selected)[1], NA),
         message = paste0("`coords` must not contain missing values, but row ", which(!f$s$selected)[1],
                          " of column 1 is NA")),
    list(what = "an unsampled coordinate is infinite", y = f$y, pi = f$pi,
         xy = replace(f$xy, f$n + which(!f$s$selected)[2], Inf), message = "`coords` must contain finite coordinates"),
    list(what = "y is NA and k is 0", y = replace(f$y, u[5], NA), pi = f$pi, xy = f$xy, k = 0,
         message = paste0("unit ", u[5], " is not"))
  )
  for (case in cases) {
    k <- if (is.null(case$k)) 4L else case$k
    got <- failure(local_mean_variance(case$y, f$s$units, pi = case$pi, coords = case$xy, k = k))
    full <- tryCatch(rs("local_mean_variance_checked")(case$y, f$s$units, case$pi, case$xy, k, NULL),
                     error = conditionMessage)
    expect_identical(got, paste0("local_mean_variance(): ", full), info = case$what)
    expect_true(grepl(case$message, got, fixed = TRUE), info = case$what)
    if (!grepl("coord", case$what)) {
      got <- failure(ht_total(case$y, f$s$units, pi = case$pi))
      expect_match(got, "^ht_total\\(\\): ", info = case$what)
      expect_true(grepl(case$message, got, fixed = TRUE), info = case$what)
    }
  }
  expect_identical(failure(local_mean_variance(f$y, f$s, k = 0)), "local_mean_variance(): `k` must be at least 1")
  expect_identical(failure(local_mean_variance(f$y, u[1], pi = f$pi, coords = f$xy)),
                   "local_mean_variance(): `sample` must hold at least two units")
  expect_identical(failure(local_mean_variance(f$y, f$s, coords = f$xy[-1, ])),
                   "local_mean_variance(): `coords` must have one row per unit (600), not 599")
  # The variance of a simple random sample looks at the values only when its
  # result is not finite.
  expect_identical(failure(srs_variance(replace(f$y, u[6], NaN), f$s)),
                   paste0("srs_variance(): `y` must be finite for every sampled unit, but unit ", u[6], " is not"))
  expect_identical(failure(srs_variance(replace(f$y, u[6], Inf), f$s)),
                   paste0("srs_variance(): `y` must be finite for every sampled unit, but unit ", u[6], " is not"))
  expect_identical(srs_variance(replace(f$y, which(!f$s$selected), NA), f$s), srs_variance(f$y, f$s))
})

test_that("estimate_total() on the sampled units gives the estimators' values over the population", {
  f <- estimation_frame()
  s_strat <- sample_local_pivotal(f$pi, f$xy, seed = 3, strata = f$strata)
  for (s in list(f$s, s_strat)) {
    sel <- s$selected
    for (variance in c("local_mean", "srs")) {
      for (by in list(NULL, f$region, factor(f$region, c("west", "east", "none")))) {
        e <- estimate_total(f$y, s, by = by, variance = variance, k = 3)
        domains <- if (is.null(by)) rep("all", f$n) else as.character(by)
        for (i in seq_len(nrow(e))) {
          inside <- sel & domains == e$domain[i]
          z <- replace(ifelse(inside, f$y, 0), !sel, NA)
          one <- replace(ifelse(inside, 1, 0), !sel, NA)
          total <- ht_total(z, s)
          count <- ht_total(one, s)
          v <- function(w) {
            if (variance == "srs") srs_variance(w, sel) else local_mean_variance(w, sel, pi = s$pi, coords = s$coords,
                                                                                k = 3, strata = s$stratum)
          }
          expect_identical(e$total[i], total)
          expect_identical(e$se[i], sqrt(v(z)))
          expect_identical(e$mean[i], total / count)
          expect_identical(e$mean_se[i], sqrt(v((z - total / count * one) / count)))
          expect_identical(e$sampled[i], sum(inside))
        }
      }
    }
  }
  # Refusals that depend on the variable come from the variance's checks.
  one_stratum <- replace(rep("a", f$n), f$s$units[1], "b")
  expect_identical(failure(estimate_total(f$y, f$s, strata = one_stratum)),
                   "estimate_total(): stratum \"b\" must hold at least two sampled units")
  expect_identical(failure(estimate_total(f$y, f$s, coords = f$xy[, 1] + c(NA, rep(0, f$n - 1)))),
                   "estimate_total(): `coords` must not contain missing values, but row 1 of column 1 is NA")
  expect_identical(failure(estimate_total(f$y, f$s$units[1:1], pi = f$pi, variance = "srs")),
                   "estimate_total(): `sample` must hold at least two units")
})

test_that("stratum labels: a factor in use comes back as droplevels() would give it", {
  f <- factor(c("b", "a", "b", "c"))
  cases <- list(plain = f, ordered = factor(c("lo", "hi", "lo"), c("lo", "hi"), ordered = TRUE),
                named = stats::setNames(f, letters[1:4]), unused = factor(c("a", "a"), c("a", "z")),
                attributed = structure(f, note = "kept?"), na_level = addNA(factor(c("a", "b"))))
  for (nm in names(cases)) {
    expect_identical(larkspur:::check_strata(cases[[nm]], length(cases[[nm]])), droplevels(cases[[nm]]), info = nm)
  }
  expect_identical(larkspur:::stratum_units(factor(c("b", "a", "b"), c("a", "b", "c"))),
                   list(a = 2L, b = c(1L, 3L), c = integer(0)))
  set.seed(2)
  g <- factor(sample(letters[1:7], 5000, replace = TRUE), letters[1:8])
  expect_identical(larkspur:::stratum_units(g), split(seq_along(g), g))
  units <- rs("stratum_units_rs")
  expect_identical(units(integer(0), 2L), list(integer(0), integer(0)))
  for (bad in list(c(1L, 3L), c(1L, NA), c(0L, 1L))) {
    expect_error(units(bad, 2L), "groups must hold codes from 1 to h")
  }
  expect_error(units(1L, -1L), "h must not be negative")
})

test_that("a logical sample holding NA counts those units as not sampled, on every path", {
  f <- estimation_frame()
  with_na <- replace(f$s$selected, which(!f$s$selected)[1:5], NA)
  expect_identical(ht_total(f$y, with_na, pi = f$pi), ht_total(f$y, f$s))
  expect_identical(srs_variance(f$y, with_na), srs_variance(f$y, f$s))
  expect_identical(local_mean_variance(f$y, with_na, pi = f$pi, coords = f$xy), local_mean_variance(f$y, f$s))
  expect_identical(estimate_total(f$y, with_na, pi = f$pi, coords = f$xy), estimate_total(f$y, f$s))
})

test_that("stratified local-mean variances in one pass equal the sum over strata, and refuse alike", {
  f <- estimation_frame(900, 4)
  strata <- factor(f$strata)
  s <- sample_local_pivotal(f$pi, f$xy, seed = 4, strata = strata)
  for (k in c(1L, 4L)) {
    want <- rs("local_mean_variance_checked")(f$y, s, s$pi, s$coords, k, strata)
    expect_identical(local_mean_variance(f$y, s, k = k), want)
    expect_identical(local_mean_variance(f$y, s, k = k, strata = f$strata), want)  # labels, not a factor
    expect_identical(local_mean_variance(f$y, s, k = k, coords = as.data.frame(f$xy)), want)
  }
  lone <- factor(replace(as.character(strata), s$units[1], "lone"))
  bad_coords <- replace(f$xy, which(!s$selected)[1], NaN)
  cases <- list(
    list(strata = lone, y = f$y, xy = f$xy, message = "stratum \"lone\" must hold at least two sampled units"),
    list(strata = factor(strata, c("north", "south", "west")), y = f$y, xy = f$xy, message = "no error"),
    list(strata = replace(strata, 5, NA), y = f$y, xy = f$xy, message = "`strata` must not contain missing labels"),
    list(strata = strata[-1], y = f$y, xy = f$xy, message = "`strata` must have one label per unit (900), not 899"),
    list(strata = strata, y = replace(f$y, s$units[2], NA), xy = f$xy, message = "`y` must be finite"),
    list(strata = strata, y = f$y, xy = bad_coords, message = "`coords` must not contain missing values")
  )
  for (case in cases) {
    got <- failure(local_mean_variance(case$y, s, coords = case$xy, strata = case$strata))
    if (case$message == "no error") {
      expect_identical(got, "no error")
      next
    }
    expect_match(got, "^local_mean_variance\\(\\): ")
    expect_true(grepl(case$message, got, fixed = TRUE), info = got)
  }
})
