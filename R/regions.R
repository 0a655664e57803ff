# Regions (interviewer areas) routed independently, one after the other or
# through the future framework, with a seed per region derived from the
# call's seed so that the result does not depend on the backend.

# Solves every problem with `solve` (a function of one problem), through
# future.apply when it is installed and there is more than one problem.
# Each problem carries its `label` for the progress messages.
solve_regions <- function(problems, solve) {
  progress <- region_progress(length(problems))
  one <- function(p) {
    out <- solve(p)
    progress(p$label)
    out
  }
  if (length(problems) > 1L && requireNamespace("future.apply", quietly = TRUE)) {
    return(future.apply::future_lapply(problems, one, future.seed = NULL))
  }
  lapply(problems, one)
}

# A progress signal per solved region through progressr, when installed. The
# progressor lives as long as the caller's frame.
region_progress <- function(steps, envir = parent.frame()) {
  if (steps > 1L && requireNamespace("progressr", quietly = TRUE)) {
    p <- progressr::progressor(steps = steps, envir = envir)
    return(function(label) p(message = paste0("region ", label)))
  }
  function(label) invisible(NULL)
}

# Region labels of the units (and optionally of the depots), checked.
region_labels <- function(region, m, name = "region", what = "unit") {
  if (is.factor(region)) region <- as.character(region)
  if (!is.atomic(region) || length(region) != m || anyNA(region)) {
    stop_arg(arg_label(name), " must hold one label per ", what, " (", m, "), without missing values")
  }
  as.character(region)
}

# plan_routes() with `region`: each region routed from its depots, region k
# (in the order of the sorted labels) with seed + k - 1.
plan_route_regions <- function(a, region, depot_region, seed, verbose) {
  unit_region <- region_labels(region, length(a$units))
  labels <- sort(unique(unit_region))
  if (!is.null(depot_region)) {
    depot_region <- region_labels(depot_region, length(a$depots), "depot_region", "depot")
    bare <- setdiff(labels, depot_region)
    if (length(bare)) stop_arg("region \"", bare[1L], "\" has units but no depot")
  }
  seed <- resolve_seed(seed)
  problems <- lapply(seq_along(labels), function(k) {
    d <- if (is.null(depot_region)) seq_along(a$depots) else which(depot_region == labels[k])
    sub <- a
    sub$depots <- a$depots[d]
    sub$routes_available <- a$routes_available[d]
    sub$units <- a$units[unit_region == labels[k]]
    list(label = labels[k], a = sub, seed = seed + (k - 1))
  })
  solve_route_problems(problems, seed, verbose)
}

# plan_routes() with a list of problems: element k (in the order of the
# list) routed on its own, with its own matrix, depots and units, and seed
# seed + k - 1. Arguments an element leaves out are those of the call.
plan_route_list <- function(x, given, shared, seed, verbose) {
  sources <- problem_list(x, given, route_problem_args, "travel")
  seed <- resolve_seed(seed)
  problems <- lapply(seq_along(sources), function(k) {
    s <- sources[[k]]
    if (is.null(s$depots)) stop_arg("problem \"", s$label, "\" lacks `depots`")
    a <- with_prefix(paste0("region \"", s$label, "\": "), routing_args(
      s$travel, s$depots, s$units, s$routes_per_depot, shared$fixed_cost, shared$max_length,
      shared$max_stops, shared$capacity, s$service, s$demand, shared$iterations, shared$time_limit,
      shared$certify_time, shared$alpha, s$coords, limit_name = shared$limit_name))
    a$search <- shared$search
    list(label = s$label, a = a, seed = seed + (k - 1))
  })
  solve_route_problems(problems, seed, verbose)
}

route_problem_args <- c("travel", "depots", "units", "routes_per_depot", "service", "demand", "coords")

