set.seed(20)
xy <- cbind(x = runif(150), y = runif(150))
pi <- rep(0.1, 150)

test_that("inclusion_probabilities() matches the routine and checks n", {
  expect_identical(inclusion_probabilities(c(1, 2, 3), 2), c(1 / 3, 2 / 3, 1))
  expect_identical(names(inclusion_probabilities(c(a = 10, b = 9, c = 1), 2)), c("a", "b", "c"))
  expect_error(inclusion_probabilities(c(1, 2, 3), 4), "`n` must lie between 1 and the number of units \\(3\\), not 4")
  expect_error(inclusion_probabilities(c(1, -2, 3), 1), "`size` must be at least 0, but element 2 is -2")
  expect_error(inclusion_probabilities(c(1, 2), 1.5), "`n` must contain whole numbers")
  expect_error(inclusion_probabilities(c(0, 0, 5), 2), "only 1 units have a positive size, fewer than the sample size 2")
})

test_that("hilbert_order() returns a 1-based permutation", {
  corners <- cbind(c(1, 0, 1, 0), c(1, 0, 0, 1))
  expect_identical(hilbert_order(corners, bits = 1), c(2L, 4L, 1L, 3L))
  o <- hilbert_order(xy)
  expect_identical(o, larkspur:::hilbert_order_rs(as.vector(t(xy)), 16L) + 1L)
  expect_identical(sort(o), seq_len(150))
  expect_error(hilbert_order(xy, bits = 32), "`bits` must lie between 1 and 31, not 32")
  expect_error(hilbert_order(xy[, 1]), "`coords` must have 2 columns, not 1")
})

test_that("sample_systematic() converts the 1-based order and reads replicates as a matrix", {
  o <- rev(seq_len(150))
  s <- sample_systematic(pi, order = o, replicates = 3, seed = 5)
  flat <- larkspur:::systematic_replicates_rs(o - 1L, pi, 3L, 5)
  expect_identical(s$replicate, matrix(flat, 150, 3, byrow = TRUE, dimnames = list(NULL, c("r1", "r2", "r3"))))
  expect_identical(s$selected, rowSums(s$replicate) > 0)
  expect_identical(s$units, which(s$selected))
  expect_equal(unname(colSums(s$replicate)), c(5, 5, 5))
  # the default order with coordinates is the Hilbert order
  h <- sample_systematic(pi, coords = xy, seed = 5)
  expect_identical(h$order, hilbert_order(xy))
  expect_error(sample_systematic(pi, order = c(1, 1:149)), "`order` must be a permutation of 1:150")
  expect_error(sample_systematic(pi, replicates = 0), "`replicates` must be at least 1")
  expect_error(sample_systematic(rep(0.01, 10), replicates = 1),
               "the inclusion probabilities sum to 0.1, fewer than `replicates` \\(1\\)")
  expect_error(sample_systematic(c(0.5, 1.5)), "`pi` must be at most 1, but element 2 is 1.5")
})

test_that("sample_local_pivotal() gives the engine's sample for an explicit seed", {
  s <- sample_local_pivotal(pi, xy, seed = 123)
  expect_s3_class(s, "larkspur_sample")
  expect_identical(s$selected, larkspur:::local_pivotal_rs(as.vector(t(xy)), 2L, pi, 123))
  expect_identical(s$seed, 123)
  expect_length(s$units, 15L)
  expect_error(sample_local_pivotal(pi, xy[1:10, ]), "`coords` must have one row per unit \\(150\\), not 10")
  expect_error(sample_local_pivotal(c(pi[-1], NA), xy), "`pi` must not contain missing values")
})

test_that("set.seed() makes the designs reproducible", {
  draw <- function() list(sample_local_pivotal(pi, xy), sample_cube(pi, cbind(pi, xy)),
                          sample_systematic(pi, coords = xy))
  set.seed(8)
  a <- draw()
  set.seed(8)
  b <- draw()
  expect_identical(a, b)
  c2 <- draw()
  expect_false(identical(a[[1]]$selected, c2[[1]]$selected))
  # the seed recorded in the result replays the draw
  expect_identical(sample_local_pivotal(pi, xy, seed = a[[1]]$seed), a[[1]])
})

