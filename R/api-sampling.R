#' Inclusion probabilities proportional to size
#'
#' Turns non-negative size measures into first-order inclusion probabilities
#' that are proportional to size, sum to `n` and never exceed 1: units whose
#' share would reach 1 are taken with certainty and the rest of the sample is
#' spread over the others.
#'
#' @param size Size measure of each unit (finite, non-negative).
#' @param n Sample size, between 1 and the number of units; with `strata`,
#'   one size per stratum, matched by name to the stratum labels (or given
#'   in the order of the labels' levels).
#' @param strata Optional stratum of each unit (a factor, character or
#'   integer vector without `NA`): the probabilities are then computed
#'   within each stratum and sum to its size there.
#' @return A numeric vector of probabilities, one per unit, summing to `n`.
#' @export
#' @examples
#' inclusion_probabilities(c(10, 9, 1), n = 2)
#' pi <- inclusion_probabilities(rexp(100), n = 10)
#' sum(pi)
inclusion_probabilities <- function(size, n, strata = NULL) {
  labels <- names(size)
  if (!is.null(strata)) {
    full <- function() stratified_probabilities(check_numeric(size, "size", min = 0), n, strata, labels)
    if (length(strata) != length(size) || !is.numeric(size) || is.factor(size)) return(full())
    # The routine checks the sizes, the strata's codes and each stratum's
    # sample size itself, and the full checks name what it refuses. Labels
    # other than a plain factor become one first (natively for text,
    # integer and logical labels).
    return(fast_or_full({
      groups <- if (plain_factor(strata)) strata else check_strata(strata, length(size))
      out <- inclusion_probabilities_strata_rs(as.double(size), groups, stratum_sizes(n, levels(groups)))
      names(out) <- labels
      out
    }, full))
  }
  full <- function() {
    size <- check_numeric(size, "size", min = 0)
    n <- check_whole(n, "n", scalar = TRUE)
    if (n < 1L || n > length(size)) {
      stop_arg("`n` must lie between 1 and the number of units (", length(size), "), not ", n)
    }
    out <- engine(inclusion_probabilities_rs(size, n))
    names(out) <- labels
    out
  }
  # A double vector of sizes and a plain sample size go to the routine,
  # which checks the sizes itself.
  if (!is.double(size) || is.object(size) || !is.numeric(n) || length(n) != 1L || is.na(n) ||
      n != round(n) || n < 1 || n > length(size) || n > .Machine$integer.max) {
    return(full())
  }
  fast_or_full({
    out <- inclusion_probabilities_rs(size, as.integer(n))
    names(out) <- labels
    out
  }, full)
}

# The probabilities within strata, with every check in R's words.
stratified_probabilities <- function(size, n, strata, labels) {
  groups <- check_strata(strata, length(size))
  sizes <- stratum_sizes(n, levels(groups))
  out <- numeric(length(size))
  parts <- stratum_units(groups)
  for (h in seq_along(sizes)) {
    idx <- parts[[h]]
    if (sizes[h] < 1L || sizes[h] > length(idx)) {
      stop_arg("`n` of stratum \"", levels(groups)[h], "\" must lie between 1 and its number of units (",
               length(idx), "), not ", sizes[h])
    }
    out[idx] <- engine(inclusion_probabilities_rs(size[idx], sizes[h]))
  }
  names(out) <- labels
  out
}

#' Order of points along a Hilbert curve
#'
#' Orders planar points along a Hilbert curve, so that units close in the
#' order are close in space: the usual `order` of [sample_systematic()].
#'
#' @param coords Coordinates: a two-column matrix or data frame (x, y), or
#'   an sf point object (longitudes and latitudes are used as planar
#'   degrees, with a warning).
#' @param bits Resolution of the curve: the bounding square is cut into
#'   `2^bits` x `2^bits` cells (1 to 31). The default, `NULL`, takes 16 bits
#'   unless the frame needs more: a point far outside the area where most
#'   units lie stretches the bounding square, and the resolution then grows
#'   (up to 31) so that typical neighbours still fall into different cells.
#' @return An integer permutation of `1:n` (like [base::order()]): the first
#'   element is the unit that comes first along the curve.
#' @export
#' @examples
#' xy <- cbind(x = c(1, 0, 1, 0), y = c(1, 0, 0, 1))
#' hilbert_order(xy, bits = 1)
hilbert_order <- function(coords, bits = NULL) {
  coords <- as_coord_matrix(coords, "coords", ncol = 2L)
  bits <- if (is.null(bits)) hilbert_bits(coords) else check_whole(bits, "bits", scalar = TRUE)
  if (bits < 1L || bits > 31L) stop_arg("`bits` must lie between 1 and 31, not ", bits)
  hilbert_order_of(coords, bits)
}

