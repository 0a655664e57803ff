# Travel matrices and inclusion probabilities against their nearest peers.
lib <- file.path("bench", ".lib")
source(file.path("tools", "install-packages.R"))
try(install_missing("sampling", lib = lib))
ns <- asNamespace("larkspur")

time_it <- function(expr, reps = 3) {
  e <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(reps), function(i) system.time(eval(e, env), gcFirst = TRUE)[["elapsed"]], 0))
}

# Great-circle distances the way an R user would write them without a package.
haversine_r <- function(lat, lon) {
  p <- lat * pi / 180
  l <- lon * pi / 180
  a <- outer(p, p, function(x, y) sin((y - x) / 2)^2) +
    outer(cos(p), cos(p)) * outer(l, l, function(x, y) sin((y - x) / 2)^2)
  2 * 6371.0088 * asin(sqrt(a))
}

rows <- list()
set.seed(1)
for (n in c(1000L, 2000L, 4000L)) {
  x <- runif(n)
  y <- runif(n)
  lat <- runif(n, 45, 55)
  lon <- runif(n, 5, 15)
  ours_e <- time_it(ns$travel_matrix_rs(x, y, "euclidean"))
  base_e <- time_it(as.matrix(dist(cbind(x, y))))
  stopifnot(isTRUE(all.equal(matrix(ns$travel_matrix_rs(x, y, "euclidean"), n, n),
                             as.matrix(dist(cbind(x, y))), check.attributes = FALSE)))
  rows[[length(rows) + 1]] <- data.frame(routine = "travel_matrix_rs euclidean", size = n,
                                         peer = "as.matrix(dist())", ours_s = ours_e, peer_s = base_e)
  ours_h <- time_it(ns$travel_matrix_rs(lat, lon, "haversine"))
  base_h <- time_it(as.matrix(dist(cbind(lat, lon))))
  r_h <- time_it(haversine_r(lat, lon))
  stopifnot(isTRUE(all.equal(matrix(ns$travel_matrix_rs(lat, lon, "haversine"), n, n),
                             haversine_r(lat, lon), tolerance = 1e-12)))
  rows[[length(rows) + 1]] <- data.frame(routine = "travel_matrix_rs haversine", size = n,
                                         peer = "as.matrix(dist())", ours_s = ours_h, peer_s = base_h)
  rows[[length(rows) + 1]] <- data.frame(routine = "travel_matrix_rs haversine", size = n,
                                         peer = "vectorised R haversine", ours_s = ours_h, peer_s = r_h)
}

big_n <- 1e6
size <- rlnorm(big_n, sdlog = 1.5)
ours_ip <- time_it(ns$inclusion_probabilities_rs(size, 10000L))
if (requireNamespace("sampling", quietly = TRUE)) {
  peer_ip <- time_it(sampling::inclusionprobabilities(size, 10000))
  stopifnot(isTRUE(all.equal(ns$inclusion_probabilities_rs(size, 10000L),
                             sampling::inclusionprobabilities(size, 10000), tolerance = 1e-12)))
  rows[[length(rows) + 1]] <- data.frame(routine = "inclusion_probabilities_rs", size = big_n,
                                         peer = "sampling::inclusionprobabilities",
                                         ours_s = ours_ip, peer_s = peer_ip)
} else {
  rows[[length(rows) + 1]] <- data.frame(routine = "inclusion_probabilities_rs", size = big_n,
                                         peer = "(sampling not installed)", ours_s = ours_ip, peer_s = NA)
}

options(width = 150)
out <- do.call(rbind, rows)
out$ratio <- round(out$ours_s / out$peer_s, 3)
cat(sprintf("machine: %s, %d cores; best of 3 runs, seconds\n", R.version.string, parallel::detectCores()))
out$size <- format(out$size, scientific = FALSE, big.mark = ",")
print(out, row.names = FALSE)
