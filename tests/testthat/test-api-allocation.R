size <- c(north = 1200, centre = 800, south = 400)

test_that("allocate() returns the routine's allocation with strata labels", {
  a <- allocate(size, sd = c(10, 25, 40), cost = c(1, 1.5, 3), budget = 300)
  raw <- larkspur:::allocate_rs(as.integer(size), c(10, 25, 40), c(1, 1.5, 3), 300, "budget")
  expect_s3_class(a, "larkspur_allocation")
  expect_identical(unname(a$n), raw$n)
  expect_identical(names(a$n), names(size))
  expect_identical(a$cost, raw$cost)
  expect_identical(a$variance, raw$variance)
  expect_identical(a$bounded, raw$bounded)
  v <- allocate(size, sd = c(10, 25, 40), target_variance = 1e8)
  expect_identical(unname(v$n), larkspur:::allocate_rs(as.integer(size), c(10, 25, 40), c(1, 1, 1), 1e8, "variance")$n)
  expect_identical(v$mode, "variance")
})

test_that("allocate() checks its arguments with messages naming them", {
  expect_error(allocate(size, sd = c(10, 25), budget = 300), "`sd` must have length 3 \\(or 1\\), not 2")
  expect_error(allocate(size, sd = 10), "give exactly one of `budget` and `target_variance`")
  expect_error(allocate(size, sd = 10, budget = 1, target_variance = 1), "give exactly one of")
  expect_error(allocate(c(10, 1, 5), sd = 1, budget = 100),
               "`size` must be at least 2 in every stratum, but stratum 2 has 1")
  expect_error(allocate(c(10, 2.5), sd = 1, budget = 100), "`size` must contain whole numbers, but element 2 is 2.5")
  expect_error(allocate(size, sd = c(1, -1, 1), budget = 100), "`sd` must be at least 0, but element 2 is -1")
  expect_error(allocate(size, sd = 1, cost = 0, budget = 100), "`cost` must be greater than 0")
  expect_error(allocate(size, sd = 1, budget = -5), "`budget` must be greater than 0, but it is -5")
  expect_error(allocate(size, sd = 1, target_variance = "a"), "`target_variance` must be a single number")
  expect_error(allocate(numeric(), sd = numeric(), budget = 1), "`size` must describe at least one stratum")
  # engine messages without indices pass through unchanged
  expect_error(allocate(size, sd = 1, budget = 1), "the budget 1 does not cover two units per stratum (cost 6)",
               fixed = TRUE)
})

test_that("allocation methods print, summarise, convert and plot", {
  a <- allocate(size, sd = c(10, 25, 40), cost = c(1, 1.5, 3), budget = 300)
  expect_output(print(a), "Stratified allocation for a budget of 300")
  expect_output(print(a), "north=")
  expect_output(print(summary(a)), "fraction")
  df <- as.data.frame(a)
  expect_identical(names(df), c("stratum", "size", "sd", "cost", "n", "fraction", "take_all", "stratum_cost"))
  expect_equal(df$fraction, df$n / df$size)
  expect_equal(sum(df$stratum_cost), a$cost)
  census <- allocate(c(5, 6), sd = c(1, 1), budget = 1000)
  expect_true(all(as.data.frame(census)$take_all))
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  mids <- plot(a)
  grDevices::dev.off()
  expect_length(mids, 3L)
  expect_gt(file.size(f), 1000)
})

test_that("allocate_multivariate() takes an R matrix of standard deviations", {
  sd <- cbind(income = c(30, 50, 80), age = c(12, 15, 11))
  m <- allocate_multivariate(c(500, 300, 200), sd, targets = c(2e8, 4e6), cost = c(1, 2, 4))
  raw <- larkspur:::allocate_multi_rs(c(500L, 300L, 200L), c(1, 2, 4), c(30, 12, 50, 15, 80, 11), c(2e8, 4e6))
  expect_identical(unname(m$n), raw$n)
  expect_identical(unname(m$attained), raw$attained)
  expect_identical(names(m$attained), c("income", "age"))
  expect_s3_class(m, c("larkspur_multivariate", "larkspur_allocation"))
  expect_output(print(m), "Multivariate allocation for 2 target variances")
  expect_error(allocate_multivariate(c(500, 300), sd, targets = 1), "`sd` must have one row per stratum \\(2\\), not 3")
  expect_error(allocate_multivariate(c(500, 300, 200), sd, targets = c(1, 2, 3)), "`targets` must have length 2")
  expect_error(allocate_multivariate(c(500, 300, 200), -sd, targets = c(1, 1)),
               "`sd` must contain finite, non-negative standard deviations")
})

