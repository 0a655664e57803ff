has_routine <- function(name) exists(name, envir = asNamespace("larkspur"), inherits = FALSE)

set.seed(17)
region_xy <- rbind(west = c(2, 5), east = c(18, 5), matrix(c(runif(40, 0, 20), runif(40, 0, 10)), ncol = 2))
colnames(region_xy) <- c("x", "y")
region_tm <- travel_matrix(region_xy)
region_side <- ifelse(region_xy[-(1:2), 1] < 10, "west", "east")

test_that("plan_routes() routes each region on its own, with a seed per region", {
  skip_if_not(has_routine("route_rs"))
  r <- plan_routes(region_tm, depots = 1:2, routes_per_depot = 5, max_stops = 6, iterations = 150,
                   region = region_side, depot_region = c("west", "east"), seed = 10, coords = region_xy)
  expect_s3_class(r, "larkspur_route_regions")
  expect_named(r$regions, c("east", "west"))
  expect_identical(r$region_seeds, c(10, 11))
  for (h in c("east", "west")) {
    one <- r$regions[[h]]
    expect_s3_class(one, "larkspur_routes")
    mine <- unname(which(region_side == h) + 2L)
    expect_setequal(unlist(one$routes), mine)
    expect_true(all(one$depot == if (h == "west") 1L else 2L))
    expect_true(all(lengths(one$routes) <= 6))
    expect_lte(length(one$routes), 5L)
    # the region's problem on its own, with its seed
    alone <- plan_routes(region_tm[c(one$depots, mine), c(one$depots, mine)], depots = 1,
                         routes_per_depot = 5, max_stops = 6, iterations = 150, seed = one$seed)
    expect_identical(lapply(alone$routes, function(v) unname(c(one$depots, mine)[v])), one$routes)
    expect_identical(alone$total, one$total)
  }
  expect_equal(r$total, r$regions$east$total + r$regions$west$total)
  df <- as.data.frame(r)
  expect_identical(sort(df$node), 3:42)
  expect_true(all(region_side[df$node - 2L] == df$region))
  s <- summary(r)
  expect_identical(s$region, rep(c("east", "west"), c(length(r$regions$east$routes), length(r$regions$west$routes))))
  expect_output(print(r), "2 regions, total travel")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(r), r)
})

test_that("region arguments are checked and impossible regions refused", {
  skip_if_not(has_routine("route_rs"))
  expect_error(plan_routes(region_tm, 1:2, region = c("a", "b")),
               "`region` must hold one label per unit (40), without missing values", fixed = TRUE)
  expect_error(plan_routes(region_tm, 1:2, region = region_side, depot_region = "west"),
               "`depot_region` must hold one label per depot (2), without missing values", fixed = TRUE)
  expect_error(plan_routes(region_tm, 1:2, region = region_side, depot_region = c("west", "north")),
               "region \"east\" has units but no depot", fixed = TRUE)
  expect_error(plan_routes(region_tm, 1:2, depot_region = c("west", "east")),
               "`depot_region` applies only with `region`", fixed = TRUE)
  n_east <- sum(region_side == "east")
  expect_error(plan_routes(region_tm, 1:2, routes_per_depot = 1, max_stops = 5, region = region_side,
                           depot_region = c("west", "east")),
               paste0("region \"east\": ", n_east, " units need at least ", ceiling(n_east / 5),
                      " routes of at most 5 stops; the depots give 1"),
               fixed = TRUE)
})

test_that("regions give the same routes sequentially and on two workers", {
  skip_if_not(has_routine("route_rs"))
  skip_if_not_installed("future.apply")
  skip_if_not_installed("future")
  seq_run <- plan_routes(region_tm, depots = 1:2, max_stops = 5, iterations = 100, region = region_side,
                         seed = 3)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  par_run <- plan_routes(region_tm, depots = 1:2, max_stops = 5, iterations = 100, region = region_side,
                         seed = 3)
  expect_identical(par_run, seq_run)
})

