# The least CPU time (user + system, seconds) of `reps` runs of f(), with a
# garbage collection before each run. `reps` is the calling script's.
cpu <- function(f) {
  best <- Inf
  for (i in seq_len(reps)) {
    invisible(gc())
    t <- system.time(f())
    best <- min(best, t[["user.self"]] + t[["sys.self"]])
  }
  best
}