test_that("allocate_compromise() returns the own optima as a strata x variables matrix", {
  sd <- cbind(income = c(30, 50, 80), age = c(12, 15, 11))
  k <- allocate_compromise(c(500, 300, 200), sd, budget = 250, cost = c(1, 2, 4))
  raw <- larkspur:::allocate_compromise_rs(c(500L, 300L, 200L), c(1, 2, 4), c(30, 12, 50, 15, 80, 11),
                                           250, double(), "minimax")
  expect_identical(unname(k$n), raw$n)
  expect_identical(dim(k$individual), c(3L, 2L))
  expect_identical(as.vector(t(k$individual)), raw$individual)
  expect_identical(unname(k$loss), raw$loss)
  w <- allocate_compromise(c(500, 300, 200), sd, budget = 250, weights = c(2, 1), criterion = "weighted")
  expect_identical(w$criterion, "weighted")
  expect_output(print(w), "Compromise allocation \\(weighted\\)")
  expect_error(allocate_compromise(c(500, 300, 200), sd, budget = 250, criterion = "max"),
               "`criterion` must be one of \"minimax\", \"weighted\", \"average\"")
  expect_error(allocate_compromise(c(500, 300, 200), sd, budget = 250, weights = c(0, 0)),
               "`weights` must not all be zero")
})

test_that("allocate_two_stage() and its methods", {
  d <- allocate_two_stage(400, 25, 40, 200, c1 = 60, c2 = 4, budget = 5000)
  raw <- larkspur:::two_stage_rs(400L, 25, 40, 200, 60, 4, 5000, "budget")
  expect_identical(d$n, raw$n)
  expect_identical(d$m, raw$m)
  expect_identical(d$variance_mean, raw$variance_mean)
  expect_output(print(d), "Two-stage allocation for a budget of 5,000")
  expect_identical(nrow(as.data.frame(d)), 1L)
  expect_error(allocate_two_stage(0, 25, 40, 200, 60, 4, budget = 5000), "`n_primary` must be at least 1")
  expect_error(allocate_two_stage(400, 25, 40, 200, 60, c2 = -4, budget = 5000), "`c2` must be greater than 0")
})

test_that("allocate_dual_frame() optimises theta by default and fixes it when given", {
  args <- list(size = c(3000, 1500, 2000), mean = c(20, 25, 30), sd = c(8, 10, 12), cost = c(2, 1))
  opt <- do.call(allocate_dual_frame, c(args, budget = 1000))
  raw <- larkspur:::dual_frame_rs(c(3000L, 1500L, 2000L), c(20, 25, 30), c(8, 10, 12), 2, 1, 1, 1, -1, 1000, "budget")
  expect_identical(opt$n_a, raw$n_a)
  expect_identical(opt$theta, raw$theta)
  expect_true(opt$theta_optimised)
  fixed <- do.call(allocate_dual_frame, c(args, theta = 0.5, budget = 1000))
  expect_identical(fixed$theta, 0.5)
  expect_output(print(opt), "theta: .* \\(optimised\\)")
  expect_identical(as.data.frame(opt)$frame, c("A", "B"))
  expect_error(do.call(allocate_dual_frame, c(args, theta = 1.5, budget = 1000)), "`theta` must be at most 1")
  expect_error(allocate_dual_frame(c(1, 2), 1, 1, budget = 10), "`size` must have length 3")
})

test_that("allocations and designs print the standard error and CV next to the variance", {
  a <- allocate(c(a = 100, b = 400), sd = c(50, 5), budget = 60, mean = c(a = 200, b = 40))
  expect_equal(a$se, sqrt(a$variance))
  expect_equal(a$cv, sqrt(a$variance) / (100 * 200 + 400 * 40))
  out <- capture.output(print(a))
  expect_true(any(grepl("variance of the estimated total: [0-9,.]+, standard error: [0-9,.]+, CV [0-9.]+%", out)))
  expect_output(print(summary(a)), "standard error [0-9,.]+, CV")
  # without means there is no CV, but the standard error is there
  b <- allocate(c(a = 100, b = 400), sd = c(50, 5), budget = 60)
  expect_true(is.na(b$cv))
  expect_output(print(b), "standard error: [0-9,.]+\n")
  expect_error(allocate(c(a = 100, b = 400), sd = 1, budget = 60, mean = c(a = 1, c = 2)),
               "`mean` has a name that `size` lacks: \"c\"", fixed = TRUE)
  m <- allocate_multivariate(c(500, 300, 200), cbind(income = c(30, 50, 80), age = c(12, 15, 11)),
                             targets = c(2e8, 4e6))
  expect_output(print(m), "standard error")
  d <- allocate_two_stage(400, 25, 40, 200, c1 = 60, c2 = 4, budget = 5000, mean = 50)
  expect_equal(d$cv, sqrt(d$variance_mean) / 50)
  expect_output(print(d), "standard error of the mean: [0-9.]+, CV [0-9.]+%")
  df <- allocate_dual_frame(size = c(3000, 1500, 2000), mean = c(20, 25, 30), sd = c(8, 10, 12),
                            cost = c(2, 1), budget = 1000)
  expect_equal(df$cv, sqrt(df$variance) / (3000 * 20 + 1500 * 25 + 2000 * 30))
  expect_output(print(df), "standard error: [0-9,.]+, CV [0-9.]+%")
})
