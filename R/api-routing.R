#' Interviewer routes from several depots
#'
#' Plans routes that start and end at depots and visit every unit once, at the
#' least travel cost plus a fixed cost per route, within limits on the
#' routes per depot and on each route's duration (travel plus service
#' times), number of stops and load. Problems of at most 13 units with no
#' limit on the routes per depot are solved exactly; larger ones by a hybrid
#' genetic search, with a lower bound (and, for one depot, an optional
#' optimality certificate).
#'
#' Nodes are the rows of `travel`: depots and units are given as 1-based row
#' numbers (or row names).
#'
#' A long search can be interrupted with Ctrl-C (or Esc): control returns
#' within a second with the best feasible routes found so far and a warning,
#' or with an error when none had been found yet. With `verbose = TRUE` the
#' search reports its iteration, best cost and elapsed time about once a
#' second.
#'
#' @section How long it takes:
#' The search runs `iterations` iterations (default 1000), or for
#' `time_limit` seconds when that is finite. The iteration budget is the
#' default because it is reproducible: the same seed gives the same routes on
#' any machine, which a time budget cannot promise. The time an iteration
#' takes grows with the number of units and, more steeply, with the length
#' of the routes (units per route). Measured with
#' `bench/routing/iterations.R` (CPU seconds of one call on a shared
#' development machine, one seed; the excess is the total travel over that
#' of 1000 iterations):
#'
#' | problem | units | 100 iterations | 300 iterations | 1000 iterations |
#' |---|---|---|---|---|
#' | short routes (at most 16 stops) | 100 | 0.1 s, +1.9 % | 0.4 s, +0.0 % | 0.8 s |
#' | | 222 | 0.4 s, +0.9 % | 0.8 s, +0.5 % | 2.6 s |
#' | | 500 | 2.1 s, +2.2 % | 4.2 s, +1.0 % | 7.9 s |
#' | long routes (2-4 routes of 60-250 stops) | 222 | 0.6 s, +3.3 % | 1.3 s, +1.0 % | 2.8 s |
#' | | 500 | 9.0 s, +2.9 % | 13.8 s, +1.3 % | 30.3 s |
#'
#' So 300 iterations come within about 1 % of 1000 at a third to a half of
#' the time, and 100 iterations within about 3 %. For a first look at a
#' large problem use 100 to 300 iterations (or a `time_limit`); for the
#' routes handed to interviewers keep 1000 or more. `verbose = TRUE` shows
#' the progress (`iteration 300/1000`), and Ctrl-C keeps the best routes so
#' far.
#'
#' @param travel Square matrix of travel costs between nodes (row `i`, column
#'   `j`: from `i` to `j`), as from [travel_matrix()]; a `dist` object is also
#'   accepted. Costs, route lengths, durations, service times, `max_length`
#'   and `fixed_cost` share its unit.
#' @param depots Nodes where routes start and end (row numbers or row names of
#'   `travel`).
#' @param units Nodes to visit; by default every node that is not a depot.
#' @param routes_per_depot Number of routes (interviewers) available at each
#'   depot, recycled; `Inf` for no limit.
#' @param fixed_cost Cost added for every route used, in travel units.
#' @param max_length Limit on a route's duration: its travel plus the service
#'   times of its units, in the unit of `travel` (minutes for a matrix made
#'   with `travel_matrix(speed = )`); `Inf` for none. The name is kept for
#'   compatibility; `max_duration` is the same limit.
#' @param max_duration The same limit as `max_length` under a name that says
#'   what it bounds (travel plus service); give one of the two.
#' @param max_stops Limit on the number of units in one route; `Inf` for none.
#' @param capacity Limit on the summed `demand` of one route; `Inf` for none.
#' @param service Service time of a visit (the interview), in the unit of
#'   `travel`: a single value for every unit, one value per node (row of
#'   `travel`), or one per unit in the order of `units` (depots then get 0).
#'   A named vector is matched to the row names of `travel` by name.
#' @param demand Demand (load) of each unit: a single value, one per node or
#'   one per unit, as for `service`.
#' @param iterations Iteration budget of the search (used when `time_limit`
#'   is infinite); see the section "How long it takes".
#' @param time_limit Time budget of the search in seconds; when finite it
#'   replaces the iteration budget.
#' @param certify_time Seconds allowed to prove a single-depot, single-route
#'   plan optimal; 0 for no certificate, `Inf` for no time limit (Ctrl-C
#'   still stops the proof, keeping the routes found).
#' @param alpha Greediness of the randomised construction of initial tours, in
#'   \[0, 1\] (0: always the nearest unit). The `"thorough"` search on 400
#'   units or more builds its first tours from a greedy matching of each unit
#'   with its nearest neighbours instead; `alpha` then sets how much chance
#'   reorders the matching (0: none).
#' @param seed `NULL` (the default) draws the engine's seed from R's random
#'   number generator, so [set.seed()] makes the call reproducible; a whole
#'   number from 0 to 2^52 gives the engine's own reproducible search.
#' @param coords Optional coordinates of the nodes (as for [travel_matrix()]),
#'   kept for [plot()]: one row per node, matched to the row names of
#'   `travel` when both have them. Their row names also name the nodes when
#'   `travel` has none.
#' @param verbose Report progress about once a second while searching.
#' @param region Optional region (interviewer area) label of each unit, in
#'   the order of `units`. Each region is then routed on its own, from the
#'   depots of `depot_region`, with `routes_per_depot` routes at each of its
#'   depots; region `k` (in the order of the sorted labels) is searched with
#'   seed `seed + k - 1`. The regions run through
#'   [future.apply::future_lapply()] when future.apply is installed, on the
#'   backend set with [future::plan()], with progress through progressr; the
#'   result is the same on every backend.
#' @param depot_region With `region`: the region label of each depot; by
#'   default every depot serves every region.
#' @section A list of problems:
#' Instead of one matrix, `travel` may be a list of problems, one per region
#' (named by region, or numbered): each element a named list with its own
#' `travel` and any of `depots`, `units`, `routes_per_depot`, `service`,
#' `demand` and `coords`; what an element leaves out is taken from the
#' call. Every problem is routed on its own, problem `k` (in the order of
#' the list) with seed `seed + k - 1`, through the same future framework as
#' `region`, and the result is the same as with `region`: one
#' `larkspur_route_regions`, each region's nodes numbered by the rows of its
#' own matrix.
#' @param search The search: `"thorough"` (the default) keeps a larger
#'   population, restarts far less often, lets every pass of its local search
#'   go on after each improvement and tries more kinds of moves (pairs of
#'   consecutive units moved or swapped, route tails exchanged with one of
#'   them reversed, units of neighbouring routes trading places); it finds
#'   better plans in the same time, most of all for a few hundred units and
#'   more. `"standard"` is the search of earlier versions, whose plans it
#'   reproduces exactly for a given seed.
#' @return An object of class `larkspur_routes`: a list with `routes` (one
#'   integer vector of unit nodes per route, in visiting order), `depot` (the
#'   depot node of each route), `lengths`, `durations`, `loads`, `total`
#'   (travel cost of all routes, without fixed costs), `lower_bound`,
#'   `optimal`, `best_iteration`, `interrupted`, `seed`, `unit` (of
#'   `travel`, from [travel_matrix()]; `NULL` when unknown) and the inputs needed
#'   by its `print`, `summary`, `as.data.frame` and `plot` methods (see
#'   [routes-methods]). With `region`, an object of class
#'   `larkspur_route_regions`: a list with `regions` (one `larkspur_routes`
#'   per region), `total`, `region_seeds` and `seed` (see
#'   [route-regions-methods]).
#' @export
#' @examples
#' set.seed(42)
#' xy <- rbind(depot_west = c(0, 5), depot_east = c(10, 5),
#'             matrix(runif(60, 0, 10), ncol = 2, dimnames = list(NULL, c("x", "y"))))
#' tm <- travel_matrix(xy)
#' r <- plan_routes(tm, depots = 1:2, routes_per_depot = 3, max_stops = 8,
#'                  max_length = 40, iterations = 300, coords = xy)
#' r
#' plot(r)
plan_routes <- function(travel, depots, units = NULL, routes_per_depot = Inf, fixed_cost = 0,
                        max_length = Inf, max_stops = Inf, capacity = Inf, service = 0, demand = 0,
                        iterations = 1000L, time_limit = Inf, certify_time = 0, alpha = 0.5,
                        seed = NULL, coords = NULL, verbose = FALSE, max_duration = NULL,
                        region = NULL, depot_region = NULL, search = c("thorough", "standard")) {
  search <- check_choice(search, c("thorough", "standard"), "search")
  limit <- duration_limit(max_length, max_duration, !missing(max_length))
  if (is_problem_list(travel)) {
    if (!is.null(region) || !is.null(depot_region)) {
      stop_arg("`region` and `depot_region` apply to a single problem; with a list of problems every ",
               "element is a region")
    }
    given <- list(depots = if (!missing(depots)) depots, units = units, routes_per_depot = routes_per_depot,
                  service = service, demand = demand, coords = coords)
    shared <- list(fixed_cost = fixed_cost, max_length = limit$value, limit_name = limit$name,
                   max_stops = max_stops, capacity = capacity, iterations = iterations,
                   time_limit = time_limit, certify_time = certify_time, alpha = alpha, search = search)
    return(plan_route_list(travel, given, shared, seed, check_flag(verbose, "verbose")))
  }
  a <- routing_args(travel, depots, units, routes_per_depot, fixed_cost, limit$value, max_stops,
                    capacity, service, demand, iterations, time_limit, certify_time, alpha, coords,
                    limit_name = limit$name)
  verbose <- check_flag(verbose, "verbose")
  a$search <- search
  if (!is.null(region)) return(plan_route_regions(a, region, depot_region, seed, verbose))
  if (!is.null(depot_region)) stop_arg("`depot_region` applies only with `region`")
  refuse_impossible(a)
  seed <- resolve_seed(seed)
  run <- run_search(verbose, route_engine(route_search_rs(
    a$matrix, a$n, a$depots - 1L, a$routes_available, a$fixed_cost, a$units - 1L, a$service,
    a$demand, a$max_length, a$max_stops, a$capacity, a$iterations, a$time_limit, a$certify_time,
    a$alpha, seed, search), a$time_limit))
  new_routes(run$value, a, seed, run$interrupted)
}

