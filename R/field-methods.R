#' Methods for field period schedules
#'
#' `print()` shows the totals, the workload of every interviewer and a grid
#' of the visits per interviewer and day (with appointment windows, also
#' each interviewer's waiting and a grid of the waiting per interviewer and
#' day); `summary()` gives the per interviewer table (with travel, waiting
#' and workload) and the per route (interviewer and day) table, with its
#' duration, waiting and the times it leaves and is back;
#' `as.data.frame()` gives one row per visit, ready to be handed to the
#' interviewers; `plot()` draws the routes over the units, one colour per
#' interviewer (a qualitative palette without repeats) with the day of each
#' route written at its middle, or one panel per day. `sf::st_as_sf()` (with
#' the sf package installed) turns the routes into LINESTRING features, one
#' per route, for GIS work and export to a GeoPackage.
#'
#' @param x,object A result of [plan_field_period()].
#' @param row.names,optional Ignored; present for compatibility.
#' @param by_day Draw one panel per working day (`TRUE`) or all routes in one
#'   panel with the day written at each route (`FALSE`).
#' @param main Plot title.
#' @param labels Write the node names next to the units.
#' @param crs Coordinate reference system of the coordinates, passed to
#'   [sf::st_sfc()]; by default geographic (EPSG 4326) when the coordinates
#'   were given as longitude and latitude, none otherwise.
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `print()` returns `x` invisibly; `summary()` a list of two data
#'   frames, `interviewers` and `routes`; `as.data.frame()` a data frame with
#'   columns route, region, interviewer, day, order, node, unit, arrival,
#'   start, departure, waiting and travel (from the previous stop);
#'   `plot()` `x`, invisibly; `st_as_sf()` an sf data frame with one row per
#'   route.
#' @name field-methods
#' @examples
#' set.seed(2)
#' xy <- rbind(office = c(x = 0, y = 0), matrix(runif(40, -5, 5), ncol = 2))
#' team <- data.frame(id = c("ana", "ben"), depot = "office", days = 3)
#' fp <- plan_field_period(travel_matrix(xy), team, service = 1, max_stops = 5,
#'                         iterations = 200, seed = 4, coords = xy)
#' summary(fp)
#' head(as.data.frame(fp))
#' plot(fp, by_day = TRUE)
NULL

#' @rdname field-methods
#' @export
print.larkspur_field <- function(x, ...) {
  k <- nrow(x$plan)
  ndays <- length(unique(x$plan$day))
  cat("Field period: ", length(x$units), " units, ", nrow(x$interviewers), " interviewers, ", k,
      if (k == 1L) " route" else " routes", " over ", ndays, if (ndays == 1L) " day" else " days",
      if (length(x$regions) > 1L) paste0(" in ", length(x$regions), " regions") else "", "\n", sep = "")
  cat("  total travel: ", fmt_num(x$total, 6), " (least found: ", fmt_num(x$search_total, 6),
      "; balancing may add ", format(100 * x$balance), "%)\n", sep = "")
  if (isTRUE(x$interrupted)) cat("  (search interrupted: best routes found so far)\n")
  w <- x$workload
  tab <- data.frame(interviewer = w$interviewer, depot = node_names(x, w$depot),
                    days = paste0(w$days_used, "/", w$days_available), visits = w$stops,
                    travel = round(w$travel, 1), workload = round(w$workload, 1))
  if (any(x$windowed)) tab$waiting <- round(w$waiting, 1)
  if (length(x$regions) > 1L) tab <- cbind(region = w$region, tab)
  print(tab, row.names = FALSE)
  if (k > 0L && ndays <= 31L) {
    cat("Visits per interviewer and day:\n")
    grid <- table(factor(x$plan$interviewer, levels = w$interviewer),
                  factor(x$plan$day, levels = sort(unique(x$plan$day))))
    grid[] <- 0L
    grid[cbind(match(x$plan$interviewer, w$interviewer), match(x$plan$day, colnames(grid)))] <- x$plan$stops
    shown <- matrix(ifelse(grid == 0L, ".", as.character(grid)), nrow(grid),
                    dimnames = list(interviewer = rownames(grid), day = colnames(grid)))
    print(noquote(shown), right = TRUE)
    if (any(x$windowed) && any(x$plan$waiting > 1e-9)) {
      cat("Waiting per interviewer and day:\n")
      grid[] <- 0
      grid[cbind(match(x$plan$interviewer, w$interviewer), match(x$plan$day, colnames(grid)))] <- x$plan$waiting
      busy <- table(factor(x$plan$interviewer, levels = w$interviewer),
                    factor(x$plan$day, levels = colnames(grid))) > 0L
      shown <- matrix(ifelse(busy, format(round(as.vector(grid), 1), trim = TRUE), "."), nrow(grid),
                      dimnames = dimnames(shown))
      print(noquote(shown), right = TRUE)
    }
  }
  invisible(x)
}

