# Every plot method drawn at a realistic scale (30+ routes, 5+ strata) into
# a PNG file: it must draw without error or warning and leave a picture.
draws <- function(expr, width = 900, height = 700) {
  f <- tempfile(fileext = ".png")
  grDevices::png(f, width = width, height = height)
  ok <- tryCatch({
    expect_no_warning(expr)
    TRUE
  }, finally = grDevices::dev.off())
  expect_gt(file.size(f), 5000)
  invisible(ok)
}

set.seed(77)
many_xy <- rbind(office = c(x = 20, y = 15), cbind(x = runif(140, 0, 40), y = runif(140, 0, 30)))
many_tm <- travel_matrix(many_xy)
many <- plan_routes(many_tm, depots = 1, max_stops = 4, iterations = 20, seed = 5, coords = many_xy)

test_that("routes plot with 35 routes, each in its own colour", {
  expect_gte(length(many$routes), 35L)
  cols <- larkspur:::route_palette(length(many$routes))
  expect_identical(anyDuplicated(cols), 0L)
  draws(plot(many))
  draws(plot(many, labels = TRUE))
  r <- many
  r$coords <- NULL  # laid out from the travel matrix
  draws(plot(r))
})

test_that("call plans plot every call with its unit states and one legend", {
  done <- rep(c(1L, 2L, 0L, 3L, 4L), 28)
  k <- plan_calls(many_tm, depots = 1, completed_at = done, max_calls = 4, max_stops = 4,
                  iterations = 10, seed = 2, coords = many_xy)
  draws(plot(k), width = 1000, height = 900)
  draws(plot(k, calls = 3))
  # the state of each unit in a call's panel
  st <- larkspur:::call_status(k$calls[[2]])
  expect_setequal(st$before, k$units[done == 1L])
  expect_setequal(st$completed, k$units[done == 2L])
  expect_setequal(st$absent, k$units[done %in% c(0L, 3L, 4L)])
})

test_that("allocation plots: five strata and more, multivariate, two-stage and dual-frame", {
  size <- c(north = 1200, centre = 800, south = 400, east = 650, west = 90)
  a <- allocate(size, sd = c(10, 25, 40, 15, 60), budget = 600)
  draws(plot(a))
  many_strata <- allocate(rep(c(500, 80), 15), sd = rep(c(10, 40), 15), budget = 900)
  draws(plot(many_strata))
  sd <- cbind(income = c(30, 50, 80, 40, 20), age = c(12, 15, 11, 9, 14))
  draws(plot(allocate_multivariate(size, sd, targets = c(2e9, 4e7))))
  draws(plot(allocate_compromise(size, sd, budget = 500)))
  # these two used to fail: "'x' is a list, but does not have components 'x' and 'y'"
  draws(plot(allocate_two_stage(400, 25, 40, 200, c1 = 60, c2 = 4, budget = 5000)))
  draws(plot(allocate_dual_frame(size = c(3000, 1500, 2000), mean = c(20, 25, 30), sd = c(8, 10, 12),
                                 cost = c(2, 1), budget = 1000)))
})

test_that("maps of longitudes and latitudes keep their proportions", {
  lonlat <- data.frame(lon = c(4.3, 4.4, 4.5, 4.35), lat = c(60, 60.1, 60.2, 60.05))
  r <- plan_routes(travel_matrix(lonlat), depots = 1, seed = 1, coords = lonlat)
  expected <- 1 / cos(mean(lonlat$lat) * pi / 180)
  expect_equal(larkspur:::route_layout(r)$asp, expected)
  expect_identical(larkspur:::route_layout(r)$xlab, "longitude")
  draws(plot(r))
  s <- sample_local_pivotal(rep(0.5, 4), lonlat, seed = 1)
  expect_equal(larkspur:::coord_aspect(s$coords), expected)
  draws(plot(s))
  # samples of a larger population, with and without coordinates
  big <- sample_local_pivotal(rep(0.1, 140), many_xy[-1, ], seed = 3)
  draws(plot(big))
  big$coords <- NULL
  draws(plot(big))
  # planar coordinates keep an aspect of 1
  expect_identical(larkspur:::coord_aspect(cbind(x = 1:3, y = 1:3)), 1)
})

test_that("autoplot() draws the same content with ggplot2", {
  skip_if_not_installed("ggplot2")
  k <- plan_calls(many_tm, depots = 1, completed_at = rep(c(1L, 2L, 0L), length.out = 140), max_calls = 2,
                  max_stops = 4, iterations = 10, seed = 2, coords = many_xy)
  objects <- list(
    routes = many,
    calls = k,
    allocation = allocate(c(a = 100, b = 200, c = 300, d = 50, e = 80), sd = 1:5, budget = 100),
    two_stage = allocate_two_stage(400, 25, 40, 200, c1 = 60, c2 = 4, budget = 5000),
    dual_frame = allocate_dual_frame(size = c(3000, 1500, 2000), mean = c(20, 25, 30), sd = c(8, 10, 12),
                                     budget = 1000),
    sample = sample_local_pivotal(rep(0.1, 140), many_xy[-1, ], seed = 3)
  )
  for (name in names(objects)) {
    g <- ggplot2::autoplot(objects[[name]])
    expect_s3_class(g, "ggplot")
    draws(print(g))
  }
  # one path per route, all routes in distinct colours
  built <- ggplot2::ggplot_build(ggplot2::autoplot(many))
  expect_identical(length(unique(built$data[[1]]$colour)), length(many$routes))
})
