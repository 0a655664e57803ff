# Digests of the sampling designs and estimators over fixed seeds and layouts
# at ordinary scales: local pivotal samples (d = 1, 2, 3, 5), cube samples,
# systematic replicates, Hilbert orders, spatial balance and local-mean
# variance values. Speed work must leave every line of the output unchanged.
# Usage: Rscript tools/digests/sampling.R LIBDIR OUTFILE
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
out <- args[2]
library(larkspur, lib.loc = lib)
ns <- asNamespace("larkspur")
rs <- function(name) get(name, envir = ns)

# A compact digest of any vector: its values printed to the last bit, hashed.
digest <- function(v) {
  txt <- if (is.double(v)) sprintf("%a", v) else as.character(as.integer(v))
  f <- tempfile()
  writeLines(txt, f)
  on.exit(unlink(f))
  unname(tools::md5sum(f))
}

layouts <- function(n, d, seed) {
  set.seed(seed)
  list(
    uniform = matrix(runif(n * d), ncol = d),
    metres = matrix(round(runif(n * d, 0, 1e5), 1) + 4e5, ncol = d),
    grid = {
      side <- ceiling(n^(1 / d))
      g <- as.matrix(expand.grid(rep(list(seq_len(side) / 10), d)))
      g[seq_len(n), , drop = FALSE]
    },
    duplicated = {
      m <- matrix(runif(ceiling(n / 3) * d), ncol = d)
      m[rep(seq_len(nrow(m)), 3)[seq_len(n)], , drop = FALSE]
    },
    clustered = {
      centres <- matrix(runif(8 * d), ncol = d)
      centres[sample(8, n, replace = TRUE), , drop = FALSE] + rnorm(n * d, sd = 0.01)
    }
  )
}

rows <- character()
add <- function(...) rows <<- c(rows, paste(..., sep = "\t"))
for (d in c(1L, 2L, 3L, 5L)) {
  for (n in c(50L, 2000L)) {
    for (seed in 1:3) {
      lay <- layouts(n, d, seed)
      set.seed(100 + seed)
      pi <- rs("inclusion_probabilities_rs")(rexp(n), as.integer(n / 10))
      for (nm in names(lay)) {
        xy <- lay[[nm]]
        flat <- as.vector(t(xy))
        s <- rs("local_pivotal_rs")(flat, d, pi, seed)
        add("lpm", d, n, seed, nm, digest(s))
        add("balance", d, n, seed, nm, digest(rs("spatial_balance_rs")(flat, d, pi, s)))
        y <- xy[, 1] * 10 + seq_len(n) %% 7
        for (k in c(1L, 4L)) {
          add("lmv", d, n, seed, nm, k, digest(rs("local_mean_variance_rs")(flat, d, y, pi, s, k)))
        }
        if (d == 2L) {
          add("hilbert", d, n, seed, nm, digest(rs("hilbert_order_rs")(flat, 16L)))
          o <- rs("hilbert_order_rs")(flat, 16L)
          add("systematic", d, n, seed, nm, digest(rs("systematic_replicates_rs")(o, pi, 2L, seed)))
        }
        x <- cbind(pi, xy)
        add("cube", d, n, seed, nm, digest(rs("cube_rs")(as.vector(t(x)), ncol(x), pi, seed)))
      }
    }
  }
}
# Large planar frames take the index's staged path.
for (seed in 1:2) {
  set.seed(seed)
  n <- 60000L
  xy <- cbind(runif(n), runif(n))
  pi <- rep(0.01, n)
  s <- rs("local_pivotal_rs")(as.vector(t(xy)), 2L, pi, seed)
  add("lpm-large", 2L, n, seed, "uniform", digest(s))
  add("balance-large", 2L, n, seed, "uniform", digest(rs("spatial_balance_rs")(as.vector(t(xy)), 2L, pi, s)))
}
# Frames past the caches, where the designs use their largest-frame layouts:
# uniform planar points, a far outlier and clusters (the tree), one and five
# coordinates, and the local-mean variance over them.
big_layouts <- list(
  uniform = function(n) cbind(runif(n), runif(n)),
  outlier = function(n) rbind(cbind(runif(n - 1), runif(n - 1)), c(1000, 1000)),
  clustered = function(n) matrix(runif(40), 20)[sample(20, n, replace = TRUE), ] + rnorm(2 * n, sd = 1e-3),
  d1 = function(n) matrix(runif(n), ncol = 1),
  d5 = function(n) matrix(runif(5 * n), ncol = 5)
)
for (nm in names(big_layouts)) {
  for (n in c(300000L, if (nm == "uniform") 1000000L)) {
    set.seed(7)
    xy <- big_layouts[[nm]](n)
    d <- ncol(xy)
    flat <- as.vector(t(xy))
    pi <- rep(0.01, n)
    s <- rs("local_pivotal_rs")(flat, d, pi, 3)
    add("lpm-big", d, n, 3, nm, digest(s))
    add("balance-big", d, n, 3, nm, digest(rs("spatial_balance_rs")(flat, d, pi, s)))
    add("lmv-big", d, n, 3, nm, digest(rs("local_mean_variance_rs")(flat, d, xy[, 1] + seq_len(n) %% 5, pi, s, 4L)))
  }
}
writeLines(rows, out)
cat(length(rows), "digests written to", out, "\n")
