# R-level overhead of the exported sampling and estimation functions at
# N = 1e6 uniform points (n = N / 100): the CPU time of the exported call
# beside the CPU time of the registered routines it runs, called alone on
# the inputs the wrapper hands them (R matrices as R stores them where the
# installed package passes them so; the flat row-major copies of older
# builds otherwise, so that the script also measures those builds). The
# overhead share is (exported - routines) / exported. Each time is the best
# of BENCH_REPS (default 3) runs; calls that take a few milliseconds are
# repeated within a run (column `times`) and timed per call. Where the
# routines include a native pass over the whole frame that only serves the
# R layer (checking and gathering the sampled units, reading stratum
# labels), `pass_s` is its time, and `with_pass` the share when that pass
# is counted as overhead too.
# Usage: Rscript bench/sampling/overhead.R   (run through bench/sampling/run;
# BENCH_OVERHEAD_CASES picks functions by the names of the table's rows)
suppressPackageStartupMessages(library(larkspur))
ns <- asNamespace("larkspur")
n <- as.numeric(Sys.getenv("BENCH_OVERHEAD_N", "1000000"))
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))
source(file.path("bench", "sampling", "cpu-time.R"))
has <- function(routine) exists(routine, envir = ns, inherits = FALSE)
set.seed(3)
xy <- cbind(x = runif(n), y = runif(n))
flat <- as.vector(t(xy))
size <- rexp(n)
pik <- rep(0.01, n)
y <- xy[, 1] * 10 + rnorm(n)
strata <- factor(ifelse(xy[, 2] < 0.5, "south", "north"))
region <- ifelse(xy[, 1] < 0.5, "west", "east")
s <- sample_local_pivotal(pik, xy, seed = 1)
sel <- s$selected
units <- which(sel)
m <- length(units)
s_strat <- sample_local_pivotal(pik, xy, seed = 1, strata = strata)
sel_strat <- s_strat$selected
bits <- ns$hilbert_bits(xy)
col_layout <- has("hilbert_order_matrix_rs")

# The routines each exported call runs, on the inputs it hands them.
hilbert_alone <- if (col_layout) function() ns$hilbert_order_matrix_rs(xy, bits) else
  function() ns$hilbert_order_rs(flat, bits)
ord <- if (col_layout) hilbert_alone() else hilbert_alone() + 1L
systematic_alone <- if (col_layout) function() ns$systematic_sample_rs(ord, pik, 1L, 1) else
  function() ns$systematic_replicates_rs(ord - 1L, pik, 1L, 1)
lpm_alone <- if (col_layout) function(c, p, seed) ns$local_pivotal_matrix_rs(c, ncol(c), p, seed) else
  function(c, p, seed) ns$local_pivotal_rs(as.vector(t(c)), ncol(c), p, seed)
cube_alone <- if (col_layout) function(x, p, seed) ns$cube_matrix_rs(x, ncol(x), p, seed) else
  function(x, p, seed) ns$cube_rs(as.vector(t(x)), ncol(x), p, seed)
balance_alone <- if (col_layout) function(c, p, s) ns$spatial_balance_split_matrix_rs(c, ncol(c), p, s) else
  function(c, p, s) ns$spatial_balance_split_rs(as.vector(t(c)), ncol(c), p, s)
by_level <- function(f) {
  for (h in levels(strata)) {
    idx <- which(strata == h)
    f(idx)
  }
}
# Builds that draw stratified probabilities and systematic samples in one
# pass over the units; older ones loop over the strata (inputs split
# beforehand).
strata_pass <- has("systematic_strata_rs")
parts <- lapply(levels(strata), function(h) {
  idx <- which(strata == h)
  list(idx = idx, xy = xy[idx, , drop = FALSE], flat = as.vector(t(xy[idx, , drop = FALSE])),
       pi = pik[idx], sel = sel_strat[idx], sampled = which(strata == h & sel_strat))
})
lmv_flat <- as.vector(t(xy[units, , drop = FALSE]))
lmv_alone <- function(z) ns$local_mean_variance_rs(lmv_flat, 2L, z[units], pik[units], rep(TRUE, m), 4L)
# Builds whose local_mean_variance() hands the whole matrix in place, and
# whose estimate_total() works on the sampled units alone.
in_place_lmv <- has("local_mean_variance_matrix_rs")
lmv_whole <- if (in_place_lmv) function() ns$local_mean_variance_matrix_rs(xy, 2L, y, pik, sel, 4L) else
  function() lmv_alone(y)
