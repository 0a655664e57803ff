#' Plan a field period: interviewers, days and routes
#'
#' Plans the visits of a field period for a team of interviewers. Each
#' interviewer works from a home depot (an office) on a set of working days
#' and covers at most one route a day, within a daily limit on its duration
#' (travel plus service times) and on its number of stops. The result is a
#' schedule: every route belongs to one interviewer and one day, with the
#' time of every visit.
#'
#' @section How the plan is made:
#' 1. *Counting bounds.* Before any search, the problem is refused with the
#'    numbers that rule it out when the units cannot fit into the interviewer
#'    days at the stop limit, when the service times plus the cheapest way into
#'    every unit exceed the duration of all interviewer days together, when
#'    a unit's round trip from its nearest office plus its service exceeds
#'    the daily limit, or (with windows) when no interviewer can start a
#'    visit within its window and still be back by the end of their day.
#' 2. *Least travel.* Each interviewer becomes a depot of their own (at their
#'    office) with as many routes as working days, and the route search of
#'    [plan_routes()] finds routes of least total travel (plus `fixed_cost`
#'    per interviewer day) that keep every interviewer within their days.
#'    Without windows the search uses the strictest daily limits among the
#'    interviewers of a region, so every route fits every interviewer's day;
#'    with windows each interviewer's own working day bounds their routes
#'    (see "Appointments"). The limit on stops is always the strictest among
#'    a region's interviewers.
#' 3. *Balanced workload.* The routes are then handed out again, whole, among
#'    the interviewers (a route that changes office is driven from the new
#'    office in the same order). The rule: among the hand-outs that keep
#'    every interviewer within their days and daily limits (and, with
#'    windows, every window within their working day) and raise the
#'    total travel by at most the share `balance` over the travel of step 2,
#'    take the one with the smallest largest workload (total duration of an
#'    interviewer's routes); on ties the one with the smaller sum of squared
#'    workloads, then the one with less travel. Hand-outs are enumerated in
#'    full when there are at most 50,000 of them; otherwise moves and swaps
#'    of routes between interviewers are applied while they improve the rule.
#'    `balance = 0` balances only among interviewers of the same office
#'    (which costs no travel).
#' 4. *Days and times.* Each interviewer's routes go to their working days in
#'    increasing day order, the longest route first. Without windows a route
#'    leaves the office at the interviewer's `day_start`; each visit starts on
#'    arrival and departs after its service time.
#'
#' @section Appointments:
#' A unit may carry an appointment: a window within which its visit must
#' start, given by `earliest` and `latest` on the same clock as `day_start`
#' and the times of the schedule (with travel in minutes and `day_start =
#' 540`, a visit that must start between 14:00 and 15:30 has `earliest =
#' 840`, `latest = 930`). `NA` leaves a side of the window open. Each
#' interviewer works from their `day_start` to their `day_end`, and at most
#' `max_duration` after their `day_start`: whichever ends first ends their
#' day. Routes leave the office no earlier than the start of the day and
#' come back no later than its end.
#'
#' With windows a visit starts when the interviewer arrives or, if that is
#' earlier, when its window opens: the interviewer waits, and the waiting
#' counts in the route's duration and in the workload. A route leaves at the
#' earliest moment from which its duration (travel, service and waiting) is
#' least, so that an interviewer whose first visit is an appointment leaves
#' in time for it rather than waiting on the doorstep. The search of routes
#' honours every window (it prices late visits with an adaptive penalty and
#' keeps only plans that are on time), and a schedule that it cannot find on
#' time is an error.
#'
#' Windows are used when some unit of a region has one, or some interviewer
#' of the region has a finite `day_end`. Then each interviewer keeps their
#' own working day and duration limit, and the search is the thorough one
#' of [plan_routes()]. A region without windows is planned exactly as
#' without these arguments.
#'
#' @section A list of problems:
#' Instead of one matrix, `travel` may be a list of problems, one per region
#' (named by region, or numbered): each element a named list with its own
#' `travel` and any of `interviewers`, `units`, `service`, `coords`,
#' `earliest` and `latest`; what an element leaves out is taken from the
#' call. Problem `k` (in the order of the list) is searched with seed `seed +
#' k - 1`, through the same future framework as `region`, and a list whose
#' elements are the regions of a labelled problem (in the sorted order of
#' the labels, each matrix holding its interviewers' offices and then its
#' units) gives the same schedule. The nodes of the schedule are numbered
#' through the problems in turn: the rows of the first problem's matrix,
#' then those of the second, and so on (the `unit` column of
#' `as.data.frame()` names them).
#'
#' @section Regions:
#' With `region`, every region (an interviewer area) is planned on its own,
#' with the units and interviewers that carry its label. The regions are
#' solved through [future.apply::future_lapply()] when the future.apply
#' package is installed, on whatever backend [future::plan()] has set
#' (sequential by default; multisession, a cluster or a scheduler otherwise),
#' and one after the other without it. Region `k` (in the order of the sorted
#' labels) is searched with seed `seed + k - 1`, so the schedule is the same
#' whatever the backend and the number of workers. Progress across regions is
#' reported through progressr when it is installed (wrap the call in
#' [progressr::with_progress()] to see it).
#'
#' @param travel Square matrix of travel times between nodes (offices and
#'   units), as from [travel_matrix()]; or `NULL` to compute it from `coords`
#'   with `speed` and `detour`. Durations, service times, `day_start` and the
#'   windows share its unit. Or a list of problems, one per region (see the
#'   section "A list of problems").
#' @param interviewers A data frame with one row per interviewer and columns
#'   `id` (distinct labels), `depot` (the interviewer's office: a row number
#'   or row name of `travel`) and `days` (the working days: a count `k`,
#'   meaning days 1 to `k`, or a list column of day numbers). Optional
#'   columns `max_duration`, `max_stops`, `day_start`, `day_end` and `region`
#'   override the arguments of those names per interviewer.
#' @param units Nodes to visit; by default every node that is not an office.
#' @param service Service time at each node (a single value or one per node).
#' @param max_duration Daily limit on a route's duration (travel plus service
#'   times); `Inf` for none.
#' @param max_stops Daily limit on the number of visits; `Inf` for none.
#' @param region Optional region label of each unit (in the order of
#'   `units`); then `interviewers` needs a `region` column as well.
#' @param coords Coordinates of the nodes (as for [travel_matrix()]): used
#'   for `plot()` and the sf output, and for `travel` when it is `NULL`.
#' @param speed When `travel` is `NULL`: travel speed in distance units per
#'   hour (kilometres per hour for longitudes and latitudes), so that travel
#'   is in minutes.
#' @param detour When `travel` is `NULL`: factor from straight-line to road
#'   distance.
#' @param day_start Start of the working day, in travel units (for example
#'   `9 * 60` for 9:00 with travel in minutes): routes leave the office then
#'   (or, with windows, no earlier).
#' @param day_end End of the working day on the clock of `day_start`, by
#'   which routes are back at the office; `Inf` for no end but
#'   `max_duration` after `day_start`. A finite value plans with windows
#'   (see "Appointments").
#' @param earliest,latest Appointment windows: the earliest and latest start
#'   of each unit's visit, on the clock of `day_start`. A single value for
#'   every unit, one per node (row of `travel`) or one per unit in the order
#'   of `units`; or named by the units that have a window (the row names of
#'   `travel`), the others having none. `NA` (or an infinite value) leaves
#'   that side open; `NULL` for no windows.
#' @param fixed_cost Cost added for every interviewer day used, in travel
#'   units; a positive value favours fewer, fuller days.
#' @param balance Share by which balancing the workload may raise the total
#'   travel (0.05: at most 5 %).
#' @inheritParams plan_routes
#' @return An object of class `larkspur_field`: a list with `routes` (the
#'   unit nodes of each route in visiting order), `plan` (one row per route:
#'   region, interviewer, day, depot, stops, travel, duration, waiting,
#'   start and end, the times at which it leaves and is back), `visits` (one
#'   row per visit: route, region, interviewer, day, order, node, arrival,
#'   start, departure, waiting, leg travel), `workload` (one row per
#'   interviewer, with their travel, waiting and workload), `total` (travel
#'   of the schedule), `search_total` (travel before balancing), `regions`,
#'   `windowed` (whether each region was planned with windows), `seed` and
#'   the inputs of its methods (see [field-methods]).
#' @export
#' @examples
#' set.seed(3)
#' xy <- rbind(north = c(x = 5, y = 9), south = c(5, 1), matrix(runif(80, 0, 10), ncol = 2))
#' team <- data.frame(id = c("ana", "ben", "cleo"), depot = c("north", "north", "south"),
#'                    days = c(4, 3, 4))
#' fp <- plan_field_period(travel_matrix(xy) * 6, team, service = 10, max_duration = 240,
#'                         max_stops = 6, day_start = 9 * 60, iterations = 300, seed = 1,
#'                         coords = xy)
#' fp
#' head(as.data.frame(fp))
#' plot(fp)
#'
#' # appointments: units 3 and 17 (in the order of the units) between 13:00
#' # and 14:00; ben works until 15:00
#' opens <- replace(rep(NA, 40), c(3, 17), 13 * 60)
#' team$day_end <- c(Inf, 15 * 60, Inf)
#' fa <- plan_field_period(travel_matrix(xy) * 6, team, service = 10, max_duration = 360,
#'                         max_stops = 6, day_start = 9 * 60, earliest = opens,
#'                         latest = opens + 60, iterations = 100, seed = 1)
#' fa
#' subset(as.data.frame(fa), !is.na(opens[node - 2]))
plan_field_period <- function(travel = NULL, interviewers, units = NULL, service = 0,
                              max_duration = Inf, max_stops = Inf, region = NULL, coords = NULL,
                              speed = NULL, detour = 1, day_start = 0, fixed_cost = 0,
                              balance = 0.05, iterations = 1000L, time_limit = Inf, alpha = 0.5,
                              seed = NULL, verbose = FALSE, earliest = NULL, latest = NULL,
                              day_end = Inf) {
  verbose <- check_flag(verbose, "verbose")
  balance <- check_number(balance, "balance", min = 0)
  given <- list(travel = travel, interviewers = if (!missing(interviewers)) interviewers, units = units,
                service = service, coords = coords, earliest = earliest, latest = latest)
  if (is_problem_list(travel)) {
    if (!is.null(region)) {
      stop_arg("`region` applies to a single problem; with a list of problems every element is a region")
    }
    sources <- problem_list(travel, given, field_problem_args, "travel")
  } else {
    sources <- list(c(list(label = NULL), given))
  }
  shared <- list(speed = speed, detour = detour, max_duration = max_duration, max_stops = max_stops,
                 day_start = day_start, day_end = day_end, fixed_cost = fixed_cost,
                 iterations = iterations, time_limit = time_limit, alpha = alpha)
  sources <- lapply(sources, function(s) {
    where <- if (is.null(s$label)) "" else paste0("region \"", s$label, "\": ")
    with_prefix(where, field_source(s, shared))
  })
  # Regions: the sorted labels of a single problem, or the elements of the
  # list in their order. Region k is searched with seed + k - 1.
  if (length(sources) == 1L && is.null(sources[[1L]]$label)) {
    s <- sources[[1L]]
    m <- length(s$a$units)
    if (is.null(region)) {
      if (!is.null(s$team$region)) stop_arg("`interviewers` has a `region` column but `region` is not given")
      s$unit_region <- rep("", m)
      s$team$region <- ""
    } else {
      s$unit_region <- region_labels(region, m)
      if (is.null(s$team$region)) stop_arg("`interviewers` needs a `region` column when `region` is given")
    }
    s$labels_here <- sort(unique(s$unit_region))
    staffed <- s$labels_here %in% s$team$region
    if (!all(staffed)) stop_arg("region \"", s$labels_here[!staffed][1L], "\" has units but no interviewer")
    sources <- list(s)
  } else {
    sources <- lapply(sources, function(s) {
      if (!is.null(s$team$region)) {
        stop_arg("region \"", s$label, "\": `interviewers` has a `region` column, but in a list of ",
                 "problems every element is one region")
      }
      s$unit_region <- rep(s$label, length(s$a$units))
      s$team$region <- rep(s$label, nrow(s$team))
      s$labels_here <- s$label
      s
    })
  }
  # Nodes of all sources numbered through in turn: the rows of the first
  # source's matrix, then those of the second, and so on.
  offsets <- cumsum(c(0L, vapply(sources, function(s) as.integer(s$a$n), integer(1))))
  team <- do.call(rbind, lapply(seq_along(sources), function(j) {
    t <- sources[[j]]$team
    t$depot <- t$depot + offsets[j]
    t
  }))
  rownames(team) <- NULL
  if (anyDuplicated(team$id)) {
    stop_arg("`interviewers$id` must be distinct across the regions, but \"", team$id[anyDuplicated(team$id)],
             "\" repeats")
  }
  seed <- resolve_seed(seed)
  problems <- list()
  for (j in seq_along(sources)) {
    s <- sources[[j]]
    for (label in s$labels_here) {
      k <- length(problems) + 1L
      problems[[k]] <- field_region_problem(s, label, offsets[j], seed + (k - 1), balance)
    }
  }
  # Counting bounds first, for every region, before any search starts.
  many <- length(problems) > 1L || !is.null(sources[[1L]]$label)
  for (p in problems) {
    msg <- field_bound_failure(p)
    if (!is.null(msg)) stop_arg(if (many) paste0("region \"", p$label, "\": ") else "", msg)
  }
  solved <- run_search(verbose, solve_regions(problems, solve_field_region))
  whole <- field_whole(sources, offsets)
  field_schedule(solved$value, problems, whole, team, seed, balance, solved$interrupted)
}

