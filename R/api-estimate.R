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
  domain <- if (is.null(by)) rep("all", big_n) else domain_labels(by, sampled)
  levels <- if (is.factor(by)) intersect(levels(by), unique(domain[sampled])) else sort(unique(domain[sampled]))
  total_of <- function(z) engine(ht_total_rs(z, args$pi, sampled))
  variance_of <- function(z) {
    if (variance == "srs") {
      srs_variance(z, sampled, population_size = big_n)
    } else {
      local_mean_variance(z, sampled, pi = args$pi, coords = coords, k = k, strata = strata)
    }
  }
  rows <- lapply(levels, function(d) {
    inside <- sampled & domain == d
    z <- ifelse(inside, args$y, 0)
    z[!sampled] <- NA_real_
    one <- ifelse(inside, 1, 0)
    one[!sampled] <- NA_real_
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
  attr(out, "sample_size") <- sum(sampled)
  attr(out, "population_size") <- big_n
  class(out) <- c("larkspur_estimate", "data.frame")
  out
}

# Domain labels over the population from labels given per unit or per
# sampled unit (in sample order); every sampled unit needs one.
domain_labels <- function(by, sampled) {
  if (!is.atomic(by)) stop_arg("`by` must be a factor or a vector of labels")
  labels <- as.character(by)
  if (length(labels) == length(sampled)) {
    out <- labels
  } else if (length(labels) == sum(sampled)) {
    out <- rep(NA_character_, length(sampled))
    out[which(sampled)] <- labels
  } else {
    stop_arg("`by` must have one label per unit (", length(sampled), ") or one per sampled unit (",
             sum(sampled), "), not ", length(labels))
  }
  missing <- which(sampled & is.na(out))
  if (length(missing)) stop_arg("`by` must give a domain for every sampled unit, but unit ", missing[1L], " has none")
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
