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
  # integer matrices (as read.csv() gives) become the doubles the routines take
  expect_identical(larkspur:::row_major(m), c(1, 3, 5, 2, 4, 6))
  expect_identical(larkspur:::from_row_major(larkspur:::row_major(m), 2, 3), m + 0)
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
         "^some unit cannot be served within the route limits"),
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

test_that("named vectors are matched by name, unnamed ones by position", {
  by_name <- allocate(c(a = 100, b = 400), sd = c(b = 5, a = 50), budget = 60)
  by_position <- allocate(c(a = 100, b = 400), sd = c(50, 5), budget = 60)
  expect_identical(by_name$strata$sd, c(50, 5))
  expect_identical(by_name$n, by_position$n)
  expect_identical(allocate(c(a = 100, b = 400), sd = c(50, 5), cost = c(b = 2, a = 1), budget = 60)$strata$cost,
                   c(1, 2))
  # a single value is recycled whatever its name
  expect_identical(allocate(c(a = 100, b = 400), sd = c(x = 5), budget = 60)$strata$sd, c(5, 5))
  sd <- cbind(income = c(a = 30, b = 50), age = c(12, 15))
  m1 <- allocate_multivariate(c(b = 300, a = 500), sd[2:1, ], targets = c(age = 4e6, income = 2e8))
  m2 <- allocate_multivariate(c(b = 300, a = 500), sd[2:1, ], targets = c(2e8, 4e6))
  expect_identical(m1$n, m2$n)
  m3 <- allocate_multivariate(c(a = 500, b = 300), sd[2:1, ], targets = c(2e8, 4e6))
  expect_identical(m3$n[c("a", "b")], m1$n[c("a", "b")])
  d1 <- allocate_dual_frame(size = c(b = 2000, a = 3000, ab = 1500), mean = c(a = 20, ab = 25, b = 30),
                            sd = c(8, 10, 12), cost = c(B = 1, A = 2), budget = 1000)
  d2 <- allocate_dual_frame(size = c(3000, 1500, 2000), mean = c(20, 25, 30), sd = c(8, 10, 12),
                            cost = c(2, 1), budget = 1000)
  expect_identical(d1$n_a, d2$n_a)
  # routing: service per node named by the rows of the travel matrix
  xy <- rbind(office = c(x = 0, y = 0), h1 = c(3, 0), h2 = c(0, 4), h3 = c(3, 4))
  tm <- travel_matrix(xy)
  r <- plan_routes(tm, depots = "office", service = c(h3 = 3, h1 = 1, h2 = 2), seed = 1)
  expect_identical(sum(r$durations - r$lengths), 6)
  expect_identical(r$durations, plan_routes(tm, depots = 1, service = c(1, 2, 3), seed = 1)$durations)
  # estimation: pi follows the names of y
  expect_identical(ht_total(c(u = 10, v = 20, w = 30), c(1, 2), pi = c(w = 1, v = 0.25, u = 0.5)), 100)
  # sampling: coordinate rows follow the names of pi
  p <- c(u = 0.5, v = 0.5, w = 0.5, z = 0.5)
  pts <- rbind(z = c(1, 1), w = c(1, 0), v = c(0, 1), u = c(0, 0))
  s <- sample_local_pivotal(p, pts, seed = 3)
  expect_identical(s$coords, pts[c("u", "v", "w", "z"), ])

  # a name missing on either side is an error naming the argument and the name
  cases <- list(
    list(quote(allocate(c(a = 100, b = 400), sd = c(a = 5, c = 50), budget = 60)),
         "`sd` has a name that `size` lacks: \"c\""),
    list(quote(allocate(c(a = 100, b = 400, c = 50), sd = c(a = 5, c = 50, a = 3), budget = 60)),
         "`sd` repeats the name \"a\""),
    list(quote(allocate(c(a = 100, b = 400), sd = 5, cost = c(a = 1, "2"), budget = 60)),
         "`cost` has an empty name"),
    list(quote(allocate_multivariate(c(a = 500, b = 300), sd, targets = c(age = 4e6, inc = 2e8))),
         "`targets` has a name that the columns of `sd` lacks: \"inc\""),
    list(quote(allocate_multivariate(c(a = 500, c = 300), sd, targets = c(2e8, 4e6))),
         "`sd` has a name that `size` lacks: \"b\""),
    list(quote(plan_routes(tm, depots = "office", service = c(h1 = 1, h2 = 2, h4 = 3))),
         "`service` has a name that `units` lacks: \"h4\""),
    list(quote(ht_total(c(u = 10, v = 20), 1, pi = c(u = 0.5, x = 0.5))),
         "`pi` has a name that `y` lacks: \"x\""),
    list(quote(sample_cube(p, x = cbind(a = c(u = 1, v = 2, w = 3, q = 4)), seed = 1)),
         "`x` has a name that the units lacks: \"q\"")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
})

test_that("engine messages reach R users with strata and variables counted from 1", {
  expect_identical(larkspur:::one_based_message("stratum 0 has fewer than two units"), "stratum 1 has fewer than two units")
  expect_identical(larkspur:::one_based_message("variable 2 has no variance; stratum 9 too"), "variable 3 has no variance; stratum 10 too")
  expect_identical(larkspur:::one_based_message("node 4 is not a unit"), "node 4 is not a unit")
  expect_identical(larkspur:::one_based_message("the budget must be positive"), "the budget must be positive")
  expect_error(larkspur:::engine(stop("variable 0 has no variance under its own optimum")),
               "variable 1 has no variance")
})

test_that("row_major() lays any matrix out row by row, as t() does", {
  cases <- list(matrix(runif(12), 4), matrix(1:6, 3), matrix(numeric(0), 0, 2),
                matrix(c(-Inf, NaN, 1e308, 5e-324), 2), matrix(runif(5), 5, 1))
  for (m in cases) expect_identical(larkspur:::row_major(m), as.double(t(m)))
  expect_error(larkspur:::row_major_rs(c(1, 2, 3), 2L, 2L), "n x p")
})