# ---- inputs ----

field_problem_args <- c("travel", "interviewers", "units", "service", "coords", "earliest", "latest")

# A list of problems rather than one travel matrix: a plain list (not a data
# frame) of lists.
is_problem_list <- function(x) is.list(x) && !is.data.frame(x)

# The elements of a list of problems as lists of their arguments: the
# element's own values, and for the arguments it leaves out, those of the
# call. Each element carries its label: its name, or its position.
problem_list <- function(x, given, allowed, name) {
  if (length(x) == 0L) stop_arg(arg_label(name), " must hold at least one problem")
  labels <- names(x)
  if (is.null(labels)) labels <- as.character(seq_along(x))
  labels[is.na(labels) | labels == ""] <- as.character(which(is.na(labels) | labels == ""))
  if (anyDuplicated(labels)) {
    stop_arg(arg_label(name), " as a list of problems must have distinct names, but \"",
             labels[anyDuplicated(labels)], "\" repeats")
  }
  given[[name]] <- NULL
  lapply(seq_along(x), function(k) {
    e <- x[[k]]
    if (!is.list(e) || is.data.frame(e) || is.null(names(e)) || any(names(e) == "")) {
      stop_arg(arg_label(name), " as a list of problems must hold named lists of arguments (",
               paste(allowed, collapse = ", "), "), but element \"", labels[k], "\" is not one")
    }
    extra <- setdiff(names(e), allowed)
    if (length(extra)) {
      stop_arg("problem \"", labels[k], "\" has `", extra[1L], "`, which is not an argument of one problem (",
               paste(allowed, collapse = ", "), "); give it to the call")
    }
    if (is.null(e[[name]])) stop_arg("problem \"", labels[k], "\" lacks `", name, "`")
    for (g in names(given)) if (is.null(e[[g]]) && !is.null(given[[g]])) e[[g]] <- given[[g]]
    c(list(label = labels[k]), e)
  })
}

