# The least CPU time (user + system, seconds) of `reps` runs of f(), with a
# garbage collection before each run. `reps` is the calling script's. With
# `times` above 1, each run calls f() that many times and the time is per
# call, for calls too short to time one by one.
cpu <- function(f, times = 1L) {
  best <- Inf
  for (i in seq_len(reps)) {
    invisible(gc())
    t <- system.time(for (k in seq_len(times)) f())
    best <- min(best, (t[["user.self"]] + t[["sys.self"]]) / times)
  }
  best
}
