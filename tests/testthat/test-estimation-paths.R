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
  cases$unused_named <- stats::setNames(factor(c("z", "b", "z"), c("a", "b", "y", "z")), c("u", "v", "w"))
  cases$unused_ordered <- factor(c("hi", "lo", "hi"), c("lo", "mid", "hi"), ordered = TRUE)
  for (nm in names(cases)) {
    got <- larkspur:::check_strata(cases[[nm]], length(cases[[nm]]))
    expect_identical(got, droplevels(cases[[nm]]), info = nm)
    # A factor rebuilt for its unused levels is the very object droplevels() makes.
    if (startsWith(nm, "unused")) {
      expect_identical(serialize(got, NULL), serialize(droplevels(cases[[nm]]), NULL), info = nm)
    }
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

test_that("stratum labels read natively make the factor that factor() makes", {
  set.seed(12)
  text <- sample(c("b", "B", "a", "A", "_x", "10", "9", "", "\u00e9t\u00e9", "zo\u00e9"), 500, replace = TRUE)
  cases <- list(
    text = text,
    named = stats::setNames(text[1:40], paste0("u", 1:40)),
    integer = sample(c(-3L, 10L, 2L, 0L, 1000000L), 500, replace = TRUE),
    logical = sample(c(TRUE, FALSE), 500, replace = TRUE),
    one = rep("only", 20),
    empty = character(0),
    # a factor's codes as plain integers, and a long run of one label
    codes = as.integer(factor(text)),
    runs = rep(c("s", "n", "s"), c(300, 1, 299)),
    # compact and deferred vectors, which R lays out when they are read
    sequence = 1:30,
    deferred = as.character(30:1),
    many = sample(sprintf("stratum %03d", 1:200), 2000, replace = TRUE)
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]
    got <- larkspur:::check_strata(x, length(x))
    expect_identical(got, factor(x), info = nm)
    expect_identical(serialize(got, NULL), serialize(factor(x), NULL), info = nm)
    expect_identical(larkspur:::stratum_factor(x), factor(x), info = nm)
  }
  # Missing labels are refused as before; labels that factor() must read
  # itself (doubles, classed or dimensioned labels, text in two encodings)
  # still give its factor.
  for (x in list(c("a", NA, "b"), c(1L, NA), c(TRUE, NA))) {
    expect_error(larkspur:::check_strata(x, length(x)), "`strata` must not contain missing labels")
  }
  latin <- iconv("\u00e9t\u00e9", "UTF-8", "latin1")
  mixed <- c(latin, "\u00e9t\u00e9", "a")
  expect_null(larkspur:::stratum_factor(mixed))
  others <- list(mixed = mixed, double = c(2.5, 1, 2.5), dated = as.Date(c("2024-01-02", "2024-01-01")),
                 matrix = matrix(c("b", "a", "b"), 3, 1))
  for (nm in names(others)) {
    x <- others[[nm]]
    expect_identical(larkspur:::check_strata(x, length(x)), factor(x), info = nm)
  }
  expect_identical(nlevels(larkspur:::check_strata(mixed, 3L)), 2L)
  labels <- rs("stratum_labels_rs")
  codes <- rs("stratum_codes_rs")
  expect_identical(labels(c("b", NA, "a", "b")), list(values = c("b", "a"), missing = 1))
  expect_identical(labels(c(5L, 5L, -1L, NA)), list(values = c(5L, -1L), missing = 1))
  expect_identical(codes(c(5L, -1L, 5L), c(-1L, 5L)), c(2L, 1L, 2L))
  expect_error(labels(c(1.5, 2)), "Expected Logicals, Integers or Strings got Doubles")
  expect_error(codes(c("a", "c"), c("a", "b")), "not among the levels")
  expect_error(codes(c("a", NA), c("a", "b")), "not among the levels")
  expect_error(codes(c("a", "b"), c("a", "a")), "levels must be distinct")
  expect_error(codes(1:2, c("1", "2")), "of one type")
})

