set.seed(31)
xy <- rbind(west = c(0, 5), east = c(10, 5), matrix(runif(40, 0, 10), ncol = 2))
colnames(xy) <- c("x", "y")
tm <- travel_matrix(xy)

test_that("plan_routes() speaks 1-based nodes both ways", {
  r <- plan_routes(tm, depots = 1:2, routes_per_depot = 3, max_stops = 6, iterations = 200,
                   seed = 17, coords = xy, search = "standard")
  raw <- larkspur:::route_rs(as.vector(t(tm)), 22L, 0:1, c(3, 3), 0, 2:21, numeric(22), numeric(22),
                             Inf, 6, Inf, 200L, Inf, 0, 0.5, 17)
  expect_s3_class(r, "larkspur_routes")
  expect_identical(r$routes, lapply(raw$routes, function(v) v + 1L))
  expect_identical(r$depot, raw$route_depots + 1L)
  expect_identical(r$total, raw$total)
  expect_identical(r$lower_bound, raw$lower_bound)
  expect_identical(r$best_iteration, raw$best_iteration)
  expect_identical(sort(unlist(r$routes)), 3:22)
  expect_true(all(lengths(r$routes) <= 6))
  expect_false(r$interrupted)
  # nodes may also be given by row name
  expect_identical(plan_routes(tm, depots = c("west", "east"), routes_per_depot = 3, max_stops = 6,
                               iterations = 200, seed = 17, coords = xy, search = "standard")$routes, r$routes)
})

test_that("plan_routes() is reproducible under set.seed()", {
  set.seed(4)
  a <- plan_routes(tm, depots = 1:2, max_stops = 5, iterations = 100)
  set.seed(4)
  b <- plan_routes(tm, depots = 1:2, max_stops = 5, iterations = 100)
  expect_identical(a, b)
  expect_identical(plan_routes(tm, depots = 1:2, max_stops = 5, iterations = 100, seed = a$seed), a)
})

test_that("plan_routes() checks its arguments before searching", {
  expect_error(plan_routes(tm[, -1], 1), "`travel` must be a square numeric matrix")
  bad <- tm
  bad[2, 3] <- -1
  expect_error(plan_routes(bad, 1), "`travel` must contain finite, non-negative costs")
  expect_error(plan_routes(tm, depots = 0), "`depots` must hold node numbers between 1 and 22, but 0 is not")
  expect_error(plan_routes(tm, depots = c(1, 1)), "`depots` must be distinct, but node 1 repeats")
  expect_error(plan_routes(tm, depots = "north"), "`depots` names a node that is not a row of `travel`: north")
  expect_error(plan_routes(tm, depots = 1, units = c(3, 3)), "`units` must be distinct, but node 3 repeats")
  expect_error(plan_routes(tm, depots = 1:2, units = 2:5), "`units` must not include a depot, but node 2 is one")
  expect_error(plan_routes(tm, depots = 1, units = 23), "`units` must hold node numbers between 1 and 22, but 23 is not")
  expect_error(plan_routes(tm, depots = 1:2, routes_per_depot = c(1, 2, 3)),
               "`routes_per_depot` must have length 2 \\(or 1\\), not 3")
  expect_error(plan_routes(tm, depots = 1, routes_per_depot = 0), "`routes_per_depot` must be at least 1")
  expect_error(plan_routes(tm, depots = 1, routes_per_depot = 1.5), "`routes_per_depot` must hold whole numbers or Inf")
  expect_error(plan_routes(tm, depots = 1, max_stops = 0), "`max_stops` must be at least 1")
  expect_error(plan_routes(tm, depots = 1, max_length = 0), "`max_length` must be greater than 0")
  expect_error(plan_routes(tm, depots = 1, service = c(1, 2)),
               "`service` must have one entry per node \\(22\\) or per unit \\(21\\), or be a single value; it has 2")
  expect_error(plan_routes(tm, depots = 1, alpha = 2), "`alpha` must be at most 1")
  expect_error(plan_routes(tm, depots = 1, time_limit = 0), "`time_limit` must be greater than 0")
  expect_error(plan_routes(tm, depots = 1, iterations = 0), "`iterations` must be at least 1 unless `time_limit` is finite")
  expect_error(plan_routes(tm, depots = 1, verbose = "yes"), "`verbose` must be TRUE or FALSE")
  # the engine's own message when a unit is out of reach
  expect_error(plan_routes(tm, depots = 1, max_length = 1), "some unit cannot be served within the route limits")
})

