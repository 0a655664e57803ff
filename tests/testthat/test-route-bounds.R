# Offices a (west) and b (east) and 30 units on a line between them, one
# unit of distance apart; with service 1 a unit at x costs 2x + 1 from a.
line_nodes <- function(m = 30) {
  xy <- rbind(a = c(0, 0), b = c(m + 1, 0), cbind(seq_len(m), 0))
  rownames(xy)[-(1:2)] <- paste0("u", seq_len(m))
  xy
}

test_that("impossible plans are refused before any search, with the numbers", {
  xy <- line_nodes()
  tm <- travel_matrix(xy, method = "euclidean")
  team1 <- data.frame(id = c("x", "y", "z"), depot = c("a", "a", "b"), days = 1)
  cases <- list(
    list(quote(plan_routes(tm, 1:2, routes_per_depot = c(1, 1), max_stops = 10)),
         "30 units need at least 3 routes of at most 10 stops; the depots give 2 (1 at a, 1 at b)"),
    list(quote(plan_routes(tm, 1, routes_per_depot = 1, max_stops = 1)),
         "31 units need at least 31 routes of at most 1 stop; the depots give 1"),
    list(quote(plan_field_period(tm, team1, max_stops = 5)),
         "30 units need at least 6 routes of at most 5 stops; 3 interviewers \u00d7 1 day give 3"),
    list(quote(plan_field_period(tm, data.frame(id = 1:2, depot = "a", days = c(2, 1)), max_stops = 5)),
         "31 units need at least 7 routes of at most 5 stops; 2 interviewers with 2, 1 days give 3"),
    # every unit within reach (at most 15 away, 33 with its service), but
    # service 90 + entering every unit at cost 1 = 120 against 3 x 35 = 105
    list(quote(plan_routes(tm, 1:2, routes_per_depot = c(2, 1), max_length = 35, service = 3)),
         paste0("30 units need at least 120 of service and travel (service 90, travel at least 30); ",
                "the depots give 3 routes of at most 35 (2 at a, 1 at b), that is 105")),
    list(quote(plan_field_period(tm, team1, max_duration = 35, service = 3)),
         paste0("30 units need at least 120 of service and travel (service 90, travel at least 30); ",
                "3 interviewers \u00d7 1 day give 3 routes of at most 35, that is 105")),
    # u15 is 15 from a and 16 from b; u16 (no service) 15 from b
    list(quote(plan_routes(tm, 1:2, max_length = 30, service = replace(rep(1, 32), 18, 0))),
         paste0("some unit cannot be served within the route limits: u15 needs 31 (the round trip from ",
                "its nearest depot plus its service), more than the limit of 30 per route")),
    list(quote(plan_routes(tm, 1:2, max_length = 28, service = 1)),
         paste0("some unit cannot be served within the route limits: u15 needs 31 (the round trip from ",
                "its nearest depot plus its service), more than the limit of 28 per route; ",
                "4 units are out of reach")),
    list(quote(plan_routes(tm, 1:2, capacity = 2, demand = c(0, 0, rep(1, 29), 3))),
         paste0("some unit cannot be served within the route limits: u30 has a demand of 3, more than ",
                "the capacity of 2 per route")),
    list(quote(plan_routes(tm, 1:2, routes_per_depot = 2, capacity = 7, demand = 1)),
         "30 units have a total demand of 30; the depots give 4 routes of capacity 7 (2 at a, 2 at b), that is 28")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
  # 30 units in 3 routes of 10 stops fit exactly: no refusal
  r <- plan_routes(tm, 1:2, routes_per_depot = c(2, 1), max_stops = 10, iterations = 50, seed = 1)
  expect_true(all(lengths(r$routes) <= 10))
  expect_length(unlist(r$routes), 30L)
})

test_that("a refusal comes before the search, whatever its budget", {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(larkspur)",
    "set.seed(1)",
    "xy <- rbind(matrix(c(0, 0, 10, 0), 2, byrow = TRUE), matrix(runif(444, 0, 10), ncol = 2))",
    "tm <- travel_matrix(xy, method = \"euclidean\")",
    "msg <- tryCatch(plan_routes(tm, 1:2, routes_per_depot = c(2, 1), max_stops = 10,",
    "                            iterations = .Machine$integer.max), error = conditionMessage)",
    "cat(msg)"
  ), script)
  out <- system2("timeout", c("60", file.path(R.home("bin"), "Rscript"), script), stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_null(attr(out, "status"))
  expect_match(paste(out, collapse = "\n"),
               "222 units need at least 23 routes of at most 10 stops; the depots give 3", fixed = TRUE)
})

test_that("the bounds never refuse a problem that has a plan", {
  set.seed(12)
  for (trial in 1:6) {
    xy <- matrix(runif(2 * 26, 0, 10), ncol = 2)
    tm <- travel_matrix(xy, method = "euclidean")
    service <- c(0, 0, runif(24, 0, 2))
    res <- tryCatch(larkspur:::route_rs(as.vector(t(tm)), 26L, 0:1, c(3, 2), 0, 2:25, service, numeric(0),
                                        22, 6, Inf, 300L, Inf, 0, 0.5, trial),
                    error = function(e) NULL)
    if (is.null(res)) next
    fleet <- larkspur:::depot_fleet(c(3, 2), 1:2, NULL)
    # the tightest limits this plan keeps
    expect_null(larkspur:::route_bound_failure(tm, 1:2, 3:26, service, numeric(26),
                                               max(res$durations), max(lengths(res$routes)), Inf,
                                               list(count = length(res$routes), give = "", detail = "")))
    expect_null(larkspur:::route_bound_failure(tm, 1:2, 3:26, service, numeric(26), 22, 6, Inf, fleet))
  }
})

