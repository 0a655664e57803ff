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
