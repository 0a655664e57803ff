# CPU seconds (user + system) of each case; the machine may be shared, so
# CPU time rather than elapsed time is what compares.
suppressPackageStartupMessages(library(larkspur))
route_rs <- get("route_rs", asNamespace("larkspur"))

# Runs `times` times in one measurement (the CPU clock ticks in 10 ms steps)
# and gives the mean per run.
cpu <- function(expr, times = 1L) {
  expr <- substitute(expr)
  env <- parent.frame()
  t0 <- proc.time()
  for (i in seq_len(times)) try(eval(expr, env), silent = TRUE)
  t1 <- proc.time() - t0
  (t1[["user.self"]] + t1[["sys.self"]]) / times
}

# The field manager's problem: 222 units, two offices, 3 interviewers.
set.seed(2024)
xy <- rbind(west = c(10, 20), east = c(40, 20), matrix(c(runif(222, 0, 50), runif(222, 0, 40)), ncol = 2))
tm <- travel_matrix(xy, method = "euclidean") * 1.5  # minutes at 40 km/h
n <- nrow(tm)
flat <- as.vector(t(tm))
service <- c(0, 0, rep(20, 222))
one_day <- data.frame(id = c("ana", "ben", "cleo"), depot = c("west", "west", "east"), days = 1)

rows <- list()
add <- function(case, seconds, note) {
  rows[[length(rows) + 1L]] <<- data.frame(case = case, cpu_s = signif(seconds, 3), outcome = note)
}
msg <- function(expr) tryCatch({ expr; "planned" }, error = function(e) conditionMessage(e))

# warm up (byte-compilation of the R functions on first use)
invisible(msg(plan_field_period(tm, one_day, max_stops = 10, service = service)))

add("plan_field_period, 3 x 1 day, 10 stops (refused)",
    cpu(plan_field_period(tm, one_day, max_stops = 10, service = service), 200),
    msg(plan_field_period(tm, one_day, max_stops = 10, service = service)))
add("plan_routes, routes c(2, 1), 10 stops (refused)",
    cpu(plan_routes(tm, 1:2, routes_per_depot = c(2, 1), max_stops = 10, service = service), 200),
    msg(plan_routes(tm, 1:2, routes_per_depot = c(2, 1), max_stops = 10, service = service)))
add("plan_routes, routes c(4, 2), 480 min a day (refused)",
    cpu(plan_routes(tm, 1:2, routes_per_depot = c(4, 2), max_length = 480, service = service), 200),
    msg(plan_routes(tm, 1:2, routes_per_depot = c(4, 2), max_length = 480, service = service)))
add("route_rs on the same c(2, 1) problem, 1000 iterations (search fails)",
    cpu(route_rs(flat, n, 0:1, c(2, 1), 0, 2:(n - 1), service, numeric(0), Inf, 10, Inf, 1000L, Inf, 0,
                 0.5, 1)),
    msg(route_rs(flat, n, 0:1, c(2, 1), 0, 2:(n - 1), service, numeric(0), Inf, 10, Inf, 1000L, Inf, 0,
                 0.5, 1)))
add("route_rs on the c(4, 2), 480 min problem, 1000 iterations (search fails)",
    cpu(route_rs(flat, n, 0:1, c(4, 2), 0, 2:(n - 1), service, numeric(0), 480, Inf, Inf, 1000L, Inf, 0,
                 0.5, 1)),
    msg(route_rs(flat, n, 0:1, c(4, 2), 0, 2:(n - 1), service, numeric(0), 480, Inf, Inf, 1000L, Inf, 0,
                 0.5, 1)))

# Appointments: 40 units with an hour's window between 9:00 and 16:00, on
# working days from 9:00 (540) of at most 480 minutes. One more unit whose
# window opens at 16:50 leaves no time to drive back by 17:00 (refused).
twelve <- transform(one_day, days = 12)
set.seed(7)
opens <- rep(NA, 222)
opens[sample(222, 40)] <- 540 + 30 * sample(0:12, 40, replace = TRUE)
late <- replace(opens, which(is.na(opens))[1L], 1010)
refuse <- quote(plan_field_period(tm, twelve, max_stops = 10, max_duration = 480, day_start = 540,
                                  service = service, earliest = late, latest = late + 60))
invisible(msg(eval(refuse)))
add("plan_field_period, 3 x 12 days, 40 appointments and one out of reach (refused)",
    cpu(eval(refuse), 200), msg(eval(refuse)))
t_windows <- cpu(fw <- plan_field_period(tm, twelve, max_stops = 10, max_duration = 480, day_start = 540,
                                         service = service, earliest = opens, latest = opens + 60,
                                         iterations = 300, seed = 1))
add("plan_field_period, 3 x 12 days, 40 appointments, 300 iterations", t_windows,
    sprintf("%d routes, travel %.1f (search %.1f), waiting %.0f, workloads %s", nrow(fw$plan), fw$total,
            fw$search_total, sum(fw$plan$waiting), paste(round(fw$workload$workload), collapse = "/")))

# A feasible period: 12 days each, 10 stops and 480 minutes a day.
t_field <- cpu(fp <- plan_field_period(tm, twelve, max_stops = 10, max_duration = 480, service = service,
                                       iterations = 1000, seed = 1))
t_search <- cpu(route_rs(as.vector(t(tm[c(1, 1, 2, 3:n), c(1, 1, 2, 3:n)])), n + 1L, 0:2, c(12, 12, 12), 0,
                         3:n, c(0, service), numeric(0), 480, 10, Inf, 1000L, Inf, 0, 0.5, 1))
add("plan_field_period, 3 x 12 days, 1000 iterations", t_field,
    sprintf("%d routes, travel %.1f (search %.1f), workloads %s", nrow(fp$plan), fp$total, fp$search_total,
            paste(round(fp$workload$workload), collapse = "/")))
add("  of which the route search alone", t_search, "")

# A large region: 1000 units, 20 interviewers at three offices, 20 days each.
set.seed(9)
big_xy <- rbind(o1 = c(x = 10, y = 10), o2 = c(40, 10), o3 = c(25, 35),
                matrix(c(runif(1000, 0, 50), runif(1000, 0, 45)), ncol = 2))
big_tm <- travel_matrix(big_xy, speed = 40, detour = 1.3)
big_team <- data.frame(id = paste0("i", 1:20), depot = rep(c("o1", "o2", "o3"), length.out = 20), days = 20)
t_big <- cpu(big <- plan_field_period(big_tm, big_team, service = 25, max_duration = 420, max_stops = 10,
                                      iterations = 50, seed = 1, balance = 0.1))
add("plan_field_period, 1000 units, 20 x 20 days, 50 iterations, balance 0.1", t_big,
    sprintf("%d routes, travel %.1f (search %.1f), workloads %.0f to %.0f", nrow(big$plan), big$total,
            big$search_total, min(big$workload$workload), max(big$workload$workload)))

out <- do.call(rbind, rows)
cat(sprintf("%-74s %10s\n", "case", "CPU s"))
for (i in seq_len(nrow(out))) {
  cat(sprintf("%-74s %10.4g\n", out$case[i], out$cpu_s[i]))
  if (nzchar(out$outcome[i])) cat("    ", out$outcome[i], "\n", sep = "")
}