# Errors raised while `expr` runs start with `prefix`.
with_prefix <- function(prefix, expr) {
  if (!nzchar(prefix)) return(expr)
  tryCatch(expr, error = function(e) {
    stop(simpleError(paste0(prefix, conditionMessage(e)), call = conditionCall(e)))
  })
}

# One source of problems (a travel matrix with its interviewers and units),
# checked: `a` as from routing_args(), `team` as from field_interviewers(),
# and the windows of the units per node.
field_source <- function(s, shared) {
  travel <- s$travel
  if (is.null(travel)) {
    if (is.null(s$coords)) stop_arg("give `travel`, or `coords` with `speed`")
    travel <- field_travel(s$coords, shared$speed, shared$detour)
  } else if (!is.null(shared$speed)) {
    stop_arg("`speed` applies only when `travel` is computed from `coords`")
  }
  if (inherits(travel, "dist") || is.data.frame(travel)) travel <- as.matrix(travel)
  if (!is.matrix(travel) || !is.numeric(travel) || nrow(travel) != ncol(travel) || nrow(travel) < 2L) {
    stop_arg("`travel` must be a square numeric matrix of travel times")
  }
  if (is.null(s$interviewers)) stop_arg("`interviewers` is missing")
  team <- field_interviewers(s$interviewers, travel, shared$max_duration, shared$max_stops,
                             shared$day_start, shared$day_end)
  offices <- unique(team$depot)
  a <- routing_args(travel, offices, s$units, Inf, shared$fixed_cost, Inf, Inf, Inf, s$service, 0,
                    shared$iterations, shared$time_limit, 0, shared$alpha, s$coords)
  earliest <- window_values(s$earliest, "earliest", a$n, a$units, rownames(travel))
  latest <- window_values(s$latest, "latest", a$n, a$units, rownames(travel))
  bad <- which(!is.na(earliest) & !is.na(latest) & earliest > latest)
  if (length(bad)) {
    u <- bad[1L]
    stop_arg("a unit's window must not close before it opens, but ", node_name(a$labels, u), " has `earliest` ",
             fmt_exact(earliest[u]), " and `latest` ", fmt_exact(latest[u]))
  }
  list(label = s$label, a = a, team = team, earliest = earliest, latest = latest)
}

