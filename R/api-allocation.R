#' Cost-aware stratified allocation
#'
#' Divides a stratified sample among strata with the optimum allocation with
#' costs: the sample size of a stratum is proportional to
#' \eqn{N_h S_h / \sqrt{c_h}}, strata whose optimum exceeds their size are taken
#' completely, and every stratum gets at least two units. Give either a
#' `budget` (the variance of the estimated total is made small without
#' spending more) or a `target_variance` of the estimated total (reached at the
#' least cost).
#'
#' @param size Number of units in each stratum (whole numbers, at least 2).
#'   Names, if any, label the strata.
#' @param sd Standard deviation of the study variable in each stratum. When
#'   both `size` and `sd` are named, `sd` is matched to the strata by name
#'   (a name missing on either side is an error); otherwise by position.
#' @param cost Cost of observing one unit in each stratum (recycled; matched
#'   by name as `sd`).
#' @param budget Total budget, in the unit of `cost`.
#' @param target_variance Target variance of the estimated population total.
#' @param mean Optional mean of the study variable in each stratum (matched
#'   by name as `sd`). It enters no computation; with it, the printout gives
#'   the coefficient of variation of the estimated total besides its
#'   standard error.
#' @return An object of class `larkspur_allocation`: a list with `n` (sample
#'   size per stratum), `cost`, `variance` (of the estimated total), `se`
#'   (its square root), `cv` (`se` over the population total, `NA` without
#'   `mean`), `bounded`
#'   (whether a stratum met its size or the two-unit minimum), `mode`,
#'   `target` and `strata` (a data frame of the inputs and `n`). It has
#'   `print`, `summary`, `as.data.frame` and `plot` methods.
#' @seealso [allocate_multivariate()], [allocate_compromise()],
#'   [allocate_two_stage()], [allocate_dual_frame()].
#' @export
#' @examples
#' size <- c(north = 1200, centre = 800, south = 400)
#' a <- allocate(size, sd = c(10, 25, 40), cost = c(1, 1.5, 3), budget = 300)
#' a
#' as.data.frame(a)
#' plot(a)
#' allocate(size, sd = c(10, 25, 40), target_variance = 1e8)
allocate <- function(size, sd, cost = 1, budget = NULL, target_variance = NULL, mean = NULL) {
  size <- check_strata_size(size)
  h <- length(size)
  sd <- check_numeric(match_strata(sd, size, "sd"), "sd", len = h, min = 0)
  cost <- check_numeric(match_strata(cost, size, "cost"), "cost", len = h, min = 0, min_open = TRUE)
  target <- choose_target(budget, target_variance)
  if (!is.null(mean)) mean <- check_numeric(match_strata(mean, size, "mean"), "mean", len = h)
  res <- engine(allocate_rs(size, sd, cost, target$value, target$mode))
  strata <- data.frame(stratum = stratum_labels(size), size = size, sd = sd, cost = cost,
                       n = res$n, stringsAsFactors = FALSE)
  if (!is.null(mean)) strata$mean <- mean
  total <- if (is.null(mean)) NA_real_ else sum(size * mean)
  new_allocation(res$n, strata, res$cost, res$bounded, target, method = target$mode,
                 extra = list(variance = res$variance, se = sqrt(res$variance),
                              cv = sqrt(res$variance) / abs(total)))
}

