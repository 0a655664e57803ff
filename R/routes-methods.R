#' Methods for routes and call plans
#'
#' `print()` shows the totals, the lower bound with what it is, the search
#' effort and one line per route (its first visits); `summary()` gives a
#' table per route (depot, stops, length, duration and, when demands were
#' given, load) and, for call plans, per call; `as.data.frame()` gives one
#' row per visit for routes and one row per call for call plans; `plot()`
#' draws the routes over the units, one colour per route, with the depots as
#' squares. Without coordinates the nodes are placed by classical
#' multidimensional scaling of the travel matrix; longitudes and latitudes
#' are drawn with an aspect of 1 / cos(mean latitude), so that distances
#' look true near that latitude.
#'
#' Three kinds of index meet here. A route's `node` is a row of the travel
#' matrix; `name` is that row's name, which carries the unit's identifier
#' when the travel matrix (or `coords`) was built from rows with names, for
#' example the rows of the sampling frame. Join the visits back to the frame
#' through `name`.
#'
#' In the plot of a call plan, every call has a panel: the routes of the call,
#' the units completed on it (filled), those visited but not at home (open
#' circles) and those completed on an earlier call (small grey dots), with
#' one legend for all panels.
#'
#' When ggplot2 is installed, `ggplot2::autoplot()` draws the same content as
#' a ggplot object.
#'
#' @param x,object A result of [plan_routes()] or [plan_calls()].
#' @param row.names,optional Ignored; present for compatibility.
#' @param main Plot title.
#' @param labels Write the node names (or numbers) next to the units.
#' @param calls Which calls to draw (by default all, one panel each).
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `print()` returns `x` invisibly; `summary()` a data frame (routes)
#'   or a list of data frames (calls); `as.data.frame()` a data frame with
#'   columns `route`, `depot`, `depot_name`, `stop`, `node` and `name` for
#'   routes (one row per call for call plans); `plot()` `x`, invisibly.
#' @name routes-methods
#' @examples
#' set.seed(1)
#' xy <- rbind(c(x = 0, y = 0), matrix(runif(30, -5, 5), ncol = 2))
#' r <- plan_routes(travel_matrix(xy), depots = 1, max_stops = 5,
#'                  iterations = 200, coords = xy)
#' summary(r)
#' head(as.data.frame(r))
#' plot(r, labels = TRUE)
NULL

#' @rdname routes-methods
#' @export
print.larkspur_routes <- function(x, ...) {
  k <- length(x$routes)
  cat(k, if (k == 1L) " route" else " routes", " from ", length(x$depots),
      if (length(x$depots) == 1L) " depot" else " depots", " visiting ", length(x$units),
      if (length(x$units) == 1L) " unit" else " units",
      if (!is.null(x$call)) paste0(" on call ", x$call), "\n", sep = "")
  cat("  total travel: ", fmt_num(x$total, 6), unit_suffix(x$unit), bound_text(x), "\n", sep = "")
  if (x$fixed_cost > 0) {
    cat("  with the fixed cost per route: ", fmt_num(x$total + k * x$fixed_cost, 6), "\n", sep = "")
  }
  effort <- search_text(x)
  if (nzchar(effort)) cat("  ", effort, "\n", sep = "")
  if (isTRUE(x$interrupted)) cat("  (search interrupted: best routes found so far)\n")
  if (k == 0L) return(invisible(x))
  tab <- data.frame(route = seq_len(k), depot = shown_names(x, x$depot),
                    stops = lengths(x$routes), length = round(x$lengths, 2))
  if (any(x$durations != x$lengths)) tab$duration <- round(x$durations, 2)
  if (has_loads(x)) tab$load <- round(x$loads, 2)
  tab$visits <- vapply(x$routes, function(r) {
    v <- shown_names(x, r)
    if (length(v) > 5L) paste(c(v[1:5], "..."), collapse = " ") else paste(v, collapse = " ")
  }, character(1))
  tab$visits <- format(tab$visits)  # left-aligned under a right-aligned table
  names(tab)[names(tab) == "visits"] <- format("visits", width = max(nchar(tab$visits)))
  print(tab, row.names = FALSE)
  invisible(x)
}

