# Argument checks and conversions shared by the user-facing functions.
#
# The registered routines take 0-based indices, flat row-major matrices and
# positional arguments without defaults. Everything here turns the R user's
# objects (1-based indices, R matrices, data frames, sf points) into those
# arguments, and rejects bad input with a message that names the argument.

stop_arg <- function(...) {
  stop(paste0(...), call. = FALSE)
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
  ok <- !is.na(x)
  if (!allow_na && !all(ok)) stop_arg(arg_label(name), " must not contain missing values")
  v <- x[ok]
  if (finite && any(!is.finite(v))) stop_arg(arg_label(name), " must contain finite values")
  if (min_open && any(v <= min)) {
    stop_arg(arg_label(name), " must be greater than ", format(min), ", but ", first_bad(x, x <= min))
  }
  if (!min_open && any(v < min)) {
    stop_arg(arg_label(name), " must be at least ", format(min), ", but ", first_bad(x, x < min))
  }
  if (any(v > max)) {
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
check_whole <- function(x, name, len = NULL, min = -Inf, scalar = FALSE) {
  if (scalar && (!is.numeric(x) || length(x) != 1L || is.na(x))) {
    stop_arg(arg_label(name), " must be a single whole number")
  }
  x <- check_numeric(x, name, len = len, min = min)
  if (any(x != round(x))) {
    stop_arg(arg_label(name), " must contain whole numbers, but ", first_bad(x, x != round(x)))
  }
  if (any(abs(x) > .Machine$integer.max)) {
    stop_arg(arg_label(name), " is too large")
  }
  as.integer(x)
}

# Seeds: NULL takes one from R's generator, so set.seed() makes a call
# reproducible; a number is handed to the engine unchanged.
resolve_seed <- function(seed) {
  if (is.null(seed)) return(floor(stats::runif(1L) * 4294967296))
  if (!is.numeric(seed) || length(seed) != 1L || is.na(seed) || !is.finite(seed) ||
      seed < 0 || seed != floor(seed)) {
    stop_arg("`seed` must be NULL or a single non-negative whole number")
  }
  as.double(seed)
}

# Coordinates as a numeric matrix with one row per unit. Accepts a matrix, a
# data frame of numeric columns, a numeric vector (one column) or sf points.
as_coord_matrix <- function(x, name, ncol = NULL, nrow = NULL) {
  if (is_sf(x)) x <- sf_coordinates(x, name)
  if (is.data.frame(x)) {
    num <- vapply(x, is.numeric, logical(1))
    if (!all(num)) stop_arg(arg_label(name), " must have numeric columns only")
    x <- as.matrix(x)
  }
  if (is.numeric(x) && is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.matrix(x) || !is.numeric(x)) {
    stop_arg(arg_label(name), " must be a numeric matrix or data frame with one row per unit")
  }
  storage.mode(x) <- "double"
  if (!is.null(ncol) && ncol(x) != ncol) {
    stop_arg(arg_label(name), " must have ", ncol, " columns, not ", ncol(x))
  }
  if (ncol(x) < 1L) stop_arg(arg_label(name), " must have at least one column")
  if (!is.null(nrow) && nrow(x) != nrow) {
    stop_arg(arg_label(name), " must have one row per unit (", nrow, "), not ", nrow(x))
  }
  if (any(!is.finite(x))) stop_arg(arg_label(name), " must contain finite coordinates")
  x
}

sf_coordinates <- function(x, name) {
  if (!requireNamespace("sf", quietly = TRUE)) {
    stop_arg("the sf package is needed to read ", arg_label(name), " from an sf object")
  }
  geom <- sf::st_geometry(x)
  if (!all(sf::st_geometry_type(geom) == "POINT")) {
    stop_arg(arg_label(name), " must hold POINT geometries")
  }
  xy <- sf::st_coordinates(geom)[, 1:2, drop = FALSE]
  colnames(xy) <- c("x", "y")
  xy
}

# An R matrix flattened row by row: entry (i, j) of an n x p matrix lands
# at position (i - 1) * p + j, as the routines read it.
row_major <- function(m) as.vector(t(m))

# Reads a row-major vector back into an n x p R matrix.
from_row_major <- function(v, n, p) matrix(v, nrow = n, ncol = p, byrow = TRUE)

# Selection indicators from a sample given as a larkspur_sample, a logical
# vector or 1-based unit indices.
as_selection <- function(sample, n, name = "sample") {
  if (inherits(sample, "larkspur_sample")) sample <- sample$selected
  if (is.logical(sample)) {
    if (length(sample) != n) {
      stop_arg(arg_label(name), " must have one entry per unit (", n, "), not ", length(sample))
    }
    return(!is.na(sample) & sample)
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

# A palette of distinct colours for routes and strata, recycled as needed.
route_palette <- function(k) {
  base <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02",
            "#a6761d", "#1f78b4", "#b2182b", "#4d4d4d", "#8c510a", "#01665e")
  rep_len(base, k)
}
