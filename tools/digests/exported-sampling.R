# Digests of what the exported sampling and estimation functions return (and
# the messages they fail with) over fixed seeds, frames and argument forms:
# matrices, integer matrices, data frames, strata, domains, samples given
# as indices. For comparing two builds of the R layer: run with each build's
# library and diff the two files.
# Usage: Rscript tools/digests/exported-sampling.R LIBDIR OUTFILE
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(larkspur, lib.loc = args[1]))
digest <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  saveRDS(x, f, version = 2, compress = FALSE)
  unname(tools::md5sum(f))
}
rows <- character()
add <- function(label, expr) {
  value <- tryCatch(expr, error = function(e) {
    structure(paste0(deparse(conditionCall(e)), ": ", conditionMessage(e)), class = "failure")
  })
  shown <- if (inherits(value, "failure")) paste("error:", value) else digest(value)
  rows[[length(rows) + 1L]] <<- paste(label, shown, sep = "\t")
}

for (seed in 1:3) {
  set.seed(seed)
  n <- 3000L
  xy <- cbind(x = runif(n), y = runif(n)) * 10^(seed - 2)
  whole <- matrix(sample(0:60, 2 * n, replace = TRUE), ncol = 2, dimnames = list(NULL, c("x", "y")))
  size <- rexp(n)
  strata <- factor(ifelse(xy[, 2] < median(xy[, 2]), "south", "north"))
  region <- ifelse(xy[, 1] < median(xy[, 1]), "west", "east")
  y <- xy[, 1] * 10 + rnorm(n)
  lab <- function(...) paste(..., seed)

  pi <- inclusion_probabilities(size, 150)
  add(lab("inclusion"), pi)
  add(lab("inclusion strata"), inclusion_probabilities(size, c(south = 70, north = 80), strata = strata))
  add(lab("hilbert default"), hilbert_order(xy))
  add(lab("hilbert 9 bits"), hilbert_order(as.data.frame(xy), bits = 9))
  add(lab("hilbert integer"), hilbert_order(whole))
  add(lab("systematic"), sample_systematic(pi, coords = xy, seed = seed))
  add(lab("systematic r3"), sample_systematic(pi, coords = whole, replicates = 3, seed = seed))
  add(lab("systematic order"), sample_systematic(pi, order = rev(seq_len(n)), replicates = 2, seed = seed))
  add(lab("systematic strata"), sample_systematic(pi, coords = xy, replicates = 2, seed = seed, strata = strata))
  lpm <- sample_local_pivotal(pi, xy, seed = seed)
  add(lab("lpm"), lpm)
  add(lab("lpm 1d"), sample_local_pivotal(pi, xy[, 1], seed = seed))
  add(lab("lpm 3d df"), sample_local_pivotal(pi, data.frame(xy, z = size), seed = seed))
  add(lab("lpm integer"), sample_local_pivotal(pi, whole, seed = seed))
  lpm_s <- sample_local_pivotal(pi, xy, seed = seed, strata = strata)
  add(lab("lpm strata"), lpm_s)
  add(lab("cube"), sample_cube(pi, cbind(pi, size), seed = seed))
  add(lab("cube default"), sample_cube(pi, seed = seed, coords = xy))
  add(lab("cube strata"), sample_cube(pi, cbind(pi, y), seed = seed, strata = strata))
  add(lab("ht"), ht_total(y, lpm))
  add(lab("ht sample values"), ht_total(y[lpm$units], lpm))
  add(lab("ht indices"), ht_total(y, lpm$units, pi = pi))
  add(lab("srs"), srs_variance(y, lpm))
  add(lab("srs N"), srs_variance(y, lpm$selected, population_size = 5000))
  add(lab("lmv"), local_mean_variance(y, lpm))
  add(lab("lmv k1"), local_mean_variance(y, lpm, k = 1))
  add(lab("lmv strata"), local_mean_variance(y, lpm_s))
  add(lab("balance"), spatial_balance(lpm))
  add(lab("balance first"), spatial_balance(lpm, ties = "first"))
  add(lab("balance integer"), spatial_balance(lpm$units, pi = pi, coords = whole))
  add(lab("balance strata"), spatial_balance(lpm_s))
  add(lab("estimate"), estimate_total(y, lpm))
  add(lab("estimate srs"), estimate_total(y, lpm, variance = "srs"))
  add(lab("estimate by"), estimate_total(y, lpm, by = region))
  add(lab("estimate by factor"), estimate_total(y, lpm, by = factor(region, c("west", "east", "north"))))
  add(lab("estimate by sample"), estimate_total(y[lpm$units], lpm, by = region[lpm$units], variance = "srs"))
  add(lab("estimate strata"), estimate_total(y, lpm_s, by = region))
  add(lab("estimate strata k2"), estimate_total(y, lpm_s, k = 2))

  # Refusals, each naming its argument.
  bad <- xy
  bad[17, 2] <- NA
  add(lab("lpm NA"), sample_local_pivotal(pi, bad, seed = seed))
  bad[17, 2] <- Inf
  add(lab("balance Inf"), spatial_balance(lpm, coords = bad))
  add(lab("cube pi"), sample_cube(c(pi[-1], 2), seed = seed))
  add(lab("inclusion NA"), inclusion_probabilities(c(NA, size[-1]), 10))
  add(lab("inclusion negative"), inclusion_probabilities(c(size[-1], -1), 10))
  add(lab("inclusion n"), inclusion_probabilities(size, 0.5))
  yna <- y
  yna[lpm$units[3]] <- NA
  add(lab("ht y NA"), ht_total(yna, lpm))
  add(lab("srs y NA"), srs_variance(yna, lpm))
  add(lab("lmv y NA"), local_mean_variance(yna, lpm))
  add(lab("estimate y NA"), estimate_total(yna, lpm))
  pbad <- pi
  pbad[lpm$units[5]] <- 0
  add(lab("ht pi 0"), ht_total(y, lpm$units, pi = pbad))
  add(lab("estimate pi 0"), estimate_total(y, lpm$units, pi = pbad, variance = "srs"))
  add(lab("estimate k0"), estimate_total(y, lpm, k = 0))
  add(lab("estimate one unit"), estimate_total(y, lpm$units[1], pi = pi, coords = xy))
  add(lab("estimate srs one unit"), estimate_total(y, lpm$units[1], pi = pi, variance = "srs"))
  add(lab("estimate by NA"), estimate_total(y, lpm, by = replace(region, lpm$units[2], NA)))
  add(lab("lmv strata one"), local_mean_variance(y, lpm, strata = replace(rep("a", n), lpm$units[1], "b")))
  add(lab("systematic strata small"), sample_systematic(pi, coords = xy, replicates = 80, seed = seed, strata = strata))
}
writeLines(rows, args[2])