# Routes every problem (label, a as from routing_args(), seed) after the
# counting bounds of all of them have passed.
solve_route_problems <- function(problems, seed, verbose) {
  for (p in problems) {
    a <- p$a
    fleet <- depot_fleet(ifelse(a$routes_available < 0, Inf, a$routes_available), a$depots, a$labels)
    msg <- route_bound_failure(a$travel, a$depots, a$units, a$service, a$demand, a$max_length,
                               a$max_stops, a$capacity, fleet, a$labels)
    if (!is.null(msg)) stop_arg("region \"", p$label, "\": ", msg)
  }
  # What a worker needs of each region: its depots and units and their part
  # of the matrix, rows in that order.
  parts <- lapply(problems, function(p) {
    a <- p$a
    nodes <- c(a$depots, a$units)
    list(label = p$label, nodes = nodes, matrix = row_major(unname(a$travel[nodes, nodes, drop = FALSE])),
         depots = length(a$depots), routes_available = a$routes_available,
         service = a$service[nodes], demand = a$demand[nodes], a = a[c("fixed_cost", "max_length",
         "max_stops", "capacity", "iterations", "time_limit", "certify_time", "alpha", "search")],
         seed = p$seed)
  })
  run <- run_search(verbose, solve_regions(parts, solve_route_region))
  regions <- lapply(seq_along(problems), function(k) {
    p <- problems[[k]]
    res <- run$value[[k]]
    nodes <- parts[[k]]$nodes - 1L  # 0-based, as the routine gives them
    res$routes <- lapply(res$routes, function(r) nodes[r + 1L])
    res$route_depots <- nodes[res$route_depots + 1L]
    r <- new_routes(res, p$a, p$seed, run$interrupted)
    r$region <- p$label
    r
  })
  names(regions) <- vapply(problems, function(p) p$label, character(1))
  structure(list(regions = regions, total = sum(vapply(regions, function(r) r$total, numeric(1))),
                 region_seeds = vapply(problems, function(p) p$seed, numeric(1)), seed = seed,
                 interrupted = run$interrupted),
            class = "larkspur_route_regions")
}

solve_route_region <- function(p) {
  a <- p$a
  n <- length(p$nodes)
  route_engine(route_search_rs(p$matrix, n, seq_len(p$depots) - 1L, p$routes_available, a$fixed_cost,
                               p$depots:(n - 1L), p$service, p$demand, a$max_length, a$max_stops, a$capacity,
                               a$iterations, a$time_limit, a$certify_time, a$alpha, p$seed, a$search),
               a$time_limit)
}

#' Methods for routes planned by region
#'
#' A result of [plan_routes()] with `region` holds one `larkspur_routes` per
#' region (in `regions`, named by region). `print()` shows one line per
#' region; `summary()` and `as.data.frame()` stack the per-route and per-visit
#' tables of the regions with a `region` column; `plot()` draws each region in
#' a panel of its own.
#'
#' @param x,object A result of [plan_routes()] with `region`.
#' @param row.names,optional Ignored; present for compatibility.
#' @param ... Passed on to the methods of the regions' routes.
#' @return `print()` and `plot()` return `x` invisibly; `summary()` and
#'   `as.data.frame()` a data frame.
#' @name route-regions-methods
#' @examples
#' set.seed(5)
#' xy <- rbind(west = c(x = 2, y = 5), east = c(8, 5), matrix(runif(60, 0, 10), ncol = 2))
#' side <- ifelse(xy[-(1:2), 1] < 5, "west", "east")
#' r <- plan_routes(travel_matrix(xy), depots = 1:2, max_stops = 6, iterations = 200,
#'                  region = side, depot_region = c("west", "east"), seed = 1, coords = xy)
#' r
#' head(as.data.frame(r))
NULL

#' @rdname route-regions-methods
#' @export
print.larkspur_route_regions <- function(x, ...) {
  k <- length(x$regions)
  cat(k, if (k == 1L) " region" else " regions", ", total travel ", fmt_num(x$total, 6), "\n", sep = "")
  if (isTRUE(x$interrupted)) cat("  (search interrupted: best routes found so far)\n")
  tab <- data.frame(region = names(x$regions),
                    units = vapply(x$regions, function(r) length(r$units), integer(1)),
                    routes = vapply(x$regions, function(r) length(r$routes), integer(1)),
                    travel = vapply(x$regions, function(r) round(r$total, 2), numeric(1)),
                    lower_bound = vapply(x$regions, function(r) round(r$lower_bound, 2), numeric(1)),
                    seed = x$region_seeds)
  print(tab, row.names = FALSE)
  invisible(x)
}

#' @rdname route-regions-methods
#' @export
summary.larkspur_route_regions <- function(object, ...) {
  stack_regions(object, function(r) summary(r, ...))
}

#' @rdname route-regions-methods
#' @export
as.data.frame.larkspur_route_regions <- function(x, row.names = NULL, optional = FALSE, ...) {
  stack_regions(x, function(r) as.data.frame(r, ...))
}

stack_regions <- function(x, table) {
  parts <- lapply(names(x$regions), function(h) {
    t <- table(x$regions[[h]])
    cbind(region = rep(h, nrow(t)), t, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

#' @rdname route-regions-methods
#' @export
plot.larkspur_route_regions <- function(x, ...) {
  k <- length(x$regions)
  if (k > 1L) {
    nc <- min(3L, k)
    old <- graphics::par(mfrow = c(ceiling(k / nc), nc))
    on.exit(graphics::par(old), add = TRUE)
  }
  for (h in names(x$regions)) {
    r <- x$regions[[h]]
    plot(r, main = paste0("region ", h, ": ", length(r$routes), " routes"), ...)
  }
  invisible(x)
}
