# Route planning through route_rs and route_calls_rs.

# Row-major euclidean matrix of points; symmetric, so either order reads it.
points_matrix <- function(x, y) larkspur:::travel_matrix_rs(x, y, "euclidean")

# All sixteen arguments of route_rs with defaults that a test overrides.
route_args <- function(matrix, n, depots, units, routes_available = rep(-1, length(depots)),
                       fixed_cost = 0, service = numeric(0), demand = numeric(0),
                       max_length = Inf, max_stops = Inf, capacity = Inf, iterations = 200L,
                       time_limit = Inf, certify_time = 0, alpha = 0.5, seed = 1) {
  list(matrix = matrix, n = n, depots = as.integer(depots), routes_available = routes_available,
       fixed_cost = fixed_cost, units = as.integer(units), service = service, demand = demand,
       max_length = max_length, max_stops = max_stops, capacity = capacity,
       iterations = iterations, time_limit = time_limit, certify_time = certify_time,
       alpha = alpha, seed = seed)
}

route <- function(args) do.call(larkspur:::route_rs, args)
route_calls <- function(args, completed_at, max_calls) {
  do.call(larkspur:::route_calls_rs, c(args, list(completed_at = completed_at, max_calls = max_calls)))
}

random_points <- function(n, seed) {
  set.seed(seed)
  list(x = runif(n, 0, 100), y = runif(n, 0, 100))
}

plan_names <- c("routes", "route_depots", "lengths", "durations", "loads", "total",
                "lower_bound", "optimal", "best_iteration")

route_length <- function(m, depot, r) {
  nodes <- c(depot, r, depot)
  sum(m[cbind(nodes[-length(nodes)], nodes[-1]) + 0L])
}

test_that("route_rs returns the nine-element plan with consistent fields", {
  p <- random_points(12, 1)
  mat <- points_matrix(p$x, p$y)
  service <- seq(0, 5.5, by = 0.5)
  demand <- rep(c(1, 2, 3), 4)
  out <- route(route_args(mat, 12L, c(0L, 1L), 2:11, routes_available = c(2, -1),
                          service = service, demand = demand, capacity = 9))
  expect_named(out, plan_names)
  expect_type(out$routes, "list")
  expect_type(out$route_depots, "integer")
  expect_type(out$best_iteration, "integer")
  expect_type(out$optimal, "logical")
  m <- matrix(mat, 12, 12, byrow = TRUE)
  expect_setequal(unlist(out$routes), 2:11)
  for (r in seq_along(out$routes)) {
    nodes <- out$routes[[r]] + 1L
    expect_equal(out$lengths[r], route_length(m, out$route_depots[r] + 1L, nodes), tolerance = 1e-12)
    expect_equal(out$durations[r] - out$lengths[r], sum(service[nodes]), tolerance = 1e-12)
    expect_identical(out$loads[r], sum(demand[nodes]))
    expect_lte(out$loads[r], 9)
  }
  expect_equal(out$total, sum(out$lengths))
  expect_lte(out$lower_bound, out$total)
  # at most two routes from the limited depot 0
  expect_lte(sum(out$route_depots == 0L), 2L)
})

test_that("small problems with an unlimited depot are solved exactly", {
  p <- random_points(15, 2)
  mat <- points_matrix(p$x, p$y)
  out <- route(route_args(mat, 15L, c(0L, 1L), 2:14, routes_available = c(3, -1), max_stops = 5))
  expect_identical(out$best_iteration, 0L)
  expect_true(out$optimal)
  expect_identical(out$lower_bound, out$total)
  # with every depot limited (or 14 units) the search runs instead
  lim <- route(route_args(mat, 15L, c(0L, 1L), 2:14, routes_available = c(3, 3), max_stops = 5))
  expect_false(lim$optimal)
})

test_that("a limited depot is never used more often than allowed", {
  # depot 0 (one route) between two clusters of three units, depot 1 far away;
  # three stops per route: the exact plan would start both routes at depot 0
  x <- c(0, 500, -10, -11, -12, 10, 11, 12)
  y <- c(0, 0, 1, -1, 0, 1, -1, 0)
  mat <- points_matrix(x, y)
  out <- route(route_args(mat, 8L, 0:1, 2:7, routes_available = c(1, -1), max_stops = 3))
  expect_lte(sum(out$route_depots == 0L), 1L)
  expect_setequal(unlist(out$routes), 2:7)
  expect_false(out$optimal)
  free <- route(route_args(mat, 8L, 0:1, 2:7, routes_available = c(-1, -1), max_stops = 3))
  expect_identical(free$route_depots, c(0L, 0L))
  expect_true(free$optimal)
})

