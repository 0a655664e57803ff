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
#'    every unit exceed the duration of all interviewer days together, or when
#'    a unit's round trip from its nearest office plus its service exceeds
#'    the daily limit.
#' 2. *Least travel.* Each interviewer becomes a depot of their own (at their
#'    office) with as many routes as working days, and the route search of
#'    [plan_routes()] finds routes of least total travel (plus `fixed_cost`
#'    per interviewer day) that keep every interviewer within their days. The
#'    search uses the strictest daily limits among the interviewers of a
#'    region, so every route fits every interviewer's day.
#' 3. *Balanced workload.* The routes are then handed out again, whole, among
#'    the interviewers (a route that changes office is driven from the new
#'    office in the same order). The rule: among the hand-outs that keep
#'    every interviewer within their days and daily limits and raise the
#'    total travel by at most the share `balance` over the travel of step 2,
#'    take the one with the smallest largest workload (total duration of an
#'    interviewer's routes); on ties the one with the smaller sum of squared
#'    workloads, then the one with less travel. Hand-outs are enumerated in
#'    full when there are at most 50,000 of them; otherwise moves and swaps
#'    of routes between interviewers are applied while they improve the rule.
#'    `balance = 0` balances only among interviewers of the same office
#'    (which costs no travel).
#' 4. *Days and times.* Each interviewer's routes go to their working days in
#'    increasing day order, the longest route first. A route leaves the
#'    office at `day_start`; each visit starts on arrival and departs after
#'    its service time.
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
#'   with `speed` and `detour`. Durations, service times and `day_start`
#'   share its unit.
#' @param interviewers A data frame with one row per interviewer and columns
#'   `id` (distinct labels), `depot` (the interviewer's office: a row number
#'   or row name of `travel`) and `days` (the working days: a count `k`,
#'   meaning days 1 to `k`, or a list column of day numbers). Optional
#'   columns `max_duration`, `max_stops` and `region` override the arguments
#'   of those names per interviewer.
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
#' @param day_start Time at which routes leave the office, in travel units
#'   (for example `9 * 60` for 9:00 with travel in minutes).
#' @param fixed_cost Cost added for every interviewer day used, in travel
#'   units; a positive value favours fewer, fuller days.
#' @param balance Share by which balancing the workload may raise the total
#'   travel (0.05: at most 5 %).
#' @inheritParams plan_routes
#' @return An object of class `larkspur_field`: a list with `routes` (the
#'   unit nodes of each route in visiting order), `plan` (one row per route:
#'   region, interviewer, day, depot, stops, travel, duration, start and
#'   end), `visits` (one row per visit: route, region, interviewer, day,
#'   order, node, arrival, start, departure, waiting, leg travel),
#'   `workload` (one row per interviewer), `total` (travel of the schedule),
#'   `search_total` (travel before balancing), `regions`, `seed` and the
#'   inputs of its methods (see [field-methods]).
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
plan_field_period <- function(travel = NULL, interviewers, units = NULL, service = 0,
                              max_duration = Inf, max_stops = Inf, region = NULL, coords = NULL,
                              speed = NULL, detour = 1, day_start = 0, fixed_cost = 0,
                              balance = 0.05, iterations = 1000L, time_limit = Inf, alpha = 0.5,
                              seed = NULL, verbose = FALSE) {
  if (is.null(travel)) {
    if (is.null(coords)) stop_arg("give `travel`, or `coords` with `speed`")
    travel <- field_travel(coords, speed, detour)
  } else if (!is.null(speed)) {
    stop_arg("`speed` applies only when `travel` is computed from `coords`")
  }
  if (inherits(travel, "dist") || is.data.frame(travel)) travel <- as.matrix(travel)
  if (!is.matrix(travel) || !is.numeric(travel) || nrow(travel) != ncol(travel) || nrow(travel) < 2L) {
    stop_arg("`travel` must be a square numeric matrix of travel times")
  }
  team <- field_interviewers(interviewers, travel, max_duration, max_stops)
  offices <- unique(team$depot)
  a <- routing_args(travel, offices, units, Inf, fixed_cost, Inf, Inf, Inf, service, 0,
                    iterations, time_limit, 0, alpha, coords)
  verbose <- check_flag(verbose, "verbose")
  day_start <- check_number(day_start, "day_start")
  balance <- check_number(balance, "balance", min = 0)
  m <- length(a$units)
  if (is.null(region)) {
    unit_region <- rep("", m)
    if (!is.null(team$region)) stop_arg("`interviewers` has a `region` column but `region` is not given")
    team$region <- ""
  } else {
    unit_region <- region_labels(region, m)
    if (is.null(team$region)) stop_arg("`interviewers` needs a `region` column when `region` is given")
  }
  labels <- sort(unique(unit_region))
  staffed <- labels %in% team$region
  if (!all(staffed)) {
    stop_arg("region \"", labels[!staffed][1L], "\" has units but no interviewer")
  }
  seed <- resolve_seed(seed)
  # Each region travels with its own part of the matrix (its offices, then
  # its units); `nodes` maps the part's rows back to the matrix's.
  problems <- lapply(seq_along(labels), function(k) {
    mine <- team[team$region == labels[k], , drop = FALSE]
    nodes <- c(unique(mine$depot), a$units[unit_region == labels[k]])
    local <- mine
    local$depot <- match(mine$depot, nodes)
    list(label = labels[k], nodes = nodes, travel = a$travel[nodes, nodes, drop = FALSE],
         labels = a$labels[nodes], units = match(a$units[unit_region == labels[k]], nodes),
         service = a$service[nodes], team = local, fixed_cost = a$fixed_cost,
         iterations = a$iterations, time_limit = a$time_limit, alpha = a$alpha,
         seed = seed + (k - 1), balance = balance)
  })
  # Counting bounds first, for every region, before any search starts.
  for (p in problems) {
    msg <- field_bound_failure(p)
    if (!is.null(msg)) stop_arg(if (length(labels) > 1L) paste0("region \"", p$label, "\": ") else "", msg)
  }
  solved <- run_search(verbose, solve_regions(problems, solve_field_region))
  for (g in seq_along(problems)) {
    nodes <- problems[[g]]$nodes
    solved$value[[g]]$routes <- lapply(solved$value[[g]]$routes, function(r) nodes[r])
  }
  field_schedule(solved$value, problems, a, team, seed, balance, day_start, solved$interrupted)
}

