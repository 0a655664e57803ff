# Digests of route plans on random real-valued matrices at several scales,
# one child process per case so that a search that does not end is recorded
# as "timeout" instead of stopping the run.
# Usage: Rscript tools/digests/route-scales.R LIBDIR OUTFILE
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
out <- args[2]
cases <- expand.grid(scale = 10^(-3:7), seed = 1:3, shape = c("symmetric", "asymmetric", "colocated"),
                     stringsAsFactors = FALSE)
child <- '
  args <- commandArgs(trailingOnly = TRUE)
  library(larkspur, lib.loc = args[1])
  scale <- as.numeric(args[2]); seed <- as.integer(args[3]); shape <- args[4]
  set.seed(seed)
  xy <- matrix(runif(60), ncol = 2) * scale
  if (shape == "colocated") xy[16:30, ] <- xy[1:15, ]
  m <- as.matrix(dist(xy))
  if (shape == "asymmetric") m <- m * matrix(runif(900, 1, 1.2), 30)
  r <- plan_routes(m, depots = c(1, 2), units = 3:30, max_stops = 6, iterations = 60, seed = seed)
  key <- c(unlist(lapply(r$routes, c)), -1L, r$depot, -1L, r$best_iteration)
  cat(sprintf("%.17g", r$total), paste(key, collapse = ","), "\n")
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
rows <- character(nrow(cases))
for (k in seq_len(nrow(cases))) {
  cs <- cases[k, ]
  res <- suppressWarnings(system2("timeout", c("60", file.path(R.home("bin"), "Rscript"), script, lib,
                                               format(cs$scale), cs$seed, cs$shape),
                                  stdout = TRUE, stderr = FALSE))
  status <- attr(res, "status")
  txt <- if (!is.null(status) && status == 124) "timeout" else if (length(res)) res[length(res)] else "error"
  rows[k] <- paste(format(cs$scale), cs$seed, cs$shape, txt, sep = "\t")
}
writeLines(rows, out)