# Appointment times of the units: NULL for none, a single value for every
# unit, one per node or one per unit (in the order of `units`); or a named
# vector, whose names are those of the units with a window (the others have
# none). NA (or an infinite value) leaves that side of the window open.
# Nodes that are not units get NA.
window_values <- function(x, name, n, units, labels) {
  out <- rep(NA_real_, n)
  if (is.null(x)) return(out)
  m <- length(units)
  if (!is.null(names(x)) && !is.null(labels)) {
    vals <- check_numeric(x, name, allow_na = TRUE, finite = FALSE)
    nm <- names(x)
    if (anyNA(nm) || any(nm == "")) stop_arg(arg_label(name), " has an empty name")
    if (anyDuplicated(nm)) stop_arg(arg_label(name), " repeats the name \"", nm[anyDuplicated(nm)], "\"")
    idx <- match(nm, labels)
    if (anyNA(idx)) stop_arg(arg_label(name), " names a node that is not a row of `travel`: \"", nm[is.na(idx)][1L], "\"")
    if (!all(idx %in% units)) {
      stop_arg(arg_label(name), " gives a window to \"", nm[!idx %in% units][1L], "\", which is not a unit to visit")
    }
    out[idx] <- vals
  } else {
    if (length(x) == 1L) x <- rep(x, m)
    if (length(x) == m) {
      out[units] <- check_numeric(x, name, allow_na = TRUE, finite = FALSE)
    } else if (length(x) == n) {
      out[units] <- check_numeric(x, name, allow_na = TRUE, finite = FALSE)[units]
    } else {
      stop_arg(arg_label(name), " must have one entry per node (", n, ") or per unit (", m,
               "), a name per unit with a window, or be a single value; it has ", length(x))
    }
  }
  out[!is.finite(out)] <- NA_real_
  out
}

# One region of a source: its offices (those of its interviewers) and then
# its units, with their part of the matrix; `nodes` maps the part's rows to
# the numbering through all sources.
field_region_problem <- function(s, label, offset, seed, balance) {
  a <- s$a
  mine <- s$team[s$team$region == label, , drop = FALSE]
  here <- a$units[s$unit_region == label]
  nodes <- c(unique(mine$depot), here)
  local <- mine
  local$depot <- match(mine$depot, nodes)
  earliest <- s$earliest[nodes]
  latest <- s$latest[nodes]
  windowed <- any(!is.na(earliest)) || any(!is.na(latest)) || any(is.finite(mine$day_end))
  list(label = label, nodes = offset + nodes, travel = a$travel[nodes, nodes, drop = FALSE],
       labels = a$labels[nodes], units = match(here, nodes), service = a$service[nodes],
       earliest = earliest, latest = latest, windowed = windowed, team = local,
       fixed_cost = a$fixed_cost, iterations = a$iterations, time_limit = a$time_limit,
       alpha = a$alpha, seed = seed, balance = balance)
}

# What the methods need of all sources together, nodes numbered through.
field_whole <- function(sources, offsets) {
  if (length(sources) == 1L) {
    a <- sources[[1L]]$a
    return(list(units = a$units, travel = a$travel, service = a$service, coords = a$coords,
                labels = a$labels))
  }
  stacked <- function(f) unlist(lapply(seq_along(sources), function(j) f(sources[[j]]$a, offsets[j])))
  labels <- stacked(function(a, off) if (is.null(a$labels)) as.character(seq_len(a$n)) else a$labels)
  coords <- NULL
  have <- vapply(sources, function(s) !is.null(s$a$coords), logical(1))
  if (all(have)) {
    cols <- vapply(sources, function(s) ncol(s$a$coords), integer(1))
    if (length(unique(cols)) == 1L) {
      coords <- do.call(rbind, lapply(sources, function(s) unname(s$a$coords)))
      colnames(coords) <- colnames(sources[[1L]]$a$coords)
      ll <- vapply(sources, function(s) isTRUE(attr(s$a$coords, "longlat")), logical(1))
      attr(coords, "longlat") <- if (all(ll)) TRUE
    }
  }
  list(units = stacked(function(a, off) a$units + off), travel = NULL,
       service = stacked(function(a, off) a$service), coords = coords, labels = labels,
       parts = lapply(seq_along(sources), function(j) list(offset = offsets[j], travel = sources[[j]]$a$travel)))
}