test_that("route_depots are node numbers and total leaves out the fixed cost", {
  # depot 7 at 0, depot 2 at 10, unit 1 at 1.5, unit 5 at 8: routes of 3 and 4
  x <- rep(50, 8); y <- 50 + 0:7
  x[c(8, 3, 2, 6)] <- c(0, 10, 1.5, 8); y[c(8, 3, 2, 6)] <- 0
  mat <- points_matrix(x, y)
  for (fixed in c(0, 0.25)) {
    out <- route(route_args(mat, 8L, c(7L, 2L), c(5L, 1L), fixed_cost = fixed))
    expect_identical(out$total, 7)
    expect_setequal(out$route_depots, c(7L, 2L))
    expect_identical(out$durations, out$lengths)  # no service times given
  }
})

test_that("equal arguments give identical results without a time limit", {
  p <- random_points(40, 3)
  mat <- points_matrix(p$x, p$y)
  args <- route_args(mat, 40L, 0:2, 3:39, routes_available = c(3, -1, 2), fixed_cost = 5,
                     max_stops = 9, iterations = 300L, seed = 77)
  expect_identical(route(args), route(args))
})

# Shortest tour from node 1 through the others, by dynamic programming.
shortest_tour <- function(m) {
  k <- nrow(m) - 1L
  full <- 2L^k - 1L
  dp <- matrix(Inf, full, k)
  for (j in seq_len(k)) dp[2L^(j - 1L), j] <- m[1, j + 1L]
  for (s in seq_len(full)) {
    in_s <- which(bitwAnd(s, 2L^(0:(k - 1L))) > 0)
    if (length(in_s) < 2L) next
    for (j in in_s) {
      prev <- s - 2L^(j - 1L)
      others <- in_s[in_s != j]
      dp[s, j] <- min(dp[prev, others] + m[others + 1L, j + 1L])
    }
  }
  min(dp[full, ] + m[2:(k + 1L), 1])
}

test_that("the certificate is never wrong on random symmetric instances", {
  set.seed(11)
  claimed <- 0
  for (trial in 1:10) {
    k <- 4L + trial %% 8L  # up to 11 units
    n <- k + 1L
    m <- matrix(0, n, n)
    if (trial %% 2 == 0) {
      m[upper.tri(m)] <- runif(n * (n - 1) / 2, 1, 100)
      m <- m + t(m)
    } else {
      m <- as.matrix(dist(cbind(runif(n, 0, 100), runif(n, 0, 100))))
    }
    opt <- shortest_tour(m)
    out <- route(route_args(as.vector(t(m)), n, 0L, seq_len(k), routes_available = 1,
                            iterations = 100L, certify_time = 10, seed = trial))
    expect_lte(out$lower_bound, opt + 1e-9 * opt)
    expect_gte(out$total, opt - 1e-9 * opt)
    if (out$optimal) {
      claimed <- claimed + 1
      expect_equal(out$total, opt, tolerance = 1e-12)
    }
  }
  expect_gt(claimed, 5)
})

test_that("route_rs reports problems with their messages", {
  mat <- points_matrix(c(0, 1, 2), c(0, 0, 0))
  expect_error(route(route_args(mat, -3L, 0L, 1:2)), "the number of nodes n must not be negative", fixed = TRUE)
  expect_error(route(route_args(mat[-1], 3L, 0L, 1:2)), "expected 9 values for an 3 x 3 matrix, got 8", fixed = TRUE)
  expect_error(route(route_args(mat, 3L, 0L, 1:2, routes_available = 1, max_stops = 1)),
               "no solution respects the route limits and the routes available per depot", fixed = TRUE)
  expect_error(route(route_args(mat, 3L, -1L, 1:2)),
               "depot index 18446744073709551615 is out of range for 3 units", fixed = TRUE)
  args <- route_args(mat, 3L, 0L, 1:2)
  args$depots <- c(0, 1)
  expect_error(route(args), "Expected Integers got Doubles", fixed = TRUE)
})

