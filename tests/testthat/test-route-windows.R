# Routing with a start window per visit: route_windows_rs.

windows_args <- function(n_units, seed, depots = 0:1, routes_available = c(4, 4), max_stops = 8,
                         max_length = 400, capacity = 30, day = c(0, 480), width = 60,
                         iterations = 150L) {
  set.seed(seed)
  n <- n_units + length(depots)
  x <- runif(n, 0, 100)
  y <- runif(n, 0, 100)
  m <- larkspur:::travel_matrix_rs(x, y, "euclidean")
  demand <- c(rep(0, length(depots)), sample(1:6, n_units, replace = TRUE))
  service <- c(rep(0, length(depots)), sample(0:4, n_units, replace = TRUE))
  # Every window opens later than any unit is from a depot (at most 142).
  opens <- runif(n, day[1] + 150, day[2] - 220)
  earliest <- ifelse(seq_len(n) <= length(depots), day[1], round(opens))
  latest <- ifelse(seq_len(n) <= length(depots), day[2], earliest + width)
  list(matrix = m, n = as.integer(n), depots = as.integer(depots), routes_available = routes_available,
       fixed_cost = 5, units = as.integer(setdiff(seq_len(n) - 1L, depots)), service = service,
       demand = demand, max_length = max_length, max_stops = max_stops, capacity = capacity,
       earliest = earliest, latest = latest, iterations = iterations, time_limit = Inf, alpha = 0.5,
       seed = seed, search = "standard")
}

# Recomputes every route's schedule from the matrix and checks it against
# the windows, the limits and the reported times.
expect_schedule_keeps_windows <- function(out, a) {
  m <- matrix(a$matrix, a$n, a$n, byrow = TRUE)
  tol <- 1e-7
  expect_setequal(unlist(out$routes), a$units)
  expect_length(unlist(out$routes), length(a$units))
  expect_identical(out$time_warp, 0)
  for (k in seq_along(out$routes)) {
    r <- out$routes[[k]] + 1L
    d <- out$route_depots[k] + 1L
    expect_lte(length(r), a$max_stops)
    expect_lte(sum(a$demand[r]), a$capacity + 1e-9)
    expect_gte(out$leave[k], a$earliest[d] - tol)
    clock <- out$leave[k]
    at <- d
    arrival <- start <- departure <- numeric(length(r))
    for (i in seq_along(r)) {
      arrival[i] <- clock + m[at, r[i]]
      start[i] <- max(arrival[i], a$earliest[r[i]])
      expect_lte(start[i], a$latest[r[i]] + tol)
      departure[i] <- start[i] + a$service[r[i]]
      clock <- departure[i]
      at <- r[i]
    }
    back <- clock + m[at, d]
    expect_lte(back, a$latest[d] + tol)
    expect_equal(out$arrival[[k]], arrival, tolerance = 1e-9)
    expect_equal(out$start[[k]], start, tolerance = 1e-9)
    expect_equal(out$departure[[k]], departure, tolerance = 1e-9)
    expect_equal(out$waiting[[k]], start - arrival, tolerance = 1e-9)
    expect_equal(out$back[k], back, tolerance = 1e-9)
    expect_equal(out$durations[k], back - out$leave[k], tolerance = 1e-9)
    expect_lte(out$durations[k], a$max_length + tol)
    nodes <- c(d, r, d)
    expect_equal(out$lengths[k], sum(m[cbind(nodes[-length(nodes)], nodes[-1])]), tolerance = 1e-12)
  }
  used <- table(factor(out$route_depots, levels = a$depots))
  expect_true(all(used <= a$routes_available))
  expect_equal(out$total, sum(out$lengths), tolerance = 1e-12)
}

test_that("without binding windows the routes are route_search_rs's", {
  for (seed in 1:2) {
    a <- windows_args(30 + 5 * seed, seed)
    a$earliest <- rep(0, a$n)
    a$latest <- rep(Inf, a$n)
    out <- do.call(larkspur:::route_windows_rs, a)
    plain <- a[setdiff(names(a), c("earliest", "latest"))]
    plain$certify_time <- 0
    ref <- do.call(larkspur:::route_search_rs, plain)
    expect_identical(out[names(ref)], ref)
    expect_identical(out$time_warp, 0)
    expect_equal(out$leave, rep(0, length(ref$routes)))
    expect_equal(out$back, ref$durations, tolerance = 1e-9)
    expect_true(all(unlist(out$waiting) == 0))
  }
})

