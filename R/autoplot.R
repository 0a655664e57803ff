#' ggplot2 versions of the plots
#'
#' When ggplot2 is installed, `ggplot2::autoplot()` draws routes, call
#' plans, allocations, two-stage and dual-frame designs and samples with the
#' same content as their `plot()` methods, as ggplot objects that can be
#' themed and extended.
#'
#' @param object A result of [plan_routes()], [plan_calls()], [allocate()]
#'   (or its multivariate and compromise relatives), [allocate_two_stage()],
#'   [allocate_dual_frame()] or a sampling function.
#' @param ... Ignored.
#' @return A ggplot object.
#' @name autoplot-methods
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' a <- allocate(c(north = 1200, centre = 800, south = 400), sd = c(10, 25, 40), budget = 300)
#' ggplot2::autoplot(a)
NULL

need_ggplot2 <- function() {
  if (!requireNamespace("ggplot2", quietly = TRUE)) stop_arg("the ggplot2 package is needed for autoplot()")
}

# One row per point of every route's path (depot, stops, depot).
route_paths <- function(x, xy) {
  rows <- lapply(seq_along(x$routes), function(i) {
    path <- c(x$depot[i], x$routes[[i]], x$depot[i])
    data.frame(route = i, order = seq_along(path), x = xy[path, 1], y = xy[path, 2])
  })
  out <- do.call(rbind, rows)
  if (is.null(out)) out <- data.frame(route = integer(), order = integer(), x = numeric(), y = numeric())
  out$route <- factor(out$route, levels = seq_along(x$routes))
  out
}

# One row per unit and depot with its state, for one routes object.
route_points <- function(x, xy, call = NULL) {
  status <- call_status(x)
  nodes <- c(x$depots, x$units, status$before)
  state <- c(rep("depot", length(x$depots)), rep("visited", length(x$units)),
             rep("done earlier", length(status$before)))
  if (!is.null(status)) {
    state[nodes %in% status$completed & state == "visited"] <- "completed this call"
    state[nodes %in% status$absent & state == "visited"] <- "not at home"
  }
  out <- data.frame(node = nodes, x = xy[nodes, 1], y = xy[nodes, 2], state = state,
                    stringsAsFactors = FALSE)
  if (!is.null(call)) out$call <- call
  out
}

routes_ggplot <- function(paths, points, lay, title, facet = FALSE) {
  gg <- ggplot2::ggplot() +
    ggplot2::geom_path(data = paths, ggplot2::aes(x = .data$x, y = .data$y, colour = .data$route,
                                                  group = .data$route), linewidth = 0.8) +
    ggplot2::geom_point(data = points[points$state != "depot", ],
                        ggplot2::aes(x = .data$x, y = .data$y, shape = .data$state), size = 1.8) +
    ggplot2::geom_point(data = points[points$state == "depot", ], ggplot2::aes(x = .data$x, y = .data$y),
                        shape = 15, size = 4) +
    ggplot2::scale_shape_manual(values = c(visited = 16, `completed this call` = 16, `not at home` = 1,
                                           `done earlier` = 20), name = NULL) +
    ggplot2::scale_colour_manual(values = route_palette(nlevels(paths$route)), name = "route",
                                 guide = if (nlevels(paths$route) > 20L) "none" else "legend") +
    ggplot2::coord_fixed(ratio = lay$asp) +
    ggplot2::labs(title = title, x = lay$xlab, y = lay$ylab)
  if (facet) gg <- gg + ggplot2::facet_wrap(~call, labeller = ggplot2::label_both)
  gg
}

#' @rdname autoplot-methods
#' @exportS3Method ggplot2::autoplot
autoplot.larkspur_routes <- function(object, ...) {
  need_ggplot2()
  lay <- route_layout(object)
  k <- length(object$routes)
  routes_ggplot(route_paths(object, lay$xy), route_points(object, lay$xy), lay,
                paste0(k, if (k == 1L) " route" else " routes", ", total travel ",
                       fmt_num(object$total, 5), unit_suffix(object$unit)))
}

#' @rdname autoplot-methods
#' @exportS3Method ggplot2::autoplot
autoplot.larkspur_calls <- function(object, ...) {
  need_ggplot2()
  lay <- route_layout(object$calls[[1L]])
  paths <- do.call(rbind, lapply(object$calls, function(r) cbind(route_paths(r, lay$xy), call = r$call)))
  points <- do.call(rbind, lapply(object$calls, function(r) route_points(r, lay$xy, r$call)))
  paths$route <- factor(paths$route)
  routes_ggplot(paths, points, lay,
                paste0("Field work of ", length(object$calls), " calls",
                       if (isTRUE(object$partial)) " (partial: interrupted)"), facet = TRUE)
}