# ---- inputs ----

# Travel times in minutes from coordinates at a speed, with a detour factor.
field_travel <- function(coords, speed, detour) {
  if (is.null(speed)) stop_arg("`speed` is needed to turn the distances between `coords` into travel times")
  travel_matrix(coords, speed = speed, detour = detour)
}

# The interviewers as a data frame with id, depot (1-based node), days (a
# list of sorted day numbers), max_duration, max_stops and, when given,
# region.
field_interviewers <- function(x, travel, max_duration, max_stops) {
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
  if (!is.null(x$region)) {
    r <- x$region
    if (is.factor(r)) r <- as.character(r)
    if (anyNA(r)) stop_arg("`interviewers$region` must not contain missing values")
    out$region <- as.character(r)
  }
  out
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
  route_bound_failure(p$travel, unique(team$depot), p$units, p$service, numeric(nrow(p$travel)),
                      min(team$max_duration), min(team$max_stops), Inf,
                      list(count = sum(ndays), give = give, detail = ""), p$labels)
}

# ---- search ----

# One region: every interviewer a depot of their own (a copy of their
# office's row and column) with one route per working day; then the routes
# are handed out for balance.
solve_field_region <- function(p) {
  team <- p$team
  k <- nrow(team)
  m <- length(p$units)
  if (m == 0L) return(list(routes = list(), owner = integer(), search_total = 0))
  nodes <- c(team$depot, p$units)
  sub <- p$travel[nodes, nodes, drop = FALSE]
  res <- engine(route_rs(row_major(unname(sub)), length(nodes), seq_len(k) - 1L, as.double(lengths(team$days)),
                  p$fixed_cost, k + seq_len(m) - 1L, p$service[nodes], numeric(0),
                  min(team$max_duration), min(team$max_stops), Inf, p$iterations, p$time_limit, 0,
                  p$alpha, p$seed))
  routes <- lapply(res$routes, function(r) nodes[r + 1L])
  owner <- res$route_depots + 1L
  hand <- balance_routes(routes, owner, team, p$travel, p$service, p$balance)
  list(routes = routes, owner = hand$owner, search_owner = owner, search_total = res$total)
}

route_travel <- function(travel, depot, r) {
  path <- c(depot, r, depot)
  sum(travel[cbind(path[-length(path)], path[-1L])])
}