test_that("the routes keep every window and limit on multi-depot problems", {
  cases <- list(
    list(n_units = 30, seed = 11),
    list(n_units = 40, seed = 12, depots = 0:2, routes_available = c(3, 3, 3), max_stops = 7),
    list(n_units = 35, seed = 13, routes_available = c(2, 6), capacity = 25, max_length = 300),
    list(n_units = 25, seed = 14, depots = 0L, routes_available = 6, width = 30, max_stops = Inf,
         capacity = Inf)
  )
  for (case in cases) {
    a <- do.call(windows_args, case)
    out <- do.call(larkspur:::route_windows_rs, a)
    expect_schedule_keeps_windows(out, a)
  }
})

test_that("windows force an order that the shortest route breaks", {
  # Depot at 0 and units at 10, 20 and 30 on a line. The shortest route
  # without windows runs out and back (10, 20, 30); the windows (the unit at
  # 20 by 40, the one at 10 from 70) allow only 20, 30, 10 at that length.
  x <- c(0, 10, 20, 30)
  m <- larkspur:::travel_matrix_rs(x, rep(0, 4), "euclidean")
  a <- list(matrix = m, n = 4L, depots = 0L, routes_available = 1, fixed_cost = 0, units = 1:3,
            service = c(0, 1, 1, 1), demand = numeric(0), max_length = Inf, max_stops = Inf,
            capacity = Inf, earliest = c(0, 70, 30, 0), latest = c(200, 80, 40, 200), iterations = 50L,
            time_limit = Inf, alpha = 0.5, seed = 1, search = "standard")
  out <- do.call(larkspur:::route_windows_rs, a)
  expect_identical(out$routes, list(c(2L, 3L, 1L)))
  expect_equal(out$total, 60)
  a$demand <- rep(0, 4)
  expect_schedule_keeps_windows(out, a)
  # Leaving at 18 reaches 10 just as it opens at 70: no waiting at all.
  expect_equal(out$leave, 18)
  expect_equal(out$start[[1]], c(38, 49, 70))
  expect_equal(out$waiting[[1]], c(0, 0, 0))
  expect_equal(out$back, 81)
})

test_that("a route leaves as late as keeps its least duration", {
  # One unit opening at 100, 10 away: leaving at 90 avoids all waiting.
  m <- larkspur:::travel_matrix_rs(c(0, 10), c(0, 0), "euclidean")
  out <- larkspur:::route_windows_rs(m, 2L, 0L, 1, 0, 1L, c(0, 5), numeric(0), Inf, Inf, Inf,
                                     c(0, 100), c(480, 120), 20L, Inf, 0.5, 1, "standard")
  expect_equal(out$leave, 90)
  expect_equal(out$back, 115)
  expect_equal(out$durations, 25)
  expect_equal(out$waiting, list(0))
})

test_that("route_windows_rs names the bad argument and node", {
  a <- windows_args(10, 21, depots = 0L, routes_available = 3)
  call_with <- function(...) do.call(larkspur:::route_windows_rs, modifyList(a, list(...)))
  expect_error(call_with(earliest = a$earliest[-1]), "earliest must have one value per node")
  expect_error(call_with(latest = c(a$latest, 1)), "latest must have one value per node")
  expect_error(call_with(earliest = replace(a$earliest, 4, NA)), "earliest of node 4 must be finite")
  expect_error(call_with(latest = replace(a$latest, 5, NaN)), "latest of node 5")
  expect_error(call_with(latest = replace(a$latest, 6, a$earliest[6] - 1)), "window of node 6 closes")
  expect_error(call_with(search = "quick"), "search must be")
  # A window that closes before anyone can get there from the depot.
  expect_error(call_with(earliest = replace(a$earliest, 3, 0), latest = replace(a$latest, 3, 0.5)),
               "unit 3 cannot be visited within its window")
})

test_that("windows that no fleet of this size can keep are refused", {
  # Four units far apart that must all start at the same time, two routes.
  xy <- rbind(c(0, 0), c(50, 0), c(-50, 0), c(0, 50), c(0, -50))
  m <- larkspur:::travel_matrix_rs(xy[, 1], xy[, 2], "euclidean")
  expect_error(larkspur:::route_windows_rs(m, 5L, 0L, 2, 0, 1:4, numeric(0), numeric(0), Inf, Inf, Inf,
                                           c(0, 60, 60, 60, 60), c(480, 60, 60, 60, 60), 30L, Inf, 0.5, 1,
                                           "standard"),
               "no plan found keeps every appointment window")
})
