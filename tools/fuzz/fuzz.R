# Fuzzing of the registered routines: each case takes a valid small call of
# one routine and replaces one argument (or, in combination cases, two or
# three) with a hostile value: non-finite or extreme numbers, NA, negative or
# huge counts, wrong lengths, wrong types, other encodings. Cases run in
# batches in child R processes; a child that dies or stops answering marks
# the case it was running as a crash or a hang, and the next batch starts
# after it.
#
# Usage: Rscript tools/fuzz/fuzz.R LIBDIR [CASES] [SEED] [OUTDIR]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[1])
cases <- if (length(args) >= 2) as.integer(args[2]) else 2000L
seed <- if (length(args) >= 3) as.integer(args[3]) else 1L
out_dir <- if (length(args) >= 4) args[4] else tempfile("fuzz")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
per_case <- 10   # seconds a case may run before the time limit stops it
per_batch <- 120 # seconds without progress before a batch counts as hung

child <- file.path(out_dir, "child.R")
writeLines(c(sprintf('lib <- "%s"', lib), readLines(file.path(dirname(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE))), "cases.R"))), child)

progress <- file.path(out_dir, "progress")
results <- file.path(out_dir, "results.tsv")
unlink(results)
first <- 1L
bad <- list()
while (first <= cases) {
  unlink(progress)
  status <- suppressWarnings(system2("timeout", c(per_batch, file.path(R.home("bin"), "Rscript"), "--vanilla",
                                                  child, first, cases, seed, per_case, progress, results),
                                     stdout = FALSE, stderr = FALSE))
  if (identical(as.integer(status), 0L)) break
  at <- if (file.exists(progress)) as.integer(readLines(progress, warn = FALSE)[1]) else first
  kind <- if (identical(as.integer(status), 124L)) "hang" else "crash"
  cat(paste(at, kind, paste("exit status", status), sep = "\t"), "\n", file = results, append = TRUE)
  first <- at + 1L
}
tab <- utils::read.delim(results, header = FALSE, col.names = c("case", "outcome", "detail"), quote = "",
                         colClasses = "character")
counts <- table(factor(tab$outcome, levels = c("error", "success", "wrong success", "slow", "hang", "crash")))
cat("cases:", nrow(tab), "\n")
print(counts)
shown <- tab[tab$outcome %in% c("wrong success", "hang", "crash"), ]
if (nrow(shown)) print(utils::head(shown, 40), row.names = FALSE)
cat("details in", results, "\n")