#' Multivariate allocation
#'
#' Allocates a stratified sample that meets a target variance of the
#' estimated total for each of several study variables at the least cost
#' (one Lagrange multiplier per variable; strata that reach their size are
#' taken completely).
#'
#' @param size Number of units in each stratum (whole numbers, at least 2).
#' @param sd Matrix of standard deviations, one row per stratum and one column
#'   per variable (a vector is taken as one variable). Row names are matched
#'   to the names of `size` when both are given.
#' @param targets Target variance of the estimated total of each variable, one
#'   per column of `sd` (matched by name to its column names when both are
#'   named).
#' @param cost Cost of observing one unit in each stratum (recycled).
#' @return An object of class `c("larkspur_multivariate", "larkspur_allocation")`
#'   with `n`, `cost`, `attained` (variance per variable with the whole-unit
#'   allocation), `multipliers`, `bounded` and `strata`.
#' @export
#' @examples
#' sd <- cbind(income = c(30, 50, 80), age = c(12, 15, 11))
#' m <- allocate_multivariate(c(500, 300, 200), sd, targets = c(2e8, 4e6),
#'                            cost = c(1, 2, 4))
#' m
#' summary(m)
allocate_multivariate <- function(size, sd, targets, cost = 1) {
  size <- check_strata_size(size)
  h <- length(size)
  sd <- check_sd_matrix(sd, size)
  targets <- match_names(targets, colnames(sd), "targets", "the columns of `sd`")
  targets <- check_numeric(targets, "targets", len = ncol(sd), min = 0, min_open = TRUE)
  cost <- check_numeric(match_strata(cost, size, "cost"), "cost", len = h, min = 0, min_open = TRUE)
  res <- engine(allocate_multi_rs(size, cost, row_major(sd), targets))
  strata <- data.frame(stratum = stratum_labels(size), size = size, cost = cost, n = res$n,
                       stringsAsFactors = FALSE)
  vars <- variable_labels(sd)
  target <- list(mode = "variance", value = targets)
  new_allocation(res$n, strata, res$cost, res$bounded, target, method = "multivariate",
                 extra = list(attained = stats::setNames(res$attained, vars),
                              multipliers = stats::setNames(res$multipliers, vars),
                              targets = stats::setNames(targets, vars), sd = sd),
                 subclass = "larkspur_multivariate")
}

#' Compromise allocation within a budget
#'
#' Allocates a stratified sample of several study variables within a budget.
#' Each variable has its own optimum allocation; the compromise keeps the
#' relative losses against these optima small: the largest loss
#' (`"minimax"`), a weighted sum of losses (`"weighted"`) or their average
#' (`"average"`).
#'
#' @inheritParams allocate_multivariate
#' @param budget Total budget, in the unit of `cost`.
#' @param weights Optional weights of the variables (one per column of `sd`);
#'   `NULL` gives equal weights.
#' @param criterion `"minimax"`, `"weighted"` or `"average"`.
#' @return An object of class `c("larkspur_compromise", "larkspur_allocation")`
#'   with `n`, `cost`, `attained`, `optimum` (each variable's own-optimum
#'   variance), `loss` (`attained / optimum`), `weights`, `individual` (the
#'   strata x variables matrix of own-optimum allocations), `gap` (relative
#'   duality gap of the minimax iteration), `bounded` and `strata`.
#' @export
#' @examples
#' sd <- cbind(income = c(30, 50, 80), age = c(12, 15, 11))
#' k <- allocate_compromise(c(500, 300, 200), sd, budget = 250, cost = c(1, 2, 4))
#' k
#' k$loss
allocate_compromise <- function(size, sd, budget, cost = 1, weights = NULL,
                                criterion = c("minimax", "weighted", "average")) {
  size <- check_strata_size(size)
  h <- length(size)
  sd <- check_sd_matrix(sd, size)
  budget <- check_number(budget, "budget", min = 0, min_open = TRUE)
  cost <- check_numeric(match_strata(cost, size, "cost"), "cost", len = h, min = 0, min_open = TRUE)
  if (is.null(weights)) {
    weights <- double()
  } else {
    weights <- match_names(weights, colnames(sd), "weights", "the columns of `sd`")
    weights <- check_numeric(weights, "weights", len = ncol(sd), min = 0)
    if (sum(weights) <= 0) stop_arg("`weights` must not all be zero")
  }
  criterion <- check_choice(criterion, c("minimax", "weighted", "average"), "criterion")
  res <- engine(allocate_compromise_rs(size, cost, row_major(sd), budget, weights, criterion))
  strata <- data.frame(stratum = stratum_labels(size), size = size, cost = cost, n = res$n,
                       stringsAsFactors = FALSE)
  vars <- variable_labels(sd)
  individual <- from_row_major(res$individual, h, ncol(sd))
  dimnames(individual) <- list(strata$stratum, vars)
  target <- list(mode = "budget", value = budget)
  new_allocation(res$n, strata, res$cost, res$bounded, target, method = "compromise",
                 extra = list(criterion = criterion,
                              attained = stats::setNames(res$attained, vars),
                              optimum = stats::setNames(res$optimum, vars),
                              loss = stats::setNames(res$loss, vars),
                              weights = stats::setNames(res$weights, vars),
                              individual = individual, gap = res$gap, sd = sd),
                 subclass = "larkspur_compromise")
}