# The order of a checked two-column coordinate matrix.
hilbert_order_of <- function(coords, bits) {
  if (nrow(coords) == 0L) return(integer())
  engine(hilbert_order_matrix_rs(coords, bits))
}

# The resolution that keeps typical neighbours apart: the bounding square's
# side over a typical spacing, the wider interquartile range of the axes
# shared among the units. On frames without far outliers this stays at or
# below 16 bits (up to about 6e7 units), the fixed default it replaces.
hilbert_bits <- function(coords) {
  n <- nrow(coords)
  if (n < 2L) return(16L)
  ranges <- column_ranges_rs(coords, 2L)  # one pass, no copy of a column
  side <- max(ranges[3L] - ranges[2L], ranges[5L] - ranges[4L])
  # The interquartile ranges of at most 10000 evenly strided units suffice.
  few <- coords[seq.int(1L, n, by = max(1L, n %/% 10000L)), , drop = FALSE]
  spread <- max(stats::IQR(few[, 1]), stats::IQR(few[, 2]))
  if (!(side > 0) || !(spread > 0)) return(16L)
  need <- ceiling(log2(side / (spread / sqrt(n)))) + 2
  as.integer(min(31, max(16, need)))
}

#' Systematic PPS samples along an order
#'
#' Draws `replicates` independent systematic samples with probabilities
#' proportional to size along an order of the units (by default a Hilbert
#' order of `coords`, which spreads every replicate over space). The
#' replicates share the sampling interval `replicates`, so replicate `j`
#' selects unit `k` with probability `pi[k] / replicates`.
#'
#' @param pi Inclusion probabilities, in \[0, 1\], summing to at least
#'   `replicates`.
#' @param coords Optional coordinates (matrix, data frame or sf points), kept
#'   for plotting and used for the default order. Geographic sf points are
#'   used as planar degrees, with a warning; project them first.
#' @param order Order in which the units are laid along the line, a
#'   permutation of `1:n`; by default the Hilbert order of `coords` (or the
#'   unit order without coordinates).
#' @param replicates Number of independent replicates.
#' @param seed `NULL` (the default) draws the engine's seed from R's random
#'   number generator, so [set.seed()] makes the call reproducible; a whole
#'   number from 0 to 2^52 gives the engine's own reproducible draw.
#' @param id Identifiers of the units, one per unit, carried by the sample
#'   so that it joins back to the frame; by default the names of `pi`, else
#'   the row names of `coords`, else the unit numbers.
#' @param strata Optional stratum of each unit (a factor, character or
#'   integer vector without `NA`). Each stratum is drawn on its own, stratum
#'   `h` (in the order of the labels' levels) with seed `seed + h - 1`, so
#'   no pairing or ordering crosses strata and each stratum gets its own
#'   size when its probabilities sum to a whole number.
#' @return A `larkspur_sample` (see [sample-methods]); `replicate` holds the
#'   n x `replicates` indicator matrix and `selected` marks the units in any
#'   replicate.
#' @export
#' @examples
#' set.seed(1)
#' xy <- cbind(runif(200), runif(200))
#' pi <- inclusion_probabilities(rep(1, 200), 20)
#' s <- sample_systematic(pi, coords = xy, replicates = 2)
#' s
#' colSums(s$replicate)
sample_systematic <- function(pi, coords = NULL, order = NULL, replicates = 1L, seed = NULL, id = NULL,
                              strata = NULL) {
  pi <- check_pi(pi)
  n <- length(pi)
  frame <- coords
  if (!is.null(coords)) coords <- as_coord_matrix(coords, "coords", nrow = n, labels = names(pi))
  if (is.null(order)) {
    order <- if (!is.null(coords) && ncol(coords) == 2L && n > 0L) {
      hilbert_order_of(coords, hilbert_bits(coords))
    } else {
      seq_len(n)
    }
  } else {
    order <- check_whole(order, "order")
    if (length(order) != n || !all(sort(order) == seq_len(n))) {
      stop_arg("`order` must be a permutation of 1:", n)
    }
  }
  replicates <- check_whole(replicates, "replicates", scalar = TRUE)
  if (replicates < 1L) stop_arg("`replicates` must be at least 1")
  groups <- if (is.null(strata)) NULL else check_strata(strata, n)
  if (is.null(groups) && sum(pi) < replicates - 1e-9) {
    stop_arg("the inclusion probabilities sum to ", format(sum(pi)),
             ", fewer than `replicates` (", replicates, ")")
  }
  seed <- resolve_seed(seed)
  if (is.null(groups)) {
    rep_matrix <- engine(systematic_sample_rs(order, pi, replicates, seed))
    dim(rep_matrix) <- c(n, replicates)
  } else {
    rep_matrix <- fast_or_full({
      # The strata's sums of probabilities are judged by R below when one is
      # near the number of replicates.
      m <- systematic_strata_rs(order, pi, groups, nlevels(groups), replicates, seed)
      dim(m) <- c(n, replicates)
      m
    }, function() systematic_by_stratum(order, pi, groups, replicates, seed))
  }
  colnames(rep_matrix) <- paste0("r", seq_len(replicates))
  selected <- if (replicates == 1L) rep_matrix[, 1L] else rowSums(rep_matrix) > 0
  new_sample(selected, pi, coords, "systematic", seed,
             list(replicate = rep_matrix, order = order), id = id, frame = frame, strata = groups)
}