#' Routes for every call of the field work
#'
#' Units are called on repeatedly until they are completed or the last call
#' has been made. On call `k` the interviewers visit the units not completed
#' on an earlier call; each call is one [plan_routes()] problem, solved with
#' the seed advanced by one per call.
#'
#' @inheritParams plan_routes
#' @param completed_at For each unit (in the order of `units`), the call on
#'   which it is completed, or 0 (or `NA`) for never; for example from
#'   [simulate_calls()].
#' @param contact When `completed_at` is `NULL`: the contact probability of
#'   each unit (or one for all), from which `completed_at` is simulated with
#'   [simulate_calls()].
#' @param max_calls Number of calls made at most. Calls are routed while some
#'   unit is left to visit: up to the last completing call, or up to
#'   `max_calls` when some unit is never completed. At most 1000 calls can be
#'   routed.
#' @return An object of class `larkspur_calls`: a list with `calls` (one
#'   `larkspur_routes` per call made, whose `units` are the units visited on
#'   that call; each also holds `visited` and `completed`, the unit nodes
#'   visited and completed on that call, and `done_before`, those completed
#'   earlier), `total` (travel cost over all calls), `visits`,
#'   `completed_at`, `max_calls`, `seed`, `interrupted` and `partial`. It
#'   has `print`, `summary`, `as.data.frame` and `plot` methods (see
#'   [routes-methods]).
#'
#' @section Interrupting:
#' Ctrl-C (or Esc) during a call stops that call's search with the best
#' routes found so far (with a warning). The calls after it are not planned:
#' the result holds the calls planned until the interrupt, is marked
#' `partial = TRUE`, and says so when printed. Plan the remaining calls again
#' when there is time.
#' @export
#' @examples
#' set.seed(7)
#' xy <- rbind(c(x = 5, y = 5), matrix(runif(40, 0, 10), ncol = 2))
#' k <- plan_calls(travel_matrix(xy), depots = 1, contact = 0.6, max_calls = 3,
#'                 routes_per_depot = 2, iterations = 200, coords = xy)
#' k
#' as.data.frame(k)
#' plot(k)
plan_calls <- function(travel, depots, units = NULL, completed_at = NULL, contact = NULL,
                       max_calls = 3L, routes_per_depot = Inf, fixed_cost = 0, max_length = Inf,
                       max_stops = Inf, capacity = Inf, service = 0, demand = 0,
                       iterations = 1000L, time_limit = Inf, certify_time = 0, alpha = 0.5,
                       seed = NULL, coords = NULL, verbose = FALSE, max_duration = NULL,
                       search = c("thorough", "standard")) {
  search <- check_choice(search, c("thorough", "standard"), "search")
  limit <- duration_limit(max_length, max_duration, !missing(max_length))
  a <- routing_args(travel, depots, units, routes_per_depot, fixed_cost, limit$value, max_stops,
                    capacity, service, demand, iterations, time_limit, certify_time, alpha, coords,
                    limit_name = limit$name)
  verbose <- check_flag(verbose, "verbose")
  max_calls <- check_whole(max_calls, "max_calls", scalar = TRUE)
  if (max_calls < 1L) stop_arg("`max_calls` must be at least 1")
  m <- length(a$units)
  if (is.null(completed_at)) {
    if (is.null(contact)) stop_arg("give `completed_at` or `contact`")
    contact <- match_names(contact, unit_labels(a), "contact", "`units`")
    contact <- check_numeric(contact, "contact", len = m, min = 0, max = 1)
    completed_at <- simulate_calls(contact, max_calls = max_calls, seed = seed)
  } else {
    if (!is.null(contact)) stop_arg("give only one of `completed_at` and `contact`")
    completed_at <- match_names(completed_at, unit_labels(a), "completed_at", "`units`")
    completed_at <- check_whole(replace(completed_at, is.na(completed_at), 0), "completed_at",
                                len = m, min = 0)
    if (any(completed_at > max_calls)) {
      i <- which(completed_at > max_calls)[1L]
      stop_arg("`completed_at` must not exceed `max_calls` (", max_calls, "), but element ", i,
               " is ", completed_at[i])
    }
  }
  refuse_impossible(a)
  # Calls are routed while a unit is left to visit.
  if (m > 0L && any(completed_at == 0) && max_calls > max_routed_calls) {
    stop_arg("`max_calls` is ", max_calls, " and some unit is never completed, so ", max_calls,
             " calls would be routed; at most ", max_routed_calls, " calls can be routed")
  }
  if (m > 0L && max(completed_at) > max_routed_calls) {
    stop_arg("`completed_at` needs ", max(completed_at), " calls to be routed; at most ",
             max_routed_calls, " calls can be routed")
  }
  seed <- resolve_seed(seed)
  run <- run_search(verbose, route_engine(route_calls_search_rs(
    a$matrix, a$n, a$depots - 1L, a$routes_available, a$fixed_cost, a$units - 1L, a$service,
    a$demand, a$max_length, a$max_stops, a$capacity, a$iterations, a$time_limit, a$certify_time,
    a$alpha, seed, completed_at, max_calls, search), a$time_limit))
  res <- run$value
  calls <- lapply(seq_along(res$calls), function(k) {
    one <- res$calls[[k]]
    visited <- one$visited + 1L
    r <- new_routes(one, a, seed + (k - 1), run$interrupted, units = visited)
    r$call <- k
    r$visited <- visited
    r$completed <- one$completed + 1L
    r$done_before <- a$units[completed_at > 0 & completed_at < k]
    r
  })
  # An interrupted plan holds the calls planned until the interrupt; the
  # calls after it are not planned at all.
  partial <- isTRUE(attr(res, "partial")) || run$interrupted
  structure(list(calls = calls, total = res$total, visits = res$visits,
                 completed_at = stats::setNames(completed_at, a$units), max_calls = max_calls,
                 units = a$units, seed = seed, interrupted = run$interrupted, partial = partial,
                 labels = a$labels, unit = a$unit),
            class = "larkspur_calls")
}