# Travel times in minutes from coordinates at a speed, with a detour factor.
field_travel <- function(coords, speed, detour) {
  if (is.null(speed)) stop_arg("`speed` is needed to turn the distances between `coords` into travel times")
  travel_matrix(coords, speed = speed, detour = detour)
}

# The interviewers as a data frame with id, depot (1-based node), days (a
# list of sorted day numbers), max_duration, max_stops, day_start, day_end
# and, when given, region.
field_interviewers <- function(x, travel, max_duration, max_stops, day_start = 0, day_end = Inf) {
  day_start <- check_number(day_start, "day_start")
  day_end <- check_number(day_end, "day_end", finite = FALSE)
  max_duration <- check_number(max_duration, "max_duration", finite = FALSE, min = 0, min_open = TRUE)
  max_stops <- check_number(max_stops, "max_stops", finite = FALSE, min = 1)
  if (is.finite(max_stops) && max_stops != floor(max_stops)) stop_arg("`max_stops` must be a whole number or Inf")
  if (!is.data.frame(x) || nrow(x) < 1L) {
    stop_arg("`interviewers` must be a data frame with one row per interviewer")
  }
  need <- c("id", "depot", "days")
  if (!all(need %in% names(x))) {
    stop_arg("`interviewers` needs the columns ", paste0("`", need, "`", collapse = ", "),
             "; it lacks `", setdiff(need, names(x))[1L], "`")
  }
  id <- as.character(x$id)
  if (anyNA(id) || any(id == "")) stop_arg("`interviewers$id` must not be missing or empty")
  if (anyDuplicated(id)) stop_arg("`interviewers$id` must be distinct, but \"", id[anyDuplicated(id)], "\" repeats")
  depot <- x$depot
  if (is.factor(depot)) depot <- as.character(depot)
  depot <- node_index(depot, "interviewers$depot", travel)
  days <- x$days
  if (is.list(days)) {
    days <- lapply(seq_along(days), function(i) {
      d <- days[[i]]
      if (!is.numeric(d) || length(d) < 1L || anyNA(d) || any(d < 1) || any(d != floor(d))) {
        stop_arg("`interviewers$days` must give each interviewer at least one day number ",
                 "(whole numbers from 1), but interviewer \"", id[i], "\" has ",
                 if (length(d)) paste(d, collapse = ", ") else "none")
      }
      if (anyDuplicated(d)) stop_arg("`interviewers$days` repeats day ", d[anyDuplicated(d)],
                                     " for interviewer \"", id[i], "\"")
      sort(as.integer(d))
    })
  } else {
    k <- check_whole(days, "interviewers$days", min = 1)
    days <- lapply(k, seq_len)
  }
  per <- function(col, default, whole) {
    if (is.null(x[[col]])) return(rep(default, nrow(x)))
    v <- check_numeric(x[[col]], paste0("interviewers$", col), finite = FALSE, min = if (whole) 1 else 0,
                       min_open = !whole)
    if (whole && any(is.finite(v) & v != floor(v))) stop_arg("`interviewers$", col, "` must hold whole numbers or Inf")
    v
  }
  out <- data.frame(id = id, depot = depot, stringsAsFactors = FALSE)
  out$days <- days
  out$max_duration <- per("max_duration", max_duration, FALSE)
  out$max_stops <- per("max_stops", max_stops, TRUE)
  out$day_start <- if (is.null(x$day_start)) rep(day_start, nrow(x)) else
    check_numeric(x$day_start, "interviewers$day_start")
  out$day_end <- if (is.null(x$day_end)) rep(day_end, nrow(x)) else
    check_numeric(x$day_end, "interviewers$day_end", finite = FALSE)
  late <- which(out$day_end <= out$day_start)
  if (length(late)) {
    stop_arg("a working day must end after it starts, but interviewer \"", id[late[1L]], "\" has ",
             fmt_exact(out$day_start[late[1L]]), " to ", fmt_exact(out$day_end[late[1L]]),
             " (`day_start` to `day_end`)")
  }
  if (!is.null(x$region)) {
    r <- x$region
    if (is.factor(r)) r <- as.character(r)
    if (anyNA(r)) stop_arg("`interviewers$region` must not contain missing values")
    out$region <- as.character(r)
  }
  out
}

# The working day of each interviewer of a region's problem when windows
# are used: from their day start to their day end, or to their daily limit
# on duration after the start, whichever comes first.
field_day <- function(team) {
  list(open = team$day_start, close = pmin(team$day_end, team$day_start + team$max_duration))
}

# The counting bounds of one region's problem, phrased for interviewer days.
field_bound_failure <- function(p) {
  team <- p$team
  ndays <- lengths(team$days)
  k <- nrow(team)
  give <- if (length(unique(ndays)) == 1L) {
    paste0(k, if (k == 1L) " interviewer \u00d7 " else " interviewers \u00d7 ", ndays[1L],
           if (ndays[1L] == 1L) " day" else " days", " give ", sum(ndays))
  } else {
    paste0(k, " interviewers with ", paste(ndays, collapse = ", "), " days give ", sum(ndays))
  }
  fleet <- list(count = sum(ndays), give = give, detail = "")
  if (!p$windowed) {
    return(route_bound_failure(p$travel, unique(team$depot), p$units, p$service, numeric(nrow(p$travel)),
                               min(team$max_duration), min(team$max_stops), Inf, fleet, p$labels))
  }
  # With windows each interviewer's own day bounds their routes, so the
  # duration bounds are taken per interviewer.
  msg <- route_bound_failure(p$travel, unique(team$depot), p$units, p$service, numeric(nrow(p$travel)),
                             Inf, min(team$max_stops), Inf, fleet, p$labels)
  if (!is.null(msg)) return(msg)
  day <- field_day(team)
  msg <- window_bound_failure(p$travel, team$depot, day$open, day$close, p$units, p$service, p$earliest,
                              p$latest, p$labels, team$id)
  if (!is.null(msg)) return(msg)
  hours <- sum(ndays * (day$close - day$open))
  if (is.finite(hours)) {
    m <- length(p$units)
    into <- p$travel[c(unique(team$depot), p$units), p$units, drop = FALSE]
    into[cbind(length(unique(team$depot)) + seq_len(m), seq_len(m))] <- Inf
    enter <- sum(apply(into, 2L, min))
    serve <- sum(p$service[p$units])
    need <- serve + enter
    if (need > hours * (1 + 1e-12) + sum(ndays) * 1e-9) {
      return(paste0(m, " units need at least ", fmt_exact(need), " of service and travel (service ",
                    fmt_exact(serve), ", travel at least ", fmt_exact(enter), "); ", give,
                    " working days that last ", fmt_exact(hours), " in all"))
    }
  }
  NULL
}