# Each stratum along its part of the order (its units in the order's
# sequence), with replicates of its own.
systematic_by_stratum <- function(order, pi, groups, replicates, seed) {
  n <- length(pi)
  rep_matrix <- matrix(FALSE, n, replicates)
  rank <- integer(n)
  rank[order] <- seq_len(n)
  parts <- stratum_units(groups)
  for (h in seq_along(levels(groups))) {
    idx <- parts[[h]]
    if (sum(pi[idx]) < replicates - 1e-9) {
      stop_arg("the inclusion probabilities of stratum \"", levels(groups)[h], "\" sum to ",
               format(sum(pi[idx])), ", fewer than `replicates` (", replicates, ")")
    }
    local <- order(rank[idx])
    rep_matrix[idx, ] <- engine(systematic_sample_rs(local, pi[idx], replicates, seed + h - 1))
  }
  rep_matrix
}

#' Spatially balanced sample by the local pivotal method
#'
#' Draws a sample with the given inclusion probabilities by the local pivotal
#' method 2: an undecided unit and its nearest undecided neighbour compete
#' until one of them is decided, so neighbours are rarely both selected or
#' both left out and the sample spreads evenly over space.
#'
#' @param pi Inclusion probabilities in \[0, 1\].
#' @param coords Coordinates of the units: a matrix or data frame with one row
#'   per unit and any number of columns, or sf points. Distances are planar:
#'   sf points in longitude and latitude are used as planar degrees, with a
#'   warning (project them with `sf::st_transform()` first).
#' @inheritParams sample_systematic
#' @return A `larkspur_sample` (see [sample-methods]).
#' @export
#' @examples
#' set.seed(2)
#' xy <- cbind(x = runif(300), y = runif(300))
#' s <- sample_local_pivotal(rep(0.1, 300), xy)
#' s
#' plot(s)
sample_local_pivotal <- function(pi, coords, seed = NULL, id = NULL, strata = NULL) {
  pi <- check_pi(pi)
  frame <- coords
  coords <- as_coord_matrix(coords, "coords", nrow = length(pi), labels = names(pi))
  groups <- if (is.null(strata)) NULL else check_strata(strata, length(pi))
  seed <- resolve_seed(seed)
  sel <- if (is.null(groups)) {
    engine(local_pivotal_matrix_rs(coords, ncol(coords), pi, seed))
  } else {
    by_stratum(groups, seed, function(idx, seed_h) {
      engine(local_pivotal_matrix_rs(coords[idx, , drop = FALSE], ncol(coords), pi[idx], seed_h))
    })
  }
  new_sample(sel, pi, coords, "local pivotal", seed, id = id, frame = frame, strata = groups)
}