test_that("route methods print, summarise, convert and plot", {
  r <- plan_routes(tm, depots = 1:2, routes_per_depot = 3, max_stops = 6, iterations = 200,
                   seed = 17, coords = xy, fixed_cost = 2)
  expect_output(print(r), "routes from 2 depots visiting 20 units")
  expect_output(print(r), "route +depot +stops +length +visits")
  expect_output(print(r), "with the fixed cost per route")
  s <- summary(r)
  # no demands given: no load column
  expect_identical(names(s), c("route", "depot", "stops", "length", "duration", "depot_name"))
  loaded <- plan_routes(tm, depots = 1:2, routes_per_depot = 3, max_stops = 6, iterations = 50,
                        seed = 17, demand = 1)
  expect_identical(summary(loaded)$load, as.numeric(lengths(loaded$routes)))
  expect_identical(s$stops, lengths(r$routes))
  df <- as.data.frame(r)
  expect_identical(nrow(df), 20L)
  expect_identical(df$node[df$route == 1], r$routes[[1]])
  expect_identical(df$stop[df$route == 1], seq_along(r$routes[[1]]))
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  plot(r, labels = TRUE)
  r$coords <- NULL  # laid out from the travel matrix instead
  plot(r)
  grDevices::dev.off()
  expect_gt(file.size(f), 1000)
})

test_that("plan_calls() routes every call and converts visited and completed nodes", {
  done <- rep(c(1L, 2L, 0L, 3L), 5)
  k <- plan_calls(tm, depots = 1:2, completed_at = done, max_calls = 3, max_stops = 6,
                  iterations = 100, seed = 3, coords = xy, search = "standard")
  raw <- larkspur:::route_calls_rs(as.vector(t(tm)), 22L, 0:1, c(-1, -1), 0, 2:21, numeric(22), numeric(22),
                                   Inf, 6, Inf, 100L, Inf, 0, 0.5, 3, done, 3L)
  expect_s3_class(k, "larkspur_calls")
  expect_length(k$calls, 3L)
  expect_identical(k$total, raw$total)
  expect_identical(k$visits, raw$visits)
  for (i in 1:3) {
    expect_identical(k$calls[[i]]$visited, raw$calls[[i]]$visited + 1L)
    expect_identical(k$calls[[i]]$completed, raw$calls[[i]]$completed + 1L)
    expect_identical(k$calls[[i]]$routes, lapply(raw$calls[[i]]$routes, function(v) v + 1L))
  }
  expect_identical(k$calls[[2]]$visited, (3:22)[done != 1L])
  expect_output(print(k), "Field work of 3 calls")
  df <- as.data.frame(k)
  expect_identical(df$visited, c(20L, 15L, 10L))
  expect_identical(df$completed, c(5L, 5L, 5L))
  expect_identical(names(summary(k)), c("calls", "routes"))
  f <- tempfile(fileext = ".png")
  grDevices::png(f, width = 900, height = 350)
  plot(k)
  grDevices::dev.off()
  expect_gt(file.size(f), 1000)
  expect_error(plan_calls(tm, 1:2, completed_at = c(4, rep(1, 19)), max_calls = 3),
               "`completed_at` must not exceed `max_calls` \\(3\\), but element 1 is 4")
  expect_error(plan_calls(tm, 1:2), "give `completed_at` or `contact`")
  expect_error(plan_calls(tm, 1:2, completed_at = rep(1, 20), contact = 0.5), "give only one of")
  expect_error(plan_calls(tm, 1:2, contact = rep(0.5, 3)), "`contact` must have length 20 \\(or 1\\), not 3")
})

