#' Estimated totals and means with their standard errors
#'
#' The Horvitz-Thompson total of `y`, the mean per unit (the total divided
#' by the estimated number of units, \eqn{\sum 1/\pi}), and their standard
#' errors and coefficients of variation, for the whole population or for
#' each domain of `by`.
#'
#' Standard errors come from the local-mean variance estimator
#' ([local_mean_variance()], the default, suited to spatially balanced
#' samples) or from the simple-random-sampling variance ([srs_variance()]).
#' A domain total is the total of `y` set to 0 outside the domain; a domain
#' mean is a ratio of two totals, whose variance is that of its linearised
#' values \eqn{(y_d - \bar{y}_d 1_d) / \hat{N}_d}, computed with the same
#' estimator.
#'
#' @inheritParams local_mean_variance
#' @param by Domain of each unit (a factor or labels): one per unit of the
#'   population or one per sampled unit, in sample order; `NULL` for the
#'   whole population. Units outside the sample may have `NA`.
#' @param variance `"local_mean"` (the default) or `"srs"`.
#' @return A data frame of class `larkspur_estimate` with one row per domain
#'   (or one row, `domain` "all"): `domain`, `sampled` (sampled units in the
#'   domain), `total`, `se`, `cv`, `mean`, `mean_se`. It prints as a table.
#' @seealso [ht_total()], [as_svydesign()] to carry on with the survey package.
#' @export
#' @examples
#' set.seed(8)
#' xy <- cbind(runif(600), runif(600))
#' y <- 20 + 10 * xy[, 1] + rnorm(600)
#' region <- ifelse(xy[, 2] < 0.5, "south", "north")
#' s <- sample_local_pivotal(rep(0.1, 600), xy)
#' estimate_total(y, s)
#' estimate_total(y, s, by = region)
#' estimate_total(y[s$units], s, by = region[s$units], variance = "srs")
estimate_total <- function(y, sample, by = NULL, variance = c("local_mean", "srs"),
                           pi = sample_field(sample, "pi"), coords = sample_field(sample, "coords"),
                           k = 4L, strata = sample_field(sample, "stratum")) {
  variance <- check_choice(variance, c("local_mean", "srs"), "variance")
  # One native pass over the frame checks what the estimates read of every
  # unit and gathers the sampled units' values; everything after it works
  # on the sampled units alone. Whatever it refuses, the checks below run in
  # R, in their order, and name the argument.
  fast_or_full(estimate_sampled(y, sample, by, variance, pi, coords, k, strata),
               function() estimate_checked(y, sample, by, variance, pi, coords, k, strata))
}

# The estimates from the native pass over the frame. Fails (for the full
# checks to explain) on anything the pass or these few checks refuse.
estimate_sampled <- function(y, sample, by, variance, pi, coords, k, strata) {
  selected <- if (inherits(sample, "larkspur_sample")) sample$selected else sample
  if (!is.logical(selected) || is.null(pi)) stop("left to the full checks")
  big_n <- length(selected)
  labels <- names(y)
  y <- check_numeric(y, "y", allow_na = TRUE, finite = FALSE)
  if (length(y) != big_n) labels <- NULL
  pi <- check_numeric(match_names(pi, labels, "pi", "`y`"), "pi", len = big_n, allow_na = TRUE, finite = FALSE)
  local <- variance == "local_mean"
  xy <- NULL
  groups <- NULL
  if (local) {
    # sf points go the full way, which warns about degrees once.
    if (is.null(coords) || is_sf(coords)) stop("left to the full checks")
    xy <- as_coord_matrix(coords, "coords", nrow = big_n, labels = names(selected), scan = FALSE)
    k <- check_whole(k, "k", scalar = TRUE)
    if (k < 1L) stop("left to the full checks")
    if (!is.null(strata)) {
      groups <- if (plain_factor(strata) && length(strata) == big_n) strata else check_strata(strata, big_n)
    }
  }
  frame <- sampled_units_rs(y, pi, selected, if (local) xy else numeric(0), if (local) ncol(xy) else 0L,
                            if (is.null(groups)) integer(0) else groups, nlevels(groups))
  units <- frame$units
  m <- length(units)
  if (m < 2L) stop("left to the full checks")
  plan <- list(units = units, big_n = big_n, pi = frame$pi, every = rep(TRUE, m), k = k, d = ncol(xy),
               coords = frame$coords, strata = NULL, kind = variance)
  if (!is.null(groups)) {
    # Strata that no unit of the frame has are dropped, as check_strata()
    # drops them; every other stratum needs two sampled units.
    codes <- frame$groups
    if (!all(frame$used)) codes <- cumsum(frame$used)[codes]
    h <- sum(frame$used)
    if (any(tabulate(codes, h) < 2L)) stop("left to the full checks")
    plan$kind <- "strata"
    plan$coords <- matrix(frame$coords, ncol = ncol(xy), byrow = TRUE)
    plan$strata <- list(codes = codes, h = h)
  }
  variance_of <- function(z) planned_variance(plan, z)
  estimate_table(frame$y, frame$pi, units, big_n, by, selected, variance, variance_of)
}

