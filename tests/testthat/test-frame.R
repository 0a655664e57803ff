# The call frame: how R objects become engine inputs and how failures read.

tm <- function(...) larkspur:::travel_matrix_rs(...)
ip <- function(...) larkspur:::inclusion_probabilities_rs(...)

test_that("integer scalars accept whole doubles and report the rest precisely", {
  expect_identical(ip(c(1, 2, 3), 2L), ip(c(1, 2, 3), 2))
  expect_identical(ip(c(1, 2, 3), -0), ip(c(1, 2, 3), 0L)) |> expect_error("sample size 0 must be")
  cases <- list(
    list(2.5, "Failed to convert a float to a whole number: not a whole number. Actual value received: 2.5"),
    list(3e9, "Failed to convert a float to a whole number: overflow. Actual value received: 3000000000.0"),
    list(-3e9, "Failed to convert a float to a whole number: underflow. Actual value received: -3000000000.0"),
    list(Inf, "Failed to convert a float to a whole number: overflow. Actual value received: inf"),
    list(-Inf, "Failed to convert a float to a whole number: underflow. Actual value received: -inf"),
    list(NaN, "Failed to convert a float to a whole number: not a whole number. Actual value received: NaN"),
    list(1e20, "Failed to convert a float to a whole number: overflow. Actual value received: 1e20"),
    list(1e-5, "Failed to convert a float to a whole number: not a whole number. Actual value received: 1e-5"),
    list(NA_real_, "Must not be NA."),
    list(NA_integer_, "Must not be NA."),
    list(NA, "Must not be NA."),
    list(integer(0), "Expected non zero length"),
    list(c(1L, 2L), "Expected Scalar, got Integers"),
    list(c(1, 2), "Expected Scalar, got Doubles"),
    list("2", "Expected Numeric, got Strings"),
    list(TRUE, "Expected Numeric, got Logicals"),
    list(NULL, "Expected non zero length"),
    list(list(2), "Expected Numeric, got List"),
    list(quote(x), "Expected Numeric, got Symbol"),
    list(sum, "Expected Numeric, got Builtin"),
    list(function() 1, "Expected Numeric, got Function"),
    list(as.raw(2), "Expected Numeric, got Raw"),
    list(2i, "Expected Numeric, got Complexes")
  )
  for (case in cases) {
    expect_error(ip(c(1, 2, 3), case[[1]]), case[[2]], fixed = TRUE)
  }
  # The largest and smallest 32-bit values convert; one beyond does not.
  expect_error(ip(c(1, 2, 3), 2147483647), "sample size 2147483647 must be", fixed = TRUE)
  expect_error(ip(c(1, 2, 3), -2147483648), "sample size 18446744071562067968 must be", fixed = TRUE)
  expect_error(ip(c(1, 2, 3), 2147483648), "overflow. Actual value received: 2147483648.0", fixed = TRUE)
})

test_that("vector arguments check their type only, in declared order", {
  expect_error(tm(1:2, "not looked at", NA), "Expected Doubles got Integers", fixed = TRUE)
  expect_error(tm(c(0, 1), 1:2, NA), "Expected Doubles got Integers", fixed = TRUE)
  expect_error(tm(NULL, c(1), "euclidean"), "Expected Doubles got Null", fixed = TRUE)
  expect_error(tm(c(0, 1), list(1, 2), "euclidean"), "Expected Doubles got List", fixed = TRUE)
  expect_error(tm(factor("a"), 1, "euclidean"), "Expected Doubles got Integers", fixed = TRUE)
  expect_error(ip(1:3, 2L), "Expected Doubles got Integers", fixed = TRUE)
  # Attributes are ignored: a matrix is read as its plain data.
  expect_identical(tm(matrix(c(0, 0), 1, 2), c(0, 1), "euclidean"), c(0, 1, 1, 0))
})

