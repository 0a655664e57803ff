# How the route search's effort trades for quality: plan_routes() on
# survey-like problems (units spread uniformly over 40 x 30 km, two offices,
# 0.5 km-equivalents of service per unit) at several sizes and iteration
# budgets, in two shapes:
#   short: routes of at most 16 stops and 100 km of travel plus service;
#   long:  four routes per office of at most 400, no stop limit.
# Prints one row per problem, size and budget: CPU seconds of the call (user
# time, which a loaded machine inflates less than elapsed time), the total
# travel, its excess over the best total found for that problem and size,
# and the iteration at which the best routes were found. The figures are in
# the help of plan_routes() ("How long it takes").
# Usage (repository root, larkspur installed):
#   Rscript bench/routing/iterations.R [shapes] [sizes] [budgets]
#   e.g. Rscript bench/routing/iterations.R short,long 100,222,500 100,300,1000
suppressPackageStartupMessages(library(larkspur))
args <- commandArgs(trailingOnly = TRUE)
arg <- function(i, default) if (length(args) >= i) strsplit(args[i], ",")[[1]] else default
shapes <- arg(1, c("short", "long"))
sizes <- as.integer(arg(2, c("100", "222", "500")))
budgets <- as.integer(arg(3, c("100", "300", "1000")))
rows <- list()
for (shape in shapes) {
  for (n in sizes) {
    if (shape == "long" && n < 200) next
    set.seed(n)
    xy <- rbind(office_west = c(x = 8, y = 15), office_east = c(32, 15),
                cbind(x = runif(n, 0, 40), y = runif(n, 0, 30)))
    tm <- travel_matrix(xy)
    for (b in budgets) {
      t0 <- proc.time()
      r <- if (shape == "short") {
        plan_routes(tm, depots = 1:2, max_stops = 16, max_length = 100, service = 0.5,
                    iterations = b, seed = 1)
      } else {
        plan_routes(tm, depots = 1:2, routes_per_depot = 4, max_length = 400, service = 0.5,
                    iterations = b, seed = 1)
      }
      cpu <- (proc.time() - t0)[["user.self"]]
      rows[[length(rows) + 1L]] <- data.frame(shape = shape, units = n, iterations = b,
                                              cpu_s = round(cpu, 1), total = round(r$total, 1),
                                              routes = length(r$routes), best_at = r$best_iteration)
      cat(sprintf("%-5s units %4d  iterations %5d  cpu %7.1f s  total %8.1f  routes %3d  best at %5d\n",
                  shape, n, b, cpu, r$total, length(r$routes), r$best_iteration))
    }
  }
}
tab <- do.call(rbind, rows)
key <- paste(tab$shape, tab$units)
tab$excess_pct <- round(100 * (tab$total / ave(tab$total, key, FUN = min) - 1), 2)
print(tab, row.names = FALSE)
