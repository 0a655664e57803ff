#' Travel matrix from coordinates
#'
#' Computes the matrix of travel costs between every pair of points: planar
#' distances (`"euclidean"`, in the unit of the coordinates) or great-circle
#' distances in kilometres (`"haversine"`, from longitude and latitude in
#' degrees). The result is the `travel` input of [plan_routes()] and
#' [plan_calls()].
#'
#' @param coords The points: a two-column numeric matrix or data frame, or an
#'   sf object of points (sf must be installed). Columns are read as x and y,
#'   that is longitude and latitude for `"haversine"`; columns named `lat`/
#'   `latitude` and `lon`/`lng`/`long`/`longitude` are recognised in either
#'   order.
#' @param method `"euclidean"` or `"haversine"`. By default `"haversine"` for
#'   sf points with a geographic (longitude/latitude) coordinate system and
#'   `"euclidean"` otherwise.
#' @return An n x n numeric matrix; row and column names are taken from the
#'   row names of `coords`, if any.
#' @export
#' @examples
#' xy <- cbind(x = c(0, 3, 0), y = c(0, 4, 1))
#' travel_matrix(xy)
#' towns <- data.frame(lon = c(4.35, 4.40, 4.70), lat = c(50.85, 51.22, 50.88),
#'                     row.names = c("Brussels", "Antwerp", "Leuven"))
#' round(travel_matrix(towns, method = "haversine"), 1)
travel_matrix <- function(coords, method = NULL) {
  longlat <- FALSE
  if (is_sf(coords)) {
    if (!requireNamespace("sf", quietly = TRUE)) {
      stop_arg("the sf package is needed to read `coords` from an sf object")
    }
    longlat <- isTRUE(sf::st_is_longlat(coords))
  }
  if (is.null(method)) method <- if (longlat) "haversine" else "euclidean"
  method <- match.arg(method, c("euclidean", "haversine"))
  labels <- if (is.data.frame(coords) || is.matrix(coords)) rownames(coords) else NULL
  if (is.data.frame(coords) && identical(labels, as.character(seq_len(nrow(coords))))) labels <- NULL
  xy <- as_coord_matrix(coords, "coords", ncol = 2L)
  xy <- lon_lat_columns(xy)
  if (method == "haversine") {
    if (any(abs(xy[, 1]) > 180) || any(abs(xy[, 2]) > 90)) {
      stop_arg("`coords` must hold longitudes in [-180, 180] and latitudes in [-90, 90] degrees ",
               "for method \"haversine\"")
    }
    flat <- travel_matrix_rs(xy[, 2], xy[, 1], "haversine")
  } else {
    flat <- travel_matrix_rs(xy[, 1], xy[, 2], "euclidean")
  }
  n <- nrow(xy)
  # The coordinate builders give symmetric matrices, so the row-major vector
  # can be read column by column as well.
  out <- matrix(flat, n, n)
  if (!is.null(labels)) dimnames(out) <- list(labels, labels)
  out
}

# Puts named latitude/longitude columns in x, y (longitude, latitude) order.
lon_lat_columns <- function(xy) {
  nm <- tolower(colnames(xy))
  if (length(nm) == 2L) {
    lat <- nm %in% c("lat", "latitude")
    lon <- nm %in% c("lon", "lng", "long", "longitude")
    if (lat[1] && lon[2]) xy <- xy[, 2:1, drop = FALSE]
  }
  xy
}