# ---- search ----

# One region: every interviewer a depot of their own (a copy of their
# office's row and column) with one route per working day; then the routes
# are handed out for balance. With windows, each depot copy's window is its
# interviewer's working day.
solve_field_region <- function(p) {
  team <- p$team
  k <- nrow(team)
  m <- length(p$units)
  if (m == 0L) return(list(routes = list(), owner = integer(), search_total = 0))
  nodes <- c(team$depot, p$units)
  sub <- p$travel[nodes, nodes, drop = FALSE]
  if (p$windowed) {
    w <- unit_windows(p)
    day <- field_day(team)
    res <- route_engine(route_windows_rs(row_major(unname(sub)), length(nodes), seq_len(k) - 1L,
                                         as.double(lengths(team$days)), p$fixed_cost, k + seq_len(m) - 1L,
                                         p$service[nodes], numeric(0), Inf, min(team$max_stops), Inf,
                                         c(day$open, w$earliest[p$units]), c(day$close, w$latest[p$units]),
                                         p$iterations, p$time_limit, p$alpha, p$seed, "thorough"),
                        p$time_limit)
    if (sum(res$time_warp) > 1e-9) {
      more <- if (is.finite(p$time_limit)) "more iterations or a longer `time_limit`" else "more iterations"
      stop_arg("the search found no schedule that keeps every window: the best misses them by ",
               fmt_exact(sum(res$time_warp)), " in all; allow ", more, " or widen the windows")
    }
  } else {
    res <- route_engine(route_rs(row_major(unname(sub)), length(nodes), seq_len(k) - 1L,
                                 as.double(lengths(team$days)), p$fixed_cost, k + seq_len(m) - 1L,
                                 p$service[nodes], numeric(0), min(team$max_duration), min(team$max_stops),
                                 Inf, p$iterations, p$time_limit, 0, p$alpha, p$seed),
                        p$time_limit)
  }
  routes <- lapply(res$routes, function(r) nodes[r + 1L])
  owner <- res$route_depots + 1L
  costs <- route_costs(routes, p)
  hand <- balance_routes(owner, team, costs, p$balance)
  list(routes = routes, owner = hand$owner, search_owner = owner, search_total = res$total,
       search_times = if (p$windowed) res[c("leave", "back", "arrival", "start", "departure", "waiting")])
}

# The windows of a region's units as the search takes them: a window left
# open at the start opens with the earliest working day, one left open at
# the end never closes.
unit_windows <- function(p) {
  e <- p$earliest
  l <- p$latest
  e[is.na(e)] <- min(p$team$day_start)
  l[is.na(l)] <- Inf
  list(earliest = e, latest = l)
}

route_travel <- function(travel, depot, r) {
  path <- c(depot, r, depot)
  sum(travel[cbind(path[-length(path)], path[-1L])])
}

# The times of one route through the windows of its visits within a working
# day [open, close]. The route leaves at the earliest moment from which its
# duration (travel, service and waiting) is least: stretches of visits are
# summarised by their least duration, least time warp and the window of
# start times of their first visit that reaches both, and joined visit by
# visit. Each visit starts on arrival or when its window opens; the return
# to the office ends the route. `time_warp` is how far the visits (and the
# return) run past the closing of their windows: 0 when all are kept.
window_route <- function(travel, service, earliest, latest, depot, route, open, close) {
  n <- length(route)
  dur <- 0
  warp <- 0
  first <- open
  last_start <- close
  prev <- depot
  for (j in seq_len(n + 1L)) {
    u <- if (j <= n) route[j] else depot
    e <- if (j <= n) earliest[u] else open
    l <- if (j <= n) latest[u] else close
    s <- if (j <= n) service[u] else 0
    arc <- travel[prev, u]
    delta <- dur - warp + arc
    wait <- max(e - delta - last_start, 0)
    late <- max(first + delta - l, 0)
    dur <- dur + arc + s + wait
    warp <- warp + late
    first <- max(e - delta, first) - wait
    last_start <- min(l - delta, last_start) + late
    prev <- u
  }
  leave <- first
  arrival <- start <- departure <- numeric(n)
  clock <- leave
  prev <- depot
  trav <- 0
  for (j in seq_len(n)) {
    u <- route[j]
    trav <- trav + travel[prev, u]
    arrival[j] <- clock + travel[prev, u]
    start[j] <- min(max(arrival[j], earliest[u]), max(arrival[j], latest[u]))
    departure[j] <- start[j] + service[u]
    clock <- departure[j]
    prev <- u
  }
  trav <- trav + travel[prev, depot]
  back <- clock + travel[prev, depot]
  list(leave = leave, back = back, arrival = arrival, start = start, departure = departure,
       waiting = start - arrival, travel = trav, duration = back - leave, time_warp = warp)
}

