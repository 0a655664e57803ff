#' Horvitz-Thompson estimate of a total
#'
#' Sums `y / pi` over the sampled units.
#'
#' @param y Study variable: one value per unit of the population (values of
#'   units outside the sample are not used and may be `NA`), or one value
#'   per sampled unit, in sample order (the order of `sample$units`, or of
#'   the indices given as `sample`). A sampled unit without a value (a
#'   nonrespondent) is refused with an error naming it: handle nonresponse
#'   first, for example by reweighting or imputation.
#' @param sample The sample: a `larkspur_sample`, a logical vector with one
#'   entry per unit, or the 1-based indices of the sampled units.
#' @param pi Inclusion probabilities, one per unit; taken from `sample` when
#'   it is a `larkspur_sample`.
#' @return The estimated total (a number).
#' @export
#' @examples
#' ht_total(c(10, 20, 30), sample = c(1, 2), pi = c(0.5, 0.25, 1))
#' set.seed(5)
#' y <- rnorm(500, 50, 10)
#' s <- sample_local_pivotal(rep(0.1, 500), cbind(runif(500), runif(500)))
#' c(estimate = ht_total(y, s), truth = sum(y))
ht_total <- function(y, sample, pi = sample_field(sample, "pi")) {
  full <- function() {
    args <- check_estimation(y, sample, pi)
    engine(ht_total_rs(args$y, args$pi, args$sampled))
  }
  # The routine checks the sampled units' y and pi itself.
  fast_or_full({
    args <- check_estimation(y, sample, pi, values = FALSE)
    ht_total_rs(args$y, args$pi, args$sampled)
  }, full)
}

#' Variance of an estimated total under simple random sampling
#'
#' The variance of the expansion estimator of a total under simple random
#' sampling without replacement, estimated from the sampled values:
#' \eqn{N^2 (1 - m/N) s^2 / m}.
#'
#' @inheritParams ht_total
#' @param y Study variable, one value per unit of the population; values of
#'   units outside the sample are not used and may be `NA`.
#' @param population_size Population size N; by default the length of `y`.
#' @return The estimated variance (a number).
#' @export
#' @examples
#' srs_variance(c(1, 2, 3, 4), sample = 1:4, population_size = 8)
srs_variance <- function(y, sample, population_size = length(y)) {
  full <- function() srs_variance_checked(y, sample, population_size)
  # The routine counts the sample and compares it with the population size
  # itself (NA counting as not sampled).
  fast_or_full({
    y <- check_numeric(y, "y", allow_na = TRUE, finite = FALSE)
    sampled <- as_selection(sample, length(y), na_as_false = TRUE)
    population_size <- check_whole(population_size, "population_size", scalar = TRUE)
    out <- srs_variance_rs(y, sampled, population_size)
    if (!is.finite(out)) stop("left to the full checks")
    out
  }, full)
}

srs_variance_checked <- function(y, sample, population_size) {
  y <- check_numeric(y, "y", allow_na = TRUE, finite = FALSE)
  sampled <- as_selection(sample, length(y))
  population_size <- check_whole(population_size, "population_size", scalar = TRUE)
  m <- sum(sampled)
  if (m < 2L) stop_arg("`sample` must hold at least two units")
  if (population_size < m) {
    stop_arg("`population_size` (", population_size, ") must be at least the sample size (", m, ")")
  }
  # A sampled value that is not finite makes the routine's result NaN, and
  # only such a value does (an overflow is the routine's error): the units
  # are looked at only then.
  out <- engine(srs_variance_rs(y, sampled, population_size))
  if (!is.finite(out)) check_finite_sampled(y, which(sampled))
  out
}

# Sampled values `y[at]` must be finite; `units` numbers them for the message.
check_finite_sampled <- function(y, at, units = at) {
  bad <- which(!is.finite(y[at]))
  if (length(bad)) stop_arg("`y` must be finite for every sampled unit, but unit ", units[bad[1L]], " is not")
}

