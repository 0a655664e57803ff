# Ctrl-C during every long computation. Each case runs in a child R process
# that a helper process sends SIGINT after `delay` seconds; the helper first
# copies the child's CPU time from /proc, so the child can report how much
# CPU it spent between the signal and getting control back. The child then
# shows that the session still works. A case that ignored the signal would
# end by the timeout, not by hanging the test run.

interrupt_child <- '
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(larkspur, lib.loc = args[1]))
ns <- asNamespace("larkspur")
rs <- function(name) get(name, envir = ns)
delay <- as.numeric(args[3])
set.seed(1)
setup <- parse(text = args[4])
call <- parse(text = args[2])
eval(setup, globalenv())
ticks <- as.numeric(system("getconf CLK_TCK", intern = TRUE))
stamp <- tempfile()
pid <- Sys.getpid()
system(sprintf("(sleep %s; cat /proc/%d/stat > %s.tmp; mv %s.tmp %s; kill -INT %d)",
               delay, pid, stamp, stamp, stamp, pid), wait = FALSE)
warned <- ""
outcome <- tryCatch(
  withCallingHandlers({
    value <- eval(call[[1]])
    "value"
  }, warning = function(w) {
    warned <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }),
  interrupt = function(e) "interrupt",
  error = function(e) paste("error:", conditionMessage(e))
)
cpu_back <- sum(proc.time()[1:2])
Sys.sleep(0.2)  # the helper may still be writing
cpu_after <- if (file.exists(stamp)) {
  st <- scan(stamp, what = "", quiet = TRUE)
  # fields 14 and 15 (after a name without spaces): user and system ticks
  cpu_back - (as.numeric(st[14]) + as.numeric(st[15])) / ticks
} else NA
usable <- identical(sum(rs("inclusion_probabilities_rs")(c(1, 2, 3, 4), 2L)), 2) &&
  identical(sum(1:10), 55L)
partial <- if (exists("value") && is.list(value) && !is.null(value$partial)) value$partial else NA
cat("RESULT", outcome, sprintf("%.3f", cpu_after), usable, partial, nchar(warned) > 0, "\n", sep = "\t")
'