every <- rep(TRUE, m)
# Builds whose estimate_total() checks the frame and gathers the sampled
# units in one native pass: that pass, then the estimators on its output.
frame_pass <- has("sampled_units_rs")
pass_alone <- function(groups = NULL) {
  ns$sampled_units_rs(y, pik, sel, xy, 2L, if (is.null(groups)) integer(0) else groups, nlevels(groups))
}
pass <- if (frame_pass) pass_alone() else NULL
estimate_alone <- function(z, o, l) {
  if (frame_pass) {
    zs <- z[units]
    ns$ht_total_rs(zs, pass$pi, every)
    ns$ht_total_rs(o[units], pass$pi, every)
    ns$local_mean_variance_rs(pass$coords, 2L, zs, pass$pi, every, 4L)
    ns$local_mean_variance_rs(pass$coords, 2L, l[units], pass$pi, every, 4L)
  } else if (in_place_lmv) {
    zs <- z[units]
    ns$ht_total_rs(zs, pik[units], every)
    ns$ht_total_rs(o[units], pik[units], every)
    ns$local_mean_variance_rs(lmv_flat, 2L, zs, pik[units], every, 4L)
    ns$local_mean_variance_rs(lmv_flat, 2L, l[units], pik[units], every, 4L)
  } else {
    ns$ht_total_rs(z, pik, sel)
    ns$ht_total_rs(o, pik, sel)
    lmv_alone(z)
    lmv_alone(l)
  }
}
# estimate_total(y, s): per domain (one here), two totals and two variances.
one <- rep(1, n)
ht_all <- ns$ht_total_rs(y, pik, sel)
count_all <- ns$ht_total_rs(one, pik, sel)
lin <- (y - ht_all / count_all * one) / count_all
strata_labels <- as.character(strata)
sel_s <- which(sel_strat)
lin_strat <- local({
  ht <- sum((y / pik)[sel_s])
  count <- sum((1 / pik)[sel_s])
  (y - ht / count) / count
})
# estimate_total(y, s, by = region): the same for each of two domains.
domains <- lapply(c("east", "west"), function(d) {
  inside <- sel & region == d
  z <- ifelse(inside, y, 0)
  o <- ifelse(inside, 1, 0)
  list(z = z, one = o, lin = (z - sum((z / pik)[sel]) / sum((o / pik)[sel]) * o))
})

