# Argument checks and conversions shared by the user-facing functions.
#
# The registered routines take 0-based indices, flat row-major matrices and
# positional arguments without defaults. Everything here turns the R user's
# objects (1-based indices, R matrices, data frames, sf points) into those
# arguments, and rejects bad input with a message that names the argument.

# Errors and warnings raised on behalf of an exported function name that
# function ("Error in allocate() : ..."), whatever helper raised them.
stop_arg <- function(...) {
  stop(simpleError(paste0(...), call = user_call()))
}

warn_arg <- function(...) {
  warning(simpleWarning(paste0(...), call = user_call()))
}

# The call of the outermost larkspur function on the stack, reduced to its
# name: the exported function the user called (or the generic of one of
# its methods).
user_call <- function() {
  ns <- topenv(environment(user_call))
  calls <- sys.calls()
  for (i in seq_along(calls)) {
    f <- sys.function(i)
    if (!is.function(f) || !identical(topenv(environment(f)), ns)) next
    head <- calls[[i]][[1L]]
    if (is.call(head) && (identical(head[[1L]], as.name("::")) || identical(head[[1L]], as.name(":::")))) {
      head <- head[[3L]]
    }
    if (is.name(head)) {
      # a method reports the generic the user called
      name <- sub("\\.(summary\\.)?larkspur_[a-z_]+$", "", as.character(head))
      return(as.call(list(as.name(name))))
    }
  }
  NULL
}

# Runs a registered routine; its failure becomes an error of the exported
# function, with the routine's message unchanged.
engine <- function(expr) {
  tryCatch(expr, error = function(e) stop_arg(one_based_message(conditionMessage(e))))
}

# A route search that found no plan keeping the limits (or the appointment
# windows) says so in the routine's words; with a finite time limit it also
# says that the time may have been too short, since a longer search may find
# a plan the limits allow.
route_engine <- function(expr, time_limit) {
  tryCatch(expr, error = function(e) {
    msg <- one_based_message(conditionMessage(e))
    if (is.numeric(time_limit) && length(time_limit) == 1L && is.finite(time_limit) &&
        (startsWith(msg, "no solution respects the route limits") ||
         startsWith(msg, "no plan found keeps every appointment window"))) {
      msg <- paste0(msg, " within `time_limit` (", format(time_limit), " s); a longer `time_limit` may find one")
    }
    stop_arg(msg)
  })
}

# A fast path that leaves some of R's checks to the routine it runs (which
# repeats them), with the full checks as its fallback: on any failure of
# `fast`, `full()` runs R's checks in their order and then the call, so a
# user still hears which argument is wrong, in R's words.
fast_or_full <- function(fast, full) {
  tryCatch(fast, error = function(e) full())
}

# The engine counts strata and variables from 0; R users count from 1.
one_based_message <- function(msg) {
  hit <- regmatches(msg, gregexpr("\\b(stratum|variable) [0-9]+\\b", msg))[[1L]]
  if (length(hit) == 0L) return(msg)
  parts <- regmatches(msg, gregexpr("\\b(stratum|variable) [0-9]+\\b", msg), invert = TRUE)[[1L]]
  word <- sub(" [0-9]+$", "", hit)
  index <- as.numeric(sub("^[a-z]+ ", "", hit)) + 1
  fixed <- paste(word, format(index, scientific = FALSE, trim = TRUE))
  paste0(c(rbind(parts, c(fixed, ""))), collapse = "")
}

# One of several option words (a unique abbreviation will do), or an error
# listing them.
check_choice <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1L])  # the default of the argument
  i <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(i)) {
    stop_arg(arg_label(name), " must be one of ", paste0("\"", choices, "\"", collapse = ", "))
  }
  choices[i]
}