test_that("plan_calls() simulates completions from contact probabilities reproducibly", {
  set.seed(12)
  a <- plan_calls(tm, depots = 1:2, contact = 0.5, max_calls = 2, iterations = 50)
  set.seed(12)
  b <- plan_calls(tm, depots = 1:2, contact = 0.5, max_calls = 2, iterations = 50)
  expect_identical(a, b)
  expect_true(all(a$completed_at %in% 0:2))
})

# ---- interrupts and progress ----

big_problem <- function(n = 250, seed = 5) {
  set.seed(seed)
  xy <- rbind(c(50, 50), matrix(runif(2 * n, 0, 100), ncol = 2))
  travel_matrix(xy, method = "euclidean")
}

# Sends SIGINT to this R process after `delay` seconds, from another process
# (the subshell keeps system() from waiting for the sleep).
interrupt_after <- function(delay) {
  system(sprintf("(sleep %s; kill -INT %d)", delay, Sys.getpid()), wait = FALSE)
}

test_that("an interrupted search returns its best routes with a warning", {
  skip_on_os("windows")
  tm_big <- big_problem()
  interrupt_after(1.5)
  started <- Sys.time()
  expect_warning(
    r <- plan_routes(tm_big, depots = 1, max_stops = 12, time_limit = 30, seed = 1),
    "route search was interrupted; returning the best routes found so far"
  )
  waited <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  # the signal comes after 1.5 s; control must be back well within a second
  # of it (the margin allows for a loaded machine)
  expect_lt(waited, 1.5 + 2)
  expect_true(r$interrupted)
  expect_identical(sort(unlist(r$routes)), 2:251)
  expect_true(all(lengths(r$routes) <= 12))
  expect_output(print(r), "search interrupted")
})

test_that("an interrupted search without feasible routes is an error", {
  skip_on_os("windows")
  # One route whose duration limit is the sum, over the units, of the
  # cheapest arc into each: counting cannot refuse it, but any tour also
  # needs the arc back to the depot, so it can never visit the 60 units.
  tm_small <- big_problem(60)
  into <- tm_small[, -1]
  into[cbind(2:61, 1:60)] <- Inf
  limit <- sum(apply(into, 2, min))
  interrupt_after(1)
  expect_error(
    plan_routes(tm_small, depots = 1, routes_per_depot = 1, max_length = limit, time_limit = 30, seed = 1),
    "route search was interrupted before any feasible routes were found"
  )
})

test_that("verbose = TRUE reports iteration, best cost and elapsed time every second", {
  tm_big <- big_problem(150)
  out <- capture.output(
    r <- plan_routes(tm_big, depots = 1, max_stops = 10, time_limit = 2.6, seed = 2, verbose = TRUE),
    type = "message"
  )
  lines <- grep("^route search: iteration [0-9]+, best cost [0-9.]+, [0-9.]+ s of 2.6 s$", out, value = TRUE)
  expect_gte(length(lines), 2L)
  expect_identical(lines, out)
  elapsed <- as.numeric(sub(".*, ([0-9.]+) s of 2.6 s$", "\\1", lines))
  expect_true(all(diff(c(0, elapsed)) < 1.5))
  iterations <- as.numeric(sub("^route search: iteration ([0-9]+),.*", "\\1", lines))
  # While the first individuals are built the search reports iteration 0,
  # as often as a second passes; after that every line is a later iteration.
  expect_true(all(diff(iterations) >= 0))
  expect_true(all(diff(iterations[iterations > 0]) > 0))
  # quiet by default, and the option does not outlive the call
  quiet <- capture.output(invisible(plan_routes(tm_big, depots = 1, max_stops = 10, time_limit = 1.2, seed = 2)),
                          type = "message")
  expect_length(quiet, 0L)
  expect_null(getOption("larkspur.verbose"))
})