#' Two-stage allocation
#'
#' Chooses the number of primary units `n` and of secondary units per
#' sampled primary unit `m` for a two-stage design, either for a `budget`
#' (smallest variance of the estimated mean) or for a `target_variance` of the
#' estimated mean (least cost). The cost of a design is
#' `c1 * n + c2 * n * m`.
#'
#' @param n_primary Number of primary units in the population.
#' @param m_secondary Average number of secondary units per primary unit, at
#'   most 1e7 (every whole number of secondary units up to it is tried).
#' @param s2_between Between-primary variance component.
#' @param s2_within Within-primary variance component.
#' @param c1 Cost per sampled primary unit.
#' @param c2 Cost per sampled secondary unit.
#' @param budget Total budget.
#' @param target_variance Target variance of the estimated mean.
#' @param mean Optional population mean of the study variable; with it the
#'   printout gives the coefficient of variation of the estimated mean.
#' @return An object of class `larkspur_two_stage`: a list with `n`, `m`,
#'   `m_optimal` (the continuous optimum of `m`), `cost`, `variance_mean`,
#'   `variance_total`, `se_mean` and `cv` (`NA` without `mean`), `bounded`,
#'   `mode`, `target`, `c1` and `c2`. It has `print`, `summary`,
#'   `as.data.frame` and `plot` methods (see [design-methods]).
#' @export
#' @examples
#' d <- allocate_two_stage(n_primary = 400, m_secondary = 25, s2_between = 40,
#'                         s2_within = 200, c1 = 60, c2 = 4, budget = 5000)
#' d
#' as.data.frame(d)
allocate_two_stage <- function(n_primary, m_secondary, s2_between, s2_within, c1, c2,
                               budget = NULL, target_variance = NULL, mean = NULL) {
  n_primary <- check_whole(n_primary, "n_primary", min = 1, scalar = TRUE)
  m_secondary <- check_number(m_secondary, "m_secondary", min = 0, min_open = TRUE, max = 1e7)
  s2_between <- check_number(s2_between, "s2_between", min = 0)
  s2_within <- check_number(s2_within, "s2_within", min = 0)
  c1 <- check_number(c1, "c1", min = 0, min_open = TRUE)
  c2 <- check_number(c2, "c2", min = 0, min_open = TRUE)
  target <- choose_target(budget, target_variance)
  res <- engine(two_stage_rs(n_primary, m_secondary, s2_between, s2_within, c1, c2,
                      target$value, target$mode))
  if (!is.null(mean)) mean <- check_number(mean, "mean")
  se <- sqrt(res$variance_mean)
  structure(c(res, list(se_mean = se, cv = if (is.null(mean)) NA_real_ else se / abs(mean),
                        mode = target$mode, target = target$value, c1 = c1, c2 = c2)),
            class = "larkspur_two_stage")
}