# Matches a per-stratum, per-node or per-unit vector to its reference names.
# When both carry names the entries are reordered by name and a name missing
# on either side is an error; otherwise the vector is taken by position. A
# single value is recycled whatever its name.
match_names <- function(x, ref, name, ref_name) {
  nm <- names(x)
  if (is.null(nm) || is.null(ref) || length(x) == 1L && length(ref) != 1L) return(x)
  if (is.matrix(x) || is.data.frame(x) || identical(nm, ref)) return(x)
  # a reference without a full set of names is matched by position
  if (anyNA(ref) || any(ref == "")) return(x)
  if (anyNA(nm) || any(nm == "")) stop_arg(arg_label(name), " has an empty name")
  if (anyDuplicated(nm)) {
    stop_arg(arg_label(name), " repeats the name \"", nm[anyDuplicated(nm)], "\"")
  }
  extra <- setdiff(nm, ref)
  if (length(extra)) {
    stop_arg(arg_label(name), " has a name that ", ref_name, " lacks: \"", extra[1L], "\"")
  }
  missing <- setdiff(ref, nm)
  if (length(missing)) {
    stop_arg(arg_label(name), " lacks a name of ", ref_name, ": \"", missing[1L], "\"")
  }
  x[ref]
}

# Row names of a matrix or data frame that label its rows (not the automatic
# 1, 2, ... of a data frame), or NULL.
row_labels <- function(x) {
  if (is.data.frame(x)) {
    if (.row_names_info(x) < 0L) return(NULL)
    return(rownames(x))
  }
  if (is.matrix(x)) return(rownames(x))
  NULL
}

# Row-wise matching of a matrix or data frame to reference names.
match_rows <- function(x, ref, name, ref_name) {
  rn <- row_labels(x)
  if (is.null(rn) || is.null(ref)) return(x)
  idx <- match_names(stats::setNames(seq_along(rn), rn), ref, name, ref_name)
  x[idx, , drop = FALSE]
}

arg_label <- function(name) paste0("`", name, "`")

is_sf <- function(x) inherits(x, "sf") || inherits(x, "sfc")

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg_label(name), " must be TRUE or FALSE")
  }
  x
}

check_string <- function(x, name) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg_label(name), " must be a single character string")
  }
  x
}

# A numeric vector; `len` recycles a scalar to that length (or demands it).
check_numeric <- function(x, name, len = NULL, allow_na = FALSE, finite = TRUE,
                          min = -Inf, min_open = FALSE, max = Inf) {
  if (is.factor(x) || !(is.numeric(x) || is.logical(x) && all(is.na(x)))) {
    stop_arg(arg_label(name), " must be a numeric vector")
  }
  x <- as.double(x)
  if (!is.null(len)) {
    if (length(x) == 1L && len != 1L) x <- rep(x, len)
    if (length(x) != len) {
      stop_arg(arg_label(name), " must have length ", len, " (or 1), not ", length(x))
    }
  }
  if (length(x) == 0L) return(x)
  if (!finite && !min_open && min == -Inf && max == Inf) {
    if (!allow_na && anyNA(x)) stop_arg(arg_label(name), " must not contain missing values")
    return(x)
  }
  # One pass for every check: the number of missing values and the smallest
  # and largest of the others decide them all, and the offending element is
  # looked for only on failure.
  ranges <- column_ranges_rs(x, 1L)
  if (ranges[1L] > 0 && !allow_na) stop_arg(arg_label(name), " must not contain missing values")
  if (ranges[1L] == length(x)) return(x)
  lo_hi <- ranges[2:3]
  if (finite && !all(is.finite(lo_hi))) stop_arg(arg_label(name), " must contain finite values")
  if (min_open && lo_hi[1L] <= min) {
    stop_arg(arg_label(name), " must be greater than ", format(min), ", but ", first_bad(x, x <= min))
  }
  if (!min_open && lo_hi[1L] < min) {
    stop_arg(arg_label(name), " must be at least ", format(min), ", but ", first_bad(x, x < min))
  }
  if (lo_hi[2L] > max) {
    stop_arg(arg_label(name), " must be at most ", format(max), ", but ", first_bad(x, x > max))
  }
  x
}

# "element 3 is -1": the first offending element, 1-based.
first_bad <- function(x, bad) {
  i <- which(bad & !is.na(bad))[1L]
  if (length(x) == 1L) return(paste0("it is ", format(x[i])))
  paste0("element ", i, " is ", format(x[i]))
}