#' Local-mean variance estimator for spatially balanced samples
#'
#' Estimates the variance of the Horvitz-Thompson total for spatially
#' balanced samples (local pivotal, cube) by comparing each sampled unit's
#' expanded value with the mean over itself and its `k` nearest sampled
#' neighbours; the usual design-based formulas overstate this variance.
#'
#' @inheritParams ht_total
#' @param coords Coordinates of every unit (matrix, data frame or sf points);
#'   taken from `sample` when it carries them. Distances are planar:
#'   geographic sf points are used as degrees, with a warning.
#' @param strata Stratum of each unit; taken from `sample` when it was drawn
#'   by stratum. Neighbourhoods then stay within strata and the stratum
#'   variances are summed (each stratum needs two sampled units).
#' @param k Number of nearest sampled neighbours (ties at the k-th distance are
#'   all included).
#' @return The estimated variance of the Horvitz-Thompson total.
#' @export
#' @examples
#' set.seed(6)
#' xy <- cbind(runif(400), runif(400))
#' y <- 10 + 5 * xy[, 1] + rnorm(400)
#' s <- sample_local_pivotal(rep(0.1, 400), xy)
#' local_mean_variance(y, s)
local_mean_variance <- function(y, sample, pi = sample_field(sample, "pi"),
                                coords = sample_field(sample, "coords"), k = 4L,
                                strata = sample_field(sample, "stratum")) {
  full <- function() local_mean_variance_checked(y, sample, pi, coords, k, strata)
  if (is.null(coords)) return(full())
  # The routine reads the whole matrix in place and checks the sampled
  # units' y and pi, every coordinate and (with strata) each stratum's
  # sample size itself.
  fast_or_full({
    args <- check_estimation(y, sample, pi, values = FALSE)
    coords <- as_coord_matrix(coords, "coords", nrow = length(args$y), labels = args$labels, scan = FALSE)
    k <- check_whole(k, "k", scalar = TRUE)
    if (k < 1L) stop("left to the full checks")
    # Labels other than a plain factor become one (natively for text,
    # integer and logical labels).
    if (!is.null(strata) && !(plain_factor(strata) && length(strata) == length(args$y))) {
      strata <- check_strata(strata, length(args$y))
    }
    if (is.null(strata)) {
      local_mean_variance_matrix_rs(coords, ncol(coords), args$y, args$pi, args$sampled, k)
    } else {
      local_mean_variance_strata_rs(coords, ncol(coords), args$y, args$pi, args$sampled, strata, nlevels(strata), k)
    }
  }, full)
}

local_mean_variance_checked <- function(y, sample, pi, coords, k, strata) {
  args <- check_estimation(y, sample, pi)
  if (is.null(coords)) stop_arg("`coords` is needed: the sample carries no coordinates")
  coords <- as_coord_matrix(coords, "coords", nrow = length(args$y), labels = args$labels)
  k <- check_whole(k, "k", scalar = TRUE)
  if (k < 1L) stop_arg("`k` must be at least 1")
  if (sum(args$sampled) < 2L) stop_arg("`sample` must hold at least two units")
  # The estimator reads the sampled units only: they alone go to the
  # routine, in unit order.
  over <- function(units) {
    engine(local_mean_variance_rs(row_major(coords[units, , drop = FALSE]), ncol(coords), args$y[units],
                                  args$pi[units], rep(TRUE, length(units)), k))
  }
  units <- args$units
  if (is.null(strata)) return(over(units))
  groups <- check_strata(strata, length(args$y))
  strata_local_mean_variance(coords[units, , drop = FALSE], args$y[units], args$pi[units], groups[units], k)
}