test_that("strata given as labels draw and estimate as the same strata given as a factor", {
  f <- estimation_frame(800, 6)
  forms <- list(character = f$strata, integer = ifelse(f$strata == "north", 7L, -2L),
                logical = f$strata == "north")
  pi <- inclusion_probabilities(rep(1, f$n), c(north = 40, south = 40), strata = factor(f$strata))
  for (nm in names(forms)) {
    labels <- forms[[nm]]
    groups <- factor(labels)
    n_h <- stats::setNames(c(40, 40), levels(groups))
    expect_identical(inclusion_probabilities(rep(1, f$n), n_h, strata = labels),
                     inclusion_probabilities(rep(1, f$n), n_h, strata = groups), info = nm)
    s <- sample_local_pivotal(pi, f$xy, seed = 2, strata = labels)
    expect_identical(s, sample_local_pivotal(pi, f$xy, seed = 2, strata = groups), info = nm)
    expect_identical(sample_cube(pi, seed = 2, strata = labels), sample_cube(pi, seed = 2, strata = groups), info = nm)
    expect_identical(sample_systematic(pi, coords = f$xy, seed = 2, strata = labels),
                     sample_systematic(pi, coords = f$xy, seed = 2, strata = groups), info = nm)
    expect_identical(local_mean_variance(f$y, s, strata = labels), local_mean_variance(f$y, s), info = nm)
    expect_identical(spatial_balance(s, strata = labels), spatial_balance(s), info = nm)
    expect_identical(estimate_total(f$y, s, strata = labels, by = f$region), estimate_total(f$y, s, by = f$region),
                     info = nm)
  }
})

test_that("estimate_total() from the native pass equals the estimates with every check in R", {
  f <- estimation_frame(700, 11)
  s_strat <- sample_local_pivotal(f$pi, f$xy, seed = 5, strata = f$strata)
  checked <- function(y, sample, by = NULL, variance = "local_mean", pi = sample$pi, coords = sample$coords, k = 4L,
                      strata = sample$stratum) {
    rs("estimate_checked")(y, sample, by, variance, pi, coords, k, strata)
  }
  sf_xy <- if (requireNamespace("sf", quietly = TRUE)) sf::st_as_sf(as.data.frame(f$xy), coords = c("x", "y"))
  coords_forms <- Filter(Negate(is.null), list(matrix = f$xy, data_frame = as.data.frame(f$xy),
                                               integer = matrix(as.integer(round(f$xy * 50)), ncol = 2), sf = sf_xy))
  strata_forms <- list(none = NULL, factor = factor(f$strata), character = f$strata,
                       unused = factor(f$strata, c("east", "north", "south")),
                       integer = match(f$strata, c("south", "north")))
  domain_forms <- list(none = NULL, labels = f$region, factor = factor(f$region, c("west", "none", "east")))
  for (s in list(f$s, s_strat)) {
    units <- s$units
    for (variance in c("local_mean", "srs")) {
      for (cn in names(coords_forms)) {
        for (sn in names(strata_forms)) {
          for (dn in names(domain_forms)) {
            info <- paste(variance, cn, sn, dn)
            by <- domain_forms[[dn]]
            xy <- coords_forms[[cn]]
            st <- strata_forms[[sn]]
            want <- checked(f$y, s, by, variance, coords = xy, strata = st)
            expect_identical(estimate_total(f$y, s, by = by, variance = variance, coords = xy, strata = st), want,
                             info = info)
            # values of the sampled units only, and a logical sample
            expect_identical(estimate_total(f$y[units], s, by = by, variance = variance, coords = xy, strata = st),
                             want, info = info)
            expect_identical(estimate_total(f$y, s$selected, by = by, variance = variance, pi = f$pi, coords = xy,
                                            strata = st), want, info = info)
          }
        }
      }
    }
  }
  # Refusals: the message the checks in R give, naming the argument.
  u <- f$s$units
  refusals <- list(
    list(y = replace(f$y, u[3], NA), what = "`y` must be finite for every sampled unit, but unit"),
    list(y = replace(f$y, u[2], Inf), what = "`y` must be finite"),
    list(y = f$y[u][-1], what = "`y` must have one value per unit (700) or one per sampled unit"),
    list(pi = replace(f$pi, u[4], NA), what = "`pi` must lie in (0, 1] for every sampled unit"),
    list(pi = replace(f$pi, u[4], 1.5), what = "`pi` must lie in (0, 1]"),
    list(pi = f$pi[-1], what = "`pi` must have length 700"),
    list(coords = replace(f$xy, which(!f$s$selected)[3], NA), what = "`coords` must not contain missing values"),
    list(coords = replace(f$xy, which(!f$s$selected)[3], -Inf), what = "`coords` must contain finite coordinates"),
    list(coords = f$xy[-1, ], what = "`coords` must have one row per unit (700), not 699"),
    list(strata = replace(f$strata, 9, NA), what = "`strata` must not contain missing labels"),
    list(strata = replace(f$strata, u[1], "lone"), what = "stratum \"lone\" must hold at least two sampled units"),
    list(strata = f$strata[-1], what = "`strata` must have one label per unit"),
    list(by = replace(f$region, u[5], NA), what = "`by` must give a domain for every sampled unit"),
    list(k = 0L, what = "`k` must be at least 1"),
    list(coords = NULL, what = "`coords` is needed for the local-mean variance")
  )
  for (case in refusals) {
    args <- utils::modifyList(list(y = f$y, sample = f$s, by = NULL, variance = "local_mean", pi = f$pi,
                                   coords = f$xy, k = 4L, strata = NULL), case[names(case) != "what"])
    if ("coords" %in% names(case) && is.null(case$coords)) args["coords"] <- list(NULL)
    got <- failure(do.call("estimate_total", args))
    want <- tryCatch(do.call(rs("estimate_checked"), args), error = conditionMessage)
    expect_identical(got, paste0("estimate_total(): ", want), info = case$what)
    expect_true(grepl(case$what, got, fixed = TRUE), info = got)
  }
  # A nonrespondent is refused whichever form y takes; an empty sample is
  # refused rather than failing inside.
  expect_identical(failure(estimate_total(replace(f$y[u], 2, NA), f$s)),
                   paste0("estimate_total(): `y` must be finite for every sampled unit, but unit ", u[2], " is not"))
  expect_identical(failure(estimate_total(f$y, logical(f$n), pi = f$pi, variance = "srs")),
                   "estimate_total(): `sample` must hold at least two units")
  expect_identical(failure(estimate_total(f$y, u[1], pi = f$pi, variance = "srs")),
                   "estimate_total(): `sample` must hold at least two units")
})