# Hands whole routes to interviewers by the balancing rule of
# plan_field_period(): keep days and daily limits, travel at most (1 +
# share) times that of the search's hand-out; then least largest workload,
# least sum of squared workloads, least travel.
balance_routes <- function(routes, owner, team, travel, service, share) {
  nr <- length(routes)
  k <- nrow(team)
  if (nr == 0L) return(list(owner = owner))
  trav <- matrix(0, nr, k)
  dur <- matrix(0, nr, k)
  for (r in seq_len(nr)) {
    s <- sum(service[routes[[r]]])
    for (i in seq_len(k)) {
      trav[r, i] <- route_travel(travel, team$depot[i], routes[[r]])
      dur[r, i] <- trav[r, i] + s
    }
  }
  stops <- lengths(routes)
  fits <- dur <= matrix(team$max_duration, nr, k, byrow = TRUE) + 1e-9 &
    outer(stops, team$max_stops, "<=")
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

field_schedule <- function(solved, problems, a, team, seed, balance, day_start, interrupted) {
  travel <- a$travel
  service <- a$service
  plan <- list()
  visits <- list()
  routes <- list()
  search_total <- 0
  for (g in seq_along(problems)) {
    p <- problems[[g]]
    s <- solved[[g]]
    search_total <- search_total + s$search_total
    if (length(s$routes) == 0L) next
    tm <- team[team$region == p$label, , drop = FALSE]
    # each interviewer's routes, longest first, on their days in order
    dur <- vapply(seq_along(s$routes), function(r) {
      route_travel(travel, tm$depot[s$owner[r]], s$routes[[r]]) + sum(service[s$routes[[r]]])
    }, numeric(1))
    day <- integer(length(s$routes))
    for (i in seq_len(nrow(tm))) {
      mine <- which(s$owner == i)
      if (!length(mine)) next
      mine <- mine[order(-dur[mine], mine)]
      day[mine] <- tm$days[[i]][seq_along(mine)]
    }
    ord <- order(match(tm$id[s$owner], team$id), day)
    for (r in ord) {
      route <- s$routes[[r]]
      depot <- tm$depot[s$owner[r]]
      path <- c(depot, route, depot)
      legs <- travel[cbind(path[-length(path)], path[-1L])]
      n <- length(route)
      arrival <- numeric(n)
      departure <- numeric(n)
      clock <- day_start
      for (j in seq_len(n)) {
        clock <- clock + legs[j]
        arrival[j] <- clock
        clock <- clock + service[route[j]]
        departure[j] <- clock
      }
      end <- clock + legs[n + 1L]
      id <- length(routes) + 1L
      routes[[id]] <- route
      plan[[id]] <- data.frame(route = id, region = p$label, interviewer = tm$id[s$owner[r]], day = day[r],
                               depot = depot, stops = n, travel = sum(legs), duration = end - day_start,
                               start = day_start, end = end, stringsAsFactors = FALSE)
      visits[[id]] <- data.frame(route = id, region = p$label, interviewer = tm$id[s$owner[r]],
                                 day = day[r], order = seq_len(n), node = route, arrival = arrival,
                                 start = arrival, departure = departure, waiting = numeric(n),
                                 travel = legs[seq_len(n)], stringsAsFactors = FALSE)
    }
  }
  plan <- if (length(plan)) do.call(rbind, plan) else
    data.frame(route = integer(), region = character(), interviewer = character(), day = integer(),
               depot = integer(), stops = integer(), travel = numeric(), duration = numeric(),
               start = numeric(), end = numeric(), stringsAsFactors = FALSE)
  visits <- if (length(visits)) do.call(rbind, visits) else NULL
  rownames(plan) <- NULL
  if (!is.null(visits)) rownames(visits) <- NULL
  workload <- data.frame(interviewer = team$id, region = team$region, depot = team$depot,
                         days_available = lengths(team$days),
                         days_used = as.integer(table(factor(plan$interviewer, levels = team$id))),
                         stops = vapply(team$id, function(i) sum(plan$stops[plan$interviewer == i]), numeric(1)),
                         travel = vapply(team$id, function(i) sum(plan$travel[plan$interviewer == i]), numeric(1)),
                         workload = vapply(team$id, function(i) sum(plan$duration[plan$interviewer == i]), numeric(1)),
                         stringsAsFactors = FALSE, row.names = NULL)
  structure(list(routes = routes, plan = plan, visits = visits, workload = workload,
                 total = sum(plan$travel), search_total = search_total, balance = balance,
                 regions = vapply(problems, function(p) p$label, character(1)),
                 region_seeds = vapply(problems, function(p) p$seed, numeric(1)), seed = seed,
                 day_start = day_start, interrupted = interrupted, interviewers = team,
                 units = a$units, depots = unique(team$depot), travel = travel, service = service,
                 coords = a$coords, labels = a$labels),
            class = "larkspur_field")
}