#' Spatial balance of a sample
#'
#' The Voronoi measure of spatial balance: every population unit is assigned
#' to its nearest sampled unit, each sampled unit collects the inclusion
#' probabilities of its units, and the measure is the mean squared deviation
#' of these sums from 1. Smaller is better; 0 is perfect balance.
#'
#' A unit equally near to several sampled units (common with duplicated
#' coordinates, such as several dwellings in one building) is shared among
#' them in equal parts, as in the published measure. Distances count as equal
#' within a tolerance that follows the scale of the coordinates, so the value
#' does not depend on their unit.
#'
#' @inheritParams local_mean_variance
#' @param strata Stratum of each unit; taken from `sample` when it was drawn
#'   by stratum. Units are then assigned to the nearest sampled unit of
#'   their own stratum and the measure is the mean over all sampled units.
#' @param ties How a unit equally near to several sampled units counts:
#'   `"split"` (the default) shares its inclusion probability equally among
#'   them; `"first"` gives it whole to the first of them (the lowest unit
#'   index), the rule of the underlying routine.
#' @return The balance measure (a number).
#' @export
#' @examples
#' set.seed(7)
#' xy <- cbind(runif(500), runif(500))
#' pi <- rep(0.05, 500)
#' spatial_balance(sample_local_pivotal(pi, xy))
#' spatial_balance(sample(500, 25), pi = pi, coords = xy)
#' # four dwellings in one building, two of them sampled
#' spatial_balance(c(1, 3), pi = rep(0.5, 4), coords = cbind(rep(0, 4), rep(0, 4)))
#' spatial_balance(c(1, 3), pi = rep(0.5, 4), coords = cbind(rep(0, 4), rep(0, 4)), ties = "first")
spatial_balance <- function(sample, pi = sample_field(sample, "pi"),
                            coords = sample_field(sample, "coords"), ties = c("split", "first"),
                            strata = sample_field(sample, "stratum")) {
  ties <- check_choice(ties, c("split", "first"), "ties")
  if (is.null(pi)) stop_arg("`pi` is needed when `sample` is not a larkspur sample")
  pi <- check_pi(pi)
  if (is.null(coords)) stop_arg("`coords` is needed: the sample carries no coordinates")
  coords <- as_coord_matrix(coords, "coords", nrow = length(pi), labels = names(pi))
  sampled <- as_selection(sample, length(pi))
  if (!any(sampled)) stop_arg("`sample` must hold at least one unit")
  measure <- function(coords, pi, sampled) {
    if (ties == "split") {
      engine(spatial_balance_split_matrix_rs(coords, ncol(coords), pi, sampled))
    } else {
      engine(spatial_balance_matrix_rs(coords, ncol(coords), pi, sampled))
    }
  }
  if (is.null(strata)) return(measure(coords, pi, sampled))
  # Cells within strata: the mean over all sample units of the squared
  # deviations, each stratum's measure weighted by its sample size.
  groups <- check_strata(strata, length(pi))
  total <- 0
  parts <- stratum_units(groups)
  for (h in levels(groups)) {
    idx <- parts[[h]]
    m_h <- sum(sampled[idx])
    if (m_h == 0L) stop_arg("stratum \"", h, "\" holds no sampled unit")
    total <- total + m_h * measure(coords[idx, , drop = FALSE], pi[idx], sampled[idx])
  }
  total / sum(sampled)
}

# The estimators' arguments over the population. With `values`, the sampled
# units' y and pi are checked too; without, the routine's own check of them
# stands in (see fast_or_full()) and `sampled` may hold NA, which the
# routines read as not sampled.
check_estimation <- function(y, sample, pi, values = TRUE) {
  labels <- names(y)
  y <- check_numeric(y, "y", allow_na = TRUE, finite = FALSE)
  full <- spread_sample_values(y, sample, pi)
  if (length(full) != length(y)) labels <- NULL
  y <- full
  n <- length(y)
  sampled <- as_selection(sample, n, na_as_false = !values)
  if (is.null(pi)) stop_arg("`pi` is needed when `sample` is not a larkspur sample")
  pi <- check_numeric(match_names(pi, labels, "pi", "`y`"), "pi", len = n, allow_na = TRUE,
                      finite = FALSE)
  out <- list(y = y, pi = pi, sampled = sampled, labels = labels)
  if (!values) return(out)
  # Only the sampled units' values are used, so only they are checked.
  units <- which(sampled)
  check_finite_sampled(y, units)
  p <- pi[units]
  bad <- units[!(!is.na(p) & p > 0 & p <= 1)]
  if (length(bad)) {
    stop_arg("`pi` must lie in (0, 1] for every sampled unit, but unit ", bad[1L],
             " has ", format(pi[bad[1L]]))
  }
  out$units <- units
  out
}