# Travel, duration and whether it fits, of every route driven by every
# interviewer of the region (routes by interviewers). Without windows a
# route's duration is its travel plus its service times, within the
# interviewer's daily limit; with windows it includes the waiting, and the
# route must keep every window within the interviewer's working day.
route_costs <- function(routes, p) {
  team <- p$team
  nr <- length(routes)
  k <- nrow(team)
  trav <- matrix(0, nr, k)
  dur <- matrix(0, nr, k)
  stops <- lengths(routes)
  if (!p$windowed) {
    for (r in seq_len(nr)) {
      s <- sum(p$service[routes[[r]]])
      for (i in seq_len(k)) {
        trav[r, i] <- route_travel(p$travel, team$depot[i], routes[[r]])
        dur[r, i] <- trav[r, i] + s
      }
    }
    fits <- dur <= matrix(team$max_duration, nr, k, byrow = TRUE) + 1e-9 &
      outer(stops, team$max_stops, "<=")
    return(list(trav = trav, dur = dur, fits = fits))
  }
  w <- unit_windows(p)
  day <- field_day(team)
  kept <- matrix(FALSE, nr, k)
  for (r in seq_len(nr)) {
    for (i in seq_len(k)) {
      t <- window_route(p$travel, p$service, w$earliest, w$latest, team$depot[i], routes[[r]],
                        day$open[i], day$close[i])
      trav[r, i] <- t$travel
      dur[r, i] <- t$duration
      kept[r, i] <- t$time_warp <= 1e-9
    }
  }
  list(trav = trav, dur = dur, fits = kept & outer(stops, team$max_stops, "<="))
}

# Hands whole routes to interviewers by the balancing rule of
# plan_field_period(): keep days and daily limits, travel at most (1 +
# share) times that of the search's hand-out; then least largest workload,
# least sum of squared workloads, least travel.
balance_routes <- function(owner, team, costs, share) {
  nr <- length(owner)
  k <- nrow(team)
  if (nr == 0L) return(list(owner = owner))
  trav <- costs$trav
  dur <- costs$dur
  fits <- costs$fits
  cap <- lengths(team$days)
  limit <- sum(trav[cbind(seq_len(nr), owner)]) * (1 + share) + 1e-9
  if (k == 1L) return(list(owner = owner))
  if (k^nr <= 50000) {
    best <- balance_exact(trav, dur, fits, cap, limit)
    if (!is.null(best)) return(list(owner = best))
  }
  list(owner = balance_descent(owner, trav, dur, fits, cap, limit))
}

# Lexicographic comparison of (largest workload, sum of squares, travel).
key_less <- function(a, b) {
  if (a[1L] < b[1L] - 1e-9) return(TRUE)
  if (a[1L] > b[1L] + 1e-9) return(FALSE)
  tol <- 1e-9 * max(1, abs(b[2L]))
  if (a[2L] < b[2L] - tol) return(TRUE)
  if (a[2L] > b[2L] + tol) return(FALSE)
  a[3L] < b[3L] - 1e-9
}

# Every hand-out, enumerated (the first route's interviewer varies fastest).
balance_exact <- function(trav, dur, fits, cap, limit) {
  nr <- nrow(trav)
  k <- ncol(trav)
  grid <- as.matrix(expand.grid(rep(list(seq_len(k)), nr), KEEP.OUT.ATTRS = FALSE))
  n <- nrow(grid)
  ok <- rep(TRUE, n)
  load <- matrix(0, n, k)
  total <- numeric(n)
  for (i in seq_len(k)) {
    mask <- grid == i
    storage.mode(mask) <- "double"
    load[, i] <- mask %*% dur[, i]
    total <- total + mask %*% trav[, i]
    ok <- ok & rowSums(mask) <= cap[i] & (mask %*% (!fits[, i])) == 0
  }
  total <- as.vector(total)
  ok <- ok & total <= limit
  if (!any(ok)) return(NULL)
  big <- apply(load, 1L, max)
  sq <- rowSums(load * load)
  cand <- which(ok)
  cand <- cand[big[cand] <= min(big[cand]) + 1e-9]
  cand <- cand[sq[cand] <= min(sq[cand]) + 1e-9 * max(1, min(sq[cand]))]
  cand <- cand[total[cand] <= min(total[cand]) + 1e-9]
  as.integer(grid[cand[1L], ])
}

# Moves of one route to another interviewer and swaps of two routes, the
# best one each round, while they improve the key. A candidate's workloads
# are those of the current hand-out, with the two interviewers it changes
# summed anew over their routes in route order (so every workload is always
# the same sum, however it was reached).
balance_descent <- function(owner, trav, dur, fits, cap, limit) {
  nr <- nrow(trav)
  k <- ncol(trav)
  rows <- seq_len(nr)
  load_of <- function(own, i) sum(dur[own == i, i])
  w <- vapply(seq_len(k), function(i) load_of(owner, i), numeric(1))
  key <- c(max(w), sum(w * w), sum(trav[rows + (owner - 1L) * nr]))
  repeat {
    best <- NULL
    best_key <- key
    best_w <- w
    count <- tabulate(owner, k)
    try_owner <- function(cand, a, b) {
      t <- sum(trav[rows + (cand - 1L) * nr])
      if (t > limit) return(invisible(NULL))
      w2 <- w
      w2[a] <- load_of(cand, a)
      w2[b] <- load_of(cand, b)
      ck <- c(max(w2), sum(w2 * w2), t)
      if (key_less(ck, best_key)) {
        best <<- cand
        best_key <<- ck
        best_w <<- w2
      }
    }
    for (r in rows) {
      for (i in seq_len(k)) {
        if (i == owner[r] || count[i] >= cap[i] || !fits[r, i]) next
        cand <- owner
        cand[r] <- i
        try_owner(cand, owner[r], i)
      }
    }
    for (r in seq_len(nr - 1L)) {
      for (q in (r + 1L):nr) {
        if (owner[r] == owner[q] || !fits[r, owner[q]] || !fits[q, owner[r]]) next
        cand <- owner
        cand[c(r, q)] <- owner[c(q, r)]
        try_owner(cand, owner[r], owner[q])
      }
    }
    if (is.null(best)) break
    owner <- best
    key <- best_key
    w <- best_w
  }
  owner
}