# The lower bound with what it is: proven optimal, the one-depot bound, or
# the cheapest-arc bound of several depots (which can lie far below).
bound_text <- function(x) {
  if (isTRUE(x$optimal)) return(" (optimal)")
  lb <- fmt_num(x$lower_bound, 6)
  gap <- if (x$total > 0) paste0(", gap ", fmt_num(100 * (x$total - x$lower_bound) / x$total, 3), "%") else ""
  if (length(x$depots) > 1L) {
    paste0("\n  lower bound (cheapest arcs): ", lb, ", weak with several depots: it counts only",
           "\n    each unit's cheapest arcs in and out, so its gap says little")
  } else {
    paste0("\n  lower bound (one-depot relaxation): ", lb, gap)
  }
}

search_text <- function(x) {
  if (is.null(x$iterations) || isTRUE(x$optimal) && identical(x$best_iteration, 0L)) return("")
  budget <- if (is.finite(x$time_limit)) {
    paste0("a time limit of ", fmt_num(x$time_limit, 4), " s")
  } else {
    paste0(x$iterations, " iterations")
  }
  paste0("search: ", budget, ", best routes found at iteration ", x$best_iteration)
}

has_loads <- function(x) isTRUE(x$has_demand) || any(x$loads != 0)

unit_suffix <- function(unit) if (is.null(unit)) "" else paste0(" ", unit)

node_names <- function(x, nodes) {
  if (is.null(x$labels)) as.character(nodes) else x$labels[nodes]
}

# Names of nodes for printing and drawing: the row name, or the node number
# where the row has none.
shown_names <- function(x, nodes) {
  out <- as.character(nodes)
  if (!is.null(x$labels)) {
    named <- !is.na(x$labels[nodes]) & nzchar(x$labels[nodes])
    out[named] <- x$labels[nodes][named]
  }
  out
}

#' @rdname routes-methods
#' @export
summary.larkspur_routes <- function(object, ...) {
  out <- data.frame(route = seq_along(object$routes), depot = object$depot,
                    stops = lengths(object$routes), length = object$lengths,
                    duration = object$durations)
  if (has_loads(object)) out$load <- object$loads
  if (!is.null(object$labels)) out$depot_name <- object$labels[object$depot]
  out
}

#' @rdname routes-methods
#' @export
as.data.frame.larkspur_routes <- function(x, row.names = NULL, optional = FALSE, ...) {
  k <- lengths(x$routes)
  depot <- rep(x$depot, k)
  node <- unlist(x$routes, use.names = FALSE)
  if (is.null(node)) node <- integer()
  labels <- if (is.null(x$labels)) rep(NA_character_, max(c(x$depots, x$units, 0L))) else x$labels
  labels[!is.na(labels) & !nzchar(labels)] <- NA_character_
  data.frame(route = rep(seq_along(x$routes), k), depot = depot, depot_name = labels[depot],
             stop = sequence(k), node = node, name = labels[node], stringsAsFactors = FALSE)
}

# Node positions for drawing: the coordinates, or a layout from the travel
# matrix. `asp` keeps longitudes and latitudes in proportion.
route_layout <- function(x) {
  if (!is.null(x$coords)) {
    xy <- x$coords
    if (ncol(xy) == 1L) xy <- cbind(xy, 0)
    xy <- xy[, 1:2, drop = FALSE]
    longlat <- isTRUE(attr(x$coords, "longlat"))
    return(list(xy = xy, mds = FALSE, longlat = longlat,
                asp = if (longlat) map_aspect(xy[, 2]) else 1,
                xlab = if (longlat) "longitude" else "x", ylab = if (longlat) "latitude" else "y"))
  }
  d <- x$travel
  d <- (d + t(d)) / 2
  xy <- stats::cmdscale(d, k = 2)
  if (is.null(dim(xy)) || ncol(xy) < 2L) xy <- cbind(if (is.null(dim(xy))) xy else xy[, 1], 0)
  list(xy = xy, mds = TRUE, longlat = FALSE, asp = 1,
       xlab = "scaled coordinate 1", ylab = "scaled coordinate 2")
}

# 1 / cos(mean latitude): the aspect that keeps a degree of longitude and a
# degree of latitude in their true proportion.
map_aspect <- function(lat) {
  lat <- lat[is.finite(lat)]
  if (length(lat) == 0L) return(1)
  1 / max(cos(mean(lat) * pi / 180), 0.05)
}

# Distinct colours for any number of routes: hues a golden angle apart,
# alternating in lightness, so that neither neighbours in the numbering nor
# routes far apart in it share a colour.
route_palette <- function(k) {
  if (k <= 0L) return(character())
  i <- seq_len(k) - 1L
  grDevices::hcl(h = (15 + i * 137.508) %% 360, c = c(80, 60, 90)[i %% 3L + 1L],
                 l = c(50, 65, 40)[i %% 3L + 1L])
}