test_that("progress lines show the iteration budget and, for call plans, the call", {
  skip_on_os("windows")
  tm_big <- big_problem(250)
  # a budget no machine finishes in 2.5 s, cut short by an interrupt
  interrupt_after(2.5)
  out <- capture.output(
    suppressWarnings(invisible(plan_routes(tm_big, depots = 1, max_stops = 12, iterations = 1000000L,
                                           seed = 2, verbose = TRUE))),
    type = "message"
  )
  out <- out[nzchar(out)]  # the interrupt may end the output with an empty line
  expect_gte(length(out), 1L)
  expect_match(out, "^route search: iteration [0-9]+/1000000, best cost [0-9.]+, [0-9.]+ s$")
  out <- capture.output(
    invisible(plan_calls(big_problem(150), depots = 1, completed_at = rep(c(1, 2), 75), max_calls = 2,
                         max_stops = 10, time_limit = 1.6, seed = 2, verbose = TRUE)),
    type = "message"
  )
  expect_match(out, "^call [12]: route search: iteration [0-9]+, best cost [0-9.]+, [0-9.]+ s of 1.6 s$")
  calls <- as.integer(sub("^call ([12]):.*", "\\1", out))
  expect_identical(unique(calls), 1:2)
  expect_false(is.unsorted(calls))
})

test_that("an interrupted field work keeps the calls finished so far and is marked partial", {
  skip_on_os("windows")
  tm_big <- big_problem(150)
  # each call searches for 3 s; the signal comes 1.5 s into the second call
  interrupt_after(4.5)
  started <- Sys.time()
  expect_warning(
    k <- plan_calls(tm_big, depots = 1, completed_at = rep(0, 150), max_calls = 3, max_stops = 12,
                    time_limit = 3, seed = 1),
    "route search was interrupted"
  )
  waited <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  expect_lt(waited, 4.5 + 1.5)
  expect_true(k$interrupted)
  # the plan says it is partial, in its object and its printout
  expect_true(k$partial)
  expect_output(print(k), "PARTIAL")
  expect_output(print(k), "interrupted during call")
  # the first call in full, the second with its best routes so far, no third
  expect_length(k$calls, 2L)
  expect_identical(sort(unlist(k$calls[[2]]$routes)), 2:151)
  expect_identical(k$visits, sum(lengths(lapply(k$calls, `[[`, "visited"))))
})

test_that("service times per unit or per node, and max_duration as the name of the duration limit", {
  served <- plan_routes(tm, depots = 1:2, routes_per_depot = 3, max_stops = 8, max_length = 40,
                        service = c(0, 0, rep(1.5, 20)), iterations = 100, seed = 2)
  # one value per unit (depots get none) is the same problem
  per_unit <- plan_routes(tm, depots = 1:2, routes_per_depot = 3, max_stops = 8, max_length = 40,
                          service = rep(1.5, 20), iterations = 100, seed = 2)
  expect_identical(per_unit$routes, served$routes)
  expect_equal(served$durations, served$lengths + 1.5 * lengths(served$routes))
  # units given in another order: per-unit values follow `units`
  shuffled <- c(22:3)
  s_unit <- seq(1, 20) / 10
  a <- plan_routes(tm, depots = 1, units = shuffled, service = s_unit, iterations = 50, seed = 4)
  b <- plan_routes(tm, depots = 1, units = shuffled, service = c(0, 0, rev(s_unit)), iterations = 50,
                   seed = 4)
  expect_identical(a$durations, b$durations)
  # max_duration is max_length under its other name
  by_duration <- plan_routes(tm, depots = 1:2, routes_per_depot = 3, max_stops = 8, max_duration = 40,
                             service = rep(1.5, 20), iterations = 100, seed = 2)
  expect_identical(by_duration$routes, served$routes)
  expect_error(plan_routes(tm, depots = 1, max_length = 30, max_duration = 40),
               "give only one of `max_length` and `max_duration`")
  expect_error(plan_routes(tm, depots = 1, max_duration = -1), "`max_duration` must be greater than 0")
})