test_that("sample_cube() balances on pi by default", {
  s <- sample_cube(pi, seed = 9)
  expect_identical(s$selected, larkspur:::cube_rs(pi, 1L, pi, 9))
  expect_length(s$units, 15L)
  x <- cbind(1, xy)
  expect_identical(sample_cube(pi, x, seed = 9)$selected, larkspur:::cube_rs(as.vector(t(x)), 3L, pi, 9))
  expect_error(sample_cube(pi, x[-1, ]), "`x` must have one row per unit \\(150\\), not 149")
})

test_that("sample methods print, summarise, convert and plot", {
  s <- sample_local_pivotal(pi, xy, seed = 1)
  expect_output(print(s), "Sample \\(local pivotal\\): 15 of 150 units, expected 15, seed 1")
  sm <- summary(s)
  expect_identical(sm$size, 15L)
  expect_identical(sm$balance, spatial_balance(s))
  expect_output(print(sm), "spatial balance")
  df <- as.data.frame(s)
  expect_identical(names(df), c("id", "unit", "pi", "weight", "x", "y"))
  expect_identical(df$unit, s$units)
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  plot(s)
  plot(sample_cube(pi, seed = 2))  # no coordinates: drawn over the unit index
  grDevices::dev.off()
  expect_gt(file.size(f), 1000)
})

test_that("the default Hilbert order keeps its spread on frames with a far outlier", {
  set.seed(21)
  n <- 3000
  xy <- cbind(runif(n), runif(n))
  # Ordinary frames keep the 16-bit order.
  expect_identical(hilbert_order(xy), hilbert_order(xy, bits = 16))
  expect_identical(hilbert_order(xy * 1e6 + 3e5), hilbert_order(xy * 1e6 + 3e5, bits = 16))
  far <- rbind(xy, c(1e5, 1e5))
  expect_gt(larkspur:::hilbert_bits(far), 16L)
  p <- rep(0.02, n + 1)
  spread <- function(order) {
    mean(vapply(1:12, function(seed) {
      spatial_balance(sample_systematic(p, coords = far, order = order, seed = seed))
    }, numeric(1)))
  }
  kept <- spread(hilbert_order(far))
  lost <- spread(hilbert_order(far, bits = 16))
  # About 0.16 with the order kept, about 0.36 when the outlier collapses it.
  expect_lt(kept, 0.22)
  expect_gt(lost, kept + 0.08)
})

test_that("a sample goes back to its frame by id, with pi and weights", {
  set.seed(22)
  frame <- data.frame(x = runif(120), y = runif(120), households = rpois(120, 3) + 1)
  rownames(frame) <- sprintf("addr-%03d", 1:120)
  p <- inclusion_probabilities(frame$households, 12)
  names(p) <- rownames(frame)
  designs <- list(
    sample_local_pivotal(p, frame[, c("x", "y")], seed = 1),
    sample_cube(p, cbind(p, frame$households), seed = 2),
    sample_systematic(p, coords = frame[, c("x", "y")], seed = 3, replicates = 2)
  )
  for (s in designs) {
    expect_identical(names(s$pi), rownames(frame))  # names on pi survive
    df <- as.data.frame(s)
    expect_identical(nrow(df), length(s$units))
    expect_identical(df$id, rownames(frame)[s$units])
    expect_identical(df$pi, unname(p[s$units]))
    expect_identical(df$weight, 1 / unname(p[s$units]))
    # joining back to the frame by id gives the sampled rows
    joined <- merge(df, cbind(id = rownames(frame), frame), by = "id")
    expect_identical(sort(joined$id), sort(rownames(frame)[s$units]))
    expect_equal(sum(df$weight * frame[df$id, "households"]), ht_total(frame$households, s))
  }
  # ids from an argument, from coordinate row names, or unit numbers
  s <- sample_local_pivotal(unname(p), as.matrix(frame[, c("x", "y")]), seed = 1, id = 1001:1120)
  expect_identical(as.data.frame(s)$id, (1001:1120)[s$units])
  s <- sample_local_pivotal(unname(p), as.matrix(frame[, c("x", "y")]), seed = 1)
  expect_identical(as.data.frame(s)$id, rownames(frame)[s$units])
  s <- sample_local_pivotal(unname(p), unname(as.matrix(frame[, c("x", "y")])), seed = 1)
  expect_identical(as.data.frame(s)$id, s$units)
  expect_error(sample_local_pivotal(p, frame[, c("x", "y")], id = 1:3), "`id` must have one entry per unit")
  expect_error(sample_local_pivotal(p, frame[, c("x", "y")], id = rep(1, 120)), "`id` must hold distinct values")
})

