test_that("travel_matrix() gives an n x n matrix equal to the routine's values", {
  xy <- cbind(x = c(0, 3, 0), y = c(0, 4, 1))
  m <- travel_matrix(xy)
  expect_true(is.matrix(m))
  expect_identical(dim(m), c(3L, 3L))
  expect_identical(as.vector(t(m)), larkspur:::travel_matrix_rs(xy[, 1], xy[, 2], "euclidean"))
  expect_equal(m[1, 2], 5)
  expect_equal(m[2, 3], sqrt(18))
})

test_that("a data frame with named latitude and longitude columns works in either order", {
  towns <- data.frame(lat = c(50.85, 51.22, 50.88), lon = c(4.35, 4.40, 4.70),
                      row.names = c("Brussels", "Antwerp", "Leuven"))
  m <- travel_matrix(towns, method = "haversine")
  expect_identical(rownames(m), rownames(towns))
  expect_identical(unname(as.vector(t(m))),
                   larkspur:::travel_matrix_rs(towns$lat, towns$lon, "haversine"))
  m2 <- travel_matrix(towns[c("lon", "lat")], method = "haversine")
  expect_identical(m2, m)
  # one degree of latitude along a meridian
  expect_equal(travel_matrix(cbind(0, c(0, 1)), method = "haversine")[1, 2],
               12742.0176 * asin(sin(pi / 360)))
})

test_that("travel_matrix() checks its arguments", {
  expect_error(travel_matrix(cbind(1:3)), "`coords` must have 2 columns, not 1")
  expect_error(travel_matrix(cbind(c(0, NA), c(1, 2))), "`coords` must contain finite coordinates")
  expect_error(travel_matrix(cbind(0, 0), method = "manhattan"), "'arg' should be one of")
  expect_error(travel_matrix(cbind(c(0, 200), c(0, 0)), method = "haversine"),
               "longitudes in \\[-180, 180\\] and latitudes in \\[-90, 90\\]")
  expect_error(travel_matrix("a"), "`coords` must be a numeric matrix or data frame")
  expect_identical(dim(travel_matrix(matrix(numeric(), 0, 2))), c(0L, 0L))
})

test_that("sf points are accepted, geographic ones with haversine distances by default", {
  skip_if_not_installed("sf")
  pts <- sf::st_as_sf(data.frame(lon = c(4.35, 4.40), lat = c(50.85, 51.22)),
                      coords = c("lon", "lat"), crs = 4326)
  m <- travel_matrix(pts)
  expect_equal(m, travel_matrix(cbind(c(4.35, 4.40), c(50.85, 51.22)), method = "haversine"),
               ignore_attr = TRUE)
  planar <- sf::st_as_sf(data.frame(x = c(0, 3), y = c(0, 4)), coords = c("x", "y"))
  expect_equal(travel_matrix(planar)[1, 2], 5)
})
