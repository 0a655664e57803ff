# Digests of ordinary results of every computing routine over fixed seeds,
# for comparing two builds bit for bit: run with each build's library and
# diff the two files.
# Usage: Rscript tools/digests/ordinary-results.R LIBDIR OUTFILE
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(larkspur, lib.loc = args[1]))
ns <- asNamespace("larkspur")
rs <- function(name) get(name, envir = ns)
digest <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  saveRDS(x, f, version = 2, compress = FALSE)
  unname(tools::md5sum(f))
}
rows <- character()
add <- function(label, expr) {
  value <- tryCatch(expr, error = function(e) structure(conditionMessage(e), class = "failure"))
  shown <- if (inherits(value, "failure")) paste("error:", value) else digest(value)
  rows[[length(rows) + 1L]] <<- paste(label, shown, sep = "\t")
}
flat <- function(m) as.vector(t(m))

for (seed in 1:5) {
  set.seed(seed)
  n <- 2000
  xy <- matrix(runif(2 * n), ncol = 2) * 10^(seed - 2)
  size <- rexp(n)
  pi <- rs("inclusion_probabilities_rs")(size, 200L)
  add(paste("inclusion", seed), pi)
  add(paste("local_pivotal 2d", seed), rs("local_pivotal_rs")(flat(xy), 2L, pi, seed))
  x3 <- cbind(xy, runif(n))
  add(paste("local_pivotal 3d", seed), rs("local_pivotal_rs")(flat(x3[1:400, ]), 3L, pi[1:400], seed))
  xb <- cbind(pi, size, xy)
  add(paste("cube", seed), rs("cube_rs")(flat(xb), 4L, pi, seed))
  ord <- rs("hilbert_order_rs")(flat(xy), 16L)
  add(paste("hilbert", seed), ord)
  add(paste("systematic", seed), rs("systematic_replicates_rs")(ord, pi, 4L, seed))
  s <- rs("local_pivotal_rs")(flat(xy), 2L, pi, seed)
  y <- size * 3 + rnorm(n)
  add(paste("ht", seed), rs("ht_total_rs")(y, pi, s))
  add(paste("srs", seed), rs("srs_variance_rs")(y, s, as.integer(n)))
  add(paste("lmv 2d", seed), rs("local_mean_variance_rs")(flat(xy), 2L, y, pi, s, 4L))
  add(paste("lmv 3d", seed), rs("local_mean_variance_rs")(flat(x3), 3L, y, pi, s, 3L))
  add(paste("balance 2d", seed), rs("spatial_balance_rs")(flat(xy), 2L, pi, s))
  add(paste("balance 3d", seed), rs("spatial_balance_rs")(flat(x3), 3L, pi, s))

  H <- 5 + 20 * seed
  sz <- as.integer(round(runif(H, 20, 3000)))
  sd <- runif(H, 0, 50)
  cost <- runif(H, 1, 9)
  add(paste("allocate budget", seed), rs("allocate_rs")(sz, sd, cost, sum(cost) * 40, "budget"))
  add(paste("allocate variance", seed), rs("allocate_rs")(sz, sd, cost, 1e9 * seed, "variance"))
  sdm <- matrix(runif(H * 3, 1, 40), H)
  add(paste("allocate_multi", seed), rs("allocate_multi_rs")(sz, cost, flat(sdm), rep(5e9, 3)))
  for (crit in c("minimax", "weighted", "average")) {
    add(paste("compromise", crit, seed),
        rs("allocate_compromise_rs")(sz, cost, flat(sdm), sum(cost) * 30, c(1, 2, 1), crit))
  }
  add(paste("two_stage budget", seed), rs("two_stage_rs")(400L, 25 * seed, 40, 200, 60, 4, 5000, "budget"))
  add(paste("two_stage variance", seed), rs("two_stage_rs")(400L, 25 * seed, 40, 200, 60, 4, 0.5, "variance"))
  add(paste("dual_frame", seed),
      rs("dual_frame_rs")(c(3000L, 500L, 8000L), c(10, 12, 8), c(3, 4, 2), 2, 1, 1, 1, -1, 500, "budget"))
  add(paste("simulate_calls", seed), rs("simulate_calls_rs")(runif(300), 6L, seed))
  add(paste("callback_factors", seed), lapply(c(0, 0.01, 0.3, 0.99, 1), function(p)
    rs("callback_factors_rs")(p, as.integer(10^seed))))

  m <- 40 + 10 * seed
  pts <- matrix(runif(2 * m), ncol = 2) * 10^(seed - 1)
  tm <- as.matrix(dist(pts))
  r <- rs("route_rs")(flat(tm), as.integer(m), c(0L, 1L), c(-1, 3), 0.5, 2:(m - 1L),
                      numeric(m), rep(1, m), Inf, 8, Inf, 150L, Inf, 0, 0.5, seed)
  add(paste("route", seed), r)
  r1 <- rs("route_rs")(flat(tm[1:30, 1:30]), 30L, 0L, -1, 0, 1:29, numeric(30), numeric(30),
                       Inf, Inf, Inf, 100L, Inf, 2, 0.5, seed)
  add(paste("route certified", seed), r1[c("routes", "total", "lower_bound")])
  tm12 <- tm[1:12, 1:12]
  add(paste("route exact", seed), rs("route_rs")(flat(tm12), 12L, 0L, -1, 0, 1:11, numeric(12),
                                                 numeric(12), Inf, 4, Inf, 100L, Inf, 0, 0.5, seed))
  done <- rs("simulate_calls_rs")(rep(0.5, m - 2L), 3L, seed)
  add(paste("route_calls", seed),
      rs("route_calls_rs")(flat(tm), as.integer(m), 0L, -1, 0, 2:(m - 1L), numeric(m), numeric(m),
                           Inf, 10, Inf, 80L, Inf, 0, 0.5, seed, done, 3L)[c("calls", "total", "visits")])
}

# The shared instances: coordinates into euclidean travel matrices.
inst <- Sys.getenv("LARKSPUR_INSTANCES", "/work/shared/instances")
read_tsp <- function(path) {
  lines <- readLines(path)
  a <- grep("NODE_COORD_SECTION", lines) + 1L
  b <- grep("^(EOF|DEMAND_SECTION)", lines)
  b <- if (length(b)) b[b > a][1L] - 1L else length(lines)
  v <- do.call(rbind, lapply(strsplit(trimws(lines[a:b]), "[[:space:]]+"), as.numeric))
  v[, 2:3]
}
for (f in c(file.path(inst, "tsp", c("eil51.tsp", "berlin52.tsp", "st70.tsp", "eil76.tsp", "kroA100.tsp")),
            file.path(inst, "cvrp", "X-n101-k25.vrp"))) {
  if (!file.exists(f)) next
  xy <- read_tsp(f)
  m <- nrow(xy)
  tm <- rs("travel_matrix_rs")(xy[, 1], xy[, 2], "euclidean")
  add(paste("travel", basename(f)), tm)
  r <- rs("route_rs")(tm, as.integer(m), 0L, -1, 0, 1:(m - 1L), numeric(m), rep(1, m), Inf, 12, Inf,
                      200L, Inf, 0, 0.5, 1)
  add(paste("route", basename(f)), r)
}
writeLines(rows, args[2])
