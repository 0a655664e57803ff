# The child of fuzz.R (it prepends `lib <- ...`): runs cases FIRST..LAST.
a <- commandArgs(trailingOnly = TRUE)
first <- as.integer(a[1]); last <- as.integer(a[2]); seed <- as.integer(a[3])
per_case <- as.numeric(a[4]); progress <- a[5]; results <- a[6]
suppressPackageStartupMessages(library(larkspur, lib.loc = lib))
ns <- asNamespace("larkspur")
rs <- function(name) get(name, envir = ns)

flat <- function(m) as.vector(t(m))
pts <- function(n) matrix(round(runif(2 * n, 0, 10), 3), ncol = 2)
tmx <- function(n) { p <- pts(n); flat(as.matrix(dist(p))) }

# A valid small call of every routine.
base_calls <- list(
  travel_matrix_rs = function() list(a = runif(5, 0, 10), b = runif(5, 0, 10), method = "euclidean"),
  route_rs = function() list(matrix = tmx(8), n = 8L, depots = 0L, routes_available = -1, fixed_cost = 0,
                             units = 1:7, service = numeric(8), demand = rep(1, 8), max_length = Inf,
                             max_stops = 4, capacity = Inf, iterations = 30L, time_limit = Inf,
                             certify_time = 0, alpha = 0.5, seed = 1),
  inclusion_probabilities_rs = function() list(size = runif(10), n = 3L),
  local_pivotal_rs = function() list(coords = runif(20), d = 2L, pi = rep(0.3, 10), seed = 1),
  ht_total_rs = function() list(y = runif(6), pi = rep(0.5, 6), sampled = c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE)),
  local_mean_variance_rs = function() list(coords = runif(12), d = 2L, y = runif(6), pi = rep(0.5, 6),
                                           sampled = c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE), k = 2L),
  srs_variance_rs = function() list(y = runif(6), sampled = c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE), big_n = 100L),
  allocate_rs = function() list(size = c(100L, 300L, 50L), sd = c(3, 7, 1), cost = c(1, 2, 4), target = 200,
                                mode = sample(c("budget", "variance"), 1)),
  hilbert_order_rs = function() list(coords = runif(20), bits = 8L),
  systematic_replicates_rs = function() list(order = 0:9, pi = rep(0.4, 10), replicates = 2L, seed = 1),
  dual_frame_rs = function() list(size = c(300L, 50L, 500L), mean = c(10, 12, 8), sd = c(3, 4, 2), cost_a = 2,
                                  cost_b = 1, deff_a = 1, deff_b = 1, theta = -1, target = 300, mode = "budget"),
  two_stage_rs = function() list(n_primary = 400L, m_secondary = 25, s2_between = 40, s2_within = 200, c1 = 60,
                                 c2 = 4, target = 5000, mode = "budget"),
  spatial_balance_rs = function() list(coords = runif(20), d = 2L, pi = rep(0.3, 10),
                                       sampled = rep(c(TRUE, FALSE), 5)),
  cube_rs = function() list(x = runif(20), p = 2L, pi = rep(0.3, 10), seed = 1),
  allocate_multi_rs = function() list(size = c(100L, 300L, 50L), cost = c(1, 2, 4), sd = runif(6, 1, 5),
                                      targets = c(5e4, 5e4)),
  allocate_compromise_rs = function() list(size = c(100L, 300L, 50L), cost = c(1, 2, 4), sd = runif(6, 1, 5),
                                           budget = 200, weights = c(1, 1), criterion = "minimax"),
  simulate_calls_rs = function() list(contact = runif(5), max_calls = 3L, seed = 1),
  callback_factors_rs = function() list(contact = 0.4, max_calls = 3L),
  route_calls_rs = function() list(matrix = tmx(6), n = 6L, depots = 0L, routes_available = -1, fixed_cost = 0,
                                   units = 1:5, service = numeric(6), demand = numeric(6), max_length = Inf,
                                   max_stops = 3, capacity = Inf, iterations = 20L, time_limit = Inf,
                                   certify_time = 0, alpha = 0.5, seed = 1, completed_at = c(1L, 2L, 0L, 1L, 3L),
                                   max_calls = 3L),
  spatial_balance_split_rs = function() list(coords = runif(20), d = 2L, pi = rep(0.3, 10),
                                             sampled = rep(c(TRUE, FALSE), 5))
)
base_calls <- base_calls[names(base_calls) %in% ls(ns)]

latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
# A hostile replacement for value `v`.
mutate <- function(v) {
  pick <- sample(14, 1)
  if (is.character(v)) {
    return(switch(sample(5, 1), NA_character_, "", latin1, toupper(v), c(v, v)))
  }
  if (is.logical(v)) {
    return(switch(sample(4, 1), NA, logical(0), rep(v, 2), as.numeric(v)))
  }
  n <- length(v)
  i <- if (n > 0) sample(n, 1) else 1L
  put <- function(x) { w <- as.double(v); if (n == 0) return(x); w[i] <- x; if (is.integer(v) && is.finite(x) &&
    abs(x) <= .Machine$integer.max && x == round(x)) as.integer(w) else w }
  switch(pick,
         put(NaN), put(Inf), put(-Inf), put(1e308), put(-1e308), put(5e-324), put(0), put(-1),
         put(.Machine$integer.max), put(NA),
         v * 1e300,
         v[-i],
         rep(v, 3),
         if (is.integer(v)) as.double(v) + 0.5 else as.integer(round(pmin(pmax(v, -1e9), 1e9))))
}

finite_parts <- function(x) {
  if (is.list(x)) return(all(vapply(x, finite_parts, logical(1))))
  if (is.numeric(x)) return(all(is.finite(x) | is.na(x) & FALSE))
  TRUE
}

# Whether every number given is finite: only then must every number returned
# be finite (NaN and infinite sampled values carry through an estimate, and
# an infinite limit means no limit).
finite_inputs <- function(args) {
  all(vapply(args, function(v) !is.numeric(v) || all(is.finite(v)), logical(1)))
}

set.seed(seed)
routines <- names(base_calls)
plan <- lapply(seq_len(last), function(k) {
  r <- routines[(k - 1L) %% length(routines) + 1L]
  list(routine = r, changes = if (k %% 8L == 0L) sample(2:3, 1) else 1L, case_seed = sample.int(1e9, 1))
})
for (k in first:last) {
  writeLines(as.character(k), progress)
  cs <- plan[[k]]
  set.seed(cs$case_seed)
  call_args <- base_calls[[cs$routine]]()
  changed <- sample(names(call_args), min(cs$changes, length(call_args)))
  for (nm in changed) call_args[[nm]] <- mutate(call_args[[nm]])
  label <- paste(cs$routine, paste(changed, collapse = "+"))
  setTimeLimit(elapsed = per_case, transient = TRUE)
  res <- tryCatch(list(ok = TRUE, value = do.call(rs(cs$routine), unname(call_args))),
                  error = function(e) list(ok = FALSE, message = conditionMessage(e)))
  setTimeLimit()
  outcome <- if (!res$ok) {
    if (grepl("time limit", res$message)) "slow" else "error"
  } else if (!finite_parts(res$value) && finite_inputs(call_args)) "wrong success" else "success"
  detail <- if (res$ok) label else paste(label, gsub("[\t\n]", " ", res$message), sep = ": ")
  cat(paste(k, outcome, detail, sep = "\t"), "\n", file = results, append = TRUE)
}