# The state of each unit in a call's plot.
call_status <- function(x) {
  if (is.null(x$visited)) return(NULL)
  list(completed = x$completed, absent = setdiff(x$visited, x$completed),
       before = x$done_before)
}

# Draws routes (and, for one call, the state of its units) into the current
# plot region; the caller has set it up.
draw_routes <- function(x, xy, labels = FALSE, cex = 1) {
  k <- length(x$routes)
  cols <- route_palette(k)
  status <- call_status(x)
  if (!is.null(status) && length(status$before)) {
    graphics::points(xy[status$before, 1], xy[status$before, 2], pch = 20, col = "grey75", cex = 0.7 * cex)
  }
  for (i in seq_len(k)) {
    path <- c(x$depot[i], x$routes[[i]], x$depot[i])
    graphics::lines(xy[path, 1], xy[path, 2], col = cols[i], lwd = 2)
  }
  for (i in seq_len(k)) {
    stops <- x$routes[[i]]
    if (is.null(status)) {
      graphics::points(xy[stops, 1], xy[stops, 2], pch = 21, bg = cols[i], col = "white", cex = 1.2 * cex)
    } else {
      done <- stops[stops %in% status$completed]
      away <- stops[stops %in% status$absent]
      graphics::points(xy[done, 1], xy[done, 2], pch = 21, bg = cols[i], col = "white", cex = 1.3 * cex)
      graphics::points(xy[away, 1], xy[away, 2], pch = 21, bg = "white", col = cols[i], lwd = 1.5,
                       cex = 1.1 * cex)
    }
  }
  if (k > 20L) {
    # too many routes for a legend: each route's number at its first stop
    first <- vapply(x$routes, function(r) if (length(r)) r[1L] else NA_integer_, integer(1))
    ok <- !is.na(first)
    graphics::text(xy[first[ok], 1], xy[first[ok], 2], labels = which(ok), col = cols[ok], pos = 4,
                   cex = 0.65 * cex, font = 2)
  }
  rest <- setdiff(x$units, unlist(x$routes))
  if (length(rest)) graphics::points(xy[rest, 1], xy[rest, 2], pch = 4, col = "grey40")
  graphics::points(xy[x$depots, 1], xy[x$depots, 2], pch = 22, bg = "black", col = "white", cex = 2.2 * cex)
  if (labels) {
    graphics::text(xy[x$units, 1], xy[x$units, 2], labels = shown_names(x, x$units), pos = 3,
                   cex = 0.6 * cex, col = "grey20")
  }
  graphics::text(xy[x$depots, 1], xy[x$depots, 2], labels = shown_names(x, x$depots), pos = 1,
                 cex = 0.8 * cex, font = 2)
  invisible(cols)
}

plot_frame <- function(lay, nodes, main, ...) {
  xy <- lay$xy
  graphics::plot(xy[nodes, 1], xy[nodes, 2], type = "n", asp = lay$asp, main = main,
                 xlab = lay$xlab, ylab = lay$ylab, ...)
}

#' @rdname routes-methods
#' @export
plot.larkspur_routes <- function(x, main = NULL, labels = FALSE, ...) {
  lay <- route_layout(x)
  k <- length(x$routes)
  if (is.null(main)) {
    main <- paste0(k, if (k == 1L) " route" else " routes", ", total travel ", fmt_num(x$total, 5),
                   unit_suffix(x$unit))
  }
  # room on the right for the legend, outside the drawing
  old <- graphics::par(mar = graphics::par("mar") + c(0, 0, 0, 8))
  on.exit(graphics::par(old), add = TRUE)
  plot_frame(lay, c(x$depots, x$units), main, ...)
  cols <- draw_routes(x, lay$xy, labels = labels)
  status <- call_status(x)
  rest <- length(setdiff(x$units, unlist(x$routes))) > 0L
  if (k <= 20L) {
    entries <- c("depot", paste("route", seq_len(k)))
    pch <- c(22, rep(NA, k))
    lty <- c(NA, rep(1, k))
    col <- c("black", cols)
  } else {
    entries <- c("depot", paste(k, "routes, each"), "numbered at its", "first stop")
    pch <- c(22, NA, NA, NA)
    lty <- c(NA, 1, NA, NA)
    col <- c("black", "grey30", NA, NA)
  }
  if (!is.null(status)) {
    entries <- c(entries, "completed this call", "not at home", "done earlier")
    pch <- c(pch, 21, 21, 20)
    lty <- c(lty, NA, NA, NA)
    col <- c(col, "white", "grey30", "grey75")
  }
  if (rest) {
    entries <- c(entries, "not visited")
    pch <- c(pch, 4)
    lty <- c(lty, NA)
    col <- c(col, "grey40")
  }
  bg <- ifelse(entries == "completed this call", "grey30", ifelse(entries == "depot", "black", "white"))
  usr <- graphics::par("usr")
  graphics::legend(x = graphics::grconvertX(1, "npc", "user"), y = usr[4], xjust = 0, yjust = 1,
                   xpd = TRUE, bty = "n", legend = entries, cex = 0.75, pch = pch, pt.bg = bg,
                   pt.cex = ifelse(entries == "depot", 1.5, 1), lty = lty, lwd = 2, col = col)
  invisible(x)
}

