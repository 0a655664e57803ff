# The local pivotal method and the balance measure on the layouts of real
# frames, beside BalancedSampling's lpm2 and sb: uniform points, one far
# outlier, one and five coordinates, all units at one point, units geocoded
# to 20 centroids, tight clusters. Then the local pivotal and cube methods at
# 1e6 and 1e7 uniform points with their peak working memory, through the
# routine (row-major input) and through the exported sample_local_pivotal()
# on an R matrix.
#
# Times are CPU seconds of this process (user + system, best of BENCH_REPS,
# default 1), since the machine may be shared. Peer runs that would take
# hours (the quadratic cases at 1e6) are left out and shown as NA.
# Peak memory beyond the inputs is measured in a child process: the peak
# resident set is reset once the inputs exist, and the growth of the peak
# during the call is divided by N.
# Usage: Rscript bench/sampling/layouts.R   (run through bench/sampling/run)
suppressPackageStartupMessages({
  library(larkspur)
  library(BalancedSampling)
})
ns <- asNamespace("larkspur")
sizes <- as.numeric(strsplit(Sys.getenv("BENCH_LAYOUT_SIZES", "40000 1000000"), "[ ,]+")[[1]])
big <- as.numeric(Sys.getenv("BENCH_BIG", "10000000"))
reps <- as.integer(Sys.getenv("BENCH_REPS", "1"))

source(file.path("bench", "sampling", "cpu-time.R"))

make_layout <- function(kind, n) {
  set.seed(1)
  switch(kind,
    uniform = cbind(runif(n), runif(n)),
    outlier = rbind(cbind(runif(n - 1), runif(n - 1)), c(1000, 1000)),
    d1 = matrix(runif(n), ncol = 1),
    d5 = matrix(runif(5 * n), ncol = 5),
    one_point = matrix(0.5, n, 2),
    centroids20 = matrix(runif(40), 20)[sample(20, n, replace = TRUE), ],
    clustered = matrix(runif(40), 20)[sample(20, n, replace = TRUE), ] + rnorm(2 * n, sd = 1e-3)
  )
}
# Peer runs left out: quadratic in N for the peer on these layouts.
peer_limit <- c(one_point = 40000, centroids20 = 40000)

rows <- list()
for (n in sizes) {
  for (kind in c("uniform", "outlier", "d1", "d5", "one_point", "centroids20", "clustered")) {
    x <- make_layout(kind, n)
    pik <- rep(0.01, n)  # n / 100 units
    flat <- as.vector(t(x))
    d <- ncol(x)
    s <- NULL
    ours <- cpu(function() s <<- ns$local_pivotal_rs(flat, d, pik, 1))
    run_peer <- is.na(peer_limit[kind]) || n <= peer_limit[kind]
    peer <- if (run_peer) cpu(function() lpm2(pik, x)) else NA
    bal <- cpu(function() ns$spatial_balance_split_rs(flat, d, pik, s))
    sbt <- if (run_peer) cpu(function() sb(pik, x, which(s))) else NA
    sb_ours <- ns$spatial_balance_split_rs(flat, d, pik, s)
    sb_peer <- if (run_peer) sb(pik, x, which(s)) else NA
    rows[[length(rows) + 1]] <- data.frame(
      layout = kind, N = n, lpm = ours, lpm2 = peer, ratio = ours / peer,
      balance = bal, sb = sbt, balance_ratio = bal / sbt,
      rel_diff_sb = abs(sb_ours - sb_peer) / sb_peer)
    cat(sprintf("%-12s N=%-8g lpm %7.3f  lpm2 %7.3f  ratio %5.2f  balance %6.3f  sb %6.3f  ratio %5.2f  |ours-sb|/sb %.1e\n",
                kind, n, ours, peer, ours / peer, bal, sbt, bal / sbt, abs(sb_ours - sb_peer) / sb_peer))
  }
}
tab <- do.call(rbind, rows)

# Near-linear growth: outlier, d = 1 and d = 5 against the uniform case at
# the largest size.
top <- tab[tab$N == max(sizes), ]
cat("\nAt N =", max(sizes), "each layout's time over the uniform case:\n")
print(setNames(round(top$lpm / top$lpm[top$layout == "uniform"], 2), top$layout))

# 1e6 and 1e7 uniform points: time and peak memory beyond the inputs, in a
# child process per run.
child <- '
  args <- commandArgs(trailingOnly = TRUE)
  suppressPackageStartupMessages({ library(larkspur); library(BalancedSampling) })
  ns <- asNamespace("larkspur")
  what <- args[1]; n <- as.numeric(args[2])
  set.seed(2)
  x <- cbind(runif(n), runif(n))
  pik <- rep(0.01, n)
  flat <- as.vector(t(x))
  xb <- as.vector(t(cbind(pik, x)))
  invisible(gc())
  status <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  cat("5", file = "/proc/self/clear_refs")
  base <- status("VmRSS")
  t <- system.time(switch(what,
    lpm = ns$local_pivotal_rs(flat, 2L, pik, 1),
    lpm_exported = sample_local_pivotal(pik, x, seed = 1),
    lpm2 = lpm2(pik, x),
    cube = ns$cube_rs(xb, 3L, pik, 1),
    bcube = cube(pik, cbind(pik, x))))
  peak <- status("VmHWM")
  cat(t[["user.self"]] + t[["sys.self"]], (peak - base) / n, "\n")
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
run_child <- function(what, n) {
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(script, what, format(n, scientific = FALSE)),
                                  stdout = TRUE, stderr = FALSE))
  v <- as.numeric(strsplit(trimws(out[length(out)]), " ")[[1]])
  if (length(v) != 2) v <- c(NA, NA)
  v
}
cat("\nUniform points, CPU seconds and peak bytes per unit beyond the inputs:\n")
big_rows <- list()
for (what in c("lpm", "lpm_exported", "lpm2", "cube", "bcube")) {
  for (n in c(1e6, big)) {
    v <- run_child(what, n)
    big_rows[[length(big_rows) + 1]] <- data.frame(method = what, N = n, cpu = v[1], bytes_per_unit = v[2])
    cat(sprintf("%-12s N=%-9g cpu %8.2f s  peak %7.1f bytes/unit\n", what, n, v[1], v[2]))
  }
}
bt <- do.call(rbind, big_rows)
growth <- function(m) bt$cpu[bt$method == m & bt$N == big] / bt$cpu[bt$method == m & bt$N == 1e6]
cat(sprintf("\nGrowth from 1e6 to %g: lpm %.1fx (exported %.1fx), lpm2 %.1fx, cube %.1fx, BalancedSampling cube %.1fx\n",
            big, growth("lpm"), growth("lpm_exported"), growth("lpm2"), growth("cube"), growth("bcube")))