#' @rdname field-methods
#' @export
summary.larkspur_field <- function(object, ...) {
  routes <- object$plan
  routes$depot_name <- node_names(object, routes$depot)
  list(interviewers = object$workload, routes = routes)
}

#' @rdname field-methods
#' @export
as.data.frame.larkspur_field <- function(x, row.names = NULL, optional = FALSE, ...) {
  v <- x$visits
  if (is.null(v)) {
    v <- data.frame(route = integer(), region = character(), interviewer = character(), day = integer(),
                    order = integer(), node = integer(), arrival = numeric(), start = numeric(),
                    departure = numeric(), waiting = numeric(), travel = numeric())
  }
  v$unit <- node_names(x, v$node)
  v[, c("route", "region", "interviewer", "day", "order", "node", "unit", "arrival", "start",
        "departure", "waiting", "travel")]
}

# The travel matrices of a list of problems as one matrix for drawing: each
# problem's block on the diagonal, and between problems a distance beyond
# any within them, so that the problems lie apart.
parts_matrix <- function(parts) {
  n <- sum(vapply(parts, function(p) nrow(p$travel), integer(1)))
  far <- 2 * max(vapply(parts, function(p) max(p$travel), numeric(1)), 1)
  out <- matrix(far, n, n)
  diag(out) <- 0
  for (p in parts) {
    rows <- p$offset + seq_len(nrow(p$travel))
    out[rows, rows] <- p$travel
  }
  out
}

# One colour per interviewer, distinct for any number of interviewers.
interviewer_palette <- function(k) {
  base <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02",
            "#a6761d", "#1f78b4", "#b2182b", "#4d4d4d", "#8c510a", "#01665e")
  if (k <= length(base)) return(base[seq_len(k)])
  grDevices::hcl.colors(k, palette = "Dark 3")
}