cases <- list(
  inclusion_probabilities = list(
    function() inclusion_probabilities(size, n / 100),
    function() ns$inclusion_probabilities_rs(size, as.integer(n / 100)), times = 20),
  hilbert_order = list(function() hilbert_order(xy), hilbert_alone),
  sample_systematic = list(
    function() sample_systematic(pik, coords = xy, seed = 1),
    function() {
      hilbert_alone()
      systematic_alone()
    }),
  sample_local_pivotal = list(
    function() sample_local_pivotal(pik, xy, seed = 1),
    function() lpm_alone(xy, pik, 1)),
  sample_cube = list(
    function() sample_cube(pik, xy, seed = 1),
    function() cube_alone(xy, pik, 1)),
  ht_total = list(
    function() ht_total(y, s),
    function() ns$ht_total_rs(y, pik, sel), times = 20),
  srs_variance = list(
    function() srs_variance(y, s),
    function() ns$srs_variance_rs(y, sel, as.integer(n)), times = 20),
  local_mean_variance = list(
    function() local_mean_variance(y, s),
    lmv_whole, times = 20),
  spatial_balance = list(
    function() spatial_balance(s),
    function() balance_alone(xy, pik, sel)),
  estimate_total = list(
    function() estimate_total(y, s),
    function() {
      if (frame_pass) pass_alone()
      estimate_alone(y, one, lin)
    }, pass = function() if (frame_pass) pass_alone(), times = 5),
  `estimate_total by` = list(
    function() estimate_total(y, s, by = region),
    function() {
      if (frame_pass) pass_alone()
      for (d in domains) estimate_alone(d$z, d$one, d$lin)
    }, pass = function() if (frame_pass) pass_alone(), times = 5),
  `estimate_total strata` = list(
    function() estimate_total(y, s_strat),
    function() {
      if (frame_pass) {
        p <- pass_alone(strata)
        xy_s <- matrix(p$coords, ncol = 2L, byrow = TRUE)
        ev <- rep(TRUE, length(p$units))
        o <- rep(1, length(p$units))
        total <- ns$ht_total_rs(p$y, p$pi, ev)
        count <- ns$ht_total_rs(o, p$pi, ev)
        ns$local_mean_variance_strata_rs(xy_s, 2L, p$y, p$pi, ev, p$groups, nlevels(strata), 4L)
        ns$local_mean_variance_strata_rs(xy_s, 2L, (p$y - total / count * o) / count, p$pi, ev, p$groups,
                                         nlevels(strata), 4L)
      } else {
        for (z in list(y, lin_strat)) {
          for (q in parts) {
            u <- q$sampled
            ns$local_mean_variance_rs(as.vector(t(xy[u, , drop = FALSE])), 2L, z[u], pik[u], rep(TRUE, length(u)), 4L)
          }
        }
      }
    }, pass = function() if (frame_pass) pass_alone(strata), times = 5),
  `sample_local_pivotal strata` = list(
    function() sample_local_pivotal(pik, xy, seed = 1, strata = strata),
    function() for (p in parts) lpm_alone(p$xy, p$pi, 1)),
  `sample_cube strata` = list(
    function() sample_cube(pik, xy, seed = 1, strata = strata),
    function() {
      if (has("cube_strata_rs")) ns$cube_strata_rs(xy, 2L, pik, strata, nlevels(strata), 1) else
        for (p in parts) cube_alone(p$xy, p$pi, 1)
    }),
  `sample_systematic strata` = list(
    function() sample_systematic(pik, coords = xy, seed = 1, strata = strata),
    function() {
      hilbert_alone()
      if (strata_pass) {
        ns$systematic_strata_rs(ord, pik, strata, nlevels(strata), 1L, 1)
      } else {
        for (p in parts) {
          if (col_layout) ns$systematic_sample_rs(seq_along(p$idx), p$pi, 1L, 1) else
            ns$systematic_replicates_rs(seq_along(p$idx) - 1L, p$pi, 1L, 1)
        }
      }
    }),
  `inclusion_probabilities strata` = list(
    function() inclusion_probabilities(size, c(north = n / 200, south = n / 200), strata = strata),
    function() {
      if (strata_pass) {
        ns$inclusion_probabilities_strata_rs(size, strata, rep(as.integer(n / 200), 2L))
      } else {
        for (p in parts) ns$inclusion_probabilities_rs(size[p$idx], as.integer(n / 200))
      }
    }, times = 5),
  `spatial_balance strata` = list(
    function() spatial_balance(s_strat),
    function() for (p in parts) balance_alone(p$xy, p$pi, p$sel)),
  `local_mean_variance strata` = list(
    function() local_mean_variance(y, s_strat),
    function() {
      if (has("local_mean_variance_strata_rs")) {
        return(ns$local_mean_variance_strata_rs(xy, 2L, y, pik, sel_strat, strata, nlevels(strata), 4L))
      }
      for (p in parts) {
        u <- p$sampled
        ns$local_mean_variance_rs(as.vector(t(xy[u, , drop = FALSE])), 2L, y[u], pik[u], rep(TRUE, length(u)), 4L)
      }
    }, times = 10),
  `local_mean_variance strata labels` = list(
    function() local_mean_variance(y, s_strat, strata = strata_labels),
    function() {
      if (has("stratum_labels_rs")) {
        ns$stratum_labels_rs(strata_labels)
        ns$stratum_codes_rs(strata_labels, levels(strata))
      }
      ns$local_mean_variance_strata_rs(xy, 2L, y, pik, sel_strat, strata, nlevels(strata), 4L)
    }, pass = function() {
      if (has("stratum_labels_rs")) {
        ns$stratum_labels_rs(strata_labels)
        ns$stratum_codes_rs(strata_labels, levels(strata))
      }
    }, times = 5)
)
# BENCH_OVERHEAD_CASES="ht_total,estimate_total" times only those functions.
only <- strsplit(Sys.getenv("BENCH_OVERHEAD_CASES"), ",", fixed = TRUE)[[1]]
if (length(only)) cases <- cases[names(cases) %in% only]
rows <- lapply(names(cases), function(nm) {
  times <- if (is.null(cases[[nm]]$times)) 1L else cases[[nm]]$times
  total <- cpu(cases[[nm]][[1]], times)
  routine <- cpu(cases[[nm]][[2]], times)
  pass <- if (is.null(cases[[nm]]$pass)) 0 else cpu(cases[[nm]]$pass, times)
  data.frame(func = nm, times = times, exported_s = round(total, 4), routines_s = round(routine, 4),
             pass_s = round(pass, 4), overhead = round(max(0, total - routine) / total, 3),
             with_pass = round(max(0, total - routine + pass) / total, 3))
})
tab <- do.call(rbind, rows)
cat(sprintf("R-level overhead at N = %g (CPU seconds per call, best of %d runs%s):\n", n, reps,
            if (col_layout) "" else "; routines on row-major copies"))
print(tab, row.names = FALSE)