#' Balanced sample by the cube method
#'
#' Draws a sample with the given inclusion probabilities whose
#' Horvitz-Thompson estimates of the totals of the balancing variables `x`
#' equal, or nearly equal, their population totals (flight phase on batches
#' of units, then a landing phase that drops variables from the last one).
#'
#' @param pi Inclusion probabilities in \[0, 1\].
#' @param x Balancing variables: a matrix or data frame with one row per unit.
#'   The default, `pi` itself, fixes the sample size.
#' @param coords Optional coordinates, kept for plotting.
#' @inheritParams sample_systematic
#' @return A `larkspur_sample` (see [sample-methods]).
#' @export
#' @examples
#' set.seed(3)
#' n <- 100
#' x <- cbind(pi = rep(0.2, n), age = rnorm(n, 40, 10))
#' s <- sample_cube(rep(0.2, n), x)
#' sum(s$selected)
#' c(total = sum(x[, "age"]), estimate = sum(x[s$selected, "age"] / 0.2))
sample_cube <- function(pi, x = pi, coords = NULL, seed = NULL, id = NULL, strata = NULL) {
  pi <- check_pi(pi)
  n <- length(pi)
  x <- as_coord_matrix(x, "x", nrow = n, values = "values", labels = names(pi))
  frame <- coords
  if (!is.null(coords)) coords <- as_coord_matrix(coords, "coords", nrow = n, labels = names(pi))
  groups <- if (is.null(strata)) NULL else check_strata(strata, n)
  seed <- resolve_seed(seed)
  sel <- if (is.null(groups)) {
    engine(cube_matrix_rs(x, ncol(x), pi, seed))
  } else {
    fast_or_full(cube_strata_rs(x, ncol(x), pi, groups, nlevels(groups), seed), function() {
      by_stratum(groups, seed, function(idx, seed_h) {
        engine(cube_matrix_rs(x[idx, , drop = FALSE], ncol(x), pi[idx], seed_h))
      })
    })
  }
  new_sample(sel, pi, coords, "cube", seed, list(balancing = colnames(x)), id = id, frame = frame,
             strata = groups)
}

# Stratum labels as a factor with one entry per unit: what factor() makes of
# them (levels in the order that order() gives, so in the collation of the
# session's locale for text), or a factor with its unused levels dropped.
check_strata <- function(strata, n) {
  if (!is.atomic(strata) || is.null(strata) || length(strata) != n) {
    stop_arg("`strata` must have one label per unit (", n, "), not ", length(strata))
  }
  if (!is.factor(strata)) {
    out <- stratum_factor(strata)
    if (!is.null(out)) return(out)
  }
  if (anyNA(strata)) stop_arg("`strata` must not contain missing labels")
  if (!is.factor(strata)) return(factor(strata))
  if (!plain_factor(strata)) return(droplevels(strata))
  # What droplevels() makes of a plain factor: the same factor when all its
  # levels are in use, else the levels in use, renumbered in their order.
  used <- tabulate(strata, nlevels(strata)) > 0L
  if (all(used)) return(strata)
  structure(cumsum(used)[unclass(strata)], names = names(strata), levels = levels(strata)[used],
            class = class(strata))
}

# factor(labels) for plain logical, integer or character labels, read by
# two native passes (the distinct labels, then each label's level), or NULL
# for labels that factor() must read itself (text in several encodings,
# classed or dimensioned labels). Missing labels are refused.
stratum_factor <- function(labels) {
  if (!(is.character(labels) || is.integer(labels) || is.logical(labels)) || is.object(labels) ||
      !is.null(dim(labels))) {
    return(NULL)
  }
  found <- tryCatch(stratum_labels_rs(labels), error = function(e) NULL)
  if (is.null(found)) return(NULL)
  if (found$missing > 0) stop_arg("`strata` must not contain missing labels")
  # The levels as factor() orders and writes them: order() of the distinct
  # labels, as.character() of those in that order.
  ind <- order(found$values)
  structure(stratum_codes_rs(labels, found$values[ind]), names = names(labels),
            levels = unique(as.character(found$values)[ind]), class = "factor")
}

# A factor with nothing but its levels, class and names, and no NA level.
plain_factor <- function(x) {
  is.factor(x) && all(names(attributes(x)) %in% c("levels", "class", "names")) &&
    (identical(class(x), "factor") || identical(class(x), c("ordered", "factor"))) && !anyNA(levels(x))
}

