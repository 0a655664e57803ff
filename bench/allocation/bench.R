# Allocation routines at 10, 100 and 1000 strata against their nearest peers:
# PracTools::strAlloc (continuous cost-aware optimum), SamplingStrata::bethel
# (multivariate allocation) and PracTools::clusOpt2 (two-stage optimum).
lib <- file.path("bench", ".lib")
source(file.path("tools", "install-packages.R"))
# LARKSPUR_BENCH_OFFLINE=1 times only what is already installed.
if (Sys.getenv("LARKSPUR_BENCH_OFFLINE") != "1") {
  try(install_missing(c("PracTools", "SamplingStrata"), lib = lib))
}
have <- function(p) requireNamespace(p, quietly = TRUE)
ns <- asNamespace("larkspur")

time_it <- function(expr, reps = 3) {
  e <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(reps), function(i) system.time(eval(e, env), gcFirst = TRUE)[["elapsed"]], 0))
}

rows <- list()
add <- function(routine, size, ours, peer = NA_character_, peer_s = NA_real_, note = "") {
  rows[[length(rows) + 1]] <<- data.frame(routine = routine, strata = size, ours_s = ours, peer = peer,
                                          peer_s = peer_s, note = note)
}

strata <- function(H, J = 1) {
  set.seed(H * 7 + J)
  N <- sample(50:5000, H, replace = TRUE)
  cost <- runif(H, 1, 20)
  S <- matrix(runif(H * J, 1, 100), H, J)
  list(N = N, cost = cost, S = S, budget = 2 * sum(cost) + 0.1 * (sum(N * cost) - 2 * sum(cost)))
}

for (H in c(10L, 100L, 1000L)) {
  d <- strata(H)
  S <- d$S[, 1]
  # cost-aware allocation, both modes
  ours_b <- time_it(ns$allocate_rs(d$N, S, d$cost, d$budget, "budget"))
  rb <- ns$allocate_rs(d$N, S, d$cost, d$budget, "budget")
  ours_v <- time_it(ns$allocate_rs(d$N, S, d$cost, rb$variance, "variance"))
  if (have("PracTools")) {
    peer_b <- time_it(PracTools::strAlloc(Nh = d$N, Sh = S, cost = d$budget, ch = d$cost, alloc = "totcost"))
    pb <- PracTools::strAlloc(Nh = d$N, Sh = S, cost = d$budget, ch = d$cost, alloc = "totcost")
    note <- sprintf("continuous peer n total %.0f, ours %d", sum(pb$nh), sum(rb$n))
    add("allocate_rs budget", H, ours_b, "PracTools::strAlloc totcost", peer_b, note)
    peer_v <- time_it(PracTools::strAlloc(Nh = d$N, Sh = S, V0 = rb$variance / sum(d$N)^2, ch = d$cost,
                                          alloc = "totvar"))
    add("allocate_rs variance", H, ours_v, "PracTools::strAlloc totvar", peer_v)
  } else {
    add("allocate_rs budget", H, ours_b, "(PracTools not installed)")
    add("allocate_rs variance", H, ours_v, "(PracTools not installed)")
  }

  # multivariate allocation, three variables
  m <- strata(H, 3)
  sd_rm <- as.vector(t(m$S))
  two <- colSums(m$N^2 * m$S^2 / 2 - m$N * m$S^2)
  targets <- two * 0.05
  ours_m <- time_it(ns$allocate_multi_rs(m$N, m$cost, sd_rm, targets))
  rm <- ns$allocate_multi_rs(m$N, m$cost, sd_rm, targets)
  if (have("SamplingStrata")) {
    means <- matrix(50, H, 3)
    stratif <- data.frame(STRATO = seq_len(H), N = m$N, M1 = means[, 1], M2 = means[, 2], M3 = means[, 3],
                          S1 = m$S[, 1], S2 = m$S[, 2], S3 = m$S[, 3], COST = m$cost, CENS = 0, DOM1 = 1)
    totals <- colSums(m$N * means)
    errors <- data.frame(DOM = "DOM1", CV1 = sqrt(targets[1]) / totals[1], CV2 = sqrt(targets[2]) / totals[2],
                         CV3 = sqrt(targets[3]) / totals[3], domainvalue = 1)
    peer_m <- tryCatch(time_it(SamplingStrata::bethel(stratif, errors, minnumstrat = 2, printa = FALSE)),
                       error = function(e) NA_real_)
    pm <- tryCatch(SamplingStrata::bethel(stratif, errors, minnumstrat = 2, printa = FALSE),
                   error = function(e) NULL)
    note <- if (is.null(pm)) "peer failed" else sprintf("cost peer %.0f, ours %.0f", sum(pm * m$cost), rm$cost)
    add("allocate_multi_rs J=3", H, ours_m, "SamplingStrata::bethel", peer_m, note)
  } else {
    add("allocate_multi_rs J=3", H, ours_m, "(SamplingStrata not installed)")
  }

  # compromise allocation, each criterion with 5 and 20 variables
  for (J in c(5L, 20L)) {
    cdat <- strata(H, J)
    sd_c <- as.vector(t(cdat$S))
    for (crit in c("minimax", "weighted", "average")) {
      t <- time_it(ns$allocate_compromise_rs(cdat$N, cdat$cost, sd_c, cdat$budget, double(), crit), reps = 1)
      add(sprintf("allocate_compromise_rs J=%d %s", J, crit), H, t, "(no peer)")
    }
  }

  # dual-frame allocation: frame sizes grow with H, optimised theta
  sz <- as.integer(c(40, 15, 90) * H)
  ours_d <- time_it(ns$dual_frame_rs(sz, c(50, 80, 30), c(20, 35, 15), 10, 4, 1, 1.5, -1, 50 * H, "budget"))
  add("dual_frame_rs optimised theta", H, ours_d, "(no peer)", NA_real_, "frames of 55H and 105H units")

  # two-stage allocation: H secondary units per primary unit
  ours_t <- time_it(ns$two_stage_rs(5000L, H, 4, 40, 16, 1, 20000, "budget"))
  rt <- ns$two_stage_rs(5000L, H, 4, 40, 16, 1, 20000, "budget")
  if (have("PracTools")) {
    delta <- (4 - 40 / H) / (4 - 40 / H + 40)
    peer_t <- time_it(PracTools::clusOpt2(C1 = 16, C2 = 1, delta = max(delta, 1e-6), unit.rv = 1, tot.cost = 20000,
                                          cal.sw = 1))
    add("two_stage_rs budget", H, ours_t, "PracTools::clusOpt2", peer_t,
        sprintf("M = %d; ours n=%d m=%d", H, rt$n, rt$m))
  } else {
    add("two_stage_rs budget", H, ours_t, "(PracTools not installed)", NA_real_, sprintf("M = %d", H))
  }
}

out <- do.call(rbind, rows)
options(width = 200)
print(out, row.names = FALSE, right = FALSE)
slow <- out[out$strata == 1000 & out$ours_s > 1, ]
if (nrow(slow) > 0) {
  cat("\nCalls over one second at 1000 strata:\n")
  print(slow[, c("routine", "ours_s")], row.names = FALSE)
}