#' Dual-frame allocation for Hartley's estimator
#'
#' Allocates a sample between two overlapping frames A and B. The population
#' splits into the domains a (frame A only), ab (both frames) and b (frame B
#' only); an overlap unit counts with weight `theta` when drawn from frame A
#' and `1 - theta` when drawn from frame B. With `theta = NULL` the weight is
#' optimised (grid search, then golden section).
#'
#' @param size Sizes of the domains a, ab and b (three whole numbers). Named
#'   vectors of domains (`a`, `ab`, `b`) or frames (`A`, `B`) are matched by
#'   name, here and in the other arguments.
#' @param mean Means of the study variable in the three domains.
#' @param sd Standard deviations in the three domains.
#' @param cost Cost per unit drawn from frame A and from frame B (recycled).
#' @param deff Design effects of the frames A and B (recycled).
#' @param theta Weight of the overlap domain in frame A, in \[0, 1\], or `NULL`
#'   to optimise it.
#' @param budget Total budget.
#' @param target_variance Target variance of the estimated total.
#' @return An object of class `larkspur_dual_frame`: a list with `n_a`,
#'   `n_b`, `theta`, `cost`, `variance`, `variance_a`, `variance_b`,
#'   `overlap_a`, `overlap_b` (expected overlap units in each frame's sample),
#'   `bounded`, `mode` and `target`.
#' @export
#' @examples
#' df <- allocate_dual_frame(size = c(a = 3000, ab = 1500, b = 2000),
#'                           mean = c(20, 25, 30), sd = c(8, 10, 12),
#'                           cost = c(2, 1), budget = 1000)
#' df
allocate_dual_frame <- function(size, mean, sd, cost = c(1, 1), deff = c(1, 1), theta = NULL,
                                budget = NULL, target_variance = NULL) {
  domains <- c("a", "ab", "b")
  frames <- c("A", "B")
  size <- check_whole(match_names(size, domains, "size", "the domains"), "size", len = 3L, min = 0)
  mean <- check_numeric(match_names(mean, domains, "mean", "the domains"), "mean", len = 3L)
  sd <- check_numeric(match_names(sd, domains, "sd", "the domains"), "sd", len = 3L, min = 0)
  cost <- check_numeric(match_names(cost, frames, "cost", "the frames"), "cost", len = 2L, min = 0,
                        min_open = TRUE)
  deff <- check_numeric(match_names(deff, frames, "deff", "the frames"), "deff", len = 2L, min = 0,
                        min_open = TRUE, finite = FALSE)
  if (is.null(theta)) {
    theta_arg <- -1
  } else {
    theta_arg <- check_number(theta, "theta", min = 0, max = 1)
  }
  target <- choose_target(budget, target_variance)
  res <- engine(dual_frame_rs(size, mean, sd, cost[1], cost[2], deff[1], deff[2], theta_arg,
                       target$value, target$mode))
  total <- sum(size * mean)
  structure(c(res, list(se = sqrt(res$variance), cv = sqrt(res$variance) / abs(total),
                        theta_optimised = is.null(theta), mode = target$mode,
                        target = target$value)),
            class = "larkspur_dual_frame")
}

# ---- helpers ----

check_strata_size <- function(size) {
  nm <- names(size)
  out <- check_whole(size, "size", min = 0)
  if (length(out) == 0L) stop_arg("`size` must describe at least one stratum")
  if (any(out < 2L)) {
    i <- which(out < 2L)[1L]
    stop_arg("`size` must be at least 2 in every stratum, but stratum ", i, " has ", out[i])
  }
  names(out) <- nm
  out
}

check_sd_matrix <- function(sd, size) {
  h <- length(size)
  sd <- match_rows(sd, names(size), "sd", "`size`")
  if (is.data.frame(sd)) sd <- as.matrix(sd)
  if (is.numeric(sd) && is.null(dim(sd))) sd <- matrix(sd, ncol = 1L)
  if (!is.matrix(sd) || !is.numeric(sd)) stop_arg("`sd` must be a numeric matrix")
  if (nrow(sd) != h) {
    stop_arg("`sd` must have one row per stratum (", h, "), not ", nrow(sd))
  }
  if (ncol(sd) < 1L) stop_arg("`sd` must have at least one column")
  storage.mode(sd) <- "double"
  if (any(!is.finite(sd)) || any(sd < 0)) {
    stop_arg("`sd` must contain finite, non-negative standard deviations")
  }
  sd
}

# A per-stratum vector matched to the strata of `size` (by name when both
# are named).
match_strata <- function(x, size, name) match_names(x, names(size), name, "`size`")