# The units of each stratum in increasing order, one element per level
# (as split(seq_along(groups), groups) gives them).
stratum_units <- function(groups) {
  out <- stratum_units_rs(groups, nlevels(groups))
  names(out) <- levels(groups)
  out
}

# One whole sample size per stratum, by name or in level order.
stratum_sizes <- function(n, levels) {
  nm <- names(n)
  n <- check_whole(n, "n")
  if (!is.null(nm)) {
    names(n) <- nm
    n <- match_names(n, levels, "n", "`strata`")
  }
  if (length(n) != length(levels)) {
    stop_arg("`n` must have one size per stratum (", length(levels), "), not ", length(n))
  }
  n
}

# Draws each stratum on its own with draw(units, seed), stratum h (in level
# order) with seed + h - 1, and puts the selections together.
by_stratum <- function(groups, seed, draw) {
  selected <- logical(length(groups))
  parts <- stratum_units(groups)
  for (h in seq_along(levels(groups))) {
    idx <- parts[[h]]
    selected[idx] <- draw(idx, seed + h - 1)
  }
  selected
}

check_pi <- function(pi, name = "pi") {
  nm <- names(pi)
  pi <- check_numeric(pi, name, min = 0, max = 1)
  # (Setting no names on a vector the caller still holds would copy it.)
  if (!is.null(nm)) names(pi) <- nm
  pi
}

# `frame` is what the user gave as coordinates: an sf object is kept so
# that the selected features can be handed back.
new_sample <- function(selected, pi, coords, method, seed, extra = list(), id = NULL, frame = NULL,
                       strata = NULL) {
  selected <- as.logical(selected)
  n <- length(selected)
  id <- unit_ids(id, pi, coords, n)
  out <- c(list(selected = selected, units = which(selected), pi = pi, id = id,
                coords = coords, method = method, seed = seed), extra)
  out$stratum <- strata
  if (is_sf(frame)) out$frame <- frame
  structure(out, class = "larkspur_sample")
}

unit_ids <- function(id, pi, coords, n) {
  if (!is.null(id)) {
    if (!is.atomic(id) || length(id) != n) {
      stop_arg("`id` must have one entry per unit (", n, "), not ", length(id))
    }
    if (anyNA(id) || anyDuplicated(id)) stop_arg("`id` must hold distinct values, without NA")
    return(id)
  }
  if (!is.null(names(pi))) return(names(pi))
  if (!is.null(coords) && !is.null(rownames(coords))) return(rownames(coords))
  seq_len(n)
}

#' Methods for samples
#'
#' A `larkspur_sample` is a list with `selected` (one logical per unit),
#' `units` (the 1-based indices of the selected units), `pi` (names kept),
#' `id` (one identifier per unit), `coords` (or `NULL`), `method`, `seed`
#' (the engine seed used, which reproduces the draw when passed back as
#' `seed`) and, for stratified samples, `stratum` (a factor, one label per
#' unit). It can be given directly to the
#' estimators ([ht_total()], [local_mean_variance()], [spatial_balance()]).
#'
#' `plot()` draws the population in grey and the sample in colour over the
#' first two coordinates (over unit index and `pi` without coordinates).
#'
#' @param x,object A sample from [sample_systematic()],
#'   [sample_local_pivotal()] or [sample_cube()].
#' @param row.names,optional Ignored; present for compatibility.
#' @param main,pch,col Plot title, point symbols and colours
#'   (population, sample).
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `print()` returns `x` invisibly; `summary()` an object with the
#'   sample size, its expectation and, with coordinates, the spatial
#'   balance; `as.data.frame()` one row per selected unit with its `id`,
#'   unit number, `pi`, design `weight` (1 / `pi`), `stratum` (when
#'   stratified), coordinates and, for
#'   systematic samples, replicate indicators (with an sf frame given as
#'   `coords` and sf installed: the selected features of that frame, with
#'   these columns added); `plot()` `x`, invisibly.
#' @name sample-methods
#' @examples
#' set.seed(4)
#' xy <- cbind(x = runif(200), y = runif(200))
#' s <- sample_local_pivotal(rep(0.1, 200), xy)
#' summary(s)
#' head(as.data.frame(s))
#' plot(s)
NULL