# The variance of the total of z given for the sampled units, by the plan
# that estimate_sampled() made from the native pass.
planned_variance <- function(plan, z) {
  check_finite_sampled(z, seq_along(plan$units), plan$units)
  switch(plan$kind,
    srs = engine(srs_variance_rs(z, plan$every, plan$big_n)),
    local_mean = engine(local_mean_variance_rs(plan$coords, plan$d, z, plan$pi, plan$every, plan$k)),
    strata = engine(local_mean_variance_strata_rs(plan$coords, plan$d, z, plan$pi, plan$every, plan$strata$codes,
                                                  plan$strata$h, plan$k)))
}

# The estimates with every check in R's words, in their order.
estimate_checked <- function(y, sample, by, variance, pi, coords, k, strata) {
  args <- check_estimation(y, sample, pi)
  big_n <- length(args$y)
  sampled <- args$sampled
  if (variance == "local_mean" && is.null(coords)) {
    stop_arg("`coords` is needed for the local-mean variance: the sample carries no coordinates; ",
             "give `coords` or use variance = \"srs\"")
  }
  units <- args$units
  # Without a sampled unit there is nothing to estimate a variance from.
  if (length(units) == 0L) stop_arg("`sample` must hold at least two units")
  pi_s <- args$pi[units]
  variance_of <- sampled_variance(variance, units, big_n, pi_s, coords, k, strata, names(sampled))
  estimate_table(args$y[units], pi_s, units, big_n, by, sampled, variance, variance_of)
}

# The table of estimates from the sampled units `units` (in unit order) of
# a population of big_n units, their values y_s and probabilities pi_s:
# per domain of `by` (labels per unit or per sampled unit), the totals of
# the domain's y and of its count, their ratio, and the variances that
# variance_of() gives for sampled values.
estimate_table <- function(y_s, pi_s, units, big_n, by, selected, variance, variance_of) {
  m <- length(units)
  domain <- if (is.null(by)) rep("all", m) else domain_labels(by, selected, units)
  levels <- if (is.factor(by)) intersect(levels(by), unique(domain)) else sort(unique(domain))
  every <- rep(TRUE, m)
  total_of <- function(z) engine(ht_total_rs(z, pi_s, every))
  nd <- length(levels)
  sampled <- integer(nd)
  total <- se <- mean <- mean_se <- numeric(nd)
  for (i in seq_len(nd)) {
    inside <- domain == levels[i]
    z <- ifelse(inside, y_s, 0)
    one <- ifelse(inside, 1, 0)
    total[i] <- total_of(z)
    count <- total_of(one)
    mean[i] <- total[i] / count
    se[i] <- sqrt(variance_of(z))
    mean_se[i] <- sqrt(variance_of((z - mean[i] * one) / count))
    sampled[i] <- sum(inside)
  }
  # One row per domain, as a data frame built from its columns.
  out <- structure(list(domain = levels, sampled = sampled, total = total, se = se, cv = se / abs(total),
                        mean = mean, mean_se = mean_se),
                   row.names = .set_row_names(nd), class = "data.frame")
  attr(out, "variance") <- variance
  attr(out, "sample_size") <- m
  attr(out, "population_size") <- big_n
  class(out) <- c("larkspur_estimate", "data.frame")
  out
}