choose_target <- function(budget, target_variance) {
  if (is.null(budget) == is.null(target_variance)) {
    stop_arg("give exactly one of `budget` and `target_variance`")
  }
  if (!is.null(budget)) {
    list(mode = "budget", value = check_number(budget, "budget", min = 0, min_open = TRUE))
  } else {
    list(mode = "variance",
         value = check_number(target_variance, "target_variance", min = 0, min_open = TRUE))
  }
}

stratum_labels <- function(size) {
  nm <- names(size)
  if (is.null(nm)) as.character(seq_along(size)) else nm
}

variable_labels <- function(sd) {
  nm <- colnames(sd)
  if (is.null(nm)) paste0("y", seq_len(ncol(sd))) else nm
}

new_allocation <- function(n, strata, cost, bounded, target, method, extra = list(),
                           subclass = NULL) {
  names(n) <- strata$stratum
  x <- c(list(n = n, cost = cost, bounded = bounded, method = method, mode = target$mode,
              target = target$value, strata = strata), extra)
  structure(x, class = c(subclass, "larkspur_allocation"))
}

# ---- methods ----

# ", CV 1.23%" when the coefficient of variation is known.
cv_text <- function(cv) {
  if (is.null(cv) || length(cv) != 1L || !is.finite(cv)) return("")
  paste0(", CV ", fmt_num(100 * cv, 3), "%")
}

#' Methods for allocations
#'
#' `print()` shows the sample size per stratum and the totals, `summary()`
#' adds sampling fractions, `as.data.frame()` gives one row per stratum, and
#' `plot()` draws the sample size of each stratum as a bar labelled "n of N"
#' (strata taken completely in a darker colour).
#'
#' @param x,object An allocation from [allocate()], [allocate_multivariate()]
#'   or [allocate_compromise()].
#' @param row.names,optional Ignored; present for compatibility.
#' @param main,col,... Passed to [graphics::barplot()].
#' @return `print()` returns `x` invisibly; `summary()` an object that prints
#'   the per-stratum table; `as.data.frame()` a data frame with one row per
#'   stratum; `plot()` the bar midpoints, invisibly.
#' @name allocation-methods
#' @examples
#' a <- allocate(c(1200, 800, 400), sd = c(10, 25, 40), budget = 300)
#' summary(a)
#' plot(a)
NULL

#' @rdname allocation-methods
#' @export
print.larkspur_allocation <- function(x, ...) {
  title <- switch(x$method,
    budget = paste("Stratified allocation for a budget of", fmt_num(x$target, 6)),
    variance = paste("Stratified allocation for a target variance of", fmt_num(x$target, 6)),
    multivariate = paste("Multivariate allocation for", length(x$attained), "target variances"),
    compromise = paste0("Compromise allocation (", x$criterion, ") for a budget of ",
                        fmt_num(x$target, 6)))
  cat(title, "\n", sep = "")
  cat("  strata: ", length(x$n), ", sample size: ", sum(x$n), " of ", sum(x$strata$size),
      ", cost: ", fmt_num(x$cost, 6), "\n", sep = "")
  if (!is.null(x$variance)) {
    cat("  variance of the estimated total: ", fmt_num(x$variance, 6), ", standard error: ",
        fmt_num(sqrt(x$variance), 6), cv_text(x$cv), "\n", sep = "")
  }
  if (!is.null(x$attained)) {
    tab <- rbind(attained = x$attained, `standard error` = sqrt(x$attained))
    if (!is.null(x$targets)) tab <- rbind(target = x$targets, tab)
    if (!is.null(x$optimum)) tab <- rbind(tab, optimum = x$optimum, loss = x$loss)
    cat("  variances of the estimated totals:\n")
    out <- apply(tab, c(1, 2), fmt_num, digits = 5)
    print(noquote(out), right = TRUE)
  }
  if (isTRUE(x$bounded)) cat("  (bounded: some stratum is taken completely or held at two units)\n")
  cat("  n per stratum: ", paste0(names(x$n), "=", x$n, collapse = ", "), "\n", sep = "")
  invisible(x)
}

#' @rdname allocation-methods
#' @export
summary.larkspur_allocation <- function(object, ...) {
  tab <- as.data.frame(object)
  structure(list(allocation = object, table = tab), class = "summary.larkspur_allocation")
}