#' @rdname field-methods
#' @export
plot.larkspur_field <- function(x, by_day = FALSE, main = NULL, labels = FALSE, ...) {
  by_day <- check_flag(by_day, "by_day")
  labels <- check_flag(labels, "labels")
  drawn <- x
  if (is.null(x$travel) && is.null(x$coords)) drawn$travel <- parts_matrix(x$parts)
  lay <- route_layout(drawn)
  xy <- lay$xy
  ids <- x$workload$interviewer
  cols <- stats::setNames(interviewer_palette(length(ids)), ids)
  plan <- x$plan
  days <- sort(unique(plan$day))
  panels <- if (by_day && length(days)) as.list(days) else list(days)
  if (length(panels) > 1L) {
    nc <- ceiling(sqrt(length(panels)))
    old <- graphics::par(mfrow = c(ceiling(length(panels) / nc), nc), mar = c(2, 2, 2.5, 1),
                         oma = c(0, 0, 2, 7))
  } else {
    old <- graphics::par(mar = graphics::par("mar") + c(0, 0, 0, 6))
  }
  on.exit(graphics::par(old), add = TRUE)
  used <- c(x$depots, x$units)
  for (panel in panels) {
    sel <- which(plan$day %in% panel)
    title <- if (length(panels) > 1L) paste("day", panel) else if (is.null(main)) {
      paste0(nrow(plan), " routes of ", length(ids), " interviewers, total travel ", fmt_num(x$total, 5))
    } else main
    graphics::plot(xy[used, 1], xy[used, 2], type = "n", asp = 1, main = title,
                   xlab = if (lay$mds) "scaled coordinate 1" else "x",
                   ylab = if (lay$mds) "scaled coordinate 2" else "y", ...)
    graphics::points(xy[x$units, 1], xy[x$units, 2], pch = 16, cex = 0.5, col = "grey80")
    for (r in sel) {
      route <- x$routes[[plan$route[r]]]
      col <- cols[[plan$interviewer[r]]]
      path <- c(plan$depot[r], route, plan$depot[r])
      graphics::lines(xy[path, 1], xy[path, 2], col = col, lwd = 1.8)
      graphics::points(xy[route, 1], xy[route, 2], pch = 21, bg = col, col = "white", cex = 1.1)
      if (length(panels) == 1L) {
        mid <- colMeans(xy[route, , drop = FALSE])
        graphics::text(mid[1], mid[2], labels = plan$day[r], col = col, cex = 0.7, font = 2)
      }
    }
    graphics::points(xy[x$depots, 1], xy[x$depots, 2], pch = 22, bg = "black", col = "white", cex = 2)
    if (labels) {
      graphics::text(xy[x$units, 1], xy[x$units, 2], labels = node_names(x, x$units), pos = 3,
                     cex = 0.6, col = "grey20")
    }
  }
  if (length(panels) > 1L) {
    graphics::mtext(if (is.null(main)) "routes by day" else main, outer = TRUE, font = 2)
    graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
    graphics::plot.new()
    graphics::legend("right", legend = c("office", ids), bty = "n", cex = 0.75,
                     pch = c(22, rep(NA, length(ids))), pt.bg = "black", pt.cex = c(1.5, rep(1, length(ids))),
                     lty = c(NA, rep(1, length(ids))), lwd = 2, col = c("black", cols), xpd = NA)
  } else {
    usr <- graphics::par("usr")
    graphics::legend(x = usr[2], y = usr[4], xjust = 0, yjust = 1, xpd = TRUE, bty = "n",
                     legend = c("office", ids, "(number: day)"), cex = 0.75,
                     pch = c(22, rep(NA, length(ids)), NA), pt.bg = "black",
                     pt.cex = c(1.5, rep(1, length(ids)), 1), lty = c(NA, rep(1, length(ids)), NA),
                     lwd = 2, col = c("black", cols, "grey30"))
  }
  invisible(x)
}

#' @rdname field-methods
#' @exportS3Method sf::st_as_sf
st_as_sf.larkspur_field <- function(x, crs = NULL, ...) {
  if (!requireNamespace("sf", quietly = TRUE)) stop_arg("the sf package is needed for an sf output")
  if (is.null(x$coords) || ncol(x$coords) < 2L) {
    stop_arg("the schedule has no coordinates: give `coords` to plan_field_period()")
  }
  xy <- x$coords[, 1:2, drop = FALSE]
  if (is.null(crs)) crs <- if (isTRUE(attr(x$coords, "longlat"))) 4326 else sf::NA_crs_
  plan <- x$plan
  lines <- lapply(seq_len(nrow(plan)), function(r) {
    path <- c(plan$depot[r], x$routes[[plan$route[r]]], plan$depot[r])
    sf::st_linestring(unname(xy[path, , drop = FALSE]))
  })
  plan$depot_name <- node_names(x, plan$depot)
  sf::st_sf(plan, geometry = sf::st_sfc(lines, crs = crs))
}