# The variance of the total of z, given for the sampled units `units` (in
# unit order) of a population of big_n units: what srs_variance() or
# local_mean_variance() give for z over the population (z unused outside
# the sample), with their checks and messages. The checks that do not
# depend on z run once, at the first call, in those functions' order.
# `labels` match the rows of `coords` as the names of z would.
sampled_variance <- function(variance, units, big_n, pi_s, coords, k, strata, labels) {
  m <- length(units)
  every <- rep(TRUE, m)
  if (variance == "srs") {
    return(function(z) {
      if (m < 2L) stop_arg("`sample` must hold at least two units")
      check_finite_sampled(z, seq_len(m), units)
      engine(srs_variance_rs(z, every, big_n))
    })
  }
  prepared <- NULL
  prepare <- function() {
    xy <- as_coord_matrix(coords, "coords", nrow = big_n, labels = labels)
    k <- check_whole(k, "k", scalar = TRUE)
    if (k < 1L) stop_arg("`k` must be at least 1")
    if (m < 2L) stop_arg("`sample` must hold at least two units")
    xy <- xy[units, , drop = FALSE]
    groups <- if (is.null(strata)) NULL else check_strata(strata, big_n)[units]
    list(xy = xy, k = k, groups = groups)
  }
  function(z) {
    check_finite_sampled(z, seq_len(m), units)
    if (is.null(prepared)) prepared <<- prepare()
    if (is.null(prepared$groups)) {
      return(engine(local_mean_variance_rs(row_major(prepared$xy), ncol(prepared$xy), z, pi_s, every, prepared$k)))
    }
    strata_local_mean_variance(prepared$xy, z, pi_s, prepared$groups, prepared$k)
  }
}

# The local-mean variance summed over strata, from the sampled units'
# coordinates (one row each), values, probabilities and strata (a factor
# whose levels all occur in the frame): each stratum's sampled units on
# their own, strata in the order of their levels. Every stratum needs two
# sampled units; the first one short is named.
strata_local_mean_variance <- function(xy, z, pi_s, groups, k) {
  short <- which(tabulate(groups, nlevels(groups)) < 2L)
  if (length(short)) stop_arg("stratum \"", levels(groups)[short[1L]], "\" must hold at least two sampled units")
  engine(local_mean_variance_strata_rs(xy, ncol(xy), z, pi_s, rep(TRUE, length(z)), as.integer(groups),
                                       nlevels(groups), k))
}

# Domain labels of the sampled units `units` (in unit order) from labels
# given per unit or per sampled unit; every sampled unit needs one.
domain_labels <- function(by, sampled, units) {
  if (!is.atomic(by)) stop_arg("`by` must be a factor or a vector of labels")
  if (length(by) == length(sampled)) {
    out <- as.character(by[units])
  } else if (length(by) == length(units)) {
    out <- as.character(by)
  } else {
    stop_arg("`by` must have one label per unit (", length(sampled), ") or one per sampled unit (",
             length(units), "), not ", length(by))
  }
  missing <- which(is.na(out))
  if (length(missing)) {
    stop_arg("`by` must give a domain for every sampled unit, but unit ", units[missing[1L]], " has none")
  }
  out
}

#' @export
print.larkspur_estimate <- function(x, ...) {
  how <- if (identical(attr(x, "variance"), "srs")) "simple-random-sampling variance" else "local-mean variance"
  cat("Horvitz-Thompson estimates (", how, "), ", attr(x, "sample_size"), " of ",
      attr(x, "population_size"), " units sampled\n", sep = "")
  shown <- data.frame(domain = x$domain, sampled = x$sampled, total = fmt_num(x$total, 6),
                      se = fmt_num(x$se, 4), cv = sprintf("%.1f%%", 100 * x$cv),
                      mean = fmt_num(x$mean, 6), mean_se = fmt_num(x$mean_se, 4))
  print(shown, row.names = FALSE, right = TRUE)
  invisible(x)
}

#' @export
as.data.frame.larkspur_estimate <- function(x, ...) {
  attr(x, "variance") <- NULL
  attr(x, "sample_size") <- NULL
  attr(x, "population_size") <- NULL
  class(x) <- "data.frame"
  x
}