# The regions of `region_side` as a list of problems, each with its own
# matrix: its depot first, then its units in the order of the whole matrix.
region_list <- function() {
  lapply(c(east = "east", west = "west"), function(h) {
    nodes <- unname(c(if (h == "west") 1L else 2L, which(region_side == h) + 2L))
    list(travel = region_tm[nodes, nodes], depots = 1, nodes = nodes)
  })
}

test_that("plan_routes() routes a list of problems as it routes region labels", {
  skip_if_not(has_routine("route_rs"))
  by_label <- plan_routes(region_tm, depots = 1:2, routes_per_depot = 5, max_stops = 6, iterations = 150,
                          region = region_side, depot_region = c("west", "east"), seed = 10)
  problems <- region_list()
  nodes <- lapply(problems, function(p) p$nodes)
  problems <- lapply(problems, function(p) p[c("travel", "depots")])
  by_list <- plan_routes(problems, routes_per_depot = 5, max_stops = 6, iterations = 150, seed = 10)
  expect_s3_class(by_list, "larkspur_route_regions")
  expect_identical(by_list$region_seeds, by_label$region_seeds)
  expect_identical(by_list$total, by_label$total)
  for (h in names(problems)) {
    a <- by_label$regions[[h]]
    b <- by_list$regions[[h]]
    expect_identical(lapply(b$routes, function(r) nodes[[h]][r]), a$routes)
    expect_identical(b[c("lengths", "durations", "total", "lower_bound")], a[c("lengths", "durations", "total",
                                                                                 "lower_bound")])
  }
  # the list's order sets the seeds; an element's own arguments override the call's
  swapped <- plan_routes(rev(problems), routes_per_depot = 5, max_stops = 6, iterations = 150, seed = 10)
  expect_identical(names(swapped$regions), c("west", "east"))
  expect_identical(swapped$regions$west$seed, 10)
  problems$west$routes_per_depot <- 1
  expect_error(plan_routes(problems, routes_per_depot = 5, max_stops = 6, iterations = 50, seed = 1),
               paste0("region \"west\": ", sum(region_side == "west"), " units need at least ",
                      ceiling(sum(region_side == "west") / 6), " routes of at most 6 stops; the depots give 1"),
               fixed = TRUE)
  expect_output(print(by_list), "2 regions")
  expect_equal(nrow(as.data.frame(by_list)), 40L)
})

test_that("a list of problems is checked", {
  p <- region_list()
  cases <- list(
    list(quote(plan_routes(list())), "`travel` must hold at least one problem"),
    list(quote(plan_routes(list(a = region_tm))),
         "`travel` as a list of problems must hold named lists of arguments"),
    list(quote(plan_routes(list(a = list(travel = region_tm, depots = 1, max_stops = 3)))),
         "problem \"a\" has `max_stops`, which is not an argument of one problem"),
    list(quote(plan_routes(list(a = list(depots = 1)))), "problem \"a\" lacks `travel`"),
    list(quote(plan_routes(list(a = list(travel = region_tm)))), "problem \"a\" lacks `depots`"),
    list(quote(plan_routes(list(a = list(travel = region_tm, depots = 99)))),
         "region \"a\": `depots` must hold node numbers between 1 and 42, but 99 is not"),
    list(quote(plan_routes(list(a = p$east, a = p$west))),
         "`travel` as a list of problems must have distinct names, but \"a\" repeats"),
    list(quote(plan_routes(p, region = "x")), "`region` and `depot_region` apply to a single problem")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("a list of problems gives the same routes sequentially and on two workers", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("future")
  problems <- lapply(region_list(), function(p) p[c("travel", "depots")])
  seq_run <- plan_routes(problems, max_stops = 5, iterations = 100, seed = 3)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  par_run <- plan_routes(problems, max_stops = 5, iterations = 100, seed = 3)
  expect_identical(par_run, seq_run)
})