check_number <- function(x, name, finite = TRUE, min = -Inf, min_open = FALSE, max = Inf) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg_label(name), " must be a single number")
  }
  check_numeric(x, name, finite = finite, min = min, min_open = min_open, max = max)
}

# Whole numbers as an R integer vector (what the routines take as counts).
check_whole <- function(x, name, len = NULL, min = -Inf, scalar = FALSE, max = Inf) {
  if (scalar && (!is.numeric(x) || length(x) != 1L || is.na(x))) {
    stop_arg(arg_label(name), " must be a single whole number")
  }
  x <- check_numeric(x, name, len = len, min = min, max = max)
  if (any(x != round(x))) {
    stop_arg(arg_label(name), " must contain whole numbers, but ", first_bad(x, x != round(x)))
  }
  if (any(abs(x) > .Machine$integer.max)) {
    stop_arg(arg_label(name), " is too large")
  }
  as.integer(x)
}

# Seeds: NULL takes one from R's generator, so set.seed() makes a call
# reproducible; a number is handed to the engine unchanged. Seeds stop at
# 2^52 so that every seed derived from one (plan_calls() adds the call
# number) is still a whole number that a double holds exactly.
max_seed <- 2^52
resolve_seed <- function(seed) {
  if (is.null(seed)) return(floor(stats::runif(1L) * 4294967296))
  if (!is.numeric(seed) || length(seed) != 1L || is.na(seed) || !is.finite(seed) ||
      seed < 0 || seed != floor(seed)) {
    stop_arg("`seed` must be NULL or a single non-negative whole number")
  }
  if (seed > max_seed) {
    stop_arg("`seed` must be at most 2^52 (4503599627370496), but it is ", format(seed, digits = 17))
  }
  as.double(seed)
}

# Most calls a unit can be simulated for, and most calls that can be routed
# (the engine's limits).
max_simulated_calls <- 1e6
max_routed_calls <- 1000

# Coordinates as a numeric matrix with one row per unit (or node, `what`).
# Without `scan`, the values are left for a routine that checks them (used
# on a fast path that falls back on the full checks when the routine fails).
# Accepts a matrix, a data frame of numeric columns, a numeric vector (one
# column) or sf points. Geographic sf points (degrees) are read as they are
# and, with `planar_warning` (sampling and estimation), warn that the
# degrees are used as planar coordinates. Rows with names are matched to the
# unit names `labels`, when given.
as_coord_matrix <- function(x, name, ncol = NULL, nrow = NULL, what = "unit",
                            planar_warning = TRUE, values = "coordinates", labels = NULL, scan = TRUE) {
  longlat <- FALSE
  if (!is.null(labels) && (is.matrix(x) || is.data.frame(x))) {
    x <- match_rows(x, labels, name, "the units")
  }
  if (is_sf(x)) {
    crs <- sf_crs_info(x, name)
    longlat <- crs$longlat
    if (longlat && planar_warning) {
      warn_arg(arg_label(name), " holds longitudes and latitudes in degrees, which are used here as ",
               "planar coordinates; project the points first (sf::st_transform) for distances ",
               "in metres")
    }
    x <- sf_coordinates(x, name)
  }
  if (is.data.frame(x)) {
    num <- vapply(x, is.numeric, logical(1))
    if (!all(num)) stop_arg(arg_label(name), " must have numeric columns only")
    x <- as.matrix(x)
  }
  if (is.numeric(x) && is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.matrix(x) || !is.numeric(x)) {
    stop_arg(arg_label(name), " must be a numeric matrix or data frame with one row per ", what)
  }
  # Only when needed: after the replacement, even one that changes nothing,
  # R copies the whole matrix when it is next handed to a routine.
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!is.null(ncol) && ncol(x) != ncol) {
    stop_arg(arg_label(name), " must have ", ncol, " columns, not ", ncol(x))
  }
  if (ncol(x) < 1L) stop_arg(arg_label(name), " must have at least one column")
  if (!is.null(nrow) && nrow(x) != nrow) {
    stop_arg(arg_label(name), " must have one row per ", what, " (", nrow, "), not ", nrow(x))
  }
  if (scan && length(x)) {
    # One pass over the matrix: its missing values, then each column's range.
    ranges <- column_ranges_rs(x, ncol(x))
    if (ranges[1L] > 0) {
      at <- which(is.na(x), arr.ind = TRUE)[1L, ]
      stop_arg(arg_label(name), " must not contain missing values, but row ", at[[1L]],
               " of column ", at[[2L]], " is NA")
    }
    if (!all(is.finite(ranges))) stop_arg(arg_label(name), " must contain finite ", values)
  }
  if (longlat) attr(x, "longlat") <- TRUE
  x
}

