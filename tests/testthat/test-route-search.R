# The choice of route search: route_search_rs and plan_routes(search = ).

search_args <- function(n_units, seed, depots = 0:1, routes_available = c(4, 4), max_stops = 8,
                        max_length = 400, capacity = 30, iterations = 120L) {
  set.seed(seed)
  n <- n_units + length(depots)
  x <- runif(n, 0, 100)
  y <- runif(n, 0, 100)
  demand <- c(rep(0, length(depots)), sample(1:6, n_units, replace = TRUE))
  service <- c(rep(0, length(depots)), sample(0:4, n_units, replace = TRUE))
  list(matrix = larkspur:::travel_matrix_rs(x, y, "euclidean"), n = as.integer(n),
       depots = as.integer(depots), routes_available = routes_available, fixed_cost = 5,
       units = as.integer(setdiff(seq_len(n) - 1L, depots)), service = service, demand = demand,
       max_length = max_length, max_stops = max_stops, capacity = capacity,
       iterations = iterations, time_limit = Inf, certify_time = 0, alpha = 0.5, seed = seed)
}

# Every unit once; stops, load, duration and routes per depot within limits.
expect_plan_keeps_limits <- function(out, a) {
  m <- matrix(a$matrix, a$n, a$n, byrow = TRUE)
  expect_setequal(unlist(out$routes), a$units)
  expect_length(unlist(out$routes), length(a$units))
  for (k in seq_along(out$routes)) {
    r <- out$routes[[k]]
    nodes <- c(out$route_depots[k], r, out$route_depots[k]) + 1L
    travel <- sum(m[cbind(nodes[-length(nodes)], nodes[-1])])
    expect_lte(length(r), a$max_stops)
    expect_lte(sum(a$demand[r + 1L]), a$capacity + 1e-9)
    expect_lte(travel + sum(a$service[r + 1L]), a$max_length + 1e-9)
  }
  used <- table(factor(out$route_depots, levels = a$depots))
  expect_true(all(used <= a$routes_available))
}

test_that("the standard search is route_rs itself", {
  for (seed in 1:3) {
    a <- search_args(35 + 5 * seed, seed)
    expect_identical(do.call(larkspur:::route_search_rs, c(a, list(search = "standard"))),
                     do.call(larkspur:::route_rs, a))
  }
})

test_that("the thorough search keeps every limit on multi-depot problems", {
  cases <- list(
    list(n_units = 40, seed = 4),
    list(n_units = 50, seed = 5, depots = 0:2, routes_available = c(3, 3, 3), max_stops = 7),
    list(n_units = 45, seed = 6, routes_available = c(2, 6), capacity = 25, max_length = 350)
  )
  for (case in cases) {
    a <- do.call(search_args, case)
    out <- do.call(larkspur:::route_search_rs, c(a, list(search = "thorough")))
    expect_plan_keeps_limits(out, a)
  }
})

test_that("route_search_rs refuses an unknown search", {
  a <- search_args(20, 7)
  expect_error(do.call(larkspur:::route_search_rs, c(a, list(search = "quick"))),
               "search must be \"standard\" or \"thorough\"")
})

test_that("plan_routes chooses the search, thorough by default", {
  set.seed(8)
  xy <- matrix(runif(80, 0, 10), ncol = 2, dimnames = list(NULL, c("x", "y")))
  tm <- travel_matrix(xy)
  std <- plan_routes(tm, depots = 1, max_stops = 6, iterations = 80, seed = 3, search = "standard")
  raw <- larkspur:::route_rs(as.vector(t(unname(tm))), nrow(tm), 0L, -1, 0, 1:39, rep(0, 40), rep(0, 40),
                             Inf, 6, Inf, 80L, Inf, 0, 0.5, 3)
  expect_identical(unname(lapply(std$routes, function(r) as.integer(r) - 1L)), lapply(raw$routes, as.integer))
  by_default <- plan_routes(tm, depots = 1, max_stops = 6, iterations = 80, seed = 3)
  thorough <- plan_routes(tm, depots = 1, max_stops = 6, iterations = 80, seed = 3, search = "th")
  expect_identical(by_default$routes, thorough$routes)
  expect_true(all(lengths(thorough$routes) <= 6))
  expect_setequal(unlist(thorough$routes), 2:40)
  expect_error(plan_routes(tm, depots = 1, search = "fast"), "`search` must be one of")
})

test_that("the standard search of call plans is route_calls_rs itself", {
  a <- search_args(40, 9)
  completed <- rep(c(1L, 2L, 0L, 3L), 10)
  expect_identical(
    do.call(larkspur:::route_calls_search_rs, c(a, list(completed_at = completed, max_calls = 3L,
                                                         search = "standard"))),
    do.call(larkspur:::route_calls_rs, c(a, list(completed_at = completed, max_calls = 3L))))
  thorough <- do.call(larkspur:::route_calls_search_rs, c(a, list(completed_at = completed, max_calls = 3L,
                                                                  search = "thorough")))
  for (call in thorough$calls) {
    expect_setequal(unlist(call$routes), call$visited)
    expect_true(all(lengths(call$routes) <= a$max_stops))
  }
  expect_error(plan_calls(travel_matrix(matrix(runif(20), ncol = 2)), depots = 1, contact = 0.5,
                          search = "fast"), "`search` must be one of")
})
