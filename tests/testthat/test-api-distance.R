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
  expect_error(travel_matrix(cbind(c(0, Inf), c(1, 2))), "`coords` must contain finite coordinates")
  expect_error(travel_matrix(cbind(0, 0), method = "manhattan"),
               "`method` must be one of \"euclidean\", \"haversine\"")
  expect_error(travel_matrix(cbind(0, 0), speed = 0), "`speed` must be greater than 0")
  expect_error(travel_matrix(cbind(0, 0), detour = -1), "`detour` must be greater than 0")
  expect_error(travel_matrix(cbind(c(0, 200), c(0, 0)), method = "haversine"),
               "longitudes in \\[-180, 180\\] and latitudes in \\[-90, 90\\]")
  expect_error(travel_matrix("a"), "`coords` must be a numeric matrix or data frame")
  expect_identical(dim(travel_matrix(matrix(numeric(), 0, 2))), c(0L, 0L))
  # a missing value is reported as missing, with where it is
  expect_error(travel_matrix(cbind(x = c(0, 1, 2), y = c(1, NA, 2))),
               "`coords` must not contain missing values, but row 2 of column 2 is NA")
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

test_that("recognisably geographic coordinates give kilometres by default", {
  # two villages some 18 km apart: as planar degrees they would be 0.24 apart
  geo <- data.frame(lon = c(5.10, 5.33), lat = c(51.50, 51.55))
  km <- travel_matrix(geo)[1, 2]
  expect_equal(km, 16.8, tolerance = 0.01)
  expect_identical(attr(travel_matrix(geo), "unit"), "km")
  for (names in list(c("long", "latitude"), c("Longitude", "Lat"), c("lat", "lng"))) {
    g <- geo[, if (grepl("^lat", tolower(names[1]))) 2:1 else 1:2]
    names(g) <- names
    expect_identical(travel_matrix(g)[1, 2], km, info = paste(names, collapse = "/"))
  }
  # unnamed coordinates inside the degree ranges are planar, with a warning
  expect_warning(planar <- travel_matrix(unname(as.matrix(geo))), "has no column names and lies within")
  expect_equal(planar[1, 2], sqrt(0.23^2 + 0.05^2))
  expect_null(attr(planar, "unit"))
  # named x/y, an explicit method or coordinates outside the ranges do not warn
  expect_no_warning(travel_matrix(cbind(x = c(0, 1), y = c(0, 1))))
  expect_no_warning(travel_matrix(cbind(c(0, 1), c(0, 1)), method = "euclidean"))
  expect_no_warning(travel_matrix(cbind(c(0, 1000), c(0, 500))))
})

test_that("speed and detour turn distances into minutes, and the unit travels with the matrix", {
  towns <- data.frame(lon = c(4.35, 4.40, 4.70), lat = c(50.85, 51.22, 50.88))
  km <- travel_matrix(towns)
  minutes <- travel_matrix(towns, speed = 40, detour = 1.3)
  expect_identical(attr(minutes, "unit"), "min")
  expect_equal(unclass(minutes), unclass(km) * 1.3 / 40 * 60, ignore_attr = TRUE)
  road <- travel_matrix(towns, detour = 1.3)
  expect_identical(attr(road, "unit"), "km")
  expect_equal(road[1, 2], km[1, 2] * 1.3)
  # planar coordinates without a known unit: speed in coordinate units per hour
  flat <- travel_matrix(cbind(x = c(0, 30), y = c(0, 40)), speed = 25)
  expect_equal(flat[1, 2], 120)
  expect_identical(attr(flat, "unit"), "min")
  # routes made from the matrix report the unit
  r <- plan_routes(minutes, depots = 1, seed = 1)
  expect_identical(r$unit, "min")
  expect_output(print(r), "total travel: [0-9.]+ min")
})

test_that("sf points: geographic ones give kilometres, projected ones their CRS unit", {
  skip_if_not_installed("sf")
  pts <- sf::st_as_sf(data.frame(lon = c(4.35, 4.40), lat = c(50.85, 51.22)),
                      coords = c("lon", "lat"), crs = 4326)
  expect_identical(attr(travel_matrix(pts), "unit"), "km")
  utm <- sf::st_transform(pts, 32631)
  m <- travel_matrix(utm)
  expect_identical(attr(m, "unit"), "m")
  expect_equal(m[1, 2] / 1000, travel_matrix(pts)[1, 2], tolerance = 0.01)
  expect_equal(travel_matrix(utm, speed = 60)[1, 2], m[1, 2] / 1000)
  # sampling functions warn that they take degrees as planar
  expect_warning(sample_local_pivotal(c(0.5, 0.5), pts, seed = 1), "used here as planar")
})