#' @export
print.summary.larkspur_allocation <- function(x, ...) {
  a <- x$allocation
  cat("Allocation (", a$method, "): sample size ", sum(a$n), ", cost ", fmt_num(a$cost, 6),
      if (!is.null(a$variance)) {
        paste0(", variance ", fmt_num(a$variance, 6), ", standard error ", fmt_num(sqrt(a$variance), 6),
               cv_text(a$cv))
      }, "\n\n", sep = "")
  print(x$table, row.names = FALSE)
  invisible(x)
}

#' @rdname allocation-methods
#' @export
as.data.frame.larkspur_allocation <- function(x, row.names = NULL, optional = FALSE, ...) {
  tab <- x$strata
  tab$fraction <- tab$n / tab$size
  tab$take_all <- tab$n == tab$size
  tab$stratum_cost <- tab$n * tab$cost
  rownames(tab) <- NULL
  tab
}

#' @rdname allocation-methods
#' @export
plot.larkspur_allocation <- function(x, main = NULL, col = NULL, ...) {
  tab <- as.data.frame(x)
  if (is.null(col)) col <- ifelse(tab$take_all, "#08519c", "#6baed6")
  if (is.null(main)) main <- paste0("Sample size per stratum (total ", sum(tab$n), ")")
  many <- nrow(tab) > 8L
  mids <- graphics::barplot(tab$n, names.arg = tab$stratum, col = col, border = NA,
                            ylim = c(0, max(tab$n) * 1.15), main = main, xlab = if (!many) "stratum",
                            ylab = "sample size", las = if (many) 2 else 1,
                            cex.names = if (many) 0.7 else 1, ...)
  graphics::text(mids, tab$n, labels = sprintf("%d of %d", tab$n, tab$size), pos = 3,
                 cex = if (many) 0.6 else 0.8, xpd = TRUE, srt = if (nrow(tab) > 15L) 90 else 0)
  if (any(tab$take_all)) {
    graphics::legend("topright", bty = "n", cex = 0.8, legend = c("sampled", "taken completely"),
                     fill = c("#6baed6", "#08519c"), border = NA)
  }
  invisible(mids)
}

#' Methods for two-stage and dual-frame allocations
#'
#' `print()` gives the design with its cost, variance, standard error and
#' (when a mean is known) coefficient of variation. `plot()` of a two-stage
#' allocation draws the cost of the primary and the secondary units; of a
#' dual-frame allocation, the sample of each frame split into the units
#' expected from the overlap and the rest.
#'
#' @param x,object A result of [allocate_two_stage()] or
#'   [allocate_dual_frame()].
#' @param main Plot title.
#' @param row.names,optional,... Ignored (`print`, `summary`,
#'   `as.data.frame`), or passed to [graphics::barplot()] (`plot`).
#' @return `print()` returns `x` invisibly; `summary()` returns `object`;
#'   `as.data.frame()` gives a one-row data frame (two-stage) or one row per
#'   frame (dual frame); `plot()` the bar midpoints, invisibly.
#' @name design-methods
#' @examples
#' d <- allocate_two_stage(400, 25, 40, 200, c1 = 60, c2 = 4, budget = 5000)
#' summary(d)
#' as.data.frame(d)
#' plot(d)
NULL

#' @rdname design-methods
#' @export
plot.larkspur_two_stage <- function(x, main = NULL, ...) {
  if (is.null(main)) main <- paste0("Two-stage design: ", x$n, " primary units x ", x$m, " secondary")
  spent <- c(primary = x$c1 * x$n, secondary = x$c2 * x$n * x$m)
  mids <- graphics::barplot(spent, col = c("#08519c", "#6baed6"), border = NA, main = main,
                            ylab = "cost", ylim = c(0, max(spent) * 1.2), ...)
  graphics::text(mids, spent, pos = 3, xpd = TRUE, cex = 0.85,
                 labels = c(paste(x$n, "primary units"), paste(x$n * x$m, "secondary units")))
  invisible(mids)
}