#' @rdname routes-methods
#' @export
print.larkspur_calls <- function(x, ...) {
  planned <- length(x$calls)
  cat("Field work of ", planned, if (planned == 1L) " call" else " calls",
      " (at most ", x$max_calls, ") for ", length(x$units), " units",
      if (isTRUE(x$partial)) " - PARTIAL", "\n", sep = "")
  cat("  visits: ", x$visits, ", completed: ", sum(x$completed_at > 0), ", never completed: ",
      sum(x$completed_at == 0), ", total travel: ", fmt_num(x$total, 6), unit_suffix(x$unit), "\n",
      sep = "")
  if (isTRUE(x$partial)) {
    cat("  (interrupted during call ", planned, ": its routes are the best found so far",
        if (planned < x$max_calls) "; later calls were not planned", ")\n", sep = "")
  }
  tab <- as.data.frame(x)
  print(tab, row.names = FALSE)
  invisible(x)
}

#' @rdname routes-methods
#' @export
summary.larkspur_calls <- function(object, ...) {
  list(calls = as.data.frame(object),
       routes = do.call(rbind, lapply(object$calls, function(r) cbind(call = r$call, summary(r)))))
}

#' @rdname routes-methods
#' @export
as.data.frame.larkspur_calls <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(call = vapply(x$calls, function(r) as.integer(r$call), integer(1)),
             visited = vapply(x$calls, function(r) length(r$visited), integer(1)),
             completed = vapply(x$calls, function(r) length(r$completed), integer(1)),
             not_at_home = vapply(x$calls, function(r) length(setdiff(r$visited, r$completed)), integer(1)),
             routes = vapply(x$calls, function(r) length(r$routes), integer(1)),
             travel = vapply(x$calls, function(r) r$total, numeric(1)))
}

#' @rdname routes-methods
#' @export
plot.larkspur_calls <- function(x, calls = seq_along(x$calls), labels = FALSE, ...) {
  calls <- check_whole(calls, "calls")
  if (length(calls) == 0L || any(calls < 1L | calls > length(x$calls))) {
    stop_arg("`calls` must hold call numbers between 1 and ", length(x$calls))
  }
  p <- length(calls)
  ncol <- if (p <= 3L) p else ceiling(sqrt(p))
  nrow <- ceiling(p / ncol)
  # panels on a grid, one shared legend in a strip below them
  cells <- matrix(c(seq_len(p), rep(0L, nrow * ncol - p)), nrow, ncol, byrow = TRUE)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old), add = TRUE)
  graphics::layout(rbind(cells, p + 1L), heights = c(rep(1, nrow), 0.18 * max(1, nrow / 2)))
  graphics::par(mar = c(2.5, 2.5, 2.5, 0.8), mgp = c(1.5, 0.5, 0))
  for (k in calls) {
    r <- x$calls[[k]]
    lay <- route_layout(r)
    plot_frame(lay, c(r$depots, x$units),
               main = paste0("call ", k, ": ", length(r$visited), " visited, ", length(r$completed),
                             " completed"), cex.main = 1, ...)
    draw_routes(r, lay$xy, labels = labels)
  }
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  graphics::legend("center", horiz = TRUE, bty = "n", cex = 1, xpd = TRUE,
                   legend = c("depot", "completed this call", "not at home", "done earlier"),
                   pch = c(22, 21, 21, 20), pt.bg = c("black", "grey30", "white", "grey75"),
                   col = c("white", "white", "grey30", "grey75"), pt.cex = c(1.8, 1.3, 1.1, 1))
  if (isTRUE(x$partial)) {
    graphics::mtext("partial plan: interrupted", side = 1, line = -1, cex = 0.8, col = "firebrick")
  }
  invisible(x)
}
