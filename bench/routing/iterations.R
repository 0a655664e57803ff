# How the route search's effort trades for quality: plan_routes() on a
# survey-like problem (units spread uniformly over 40 x 30 km, two offices,
# at most 16 stops and 100 km of travel plus service per route, 0.5 km-
# equivalents of service per unit) at several sizes and iteration budgets.
# Prints one row per size and budget: CPU seconds of the call (user time,
# which a loaded machine does not inflate as it does elapsed time), the
# total travel, its excess over the best total found for that size, and the
# iteration at which the best routes were found.
# Usage (repository root, larkspur installed): Rscript bench/routing/iterations.R [sizes] [budgets]
suppressPackageStartupMessages(library(larkspur))
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args) >= 1) as.integer(strsplit(args[1], ",")[[1]]) else c(100L, 222L, 500L)
budgets <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(100L, 300L, 1000L)
rows <- list()
for (n in sizes) {
  set.seed(n)
  xy <- rbind(office_west = c(x = 8, y = 15), office_east = c(32, 15),
              cbind(x = runif(n, 0, 40), y = runif(n, 0, 30)))
  tm <- travel_matrix(xy)
  for (b in budgets) {
    t0 <- proc.time()
    r <- plan_routes(tm, depots = 1:2, max_stops = 16, max_length = 100, service = 0.5,
                     iterations = b, seed = 1)
    cpu <- (proc.time() - t0)[["user.self"]]
    rows[[length(rows) + 1L]] <- data.frame(units = n, iterations = b, cpu_s = round(cpu, 1),
                                            total = round(r$total, 1), routes = length(r$routes),
                                            best_at = r$best_iteration)
    cat(sprintf("units %4d  iterations %5d  cpu %7.1f s  total %8.1f  routes %3d  best at %5d\n",
                n, b, cpu, r$total, length(r$routes), r$best_iteration))
  }
}
tab <- do.call(rbind, rows)
tab$excess_pct <- round(100 * (tab$total / ave(tab$total, tab$units, FUN = min) - 1), 2)
print(tab, row.names = FALSE)
