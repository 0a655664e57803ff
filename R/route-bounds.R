# Bounds that counting alone gives on a routing problem.
#
# A route search on a problem that no plan can satisfy runs its whole budget
# before it gives up. These checks refuse such problems at once, with the
# numbers that rule them out. Each is a necessary condition of a feasible
# plan, so a problem that fails one has no solution, and a problem that passes
# them all is routed exactly as before.
#
# `fleet` describes the routes available: `count` (total routes, Inf for
# unlimited), `give`, the phrase that ends in the count ("3 interviewers x 1
# day give 3"), and `detail`, an optional breakdown (" (2 at west, 1 at
# east)").

# Nodes are 1-based rows of `travel`; `service` and `demand` have one entry
# per node. Returns NULL when nothing is ruled out, otherwise the message.
route_bound_failure <- function(travel, depots, units, service, demand, max_length, max_stops,
                                capacity, fleet, labels = rownames(travel)) {
  m <- length(units)
  routes <- fleet$count
  name_of <- function(node) node_name(labels, node)
  # 1. Stops: every route holds at most max_stops units.
  if (is.finite(max_stops) && is.finite(routes)) {
    need <- ceiling(m / max_stops)
    if (need > routes) {
      return(paste0(m, " units need at least ", need, " routes of at most ", fmt_count(max_stops),
                    if (max_stops == 1) " stop" else " stops", "; ", fleet$give, fleet$detail))
    }
  }
  # 2. Each unit alone: the round trip from its nearest depot, plus its
  # service, must fit into one route.
  if (is.finite(max_length)) {
    out <- travel[depots, units, drop = FALSE]
    back <- t(travel[units, depots, drop = FALSE])
    trip <- apply(out + back, 2L, min) + service[units]
    bad <- which(trip > max_length + 1e-9)
    if (length(bad)) {
      i <- bad[which.max(trip[bad])]
      u <- units[i]
      return(paste0("some unit cannot be served within the route limits: ", name_of(u), " needs ",
                    fmt_exact(trip[i]), " (the round trip from its nearest depot plus its service), ",
                    "more than the limit of ", fmt_exact(max_length), " per route",
                    if (length(bad) > 1L) paste0("; ", length(bad), " units are out of reach") else ""))
    }
  }
  if (is.finite(capacity)) {
    bad <- which(demand[units] > capacity + 1e-9)
    if (length(bad)) {
      return(paste0("some unit cannot be served within the route limits: ", name_of(units[bad[1L]]),
                    " has a demand of ", fmt_exact(demand[units[bad[1L]]]), ", more than the capacity of ",
                    fmt_exact(capacity), " per route"))
    }
  }
  # 3. Totals: the service times plus the cheapest way into every unit (each
  # unit is entered exactly once, from a depot or another unit) against the
  # duration of all routes together; the demands against the capacity.
  if (is.finite(routes) && is.finite(max_length)) {
    into <- travel[c(depots, units), units, drop = FALSE]
    into[cbind(length(depots) + seq_len(m), seq_len(m))] <- Inf  # no arc from a unit to itself
    enter <- sum(apply(into, 2L, min))
    serve <- sum(service[units])
    need <- serve + enter
    have <- routes * max_length
    if (need > have * (1 + 1e-12) + routes * 1e-9) {
      return(paste0(m, " units need at least ", fmt_exact(need), " of service and travel (service ",
                    fmt_exact(serve), ", travel at least ", fmt_exact(enter), "); ", fleet$give,
                    " routes of at most ", fmt_exact(max_length), fleet$detail, ", that is ",
                    fmt_exact(have)))
    }
  }
  if (is.finite(routes) && is.finite(capacity)) {
    load <- sum(demand[units])
    if (load > routes * capacity * (1 + 1e-12) + routes * 1e-9) {
      return(paste0(m, " units have a total demand of ", fmt_exact(load), "; ", fleet$give,
                    " routes of capacity ", fmt_exact(capacity), fleet$detail, ", that is ",
                    fmt_exact(routes * capacity)))
    }
  }
  NULL
}