#' @rdname sample-methods
#' @export
print.larkspur_sample <- function(x, ...) {
  n <- length(x$selected)
  cat("Sample (", x$method, "): ", length(x$units), " of ", n, " units, expected ",
      fmt_num(sum(x$pi), 6), ", seed ", format(x$seed, scientific = FALSE), "\n", sep = "")
  if (!is.null(x$replicate)) {
    cat("  replicates: ", ncol(x$replicate), ", sizes ",
        paste(colSums(x$replicate), collapse = ", "), "\n", sep = "")
  }
  shown <- utils::head(x$units, 20L)
  cat("  units: ", paste(shown, collapse = " "), if (length(x$units) > 20L) " ...", "\n", sep = "")
  invisible(x)
}

#' @rdname sample-methods
#' @export
summary.larkspur_sample <- function(object, ...) {
  out <- list(method = object$method, population = length(object$selected),
              size = length(object$units), expected = sum(object$pi), seed = object$seed,
              balance = NULL)
  if (!is.null(object$coords) && length(object$units) > 0L) {
    out$balance <- spatial_balance(object)
  }
  structure(out, class = "summary.larkspur_sample")
}

#' @export
print.summary.larkspur_sample <- function(x, ...) {
  cat("Sample (", x$method, ")\n", sep = "")
  cat("  population size: ", x$population, "\n  sample size:     ", x$size,
      "\n  expected size:   ", fmt_num(x$expected, 6), "\n", sep = "")
  if (!is.null(x$balance)) cat("  spatial balance: ", fmt_num(x$balance, 4), " (0 is perfect)\n", sep = "")
  cat("  seed:            ", format(x$seed, scientific = FALSE), "\n", sep = "")
  invisible(x)
}

#' @rdname sample-methods
#' @export
as.data.frame.larkspur_sample <- function(x, row.names = NULL, optional = FALSE, ...) {
  units <- x$units
  out <- data.frame(id = x$id[units], unit = units, pi = unname(x$pi[units]),
                    weight = 1 / unname(x$pi[units]))
  if (!is.null(x$stratum)) out$stratum <- x$stratum[units]
  if (!is.null(x$coords)) {
    xy <- as.data.frame(x$coords[units, , drop = FALSE], row.names = NULL)
    if (is.null(colnames(x$coords))) names(xy) <- paste0("coord", seq_len(ncol(xy)))
    out <- cbind(out, xy)
  }
  if (!is.null(x$replicate)) out <- cbind(out, as.data.frame(x$replicate[units, , drop = FALSE]))
  rownames(out) <- NULL
  if (!is.null(x$frame) && requireNamespace("sf", quietly = TRUE)) {
    # The selected features of the sf frame, with the sample's columns.
    features <- x$frame[units, ]
    for (col in c("id", "unit", "pi", "weight", "stratum")) {
      if (!is.null(out[[col]])) features[[col]] <- out[[col]]
    }
    return(features)
  }
  out
}

#' @rdname sample-methods
#' @export
plot.larkspur_sample <- function(x, main = NULL, pch = c(1, 19), col = c("grey70", "#d95f02"), ...) {
  if (is.null(main)) {
    main <- paste0(x$method, " sample: ", length(x$units), " of ", length(x$selected), " units")
  }
  sel <- x$selected
  if (is.null(x$coords)) {
    graphics::plot(seq_along(sel), x$pi, pch = ifelse(sel, pch[2], pch[1]),
                   col = ifelse(sel, col[2], col[1]), xlab = "unit", ylab = "inclusion probability",
                   main = main, ...)
  } else {
    xy <- x$coords
    if (ncol(xy) == 1L) xy <- cbind(xy, 0)
    labs <- colnames(x$coords)
    if (is.null(labs)) labs <- c("x", "y")
    if (length(labs) < 2L) labs <- c(labs, "")
    graphics::plot(xy[, 1], xy[, 2], pch = pch[1], col = col[1], xlab = labs[1], ylab = labs[2],
                   main = main, asp = coord_aspect(x$coords), ...)
    graphics::points(xy[sel, 1], xy[sel, 2], pch = pch[2], col = col[2])
  }
  legend_above(c("population", "sample"), pch = pch, col = col)
  invisible(x)
}

# A one-line legend just above the plot box, clear of the points and the title.
legend_above <- function(legend, ...) {
  usr <- graphics::par("usr")
  graphics::legend(x = mean(usr[1:2]), y = usr[4], legend = legend, xjust = 0.5, yjust = 0,
                   horiz = TRUE, bty = "n", cex = 0.75, xpd = TRUE, ...)
}