# Whether an sf object's coordinates are longitudes and latitudes, and the
# name of its linear unit otherwise (NULL when unknown).
sf_crs_info <- function(x, name) {
  if (!requireNamespace("sf", quietly = TRUE)) {
    stop_arg("the sf package is needed to read ", arg_label(name), " from an sf object")
  }
  crs <- sf::st_crs(x)
  longlat <- isTRUE(sf::st_is_longlat(x))
  unit <- NULL
  if (!longlat && !is.na(crs)) {
    unit <- crs$units_gdal
    if (is.null(unit) || is.na(unit) || !nzchar(unit)) unit <- NULL
  }
  list(longlat = longlat, unit = unit)
}

sf_coordinates <- function(x, name) {
  geom <- sf::st_geometry(x)
  if (!all(sf::st_geometry_type(geom) == "POINT")) {
    stop_arg(arg_label(name), " must hold POINT geometries")
  }
  xy <- sf::st_coordinates(geom)[, 1:2, drop = FALSE]
  colnames(xy) <- c("x", "y")
  xy
}

# Aspect ratio for drawing coordinates: 1 for planar ones, 1 / cos(mean
# latitude) for longitudes and latitudes (from sf or named lon/lat columns),
# none for a single coordinate.
coord_aspect <- function(coords) {
  if (is.null(coords) || ncol(coords) < 2L) return(NA)
  if (isTRUE(attr(coords, "longlat")) || lon_lat_names(colnames(coords)[1:2])) {
    lat <- if (tolower(colnames(coords)[1]) %in% c("lat", "latitude")) coords[, 1] else coords[, 2]
    return(map_aspect(lat))
  }
  1
}

# An R matrix flattened row by row: entry (i, j) of an n x p matrix lands
# at position (i - 1) * p + j, as the routines read it.
# Always doubles: an integer matrix (as read.csv() gives for whole travel
# times) is converted, since the routines take double matrices.
row_major <- function(m) {
  row_major_rs(if (is.double(m)) m else as.double(m), nrow(m), ncol(m))
}

# Reads a row-major vector back into an n x p R matrix.
from_row_major <- function(v, n, p) matrix(v, nrow = n, ncol = p, byrow = TRUE)

# Selection indicators from a sample given as a larkspur_sample, a logical
# vector or 1-based unit indices.
# With `na_as_false`, a logical vector is returned as it is: the routines
# read NA as not sampled.
as_selection <- function(sample, n, name = "sample", na_as_false = FALSE) {
  if (inherits(sample, "larkspur_sample")) sample <- sample$selected
  if (is.logical(sample)) {
    if (length(sample) != n) {
      stop_arg(arg_label(name), " must have one entry per unit (", n, "), not ", length(sample))
    }
    if (na_as_false) return(sample)
    return(if (anyNA(sample)) !is.na(sample) & sample else sample)
  }
  if (is.numeric(sample)) {
    if (anyNA(sample) || any(sample != round(sample)) || any(sample < 1 | sample > n)) {
      stop_arg(arg_label(name), " must hold unit indices between 1 and ", n)
    }
    if (anyDuplicated(sample)) stop_arg(arg_label(name), " must not repeat a unit")
    out <- logical(n)
    out[sample] <- TRUE
    return(out)
  }
  stop_arg(arg_label(name), " must be a larkspur sample, a logical vector or unit indices")
}

sample_field <- function(sample, field) {
  if (inherits(sample, "larkspur_sample")) sample[[field]] else NULL
}

fmt_num <- function(x, digits = 4) format(signif(x, digits), big.mark = ",", scientific = FALSE, trim = TRUE)
