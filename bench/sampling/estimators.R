# The cube method, the spatial balance measure and the local-mean variance
# beside BalancedSampling: N uniform points in the unit square, equal
# probabilities n / N with n = N / 100. Prints one row per routine and N: our
# time, the peer's time and the ratio ours / peer (below 1 means we are
# faster). Times are the best of BENCH_REPS runs (default 3), elapsed seconds
# per call (short calls are repeated within a run);
# inputs are prepared outside the timings (our row-major coordinate vectors,
# the peer's matrices). Run through bench/sampling/run, or on its own from the
# repository root with bench/.lib holding an installed larkspur.
lib <- file.path("bench", ".lib")
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(.libPaths(), normalizePath(lib)))
source(file.path("tools", "install-packages.R"))
install_missing("BalancedSampling", lib = lib)
suppressPackageStartupMessages({
  library(larkspur)
  library(BalancedSampling)
})
ns <- asNamespace("larkspur")
sizes <- as.numeric(strsplit(Sys.getenv("BENCH_SIZES", "10000 100000 1000000"), "[ ,]+")[[1]])
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))

# Best of `reps` timings, each repeating the call enough times to span at
# least 0.2 s, so that millisecond calls are timed as well as slow ones.
time_it <- function(f) {
  k <- 1
  repeat {
    t <- system.time(for (i in seq_len(k)) f())[["elapsed"]]
    if (t >= 0.2 || k >= 4096) break
    k <- k * 4
  }
  best <- Inf
  for (i in seq_len(reps)) {
    invisible(gc())
    best <- min(best, system.time(for (j in seq_len(k)) f())[["elapsed"]] / k)
  }
  best
}

rows <- list()
add <- function(routine, n, ours, peer, peer_s, agree) {
  rows[[length(rows) + 1]] <<- data.frame(routine = routine, N = format(n, scientific = TRUE), ours_s = ours,
                                          peer = peer, peer_s = peer_s, ratio = ours / peer_s, agree = agree)
}

for (big_n in sizes) {
  set.seed(20261213)
  n <- big_n / 100
  xy <- cbind(runif(big_n), runif(big_n))
  coords <- as.vector(t(xy))
  pik <- rep(n / big_n, big_n)

  # Cube method balanced on the probabilities and both coordinates.
  bal <- cbind(pik, xy)
  x <- as.vector(t(bal))
  ours <- time_it(function() ns$cube_rs(x, 3L, pik, 1))
  peer <- time_it(function() BalancedSampling::cube(pik, bal))
  s <- ns$cube_rs(x, 3L, pik, 1)
  peer_s <- BalancedSampling::cube(pik, bal)
  # Both hit the sample size exactly; report how close each gets to the
  # coordinate totals (relative error of the Horvitz-Thompson estimate).
  err <- function(sel) max(abs(colSums(xy[sel, , drop = FALSE] / pik[sel]) - colSums(xy)) / colSums(xy))
  stopifnot(sum(s) == n, length(peer_s) == n)
  add("cube_rs", big_n, ours, "BalancedSampling::cube", peer,
      sprintf("size %d/%d, HT err %.1e/%.1e", sum(s), length(peer_s), err(s), err(peer_s)))

  # Voronoi spatial balance of that sample.
  ours <- time_it(function() ns$spatial_balance_rs(coords, 2L, pik, s))
  peer <- time_it(function() BalancedSampling::sb(pik, xy, which(s)))
  a <- ns$spatial_balance_rs(coords, 2L, pik, s)
  b <- BalancedSampling::sb(pik, xy, which(s))
  add("spatial_balance_rs", big_n, ours, "BalancedSampling::sb", peer,
      sprintf("%.6g vs %.6g", a, b))

  # Local-mean variance (k = 3, the peer's default) on the n sampled units.
  idx <- which(s)
  ys <- 10 * xy[idx, 1] + 5 * xy[idx, 2] + rnorm(n)
  xs <- xy[idx, , drop = FALSE]
  cs <- as.vector(t(xs))
  ps <- pik[idx]
  all_in <- rep(TRUE, n)
  ours <- time_it(function() ns$local_mean_variance_rs(cs, 2L, ys, ps, all_in, 3L))
  peer <- time_it(function() BalancedSampling::vsb(ps, ys, xs, 3L))
  a <- ns$local_mean_variance_rs(cs, 2L, ys, ps, all_in, 3L)
  b <- BalancedSampling::vsb(ps, ys, xs, 3L)
  add("local_mean_variance_rs", big_n, ours, "BalancedSampling::vsb", peer,
      sprintf("m = %d: %.6g vs %.6g", n, a, b))
}

table <- do.call(rbind, rows)
table <- table[order(match(table$routine, unique(table$routine))), ]
cat(sprintf("estimators and the cube method, best of %d runs, elapsed seconds, %s\n", reps, R.version.string))
print(format(table, digits = 3), row.names = FALSE)
