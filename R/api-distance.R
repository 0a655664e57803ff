#' Travel matrix from coordinates
#'
#' Computes the matrix of travel costs between every pair of points:
#' great-circle distances in kilometres (`"haversine"`, from longitude and
#' latitude in degrees) or planar distances (`"euclidean"`, in the unit of the
#' coordinates). With `speed` the distances become travel times in minutes.
#' The result is the `travel` input of [plan_routes()] and [plan_calls()].
#'
#' Coordinates are recognised as longitudes and latitudes when they are sf
#' points with a geographic coordinate reference system, or when their two
#' columns are named `lon`/`lng`/`long`/`longitude` and `lat`/`latitude` (in
#' either order); `"haversine"` is then the default. Other coordinates are
#' taken as planar (`"euclidean"`); sf points with a projected system give
#' distances in the system's unit (for example metres). When unnamed
#' coordinates all lie within \[-180, 180\] x \[-90, 90\] and `method` was
#' not given, a warning says that they were taken as planar: name the columns
#' (`lon`, `lat` or `x`, `y`) or give `method` to settle it.
#'
#' @param coords The points: a two-column numeric matrix or data frame, or an
#'   sf object of points (sf must be installed). Columns are read as x and y,
#'   that is longitude and latitude for `"haversine"`; columns named `lat`/
#'   `latitude` and `lon`/`lng`/`long`/`longitude` are recognised in either
#'   order.
#' @param method `"euclidean"` or `"haversine"`; by default `"haversine"` for
#'   recognisably geographic coordinates (see Details) and `"euclidean"`
#'   otherwise.
#' @param speed Optional average travel speed, in kilometres per hour when the
#'   distances are in kilometres (`"haversine"`) or metres (projected sf
#'   points); for other planar coordinates, in coordinate units per hour.
#'   When given, the result holds travel times in minutes.
#' @param detour Factor by which road distances exceed the straight-line (or
#'   great-circle) distances, at least 1 in practice (1.3 is common for
#'   roads); applied to distances and times alike.
#' @return An n x n numeric matrix; row and column names are taken from the
#'   row names of `coords`, if any. Its attribute `"unit"` names the unit of
#'   its entries: `"km"`, `"m"` (or another unit of a projected sf system),
#'   `"min"` with `speed`, and none for plain planar coordinates. Route plans
#'   made from it print and plot their lengths in that unit.
#' @export
#' @examples
#' xy <- cbind(x = c(0, 3, 0), y = c(0, 4, 1))
#' travel_matrix(xy)
#' towns <- data.frame(lon = c(4.35, 4.40, 4.70), lat = c(50.85, 51.22, 50.88),
#'                     row.names = c("Brussels", "Antwerp", "Leuven"))
#' round(travel_matrix(towns), 1)             # kilometres
#' round(travel_matrix(towns, speed = 40, detour = 1.3))  # minutes by road
travel_matrix <- function(coords, method = NULL, speed = NULL, detour = 1) {
  crs <- list(longlat = FALSE, unit = NULL)
  if (is_sf(coords)) crs <- sf_crs_info(coords, "coords")
  if (!is.null(method)) method <- check_choice(method, c("euclidean", "haversine"), "method")
  if (!is.null(speed)) speed <- check_number(speed, "speed", min = 0, min_open = TRUE)
  detour <- check_number(detour, "detour", min = 0, min_open = TRUE)
  labels <- if (is.data.frame(coords) || is.matrix(coords)) row_labels(coords) else NULL
  xy <- as_coord_matrix(coords, "coords", ncol = 2L, planar_warning = FALSE)
  named <- !is.null(colnames(xy))
  geo <- lon_lat_names(colnames(xy))
  xy <- lon_lat_columns(xy)
  in_degrees <- nrow(xy) > 0L && all(abs(xy[, 1]) <= 180) && all(abs(xy[, 2]) <= 90)
  if (is.null(method)) {
    method <- if (crs$longlat || geo) "haversine" else "euclidean"
    if (method == "euclidean" && !named && !is_sf(coords) && in_degrees) {
      warn_arg("`coords` has no column names and lies within longitude [-180, 180] and latitude ",
               "[-90, 90]; its distances are planar (\"euclidean\"). Name the columns lon and lat ",
               "(or x and y), or give `method`, to settle it")
    }
  }
  if (method == "haversine") {
    if (!in_degrees && nrow(xy) > 0L) {
      stop_arg("`coords` must hold longitudes in [-180, 180] and latitudes in [-90, 90] degrees ",
               "for method \"haversine\"")
    }
    out <- engine(travel_matrix_rs(xy[, 2], xy[, 1], "haversine"))
    unit <- "km"
  } else {
    out <- engine(travel_matrix_rs(xy[, 1], xy[, 2], "euclidean"))
    unit <- if (is.null(crs$unit)) NULL else if (crs$unit %in% c("metre", "meter", "m")) "m" else crs$unit
  }
  n <- nrow(xy)
  # The coordinate builders give symmetric matrices, so the row-major vector
  # can be read column by column as well: it becomes the matrix in place.
  dim(out) <- c(n, n)
  if (detour != 1) out <- out * detour
  if (!is.null(speed)) {
    if (identical(unit, "m")) out <- out / 1000
    out <- out / speed * 60
    unit <- "min"
  }
  if (!is.null(labels)) dimnames(out) <- list(labels, labels)
  attr(out, "unit") <- unit
  out
}

# Whether two column names are a longitude and a latitude, in either order.
lon_lat_names <- function(nm) {
  if (length(nm) != 2L) return(FALSE)
  nm <- tolower(nm)
  lat <- nm %in% c("lat", "latitude")
  lon <- nm %in% c("lon", "lng", "long", "longitude")
  (lat[1] && lon[2]) || (lon[1] && lat[2])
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

# Unit of a travel matrix's entries, or NULL.
travel_unit <- function(travel) {
  unit <- attr(travel, "unit", exact = TRUE)
  if (is.character(unit) && length(unit) == 1L && !is.na(unit) && nzchar(unit)) unit else NULL
}