# ---- argument handling ----

routing_args <- function(travel, depots, units, routes_per_depot, fixed_cost, max_length,
                         max_stops, capacity, service, demand, iterations, time_limit,
                         certify_time, alpha, coords, limit_name = "max_length") {
  if (inherits(travel, "dist")) travel <- as.matrix(travel)
  if (is.data.frame(travel)) travel <- as.matrix(travel)
  if (!is.matrix(travel) || !is.numeric(travel) || nrow(travel) != ncol(travel)) {
    stop_arg("`travel` must be a square numeric matrix of travel costs")
  }
  n <- nrow(travel)
  if (n < 2L) stop_arg("`travel` must have at least two nodes (a depot and a unit)")
  # min() and max() read the matrix in place: NA, NaN and infinite costs
  # give a non-finite end, negative costs a negative lower end.
  lo <- min(travel)
  hi <- max(travel)
  if (!is.finite(lo) || !is.finite(hi) || lo < 0) {
    stop_arg("`travel` must contain finite, non-negative costs")
  }
  depots <- node_index(depots, "depots", travel)
  if (length(depots) == 0L) stop_arg("`depots` must name at least one depot")
  if (anyDuplicated(depots)) stop_arg("`depots` must be distinct, but node ", depots[anyDuplicated(depots)], " repeats")
  if (is.null(units)) {
    units <- setdiff(seq_len(n), depots)
  } else {
    units <- node_index(units, "units", travel)
  }
  if (length(units) == 0L) stop_arg("`units` must hold at least one node to visit")
  if (anyDuplicated(units)) stop_arg("`units` must be distinct, but node ", units[anyDuplicated(units)], " repeats")
  if (any(units %in% depots)) {
    stop_arg("`units` must not include a depot, but node ", units[units %in% depots][1L], " is one")
  }
  routes_available <- check_numeric(routes_per_depot, "routes_per_depot", len = length(depots),
                                    finite = FALSE, min = 1)
  fin <- is.finite(routes_available)
  if (any(routes_available[fin] != floor(routes_available[fin]))) {
    stop_arg("`routes_per_depot` must hold whole numbers or Inf")
  }
  routes_available[!fin] <- -1  # read by the engine as no limit
  fixed_cost <- check_number(fixed_cost, "fixed_cost", min = 0)
  max_length <- check_number(max_length, limit_name, finite = FALSE, min = 0, min_open = TRUE)
  max_stops <- check_number(max_stops, "max_stops", finite = FALSE, min = 1)
  if (is.finite(max_stops) && max_stops != floor(max_stops)) stop_arg("`max_stops` must be a whole number or Inf")
  capacity <- check_number(capacity, "capacity", finite = FALSE, min = 0)
  service <- node_values(service, "service", n, units, rownames(travel))
  demand <- node_values(demand, "demand", n, units, rownames(travel))
  iterations <- check_whole(iterations, "iterations", scalar = TRUE, min = 0)
  time_limit <- check_number(time_limit, "time_limit", finite = FALSE, min = 0, min_open = TRUE)
  if (iterations < 1L && !is.finite(time_limit)) {
    stop_arg("`iterations` must be at least 1 unless `time_limit` is finite")
  }
  certify_time <- check_number(certify_time, "certify_time", finite = FALSE, min = 0)
  alpha <- check_number(alpha, "alpha", min = 0, max = 1)
  if (!is.null(coords)) {
    coords <- match_rows(coords, rownames(travel), "coords", "`travel`")
    coords <- as_coord_matrix(coords, "coords", nrow = n, what = "node", planar_warning = FALSE)
    longlat <- isTRUE(attr(coords, "longlat")) || lon_lat_names(colnames(coords))
    if (ncol(coords) == 2L) coords <- lon_lat_columns(coords)
    attr(coords, "longlat") <- if (longlat) TRUE
  }
  # The engine reads this row-major copy in place: the one copy of the matrix.
  list(matrix = row_major(travel), travel = travel, n = n, depots = depots, units = units,
       routes_available = routes_available, fixed_cost = fixed_cost, max_length = max_length,
       max_stops = max_stops, capacity = capacity, service = service, demand = demand,
       iterations = iterations, time_limit = time_limit, certify_time = certify_time,
       alpha = alpha, coords = coords, labels = node_labels(travel, coords),
       unit = travel_unit(travel))
}