test_that("appointments that no interviewer can keep are refused before any search, with the times", {
  xy <- line_nodes()
  tm <- travel_matrix(xy, method = "euclidean")
  team <- data.frame(id = c("x", "y"), depot = c("a", "b"), days = 1)
  at <- function(...) {
    v <- rep(NA, 30)
    args <- list(...)
    v[as.integer(sub("u", "", names(args)))] <- unlist(args)
    v
  }
  cases <- list(
    # u10 is 10 from a and 21 from b, so its visit starts at 10 at the earliest
    list(quote(plan_field_period(tm, team, service = 5, max_duration = 100, latest = at(u10 = 5))),
         "no interviewer can visit u10 within its window until 5: the earliest start is 10, for x from a (the day starts at 0, travel 10)"),
    list(quote(plan_field_period(tm, team, service = 5, max_duration = 100, earliest = at(u10 = 0), latest = at(u10 = 5),
                                 day_start = c(0))),
         "no interviewer can visit u10 within its window 0 to 5: the earliest start is 10, for x"),
    # u15 opens at 90: served until 95, 15 back to a, past the end at 100
    list(quote(plan_field_period(tm, team, service = 5, max_duration = 100, earliest = at(u15 = 90))),
         paste0("no interviewer can visit u15 within its window from 90 and be back by the end of the day: for x ",
                "from a the visit starts at 90 at the earliest, ends at 95, and the way back takes 15, past the end ",
                "of the day at 100")),
    list(quote(plan_field_period(tm, team, service = 5, max_duration = 100, earliest = at(u15 = 90, u16 = 95, u2 = 40))),
         "past the end of the day at 100; 2 units are out of reach"),
    # working hours of their own: y's day from 200 misses u25's window, and
    # x's day ends at 50, before x can be back from u25 (25 away)
    list(quote(plan_field_period(tm, transform(team, day_start = c(0, 200), day_end = c(50, 260)), service = 5,
                                 latest = at(u25 = 100))),
         paste0("no interviewer can visit u25 within its window until 100 and be back by the end of the day: for x ",
                "from a the visit starts at 25 at the earliest, ends at 30, and the way back takes 25, past the end ",
                "of the day at 50")),
    list(quote(plan_field_period(tm, team, service = 5, earliest = at(u3 = 50), latest = at(u3 = 40))),
         "a unit's window must not close before it opens, but u3 has `earliest` 50 and `latest` 40"),
    list(quote(plan_field_period(tm, transform(team, day_end = c(100, 90)), day_start = 90)),
         "a working day must end after it starts, but interviewer \"y\" has 90 to 90 (`day_start` to `day_end`)"),
    # every unit within reach of a day of 35, but 90 of service and at least
    # 30 of travel do not fit into 3 x 35
    list(quote(plan_field_period(tm, data.frame(id = c("x", "y", "z"), depot = c("a", "a", "b"), days = 1),
                                 service = 3, day_end = 35)),
         paste0("30 units need at least 120 of service and travel (service 90, travel at least 30); ",
                "3 interviewers \u00d7 1 day give 3 working days that last 105 in all"))
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # a window that only one interviewer can keep is no reason to refuse
  fp <- plan_field_period(tm, transform(team, day_start = c(0, 200), day_end = c(120, 400)), service = 5,
                          earliest = at(u30 = 300), latest = at(u30 = 320), iterations = 50, seed = 1)
  expect_identical(fp$plan$interviewer[vapply(fp$routes, function(r) 32L %in% r, NA)], "y")
})

test_that("the window bounds never refuse a problem that has a schedule", {
  set.seed(12)
  solved <- 0
  for (trial in 1:5) {
    xy <- matrix(runif(2 * 24, 0, 10), ncol = 2)
    tm <- travel_matrix(xy, method = "euclidean") * 10
    team <- data.frame(id = c("x", "y"), depot = 1:2, days = 3, day_start = c(0, 60), day_end = c(300, 400))
    e <- c(NA, NA, round(runif(22, 100, 300)))
    fp <- tryCatch(plan_field_period(tm, team, service = 5, max_stops = 5, earliest = e, latest = e + 80,
                                     iterations = 100, seed = trial), error = function(err) NULL)
    if (is.null(fp)) next
    solved <- solved + 1
    # the tightest windows this schedule keeps: each visit's own start
    v <- as.data.frame(fp)
    tight <- rep(NA, 24)
    tight[v$node] <- v$start
    expect_null(larkspur:::window_bound_failure(tm, 1:2, c(0, 60), c(300, 400), 3:24, c(0, 0, rep(5, 22)),
                                                tight, tight, NULL, c("x", "y")))
  }
  expect_gt(solved, 0)
})

test_that("an appointment refusal comes before the search, whatever its budget", {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(larkspur)",
    "set.seed(1)",
    "xy <- rbind(matrix(c(0, 0, 10, 0), 2, byrow = TRUE), matrix(runif(444, 0, 10), ncol = 2))",
    "tm <- travel_matrix(xy, method = \"euclidean\") * 6",
    "team <- data.frame(id = c(\"x\", \"y\", \"z\"), depot = c(1, 1, 2), days = 12)",
    "msg <- tryCatch(plan_field_period(tm, team, service = 10, max_stops = 10, day_start = 540,",
    "                                  max_duration = 480, earliest = c(rep(NA, 221), 1000),",
    "                                  iterations = .Machine$integer.max), error = conditionMessage)",
    "cat(msg)"
  ), script)
  out <- system2("timeout", c("60", file.path(R.home("bin"), "Rscript"), script), stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_null(attr(out, "status"))
  expect_match(paste(out, collapse = "\n"), "no interviewer can visit node 224 within its window from 1000",
               fixed = TRUE)
})