test_that("the native pass over the frame finds the sampled units and refuses every non-finite coordinate", {
  pass <- rs("sampled_units_rs")
  set.seed(4)
  for (n in c(1L, 7L, 255L, 256L, 257L, 1000L)) {
    xy <- matrix(runif(3 * n), ncol = 3)
    sel <- runif(n) < 0.3
    sel[c(1, n)] <- c(TRUE, NA)
    y <- rnorm(n)
    pi <- runif(n, 0.1, 1)
    units <- which(sel)
    got <- pass(y, pi, sel, xy, 3L, integer(0), 0L)
    expect_identical(got$units, units, info = n)
    expect_identical(got$y, y[units], info = n)
    expect_identical(got$pi, pi[units], info = n)
    expect_identical(got$coords, as.vector(t(xy[units, , drop = FALSE])), info = n)
    expect_identical(pass(y[units], pi, sel, xy, 3L, integer(0), 0L), got, info = n)
    # every position of a bad coordinate, in whole blocks and in the rest
    for (at in unique(c(1L, max(1L, (3L * n) %/% 2L), 3L * n))) {
      for (bad in c(NA, NaN, Inf, -Inf)) {
        expect_error(pass(y, pi, sel, replace(xy, at, bad), 3L, integer(0), 0L), "coordinates must be finite",
                     info = paste(n, at, bad))
      }
    }
  }
  groups <- c(2L, 2L, 4L, 2L, 4L)
  got <- pass(1:5 + 0, rep(0.5, 5), c(TRUE, FALSE, TRUE, TRUE, FALSE), numeric(0), 0L, groups, 4L)
  expect_identical(got[c("groups", "used")], list(groups = c(2L, 4L, 2L), used = c(FALSE, TRUE, FALSE, TRUE)))
  expect_identical(got$coords, numeric(0))
  refusals <- list(
    list(y = c(1, NA, 3), message = "y is not finite"),
    list(pi = c(0.5, 0.5, 0), message = "pi is not in (0, 1]"),
    list(pi = c(0.5, NaN, 0.5), message = "pi is not in (0, 1]"),
    list(y = c(1, 2), message = "one value per unit or per sampled unit"),
    list(pi = c(0.5, 0.5), message = "must fit the n units"),
    list(groups = c(1L, NA, 1L), message = "codes from 1 to h"),
    list(groups = c(1L, 3L, 1L), message = "codes from 1 to h"),
    list(coords = c(1, 2), message = "must fit the n units")
  )
  for (case in refusals) {
    args <- utils::modifyList(list(y = c(1, 2, 3), pi = rep(0.5, 3), sampled = c(TRUE, TRUE, TRUE), coords = numeric(0),
                                   d = if (is.null(case$coords)) 0L else 1L, groups = integer(0), h = 2L),
                              case[names(case) != "message"])
    expect_error(do.call(pass, unname(args)), case$message, fixed = TRUE, info = case$message)
  }
})