run_interrupted <- function(call, setup = "NULL", delay = 1.5, timeout = 120) {
  script <- tempfile(fileext = ".R")
  writeLines(interrupt_child, script)
  on.exit(unlink(script))
  lib <- dirname(system.file(package = "larkspur"))
  out <- suppressWarnings(system2("timeout", c(timeout, file.path(R.home("bin"), "Rscript"), "--vanilla", script,
                                               shQuote(lib), shQuote(call), delay, shQuote(setup)),
                                  stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status == 124) return(list(outcome = "timeout"))
  line <- grep("^RESULT", out, value = TRUE)
  if (length(line) != 1L) return(list(outcome = paste(c("no result:", out), collapse = "\n")))
  f <- strsplit(line, "\t", fixed = TRUE)[[1]]
  list(outcome = f[2], cpu_after = as.numeric(f[3]), usable = f[4] == "TRUE", partial = f[5],
       warned = f[6] == "TRUE")
}

interrupt_cases <- data.frame(
  what = c("local pivotal, planar", "local pivotal, three coordinates", "cube method",
           "systematic replicates", "budget allocation", "simulated calls",
           "local-mean variance", "spatial balance"),
  setup = c(
    "xy <- runif(6e6); pi <- rep(0.01, 3e6)",
    "x3 <- runif(3e6); pi <- rep(0.1, 1e6)",
    "x <- runif(2e7); pi <- rep(0.01, 2e6)",
    "pi <- rep(0.5, 2e6)",
    "NULL",
    "p <- rep(0.5, 5000)",
    "x3 <- runif(3 * 2e6); s <- rep(c(TRUE, FALSE), 1e6)",
    "x3 <- runif(6e6); s <- rep(c(TRUE, FALSE), 1e6)"),
  call = c(
    "rs('local_pivotal_rs')(xy, 2L, pi, 1)",
    "rs('local_pivotal_rs')(x3, 3L, pi, 1)",
    "rs('cube_rs')(x, 10L, pi, 1)",
    "rs('systematic_replicates_rs')(0:(2e6 - 1), pi, 300L, 1)",
    "rs('allocate_rs')(c(1000000000L, 100L), c(0, 1), c(1, 1), 1e9, 'budget')",
    "rs('simulate_calls_rs')(p, 1000000L, 1)",
    "rs('local_mean_variance_rs')(x3, 3L, runif(2e6), rep(0.5, 2e6), s, 3L)",
    "rs('spatial_balance_rs')(x3, 3L, rep(0.5, 2e6), s)"),
  stringsAsFactors = FALSE
)

# The route functions answer Ctrl-C with their best routes and a warning
# (a certificate is cut short, and none starts after an interrupt); a call
# plan keeps the calls finished so far and is marked partial.
# The standard search takes seconds over its first solutions at 2000 units
# (the thorough one a fraction of a second), so the signal reaches it there.
route_cases <- data.frame(
  what = c("route search of 2000 units", "standard route search of 2000 units (first solutions)",
           "optimality certificate", "call plan of exact solutions"),
  setup = c(
    "xy <- rbind(c(50, 50), matrix(runif(4000, 0, 100), ncol = 2)); tm <- travel_matrix(xy)",
    "xy <- rbind(c(50, 50), matrix(runif(4000, 0, 100), ncol = 2)); tm <- travel_matrix(xy)",
    "xy <- rbind(c(50, 50), matrix(runif(600, 0, 100), ncol = 2)); tm <- travel_matrix(xy)",
    "xy <- matrix(runif(28), ncol = 2); tm <- travel_matrix(xy)"),
  call = c(
    "plan_routes(tm, depots = 1, max_stops = 12, seed = 1)",
    "plan_routes(tm, depots = 1, max_stops = 12, seed = 1, search = 'standard')",
    "plan_routes(tm, depots = 1, iterations = 20, certify_time = 60, seed = 1)",
    "plan_calls(tm, depots = 1, completed_at = rep(0, 13), max_calls = 1000, seed = 1)"),
  partial = c(NA, NA, NA, TRUE),
  stringsAsFactors = FALSE
)

test_that("Ctrl-C stops every long computation within a second of CPU, and R carries on", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  skip_if(Sys.which("timeout") == "", "needs timeout")
  for (k in seq_len(nrow(interrupt_cases))) {
    cs <- interrupt_cases[k, ]
    r <- run_interrupted(cs$call, cs$setup)
    expect_identical(r$outcome, "interrupt", label = cs$what)
    if (!identical(r$outcome, "interrupt")) next
    expect_true(is.finite(r$cpu_after), label = paste(cs$what, "(signal sent before the end)"))
    expect_lt(r$cpu_after, 1, label = paste(cs$what, "CPU seconds after the signal"))
    expect_true(r$usable, label = paste(cs$what, "leaves R usable"))
  }
})

test_that("Ctrl-C during route planning keeps the best routes found, within a second of CPU", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  skip_if(Sys.which("timeout") == "", "needs timeout")
  for (k in seq_len(nrow(route_cases))) {
    cs <- route_cases[k, ]
    r <- run_interrupted(cs$call, cs$setup, delay = 2.5)
    expect_identical(r$outcome, "value", label = cs$what)
    if (!identical(r$outcome, "value")) next
    expect_true(r$warned, label = paste(cs$what, "warns"))
    expect_true(is.finite(r$cpu_after), label = paste(cs$what, "(signal sent before the end)"))
    expect_lt(r$cpu_after, 1, label = paste(cs$what, "CPU seconds after the signal"))
    expect_true(r$usable, label = paste(cs$what, "leaves R usable"))
    if (!is.na(cs$partial)) expect_identical(r$partial, "TRUE", label = paste(cs$what, "is partial"))
  }
})