#' @rdname autoplot-methods
#' @exportS3Method ggplot2::autoplot
autoplot.larkspur_allocation <- function(object, ...) {
  need_ggplot2()
  tab <- as.data.frame(object)
  tab$stratum <- factor(tab$stratum, levels = tab$stratum)
  tab$label <- sprintf("%d of %d", tab$n, tab$size)
  tab$taken <- ifelse(tab$take_all, "taken completely", "sampled")
  ggplot2::ggplot(tab, ggplot2::aes(x = .data$stratum, y = .data$n, fill = .data$taken)) +
    ggplot2::geom_col() +
    ggplot2::geom_text(ggplot2::aes(label = .data$label), vjust = -0.3, size = 3) +
    ggplot2::scale_fill_manual(values = c(sampled = "#6baed6", `taken completely` = "#08519c"), name = NULL) +
    ggplot2::labs(title = paste0("Sample size per stratum (total ", sum(tab$n), ")"), x = "stratum",
                  y = "sample size")
}

#' @rdname autoplot-methods
#' @exportS3Method ggplot2::autoplot
autoplot.larkspur_two_stage <- function(object, ...) {
  need_ggplot2()
  tab <- data.frame(stage = c("primary", "secondary"), cost = c(object$c1 * object$n,
                                                                object$c2 * object$n * object$m),
                    label = c(paste(object$n, "primary units"), paste(object$n * object$m, "secondary units")))
  ggplot2::ggplot(tab, ggplot2::aes(x = .data$stage, y = .data$cost)) +
    ggplot2::geom_col(fill = c("#08519c", "#6baed6")) +
    ggplot2::geom_text(ggplot2::aes(label = .data$label), vjust = -0.3, size = 3) +
    ggplot2::labs(title = paste0("Two-stage design: ", object$n, " primary units x ", object$m, " secondary"),
                  x = NULL, y = "cost")
}

#' @rdname autoplot-methods
#' @exportS3Method ggplot2::autoplot
autoplot.larkspur_dual_frame <- function(object, ...) {
  need_ggplot2()
  overlap <- c(object$overlap_a, object$overlap_b)
  tab <- data.frame(frame = rep(c("frame A", "frame B"), 2),
                    part = rep(c("expected from the overlap", "from the frame alone"), each = 2),
                    n = c(overlap, c(object$n_a, object$n_b) - overlap))
  ggplot2::ggplot(tab, ggplot2::aes(x = .data$frame, y = .data$n, fill = .data$part)) +
    ggplot2::geom_col() +
    ggplot2::scale_fill_manual(values = c(`expected from the overlap` = "#08519c",
                                          `from the frame alone` = "#6baed6"), name = NULL) +
    ggplot2::labs(title = paste0("Dual-frame allocation (theta ", fmt_num(object$theta, 3), ")"),
                  x = NULL, y = "sample size")
}

#' @rdname autoplot-methods
#' @exportS3Method ggplot2::autoplot
autoplot.larkspur_sample <- function(object, ...) {
  need_ggplot2()
  sel <- ifelse(object$selected, "sample", "population")
  title <- paste0(object$method, " sample: ", length(object$units), " of ", length(object$selected), " units")
  if (is.null(object$coords)) {
    tab <- data.frame(unit = seq_along(object$pi), pi = object$pi, state = sel)
    return(ggplot2::ggplot(tab, ggplot2::aes(x = .data$unit, y = .data$pi, colour = .data$state)) +
             ggplot2::geom_point() +
             ggplot2::scale_colour_manual(values = c(population = "grey70", sample = "#d95f02"), name = NULL) +
             ggplot2::labs(title = title, x = "unit", y = "inclusion probability"))
  }
  xy <- object$coords
  if (ncol(xy) == 1L) xy <- cbind(xy, 0)
  tab <- data.frame(x = xy[, 1], y = xy[, 2], state = sel)
  asp <- coord_aspect(object$coords)
  ggplot2::ggplot(tab, ggplot2::aes(x = .data$x, y = .data$y, colour = .data$state)) +
    ggplot2::geom_point() +
    ggplot2::scale_colour_manual(values = c(population = "grey70", sample = "#d95f02"), name = NULL) +
    ggplot2::coord_fixed(ratio = if (is.na(asp)) 1 else asp) +
    ggplot2::labs(title = title)
}

# The .data pronoun of ggplot2's aesthetics.
utils::globalVariables(".data")