test_that("an sf frame gives the selected features back", {
  skip_if_not_installed("sf")
  set.seed(23)
  pts <- sf::st_as_sf(data.frame(x = runif(80), y = runif(80), name = paste0("u", 1:80)), coords = c("x", "y"))
  s <- sample_local_pivotal(rep(0.1, 80), pts, seed = 4)
  out <- as.data.frame(s)
  expect_s3_class(out, "sf")
  expect_identical(nrow(out), length(s$units))
  expect_identical(out$name, paste0("u", s$units))
  expect_identical(out$weight, rep(10, length(s$units)))
})

test_that("strata: sizes per stratum, by name, and draws that stay within strata", {
  set.seed(24)
  n <- 600
  frame <- data.frame(x = runif(n), y = runif(n), size = rexp(n) + 0.5,
                      region = sample(c("north", "south", "east"), n, replace = TRUE, prob = c(3, 2, 1)))
  sizes <- c(south = 20, north = 30, east = 10)  # names in any order
  p <- inclusion_probabilities(frame$size, sizes, strata = frame$region)
  expect_equal(c(tapply(p, frame$region, sum))[names(sizes)], sizes, tolerance = 1e-9)
  # a stratum's probabilities are those of its units alone
  east <- frame$region == "east"
  expect_identical(p[east], inclusion_probabilities(frame$size[east], 10))
  # unnamed sizes follow the order of the labels' levels (east, north, south)
  expect_identical(inclusion_probabilities(frame$size, c(10, 30, 20), strata = frame$region), p)
  expect_error(inclusion_probabilities(frame$size, c(south = 20, north = 30, west = 10), strata = frame$region),
               "`n` has a name that `strata` lacks: \"west\"")
  expect_error(inclusion_probabilities(frame$size, c(10, 30), strata = frame$region),
               "`n` must have one size per stratum \\(3\\), not 2")
  expect_error(inclusion_probabilities(frame$size, 10, strata = frame$region[-1]),
               "`strata` must have one label per unit \\(600\\), not 599")

  xy <- frame[, c("x", "y")]
  for (seed in 1:5) {
    draws <- list(
      sample_local_pivotal(p, xy, seed = seed, strata = frame$region),
      sample_cube(p, cbind(p, frame$x), seed = seed, strata = frame$region),
      sample_systematic(p, coords = xy, seed = seed, strata = frame$region)
    )
    for (s in draws) {
      expect_identical(c(table(frame$region[s$units]))[names(sizes)], setNames(as.integer(sizes), names(sizes)))
      expect_identical(levels(s$stratum), c("east", "north", "south"))
      df <- as.data.frame(s)
      expect_identical(as.character(df$stratum), frame$region[s$units])
    }
    # a stratum is drawn as its own frame with seed + h - 1 (north is level 2)
    north <- which(frame$region == "north")
    alone <- sample_local_pivotal(p[north], xy[north, ], seed = seed + 1)
    expect_identical(draws[[1]]$selected[north], alone$selected)
  }
  # the estimators work within strata
  s <- sample_local_pivotal(p, xy, seed = 9, strata = frame$region)
  y <- frame$size * 10
  v <- local_mean_variance(y, s)
  parts <- vapply(c("east", "north", "south"), function(h) {
    i <- which(frame$region == h)
    local_mean_variance(y[i], which(s$selected[i]), pi = p[i], coords = xy[i, ])
  }, numeric(1))
  expect_equal(v, sum(parts))
  b <- spatial_balance(s)
  parts <- vapply(c("east", "north", "south"), function(h) {
    i <- which(frame$region == h)
    spatial_balance(which(s$selected[i]), pi = p[i], coords = xy[i, ]) * sum(s$selected[i])
  }, numeric(1))
  expect_equal(b, sum(parts) / length(s$units))
  expect_equal(ht_total(y, s), sum(y[s$units] / p[s$units]))
})

test_that("stratified cube samples keep the stratum sizes of BalancedSampling's", {
  skip_if_not_installed("BalancedSampling")
  set.seed(25)
  n <- 400
  strata <- rep(1:4, each = 100)
  p <- inclusion_probabilities(rep(1, n), c(10, 20, 5, 15), strata = strata)
  x <- cbind(p, runif(n))
  for (seed in 1:3) {
    ours <- sample_cube(p, x, seed = seed, strata = strata)
    set.seed(seed)
    theirs <- BalancedSampling::cubestratified(p, x, strata)
    expect_identical(tabulate(strata[ours$units], 4), tabulate(strata[theirs], 4))
  }
})