test_that("character scalars: NA first, then length, then type", {
  expect_error(tm(0, 0, NA_character_), "Must not be NA.", fixed = TRUE)
  expect_error(tm(0, 0, NA), "Must not be NA.", fixed = TRUE)
  expect_error(tm(0, 0, character(0)), "Expected non zero length", fixed = TRUE)
  expect_error(tm(0, 0, c("euclidean", "haversine")), "Expected Scalar, got Strings", fixed = TRUE)
  expect_error(tm(0, 0, 1), "Expected Strings got Doubles", fixed = TRUE)
  expect_error(tm(0, 0, TRUE), "Expected Strings got Logicals", fixed = TRUE)
  # A symbol gives its name.
  expect_identical(tm(c(0, 0), c(0, 1), quote(euclidean)), c(0, 1, 1, 0))
})

test_that("logical scalars: NA, type, length", {
  gen <- function(...) .Call("wrap__make_larkspur_wrappers", ..., PACKAGE = "larkspur")
  expect_error(gen(NA, "larkspur"), "Must not be NA.", fixed = TRUE)
  expect_error(gen(1, "larkspur"), "Expected Logicals got Doubles", fixed = TRUE)
  expect_error(gen(logical(0), "larkspur"), "Expected non zero length", fixed = TRUE)
  expect_error(gen(c(TRUE, FALSE), "larkspur"), "Expected Scalar, got Logicals", fixed = TRUE)
  expect_error(gen(TRUE, 3), "Expected Strings got Doubles", fixed = TRUE)
})

test_that("strings reach the engine in UTF-8: other encodings are converted, bytes refused", {
  gen <- function(...) .Call("wrap__make_larkspur_wrappers", ..., PACKAGE = "larkspur")
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  out <- gen(FALSE, latin1)
  expect_true(validUTF8(out))
  expect_true(grepl("caf\u00e9", out, fixed = TRUE))
  expect_identical(out, gen(FALSE, "caf\u00e9"))
  raw_bytes <- "caf\xe9"
  Encoding(raw_bytes) <- "bytes"
  expect_error(gen(FALSE, raw_bytes), "Expected a string in UTF-8 (or another declared encoding)", fixed = TRUE)
})

test_that("engine and glue messages reach R unchanged, a '%' included", {
  expect_error(tm(0, 0, "Euclidean"), "^unknown method Euclidean$")
  expect_error(tm(0, 0, "%s%d%n 100%"), "unknown method %s%d%n 100%", fixed = TRUE)
  err <- tryCatch(tm(0, 0, "nope"), error = function(e) e)
  expect_identical(conditionMessage(err), "unknown method nope")
  # The option word is checked before any coordinate.
  expect_error(tm(c(0, NaN), 1, "manhattan"), "unknown method manhattan", fixed = TRUE)
})

test_that("failures leave the session usable and calls repeatable", {
  for (i in 1:50) try(tm(0, 0, "nope"), silent = TRUE)
  expect_identical(tm(c(0, 0), c(0, 1), "euclidean"), c(0, 1, 1, 0))
  expect_identical(larkspur:::core_version_rs(), "0.11.0")
  expect_identical(Encoding(larkspur:::core_version_rs()), "unknown") # pure ASCII is never marked
})

test_that("an R allocation failure unwinds cleanly through the call", {
  skip_on_os("windows")
  skip_if(Sys.which("bash") == "", "needs bash")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
    "library(larkspur)",
    "n <- 17000",
    "x <- as.numeric(seq_len(n)); y <- rep(0, n)",
    "r <- tryCatch(larkspur:::travel_matrix_rs(x, y, 'euclidean'), error = function(e) conditionMessage(e))",
    "cat('RESULT:', if (is.character(r)) r else 'allocated', '\\n')",
    "cat('AFTER:', identical(larkspur:::travel_matrix_rs(c(0,0), c(0,1), 'euclidean'), c(0,1,1,0)), '\\n')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  # The matrix is written straight into R's vector: 2.3 GB of it cannot be
  # allocated under a 2 GB address space, while the call holds C++ objects.
  out <- system2("bash", c("-c", shQuote(sprintf("ulimit -v 2000000; %s %s 2>&1", rscript, script))),
                 stdout = TRUE)
  result <- grep("^RESULT:", out, value = TRUE)
  after <- grep("^AFTER:", out, value = TRUE)
  expect_length(result, 1)
  expect_match(result, "cannot allocate|std::bad_alloc")
  expect_identical(after, "AFTER: TRUE ")
})