#' @rdname design-methods
#' @export
plot.larkspur_dual_frame <- function(x, main = NULL, ...) {
  if (is.null(main)) main <- paste0("Dual-frame allocation (theta ", fmt_num(x$theta, 3), ")")
  overlap <- c(x$overlap_a, x$overlap_b)
  rest <- c(x$n_a, x$n_b) - overlap
  bars <- rbind(`frame only` = rest, overlap = overlap)
  colnames(bars) <- c("frame A", "frame B")
  mids <- graphics::barplot(bars, col = c("#6baed6", "#08519c"), border = NA, main = main,
                            ylab = "sample size", ylim = c(0, max(colSums(bars)) * 1.25), ...)
  graphics::text(mids, colSums(bars), labels = c(x$n_a, x$n_b), pos = 3, xpd = TRUE)
  graphics::legend("topright", bty = "n", fill = c("#08519c", "#6baed6"), border = NA, cex = 0.8,
                   legend = c("expected from the overlap", "from the frame alone"))
  invisible(mids)
}

#' @rdname design-methods
#' @export
print.larkspur_two_stage <- function(x, ...) {
  goal <- if (x$mode == "budget") paste("a budget of", fmt_num(x$target, 6))
          else paste("a target variance of the mean of", fmt_num(x$target, 6))
  cat("Two-stage allocation for ", goal, "\n", sep = "")
  cat("  primary units: ", x$n, ", secondary units per primary: ", x$m,
      " (continuous optimum ", fmt_num(x$m_optimal, 4), ")\n", sep = "")
  cat("  cost: ", fmt_num(x$cost, 6), ", variance of the mean: ", fmt_num(x$variance_mean, 5),
      ", of the total: ", fmt_num(x$variance_total, 5), "\n", sep = "")
  cat("  standard error of the mean: ", fmt_num(sqrt(x$variance_mean), 5), cv_text(x$cv), "\n",
      sep = "")
  if (isTRUE(x$bounded)) cat("  (bounded by the design's limits)\n")
  invisible(x)
}

#' @rdname design-methods
#' @export
summary.larkspur_two_stage <- function(object, ...) object

#' @rdname design-methods
#' @export
as.data.frame.larkspur_two_stage <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(n = x$n, m = x$m, m_optimal = x$m_optimal, cost = x$cost,
             variance_mean = x$variance_mean, variance_total = x$variance_total,
             bounded = x$bounded, mode = x$mode, target = x$target)
}

#' @rdname design-methods
#' @export
print.larkspur_dual_frame <- function(x, ...) {
  goal <- if (x$mode == "budget") paste("a budget of", fmt_num(x$target, 6))
          else paste("a target variance of", fmt_num(x$target, 6))
  cat("Dual-frame allocation for ", goal, "\n", sep = "")
  cat("  frame A: ", x$n_a, " units (", fmt_num(x$overlap_a, 4), " expected from the overlap)",
      "\n  frame B: ", x$n_b, " units (", fmt_num(x$overlap_b, 4), " expected from the overlap)\n",
      sep = "")
  cat("  theta: ", fmt_num(x$theta, 6), if (isTRUE(x$theta_optimised)) " (optimised)",
      ", cost: ", fmt_num(x$cost, 6), "\n", sep = "")
  cat("  variance of the estimated total: ", fmt_num(x$variance, 6), ", standard error: ",
      fmt_num(sqrt(x$variance), 6), cv_text(x$cv), "\n", sep = "")
  if (isTRUE(x$bounded)) cat("  (bounded: a frame is taken completely or held at two units)\n")
  invisible(x)
}

#' @rdname design-methods
#' @export
summary.larkspur_dual_frame <- function(object, ...) object

#' @rdname design-methods
#' @export
as.data.frame.larkspur_dual_frame <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(frame = c("A", "B"), n = c(x$n_a, x$n_b), variance = c(x$variance_a, x$variance_b),
             expected_overlap = c(x$overlap_a, x$overlap_b), theta = x$theta,
             stringsAsFactors = FALSE)
}
