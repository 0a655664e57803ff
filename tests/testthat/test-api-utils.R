# Shared conversions of the R layer: seeds, matrices, samples.

test_that("seed = NULL takes one seed from R's generator", {
  set.seed(99)
  a <- larkspur:::resolve_seed(NULL)
  b <- larkspur:::resolve_seed(NULL)
  set.seed(99)
  expect_identical(larkspur:::resolve_seed(NULL), a)
  expect_false(identical(a, b))
  expect_true(a >= 0 && a < 2^32 && a == floor(a))
})

test_that("an explicit seed is passed on unchanged and checked", {
  expect_identical(larkspur:::resolve_seed(12L), 12)
  expect_identical(larkspur:::resolve_seed(2^40), 2^40)
  for (bad in list(-1, 1.5, NA, "7", c(1, 2), Inf)) {
    expect_error(larkspur:::resolve_seed(bad), "`seed` must be NULL or a single non-negative whole number")
  }
})

test_that("matrices travel row by row and come back as R matrices", {
  m <- matrix(1:6, nrow = 2)  # rows (1, 3, 5) and (2, 4, 6)
  expect_identical(larkspur:::row_major(m), c(1L, 3L, 5L, 2L, 4L, 6L))
  expect_identical(larkspur:::from_row_major(larkspur:::row_major(m), 2, 3), m)
})

test_that("coordinates are read from matrices, data frames and vectors", {
  df <- data.frame(x = c(1, 2), y = c(3, 4))
  expect_equal(larkspur:::as_coord_matrix(df, "coords"), as.matrix(df))
  expect_equal(dim(larkspur:::as_coord_matrix(c(1, 2, 3), "coords")), c(3L, 1L))
  expect_error(larkspur:::as_coord_matrix(data.frame(x = 1, y = "a"), "coords"),
               "`coords` must have numeric columns only")
  expect_error(larkspur:::as_coord_matrix(cbind(1, NA), "coords"),
               "`coords` must not contain missing values, but row 1 of column 2 is NA")
  expect_error(larkspur:::as_coord_matrix(cbind(1, Inf), "coords"), "`coords` must contain finite coordinates")
  expect_error(larkspur:::as_coord_matrix(cbind(1, 2, 3), "coords", ncol = 2L), "`coords` must have 2 columns, not 3")
  expect_error(larkspur:::as_coord_matrix(cbind(1, 2), "coords", nrow = 3L),
               "`coords` must have one row per unit \\(3\\), not 1")
})

test_that("samples are read from logical vectors and 1-based indices alike", {
  expect_identical(larkspur:::as_selection(c(2, 4), 5), c(FALSE, TRUE, FALSE, TRUE, FALSE))
  expect_identical(larkspur:::as_selection(c(NA, TRUE, FALSE), 3), c(FALSE, TRUE, FALSE))
  expect_error(larkspur:::as_selection(c(0, 2), 5), "`sample` must hold unit indices between 1 and 5")
  expect_error(larkspur:::as_selection(c(6), 5), "between 1 and 5")
  expect_error(larkspur:::as_selection(c(2, 2), 5), "`sample` must not repeat a unit")
  expect_error(larkspur:::as_selection(c(TRUE, FALSE), 5), "one entry per unit \\(5\\), not 2")
})

test_that("argument checks name the argument and the first offending element", {
  expect_error(larkspur:::check_numeric("a", "sd"), "`sd` must be a numeric vector")
  expect_error(larkspur:::check_numeric(c(1, -2), "sd", min = 0), "`sd` must be at least 0, but element 2 is -2")
  expect_error(larkspur:::check_numeric(c(1, 2), "cost", len = 3L), "`cost` must have length 3 \\(or 1\\), not 2")
  expect_error(larkspur:::check_numeric(c(1, NA), "cost"), "`cost` must not contain missing values")
  expect_identical(larkspur:::check_numeric(2, "cost", len = 3L), c(2, 2, 2))
  expect_error(larkspur:::check_whole(2.5, "n", scalar = TRUE), "`n` must contain whole numbers, but it is 2.5")
  expect_error(larkspur:::check_number(c(1, 2), "budget"), "`budget` must be a single number")
  expect_error(larkspur:::check_flag(NA, "verbose"), "`verbose` must be TRUE or FALSE")
})

# The call an error reports, as the user sees it after "Error in".
error_call <- function(expr) {
  e <- tryCatch(expr, error = function(e) e)
  expect_s3_class(e, "error")
  deparse(conditionCall(e))
}

test_that("errors name the exported function, not a routine or helper", {
  tm <- travel_matrix(cbind(x = c(0, 1, 2), y = c(0, 1, 0)))
  cases <- list(
    # the engine's own message, unchanged, from the function the user called
    list(quote(plan_routes(tm, depots = 1, max_length = 0.5)), "plan_routes()",
         "^some unit cannot be served within the route limits$"),
    list(quote(allocate(c(10, 20), sd = c(1, 2), budget = 1)), "allocate()", ""),
    list(quote(inclusion_probabilities(c(0, 0, 0), n = 2)), "inclusion_probabilities()", ""),
    # argument checks in helpers
    list(quote(plan_calls(tm, depots = 1)), "plan_calls()", "give `completed_at` or `contact`"),
    list(quote(travel_matrix(cbind(0, 0), method = "manhattan")), "travel_matrix()", "`method` must be one of"),
    list(quote(larkspur::allocate(c(10, 20), sd = "a", budget = 5)), "allocate()", "`sd` must be a numeric vector")
  )
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(e, "error")
    expect_identical(deparse(conditionCall(e)), case[[2]], info = deparse(case[[1]]))
    expect_match(conditionMessage(e), case[[3]], info = deparse(case[[1]]))
    expect_false(grepl("_rs\\(", deparse(conditionCall(e))))
  }
  # a plot method's error names the generic the user called
  k <- plan_calls(tm, depots = 1, completed_at = c(1, 0), max_calls = 2, seed = 1)
  expect_identical(error_call(plot(k, calls = 5)), "plot()")
})

test_that("cube balancing variables, depots and coordinates get messages that fit", {
  expect_error(sample_cube(rep(0.5, 4), x = cbind(c(1, NA, 3, 4)), seed = 1),
               "`x` must not contain missing values, but row 2 of column 1 is NA")
  expect_error(sample_cube(rep(0.5, 4), x = cbind(c(1, Inf, 3, 4)), seed = 1),
               "`x` must contain finite values")
  xy <- rbind(office = c(x = 0, y = 0), a = c(1, 0), b = c(0, 1))
  tm <- travel_matrix(xy)
  # a factor of depot names is read as its labels, not its codes
  r <- plan_routes(tm, depots = factor("office", levels = c("zzz", "office")), seed = 1)
  expect_identical(r$depot, 1L)
  expect_error(plan_routes(tm, depots = 1, coords = unname(xy[1:2, ])),
               "`coords` must have one row per node \\(3\\), not 2")
})
