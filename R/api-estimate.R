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
  args <- check_estimation(y, sample, pi)
  big_n <- length(args$y)
  sampled <- args$sampled
  if (variance == "local_mean" && is.null(coords)) {
    stop_arg("`coords` is needed for the local-mean variance: the sample carries no coordinates; ",
             "give `coords` or use variance = \"srs\"")
  }
  # Only the sampled units enter the estimates: everything below works on
  # them, in unit order, as the routines would read them among all units.
  units <- args$units
  m <- length(units)
  domain <- if (is.null(by)) rep("all", m) else domain_labels(by, sampled, units)
  levels <- if (is.factor(by)) intersect(levels(by), unique(domain)) else sort(unique(domain))
  y_s <- args$y[units]
  pi_s <- args$pi[units]
  every <- rep(TRUE, m)
  total_of <- function(z) engine(ht_total_rs(z, pi_s, every))
  variance_of <- sampled_variance(variance, units, big_n, pi_s, coords, k, strata, names(sampled))
  rows <- lapply(levels, function(d) {
    inside <- domain == d
    z <- ifelse(inside, y_s, 0)
    one <- ifelse(inside, 1, 0)
    total <- total_of(z)
    count <- total_of(one)
    mean <- total / count
    se <- sqrt(variance_of(z))
    mean_se <- sqrt(variance_of((z - mean * one) / count))
    data.frame(domain = d, sampled = sum(inside), total = total, se = se, cv = se / abs(total),
               mean = mean, mean_se = mean_se, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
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
    parts <- if (is.null(strata)) NULL else split(seq_len(m), check_strata(strata, big_n)[units])
    list(xy = xy, k = k, parts = parts)
  }
  function(z) {
    check_finite_sampled(z, seq_len(m), units)
    if (is.null(prepared)) prepared <<- prepare()
    over <- function(idx) {
      engine(local_mean_variance_rs(row_major(prepared$xy[idx, , drop = FALSE]), ncol(prepared$xy), z[idx],
                                    pi_s[idx], rep(TRUE, length(idx)), prepared$k))
    }
    if (is.null(prepared$parts)) return(over(seq_len(m)))
    total <- 0
    for (h in names(prepared$parts)) {
      idx <- prepared$parts[[h]]
      if (length(idx) < 2L) stop_arg("stratum \"", h, "\" must hold at least two sampled units")
      total <- total + over(idx)
    }
    total
  }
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
