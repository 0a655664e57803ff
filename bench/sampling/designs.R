# Sampling designs beside their CRAN peers: N uniform points in the unit
# square, equal probabilities n / N with n = N / 100. Prints one row per
# routine and N: our time, the peer's time and the ratio ours / peer (below 1
# means we are faster). Times are the best of BENCH_REPS runs (default 3),
# elapsed seconds. Run through bench/sampling/run.
suppressPackageStartupMessages({
  library(larkspur)
  library(BalancedSampling)
  library(sampling)
})
ns <- asNamespace("larkspur")
sizes <- as.numeric(strsplit(Sys.getenv("BENCH_SIZES", "10000 100000 1000000"), "[ ,]+")[[1]])
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))

# Best of `reps` timings; calls faster than 0.1 s are repeated within one
# timing so that the clock's millisecond resolution does not decide.
time_it <- function(f) {
  first <- system.time(f())[["elapsed"]]
  inner <- if (first < 0.1) as.integer(ceiling(0.1 / max(first, 1e-3))) else 1L
  best <- Inf
  for (i in seq_len(reps)) {
    invisible(gc())
    best <- min(best, system.time(for (k in seq_len(inner)) f())[["elapsed"]] / inner)
  }
  best
}

# The Hilbert order written as an R user would, vectorised over the points:
# the same grid coordinates (rounding halves away from zero) and the same
# index, then a stable order(). It doubles as a check of our result.
hilbert_order_r <- function(x, y, bits) {
  side <- max(max(x) - min(x), max(y) - min(y), .Machine$double.xmin)
  h <- 2^bits - 1
  grid <- function(v) {
    v <- v / side * h
    t <- trunc(v)
    t + (v - t >= 0.5)
  }
  gx <- grid(x - min(x))
  gy <- grid(y - min(y))
  n <- 2^bits
  d <- numeric(length(x))
  s <- n / 2
  while (s >= 1) {
    rx <- as.integer(bitwAnd(gx, s) > 0)
    ry <- as.integer(bitwAnd(gy, s) > 0)
    d <- d + s * s * bitwXor(3L * rx, ry)
    flip <- ry == 0L & rx == 1L
    gx[flip] <- n - 1 - gx[flip]
    gy[flip] <- n - 1 - gy[flip]
    swap <- ry == 0L
    tmp <- gx[swap]
    gx[swap] <- gy[swap]
    gy[swap] <- tmp
    s <- s / 2
  }
  order(d) - 1L
}

rows <- list()
add <- function(routine, n, ours, peer, peer_s) {
  rows[[length(rows) + 1]] <<- data.frame(routine = routine, N = format(n, scientific = TRUE), ours_s = ours,
                                          peer = peer, peer_s = peer_s, ratio = ours / peer_s)
}

for (big_n in sizes) {
  set.seed(20261213)
  n <- big_n / 100
  xy <- cbind(runif(big_n), runif(big_n))
  coords <- as.vector(t(xy))  # row-major x, y pairs (data preparation, not timed)
  pik <- rep(n / big_n, big_n)

  # Local pivotal method 2.
  ours <- time_it(function() ns$local_pivotal_rs(coords, 2L, pik, 1))
  peer <- time_it(function() BalancedSampling::lpm2(pik, xy))
  stopifnot(sum(ns$local_pivotal_rs(coords, 2L, pik, 1)) == n)
  add("local_pivotal_rs", big_n, ours, "BalancedSampling::lpm2", peer)

  # Hilbert order at 16 bits.
  ours <- time_it(function() ns$hilbert_order_rs(coords, 16L))
  peer <- time_it(function() hilbert_order_r(xy[, 1], xy[, 2], 16))
  stopifnot(identical(ns$hilbert_order_rs(coords, 16L), hilbert_order_r(xy[, 1], xy[, 2], 16)))
  add("hilbert_order_rs", big_n, ours, "vectorised R, same index", peer)

  # One systematic PPS sample along the unit order.
  ord <- seq_len(big_n) - 1L
  ours <- time_it(function() ns$systematic_replicates_rs(ord, pik, 1L, 1))
  peer <- time_it(function() sampling::UPsystematic(pik))
  stopifnot(sum(ns$systematic_replicates_rs(ord, pik, 1L, 1)) == n)
  add("systematic_replicates_rs", big_n, ours, "sampling::UPsystematic", peer)

  # Inclusion probabilities from skewed sizes.
  size <- rlnorm(big_n, sdlog = 1.5)
  ours <- time_it(function() ns$inclusion_probabilities_rs(size, as.integer(n)))
  peer <- time_it(function() sampling::inclusionprobabilities(size, n))
  stopifnot(isTRUE(all.equal(ns$inclusion_probabilities_rs(size, as.integer(n)),
                             sampling::inclusionprobabilities(size, n), tolerance = 1e-12)))
  add("inclusion_probabilities_rs", big_n, ours, "sampling::inclusionprobabilities", peer)
}

table <- do.call(rbind, rows)
table <- table[order(match(table$routine, unique(table$routine))), ]
load <- if (file.exists("/proc/loadavg")) paste("load average", paste(scan("/proc/loadavg", what = "", n = 3,
                                                                             quiet = TRUE), collapse = " ")) else ""
cat(sprintf("sampling designs: best of %d runs, elapsed seconds, %s, %d cores, %s\n", reps, R.version.string,
            parallel::detectCores(), load))
cat(sprintf("%-28s %6s %9s  %-34s %9s %7s\n", "routine", "N", "ours_s", "peer", "peer_s", "ratio"))
for (k in seq_len(nrow(table))) {
  with(table[k, ], cat(sprintf("%-28s %6s %9.4f  %-34s %9.4f %7.3f\n", routine, N, ours_s, peer, peer_s, ratio)))
}