# A node's name for messages: its label, or "node 7".
node_name <- function(labels, node) {
  l <- if (is.null(labels)) "" else labels[node]
  if (is.na(l) || l == "") paste("node", node) else l
}

# Windows of the visits against the working days. A unit u can be visited
# by the interviewer of depot d, whose day runs from open to close, only if
# its earliest start, max(open + t(d, u), earliest_u), is within its window
# and the visit, started then, leaves time to drive back before close.
# Returns the message for the first unit that no interviewer can visit so,
# with the times of the interviewer who comes closest, or NULL. `earliest`
# and `latest` have one entry per node, NA for an open side.
window_bound_failure <- function(travel, depots, open, close, units, service, earliest, latest, labels,
                                 who) {
  k <- length(depots)
  m <- length(units)
  if (m == 0L) return(NULL)
  e <- earliest[units]
  l <- latest[units]
  e[is.na(e)] <- -Inf
  l[is.na(l)] <- Inf
  out <- travel[depots, units, drop = FALSE]
  back <- t(travel[units, depots, drop = FALSE])
  first <- pmax(open + out, matrix(e, k, m, byrow = TRUE))
  late <- first - matrix(l, k, m, byrow = TRUE)
  over <- first + matrix(service[units], k, m, byrow = TRUE) + back - close
  excess <- pmax(late, over)
  worst <- apply(excess, 2L, min)
  bad <- which(worst > 1e-9)
  if (!length(bad)) return(NULL)
  j <- bad[1L]
  i <- which.min(excess[, j])
  u <- units[j]
  window <- if (is.finite(e[j]) && is.finite(l[j])) {
    paste0(" within its window ", fmt_exact(e[j]), " to ", fmt_exact(l[j]))
  } else if (is.finite(e[j])) {
    paste0(" within its window from ", fmt_exact(e[j]))
  } else if (is.finite(l[j])) {
    paste0(" within its window until ", fmt_exact(l[j]))
  } else ""
  from <- paste0("for ", who[i], " from ", node_name(labels, depots[i]))
  why <- if (late[i, j] > 1e-9) {
    paste0(": the earliest start is ", fmt_exact(first[i, j]), ", ", from, " (the day starts at ",
           fmt_exact(open[i]), ", travel ", fmt_exact(out[i, j]), ")")
  } else {
    paste0(" and be back by the end of the day: ", from, " the visit starts at ", fmt_exact(first[i, j]),
           " at the earliest, ends at ", fmt_exact(first[i, j] + service[u]), ", and the way back takes ",
           fmt_exact(back[i, j]), ", past the end of the day at ", fmt_exact(close[i]))
  }
  paste0("no interviewer can visit ", node_name(labels, u), window, why,
         if (length(bad) > 1L) paste0("; ", length(bad), " units are out of reach") else "")
}

# The fleet of plan_routes() in words: "the depots give 3" with " (2 at
# office_west, 1 at office_east)".
depot_fleet <- function(routes_per_depot, depots, labels) {
  count <- sum(routes_per_depot)
  names <- if (is.null(labels)) rep("", length(depots)) else labels[depots]
  names <- ifelse(is.na(names) | names == "", paste("node", depots), names)
  detail <- if (length(depots) > 1L) {
    paste0(" (", paste(fmt_count(routes_per_depot), "at", names, collapse = ", "), ")")
  } else ""
  list(count = count, give = paste0("the depots give ", fmt_count(count)), detail = detail)
}

fmt_count <- function(x) format(x, scientific = FALSE, trim = TRUE, big.mark = "")

# Up to 6 significant digits, without exponent, trailing zeros dropped.
fmt_exact <- function(x) {
  format(signif(x, 6), scientific = FALSE, trim = TRUE, drop0trailing = TRUE)
}