# Values given for the sampled units only, in sample order, placed at their
# units in a vector over the population (NA elsewhere). Values already given
# for every unit are returned unchanged. The population size comes from the
# sample (a larkspur sample or a logical vector) or from `pi`.
spread_sample_values <- function(y, sample, pi) {
  big_n <- if (inherits(sample, "larkspur_sample")) {
    length(sample$selected)
  } else if (is.logical(sample)) {
    length(sample)
  } else if (length(pi) > 1L) {
    length(pi)
  } else {
    return(y)
  }
  if (length(y) == big_n) return(y)
  units <- which(as_selection(sample, big_n))
  if (is.numeric(sample) && !inherits(sample, "larkspur_sample")) units <- as.integer(sample)
  if (length(y) != length(units)) {
    stop_arg("`y` must have one value per unit (", big_n, ") or one per sampled unit (",
             length(units), "), not ", length(y))
  }
  out <- rep(NA_real_, big_n)
  out[units] <- y
  out
}

#' Hand a sample to the survey package
#'
#' Builds a design object of the survey package from a sample and the data
#' of its units, carrying each unit's inclusion probability, so that the
#' analysis can go on with `survey::svytotal()`, `survey::svymean()`,
#' `survey::svyby()` and the rest. Totals equal [ht_total()]. The survey
#' package computes their standard errors with its approximation for
#' sampling with replacement, which overstates the variance of spatially
#' balanced samples; [local_mean_variance()] is the estimator for them.
#'
#' @param sample A sample from [sample_local_pivotal()], [sample_cube()] or
#'   [sample_systematic()].
#' @param data A data frame: one row per unit of the population (the rows
#'   of the sampled units are taken), or one row per sampled unit in sample
#'   order.
#' @param ... Further arguments to `survey::svydesign()`.
#' @return A `survey.design` object over the sampled units; its column
#'   `.pi` holds the inclusion probabilities.
#' @export
#' @examples
#' if (requireNamespace("survey", quietly = TRUE)) {
#'   set.seed(8)
#'   frame <- data.frame(x = runif(400), y = runif(400), income = rlnorm(400, 10))
#'   s <- sample_local_pivotal(rep(0.1, 400), frame[, c("x", "y")])
#'   design <- as_svydesign(s, frame)
#'   survey::svytotal(~income, design)
#'   ht_total(frame$income, s)
#' }
as_svydesign <- function(sample, data, ...) {
  if (!inherits(sample, "larkspur_sample")) stop_arg("`sample` must be a larkspur sample")
  if (!is.data.frame(data)) stop_arg("`data` must be a data frame")
  if (!requireNamespace("survey", quietly = TRUE)) {
    stop_arg("the survey package is needed: install it with install.packages(\"survey\")")
  }
  units <- sample$units
  big_n <- length(sample$selected)
  rows <- if (nrow(data) == big_n) {
    data[units, , drop = FALSE]
  } else if (nrow(data) == length(units)) {
    data
  } else {
    stop_arg("`data` must have one row per unit (", big_n, ") or one per sampled unit (",
             length(units), "), not ", nrow(data))
  }
  rows$.pi <- sample$pi[units]
  survey::svydesign(ids = ~1, probs = ~.pi, data = rows, ...)
}