test_that("each call's routes count the units of that call, with their states", {
  done <- rep(c(1L, 2L, 0L, 3L), 5)
  k <- plan_calls(tm, depots = 1:2, completed_at = done, max_calls = 3, max_stops = 6,
                  iterations = 50, seed = 3, coords = xy)
  expect_false(k$partial)
  expect_false(any(grepl("PARTIAL", capture.output(print(k)))))
  for (i in 1:3) {
    r <- k$calls[[i]]
    expect_setequal(r$units, r$visited)
    expect_output(print(r), paste0("visiting ", length(r$visited), " units on call ", i))
  }
  expect_identical(length(k$calls[[2]]$units), 15L)
  expect_setequal(k$calls[[3]]$done_before, (3:22)[done %in% 1:2])
  expect_identical(as.data.frame(k)$not_at_home, c(15L, 10L, 5L))
  # demands only on units done at the first call: later calls still show loads
  loaded <- plan_calls(tm, depots = 1:2, completed_at = done, max_calls = 3, max_stops = 6,
                       demand = ifelse(done == 1L, 1, 0), iterations = 20, seed = 3)
  routes <- summary(loaded)$routes
  expect_true("load" %in% names(routes))
  expect_identical(sum(routes$load[routes$call == 1]), 5)
  expect_identical(sum(routes$load[routes$call > 1]), 0)
})

test_that("printouts name the lower bound, the search effort and the unit", {
  two <- plan_routes(tm, depots = 1:2, routes_per_depot = 3, max_stops = 6, iterations = 120, seed = 17)
  out <- capture.output(print(two))
  expect_true(any(grepl("lower bound \\(cheapest arcs\\): [0-9.]+, weak with several depots", out)))
  expect_true(any(grepl("search: 120 iterations, best routes found at iteration [0-9]+", out)))
  one <- plan_routes(tm, depots = 1, max_stops = 6, time_limit = 0.5, seed = 17)
  out <- capture.output(print(one))
  expect_true(any(grepl("lower bound \\(one-depot relaxation\\): [0-9.]+, gap [0-9.]+%", out)))
  expect_true(any(grepl("search: a time limit of 0.5 s", out)))
  # a small problem solved exactly says only that it is optimal
  small <- plan_routes(tm, depots = 1, units = 3:8, seed = 1)
  expect_output(print(small), "total travel: [0-9.]+ \\(optimal\\)")
})

test_that("visits carry the row names of their nodes, to join back to the frame", {
  set.seed(9)
  frame <- data.frame(id = sprintf("hh%03d", 1:60), x = runif(60, 0, 10), y = runif(60, 0, 10))
  rownames(frame) <- frame$id
  sampled <- frame[sort(sample(60, 12)), c("x", "y")]
  nodes <- rbind(office = c(5, 5), sampled)
  r <- plan_routes(travel_matrix(nodes), depots = "office", max_stops = 5, seed = 1)
  df <- as.data.frame(r)
  expect_identical(names(df), c("route", "depot", "depot_name", "stop", "node", "name"))
  expect_identical(unique(df$depot_name), "office")
  expect_identical(df$name, rownames(nodes)[df$node])
  # the frame rows of the visits, without arithmetic
  expect_equal(frame[df$name, c("x", "y")], nodes[df$node, ], ignore_attr = TRUE)
  # without row names the names are missing, not made up
  bare <- plan_routes(travel_matrix(unname(as.matrix(nodes)), method = "euclidean"), depots = 1, seed = 1)
  expect_true(all(is.na(as.data.frame(bare)$name)))
})

test_that("a search stopped by its time limit before any plan kept the limits says the time may be short", {
  set.seed(1)
  xy <- cbind(x = runif(600), y = runif(600))
  m <- travel_matrix(xy)
  # The standard search's first plan, cut short, breaks the stop limit (the
  # thorough one builds a first plan within the limits at this size).
  err <- tryCatch(plan_routes(m, depots = 1, max_stops = 5, time_limit = 1e-6, search = "standard"),
                  error = function(e) e)
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "no solution respects the route limits and the routes available per depot",
               fixed = TRUE)
  expect_match(conditionMessage(err), "within `time_limit` (1e-06 s); a longer `time_limit` may find one", fixed = TRUE)
  # The same problem with time to spare has its plan.
  plan <- plan_routes(m, depots = 1, max_stops = 5, iterations = 5L)
  expect_true(all(lengths(plan$routes) <= 5L))
  expect_equal(sort(unlist(plan$routes)), 2:600)
})