# ---- the schedule ----

field_schedule <- function(solved, problems, whole, team, seed, balance, interrupted) {
  plan <- list()
  visits <- list()
  routes <- list()
  search_total <- 0
  for (g in seq_along(problems)) {
    p <- problems[[g]]
    s <- solved[[g]]
    search_total <- search_total + s$search_total
    if (length(s$routes) == 0L) next
    tm <- p$team
    travel <- p$travel
    service <- p$service
    times <- NULL
    if (p$windowed) {
      w <- unit_windows(p)
      day <- field_day(tm)
      times <- lapply(seq_along(s$routes), function(r) {
        i <- s$owner[r]
        window_route(travel, service, w$earliest, w$latest, tm$depot[i], s$routes[[r]], day$open[i], day$close[i])
      })
      dur <- vapply(times, function(t) t$duration, numeric(1))
    } else {
      dur <- vapply(seq_along(s$routes), function(r) {
        route_travel(travel, tm$depot[s$owner[r]], s$routes[[r]]) + sum(service[s$routes[[r]]])
      }, numeric(1))
    }
    # each interviewer's routes, longest first, on their days in order
    day_of <- integer(length(s$routes))
    for (i in seq_len(nrow(tm))) {
      mine <- which(s$owner == i)
      if (!length(mine)) next
      mine <- mine[order(-dur[mine], mine)]
      day_of[mine] <- tm$days[[i]][seq_along(mine)]
    }
    ord <- order(match(tm$id[s$owner], team$id), day_of)
    for (r in ord) {
      route <- s$routes[[r]]
      i <- s$owner[r]
      depot <- tm$depot[i]
      path <- c(depot, route, depot)
      legs <- travel[cbind(path[-length(path)], path[-1L])]
      n <- length(route)
      if (is.null(times)) {
        # without windows: leave at the start of the day, start on arrival
        arrival <- numeric(n)
        departure <- numeric(n)
        clock <- tm$day_start[i]
        for (j in seq_len(n)) {
          clock <- clock + legs[j]
          arrival[j] <- clock
          clock <- clock + service[route[j]]
          departure[j] <- clock
        }
        leave <- tm$day_start[i]
        end <- clock + legs[n + 1L]
        start <- arrival
        waiting <- numeric(n)
      } else {
        t <- times[[r]]
        leave <- t$leave
        end <- t$back
        arrival <- t$arrival
        start <- t$start
        departure <- t$departure
        waiting <- t$waiting
      }
      id <- length(routes) + 1L
      routes[[id]] <- p$nodes[route]
      plan[[id]] <- data.frame(route = id, region = p$label, interviewer = tm$id[i], day = day_of[r],
                               depot = p$nodes[depot], stops = n, travel = sum(legs), duration = end - leave,
                               waiting = sum(waiting), start = leave, end = end, stringsAsFactors = FALSE)
      visits[[id]] <- data.frame(route = id, region = p$label, interviewer = tm$id[i],
                                 day = day_of[r], order = seq_len(n), node = p$nodes[route], arrival = arrival,
                                 start = start, departure = departure, waiting = waiting,
                                 travel = legs[seq_len(n)], stringsAsFactors = FALSE)
    }
  }
  plan <- if (length(plan)) do.call(rbind, plan) else
    data.frame(route = integer(), region = character(), interviewer = character(), day = integer(),
               depot = integer(), stops = integer(), travel = numeric(), duration = numeric(),
               waiting = numeric(), start = numeric(), end = numeric(), stringsAsFactors = FALSE)
  visits <- if (length(visits)) do.call(rbind, visits) else NULL
  rownames(plan) <- NULL
  if (!is.null(visits)) rownames(visits) <- NULL
  per <- function(col) vapply(team$id, function(i) sum(plan[[col]][plan$interviewer == i]), numeric(1))
  workload <- data.frame(interviewer = team$id, region = team$region, depot = team$depot,
                         days_available = lengths(team$days),
                         days_used = as.integer(table(factor(plan$interviewer, levels = team$id))),
                         stops = per("stops"), travel = per("travel"), waiting = per("waiting"),
                         workload = per("duration"), stringsAsFactors = FALSE, row.names = NULL)
  structure(list(routes = routes, plan = plan, visits = visits, workload = workload,
                 total = sum(plan$travel), search_total = search_total, balance = balance,
                 regions = vapply(problems, function(p) p$label, character(1)),
                 region_seeds = vapply(problems, function(p) p$seed, numeric(1)), seed = seed,
                 windowed = vapply(problems, function(p) p$windowed, logical(1)),
                 interrupted = interrupted, interviewers = team, units = whole$units,
                 depots = unique(team$depot), travel = whole$travel, parts = whole$parts,
                 service = whole$service, coords = whole$coords, labels = whole$labels),
            class = "larkspur_field")
}
