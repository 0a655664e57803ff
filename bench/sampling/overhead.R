# R-level overhead of the exported sampling and estimation functions at
# N = 1e6 uniform points (n = N / 100): the CPU time of the exported call
# beside the CPU time of the registered routines it runs, called alone on
# the inputs the wrapper hands them. The overhead share is
# (exported - routines) / exported. Best of BENCH_REPS (default 3) runs.
# Usage: Rscript bench/sampling/overhead.R   (run through bench/sampling/run)
suppressPackageStartupMessages(library(larkspur))
ns <- asNamespace("larkspur")
n <- as.numeric(Sys.getenv("BENCH_OVERHEAD_N", "1000000"))
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))
source(file.path("bench", "sampling", "cpu-time.R"))
set.seed(3)
xy <- cbind(x = runif(n), y = runif(n))
flat <- as.vector(t(xy))
size <- rexp(n)
pik <- rep(0.01, n)
y <- xy[, 1] * 10 + rnorm(n)
s <- sample_local_pivotal(pik, xy, seed = 1)
sel <- s$selected
bits <- ns$hilbert_bits(xy)
ord <- ns$hilbert_order_rs(flat, bits)
cases <- list(
  inclusion_probabilities = list(
    function() inclusion_probabilities(size, n / 100),
    function() ns$inclusion_probabilities_rs(size, as.integer(n / 100))),
  hilbert_order = list(
    function() hilbert_order(xy),
    function() ns$hilbert_order_rs(flat, bits)),
  sample_systematic = list(
    function() sample_systematic(pik, coords = xy, seed = 1),
    function() {
      ns$hilbert_order_rs(flat, bits)
      ns$systematic_replicates_rs(ord, pik, 1L, 1)
    }),
  sample_local_pivotal = list(
    function() sample_local_pivotal(pik, xy, seed = 1),
    function() ns$local_pivotal_rs(flat, 2L, pik, 1)),
  sample_cube = list(
    function() sample_cube(pik, xy, seed = 1),
    function() ns$cube_rs(flat, 2L, pik, 1)),
  ht_total = list(
    function() ht_total(y, s),
    function() ns$ht_total_rs(y, pik, sel)),
  srs_variance = list(
    function() srs_variance(y, s),
    function() ns$srs_variance_rs(y, sel, as.integer(n))),
  local_mean_variance = list(
    function() local_mean_variance(y, s),
    function() ns$local_mean_variance_rs(flat, 2L, y, pik, sel, 4L)),
  spatial_balance = list(
    function() spatial_balance(s),
    function() ns$spatial_balance_split_rs(flat, 2L, pik, sel))
)
rows <- lapply(names(cases), function(nm) {
  total <- cpu(cases[[nm]][[1]])
  routine <- cpu(cases[[nm]][[2]])
  data.frame(func = nm, exported_s = total, routines_s = routine,
             overhead = round(max(0, total - routine) / total, 3))
})
tab <- do.call(rbind, rows)
cat(sprintf("R-level overhead at N = %g (CPU seconds, best of %d):\n", n, reps))
print(tab, row.names = FALSE)