# Names of the nodes: the row names of `travel`, else those of `coords`.
node_labels <- function(travel, coords) {
  labels <- rownames(travel)
  if (is.null(labels) && !is.null(coords)) labels <- rownames(coords)
  labels
}

# The limit on a route's duration (travel plus service), given as
# `max_length` or under its other name `max_duration`.
duration_limit <- function(max_length, max_duration, length_given) {
  if (is.null(max_duration)) return(list(value = max_length, name = "max_length"))
  if (length_given) stop_arg("give only one of `max_length` and `max_duration`")
  list(value = max_duration, name = "max_duration")
}

unit_labels <- function(a) if (is.null(a$labels)) NULL else a$labels[a$units]

# Service times or demands: one value for every node, one per node or one
# per unit (in the order of `units`; depots and other nodes then get 0).
# Named vectors are matched to the node names (or, with one entry per unit,
# to the units' names).
node_values <- function(x, name, n, units, labels) {
  m <- length(units)
  if (!is.null(names(x)) && !is.null(labels) && length(x) != 1L) {
    per_unit <- length(x) == m && !all(labels %in% names(x))
    ref <- if (per_unit) labels[units] else labels
    x <- match_names(x, ref, name, if (per_unit) "`units`" else "the rows of `travel`")
  }
  if (length(x) == m && m != n && length(x) != 1L) {
    vals <- check_numeric(x, name, min = 0)
    x <- numeric(n)
    x[units] <- vals
    return(x)
  }
  if (length(x) != 1L && length(x) != n) {
    stop_arg(arg_label(name), " must have one entry per node (", n, ") or per unit (", m,
             "), or be a single value; it has ", length(x))
  }
  check_numeric(x, name, len = n, min = 0)
}

