# Peak memory and time of the routing calls at field scale. Every case runs
# in an Rscript of its own under /usr/bin/time, so that its peak resident
# size is its own; a baseline child holds only what the case starts from.
#
#   Rscript bench/routing/memory.R LIBDIR [N]
#
# Memory (N units on the unit square, 4000 by default):
#   matrix          a plain N x N double matrix: what the user holds
#   travel_matrix   travel_matrix(xy): the same matrix, built by the package
#   plan baseline   travel_matrix(xy) only
#   plan_routes     travel_matrix(xy), then plan_routes(m, depots = 1,
#                   time_limit = 1): the whole call, search included
#   before_search   travel_matrix(xy), then plan_routes' checks and copy
#                   of the matrix, and the engine's reading and checking of
#                   it, stopped there by a problem the engine refuses (a
#                   depot among the units): the call up to its search
# "extra" is the peak beyond the case's baseline, in MB and in matrices.
#
# Time (2,000 units, as the field-scale goal states it): plan_routes with
# time_limit = 5, with no route limits and with max_stops = 20; wall-clock
# and CPU seconds of the call as R measures them (the machine may be
# shared: the CPU column is the fair one).
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
n <- if (length(args) >= 2) as.integer(args[2]) else 4000L

child <- function(body) {
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf('suppressPackageStartupMessages(library(larkspur, lib.loc = "%s"))', lib),
               "set.seed(1)", body), script)
  out <- tempfile()
  res <- system2("/usr/bin/time", c("-f", "peak_kb=%M", file.path(R.home("bin"), "Rscript"), script),
                 stdout = TRUE, stderr = out)
  err <- readLines(out)
  peak <- as.numeric(sub("peak_kb=", "", grep("^peak_kb=", err, value = TRUE)))
  list(peak_mb = peak / 1024, stdout = res)
}

xy <- sprintf("xy <- matrix(runif(2 * %d), ncol = 2); colnames(xy) <- c('x', 'y')", n)
cases <- list(
  matrix = c(xy, sprintf("m <- matrix(0.5, %d, %d)", n, n)),
  travel_matrix = c(xy, "m <- travel_matrix(xy)"),
  plan_baseline = c(xy, "m <- travel_matrix(xy)"),
  plan_routes = c(xy, "m <- travel_matrix(xy)",
                  "r <- plan_routes(m, depots = 1, time_limit = 1, seed = 1)"),
  before_search = c(xy, "m <- travel_matrix(xy)",
                    "a <- larkspur:::routing_args(m, 1, NULL, Inf, 0, Inf, Inf, Inf, 0, 0, 1000L, 1, 0, 0.5, NULL)",
                    paste("e <- try(larkspur:::route_search_rs(a$matrix, a$n, 0L, -1, 0, c(0L, a$units - 1L),",
                          "a$service, a$demand, Inf, Inf, Inf, 1000L, 1, 0, 0.5, 1, 'standard'), silent = TRUE)"),
                    "stopifnot(inherits(e, 'try-error'))")
)
matrix_mb <- 8 * n^2 / 2^20
peaks <- vapply(cases, function(b) child(b)$peak_mb, numeric(1))
extra <- c(travel_matrix = peaks[["travel_matrix"]] - peaks[["matrix"]],
           plan_routes = peaks[["plan_routes"]] - peaks[["plan_baseline"]],
           before_search = peaks[["before_search"]] - peaks[["plan_baseline"]])
cat(sprintf("n = %d, one matrix = %.1f MB\n", n, matrix_mb))
cat(sprintf("%-16s %10s %10s %10s\n", "case", "peak_MB", "extra_MB", "matrices"))
for (k in names(peaks)) {
  e <- if (k %in% names(extra)) extra[[k]] else NA
  cat(sprintf("%-16s %10.1f %10s %10s\n", k, peaks[[k]], if (is.na(e)) "" else sprintf("%.1f", e),
              if (is.na(e)) "" else sprintf("%.2f", e / matrix_mb)))
}

timing <- function(stops) {
  body <- c("xy <- matrix(runif(4000), ncol = 2); colnames(xy) <- c('x', 'y')",
            "t0 <- proc.time()",
            "m <- travel_matrix(xy)",
            paste0("r <- plan_routes(m, depots = 1, time_limit = 5, max_stops = ", stops, ", seed = 1)"),
            "t <- proc.time() - t0",
            "ok <- identical(sort(as.integer(unlist(r$routes))), as.integer(r$units))",
            paste0("ok <- ok && max(lengths(r$routes)) <= ", stops),
            "cat(t[['elapsed']], t[['user.self']] + t[['sys.self']], length(r$routes), ok, r$total, '\\n')")
  out <- child(body)$stdout
  v <- strsplit(trimws(out[length(out)]), " ")[[1]]
  c(as.numeric(v[1:3]), as.logical(v[4]), as.numeric(v[5]))
}
cat("\n2,000 units, time_limit = 5 (travel_matrix and plan_routes together)\n")
cat(sprintf("%-12s %8s %8s %7s %9s %10s\n", "max_stops", "wall_s", "cpu_s", "routes", "feasible", "total"))
for (stops in c("Inf", "20")) {
  v <- timing(stops)
  cat(sprintf("%-12s %8.2f %8.2f %7d %9s %10.4f\n", stops, v[1], v[2], as.integer(v[3]), v[4] == 1, v[5]))
}
