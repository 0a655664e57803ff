tm <- function(...) larkspur:::travel_matrix_rs(...)

test_that("euclidean and haversine matrices", {
  expect_identical(tm(c(0, 0), c(0, 1), "euclidean"), c(0, 1, 1, 0))
  one_degree <- 12742.0176 * asin(sin(0.017453292519943295 * 0.5))
  expect_identical(tm(c(0, 1), c(0, 0), "haversine"), c(0, one_degree, one_degree, 0))
  expect_equal(one_degree, 111.195, tolerance = 1e-5)
  for (method in c("euclidean", "haversine")) {
    expect_identical(tm(numeric(0), numeric(0), method), numeric(0))
    expect_identical(tm(12, 34, method), 0)
  }
})

test_that("the result reads the same by rows and by columns", {
  set.seed(3)
  lat <- runif(30, -60, 60)
  lon <- runif(30, -170, 170)
  m <- matrix(tm(lat, lon, "haversine"), 30, 30)
  expect_identical(m, t(m))
  expect_true(all(diag(m) == 0))
  e <- matrix(tm(lon, lat, "euclidean"), 30, 30)
  expect_equal(e, as.matrix(dist(cbind(lon, lat))), ignore_attr = TRUE, tolerance = 1e-14)
})

test_that("coordinate checks and their order", {
  range <- "latitude must be in [-90, 90] and longitude in [-180, 180] degrees"
  expect_identical(length(tm(c(90, -90), c(180, -180), "haversine")), 4L)
  expect_error(tm(c(90 + 1e-13), 0, "haversine"), range, fixed = TRUE)
  expect_error(tm(NaN, 0, "haversine"), range, fixed = TRUE)
  expect_error(tm(NA_real_, 0, "haversine"), range, fixed = TRUE)
  expect_error(tm(c(1, 2, NaN), c(1, 2), "haversine"),
               "latitude and longitude must have the same length", fixed = TRUE)
  expect_error(tm(c(1, 2, NaN), c(1, 2), "euclidean"), "x and y must have the same length", fixed = TRUE)
  expect_error(tm(c(1, Inf), c(1, 2), "euclidean"), "coordinates must be finite", fixed = TRUE)
  expect_error(tm(c(1, 2), c(1, NA), "euclidean"), "coordinates must be finite", fixed = TRUE)
  expect_error(tm(1, 1, "Haversine"), "unknown method Haversine", fixed = TRUE)
})