# Refuses a problem that counting alone shows to have no solution, before
# any search.
refuse_impossible <- function(a) {
  fleet <- depot_fleet(ifelse(a$routes_available < 0, Inf, a$routes_available), a$depots, a$labels)
  msg <- route_bound_failure(a$travel, a$depots, a$units, a$service, a$demand, a$max_length,
                             a$max_stops, a$capacity, fleet, a$labels)
  if (!is.null(msg)) stop_arg(msg)
}

# 1-based node numbers from row numbers or row names of `travel`.
node_index <- function(x, name, travel) {
  n <- nrow(travel)
  if (is.factor(x)) x <- as.character(x)
  if (is.character(x)) {
    idx <- match(x, rownames(travel))
    if (anyNA(idx)) {
      stop_arg(arg_label(name), " names a node that is not a row of `travel`: ", x[is.na(idx)][1L])
    }
    return(idx)
  }
  idx <- check_whole(x, name)
  if (any(idx < 1L | idx > n)) {
    bad <- idx[idx < 1L | idx > n][1L]
    stop_arg(arg_label(name), " must hold node numbers between 1 and ", n, ", but ", bad, " is not")
  }
  idx
}

# Runs a route search with progress reports (when asked) and notes whether
# the user interrupted it. The glue reads the option while it searches; an
# interrupted search warns (its best routes are kept) or fails.
run_search <- function(verbose, expr) {
  old <- options(larkspur.verbose = verbose)
  on.exit(options(old), add = TRUE)
  interrupted <- FALSE
  value <- withCallingHandlers(expr, warning = function(w) {
    if (grepl("route search was interrupted", conditionMessage(w), fixed = TRUE)) {
      interrupted <<- TRUE
    }
  })
  list(value = value, interrupted = interrupted)
}

new_routes <- function(res, a, seed, interrupted, units = a$units) {
  routes <- lapply(res$routes, function(r) as.integer(r) + 1L)
  structure(list(routes = routes, depot = res$route_depots + 1L, lengths = res$lengths,
                 durations = res$durations, loads = res$loads, total = res$total,
                 lower_bound = res$lower_bound, optimal = res$optimal,
                 best_iteration = res$best_iteration, interrupted = interrupted, seed = seed,
                 depots = a$depots, units = units, fixed_cost = a$fixed_cost,
                 has_demand = any(a$demand[a$units] != 0), iterations = a$iterations,
                 time_limit = a$time_limit,
                 limits = c(max_length = a$max_length, max_stops = a$max_stops,
                            capacity = a$capacity),
                 routes_per_depot = ifelse(a$routes_available < 0, Inf, a$routes_available),
                 travel = a$travel, coords = a$coords, labels = a$labels, unit = a$unit),
            class = "larkspur_routes")
}