# ---- successive calls ----

calls_fixture <- function() {
  p <- random_points(9, 5)
  route_args(points_matrix(p$x, p$y), 9L, 0L, c(2L, 4L, 6L, 8L, 1L), routes_available = 2,
             iterations = 60L, seed = 41)
}

call_names <- c("visited", "completed", plan_names)

test_that("call 1 of route_calls_rs equals route_rs for the same arguments", {
  args <- calls_fixture()
  sched <- route_calls(args, c(2L, 0L, 1L, 3L, 1L), 3L)
  expect_named(sched, c("calls", "total", "visits"))
  expect_named(sched$calls[[1]], call_names)
  expect_identical(sched$calls[[1]][plan_names], route(args))
  # call 2 uses seed + 1 on the units still open
  second <- args
  second$units <- sched$calls[[2]]$visited
  second$seed <- 42
  expect_identical(sched$calls[[2]][plan_names], route(second))
  expect_identical(sched$total, sum(vapply(sched$calls, function(k) k$total, 0)))
})

test_that("route_calls_rs chains the calls by their outcomes", {
  args <- calls_fixture()
  one <- route_calls(args, rep(1L, 5), 3L)
  expect_length(one$calls, 1L)
  expect_identical(one$calls[[1]]$visited, args$units)
  expect_identical(one$calls[[1]]$completed, args$units)
  expect_identical(one$visits, 5L)

  never <- route_calls(args, c(0L, 1L, 1L, NA, 1L), 4L)
  expect_length(never$calls, 4L)
  expect_identical(never$calls[[4]]$visited, args$units[c(1, 4)])
  expect_identical(never$visits, 5L + 3L * 2L)

  three <- args
  three$units <- args$units[1:3]
  ex <- route_calls(three, c(2L, 0L, 1L), 2L)
  expect_length(ex$calls, 2L)
  expect_identical(ex$calls[[1]]$visited, three$units)
  expect_identical(ex$calls[[1]]$completed, three$units[3])
  expect_identical(ex$calls[[2]]$visited, three$units[1:2])
  expect_identical(ex$calls[[2]]$completed, three$units[1])
  expect_identical(ex$visits, 5L)
  # negative entries mean never completed, like 0
  expect_identical(route_calls(three, c(2L, -4L, 1L), 2L), ex)
})

test_that("route_calls_rs errors come in their order", {
  args <- calls_fixture()
  expect_error(route_calls(args, c(1L, 4L, 1L, 1L, 1L), 3L),
               "a unit cannot be completed after the last call", fixed = TRUE)
  expect_error(route_calls(args, rep(1L, 5), 0L), "at least one call is needed", fixed = TRUE)
  expect_error(route_calls(args, rep(1L, 5), -2L), "at least one call is needed", fixed = TRUE)
  expect_error(route_calls(args, rep(1L, 3), 0L), "one outcome per unit is needed", fixed = TRUE)
  none <- args
  none$units <- integer(0)
  expect_error(route_calls(none, integer(0), 2L), "at least one unit is needed", fixed = TRUE)
  # the matrix is checked before the calls
  bad <- args
  bad$matrix <- bad$matrix[-1]
  expect_error(route_calls(bad, rep(1L, 3), 0L), "expected 81 values for an 9 x 9 matrix, got 80", fixed = TRUE)
  # a routing failure ends the whole schedule
  tight <- args
  tight$max_length <- 1
  expect_error(route_calls(tight, rep(1L, 5), 1L), "some unit cannot be served within the route limits",
               fixed = TRUE)
  expect_error(route_calls(args, c(1, 1, 1, 1, 1), 1L), "Expected Integers got Doubles", fixed = TRUE)
})

test_that("the route search reports progress when larkspur.verbose is TRUE", {
  p <- random_points(60, 9)
  args <- route_args(points_matrix(p$x, p$y), 60L, 0L, 1:59, max_stops = 8, time_limit = 1.3)
  old <- options(larkspur.verbose = TRUE)
  on.exit(options(old))
  lines <- capture.output(out <- route(args), type = "message")
  expect_true(any(grepl("^route search: iteration [0-9]+, best cost [0-9.]+, [0-9.]+ s of 1.3 s$", lines)))
  options(larkspur.verbose = FALSE)
  expect_length(capture.output(invisible(route(args)), type = "message"), 0L)
})
