# Checks a schedule against its inputs without the package's own code: every
# unit visited once; each route one interviewer on one of their days, at most
# one route per interviewer and day; daily duration and stop limits; the
# times of every visit. With windows (`earliest` and `latest` per node, NA
# for an open side) the times are recomputed from the time the route leaves:
# each visit starts on arrival or when its window opens, never after it
# closes, and the route leaves and is back within the interviewer's day
# (from their day start to their day end, and at most their duration limit
# after the start).
check_schedule <- function(fp, travel, team, units, service, day_start = 0, earliest = NULL, latest = NULL,
                           day_end = Inf) {
  v <- as.data.frame(fp)
  expect_setequal(v$node, units)
  expect_equal(anyDuplicated(v$node), 0L)
  plan <- fp$plan
  expect_equal(anyDuplicated(plan[, c("interviewer", "day")]), 0L)
  windows <- !is.null(earliest) || !is.null(latest) || any(is.finite(day_end)) || !is.null(team$day_end)
  if (is.null(earliest)) earliest <- rep(NA, nrow(travel))
  if (is.null(latest)) latest <- rep(NA, nrow(travel))
  for (r in seq_len(nrow(plan))) {
    i <- match(plan$interviewer[r], team$id)
    days <- if (is.list(team$days)) team$days[[i]] else seq_len(team$days[i])
    expect_true(plan$day[r] %in% days)
    depot <- if (is.character(team$depot)) match(team$depot[i], rownames(travel)) else team$depot[i]
    expect_identical(as.integer(plan$depot[r]), as.integer(depot))
    stops <- v[v$route == plan$route[r], ]
    stops <- stops[order(stops$order), ]
    expect_identical(stops$node, fp$routes[[plan$route[r]]])
    expect_true(all(stops$interviewer == plan$interviewer[r] & stops$day == plan$day[r]))
    open <- if (is.null(team$day_start)) day_start else team$day_start[i]
    close <- if (is.null(team$day_end)) day_end else team$day_end[i]
    limit_d <- if (is.null(team$max_duration)) Inf else team$max_duration[i]
    limit_s <- if (is.null(team$max_stops)) Inf else team$max_stops[i]
    if (windows) {
      expect_gte(plan$start[r], open - 1e-9)
    } else {
      expect_identical(plan$start[r], open)
    }
    clock <- plan$start[r]
    prev <- depot
    for (j in seq_len(nrow(stops))) {
      u <- stops$node[j]
      clock <- clock + travel[prev, u]
      expect_equal(stops$arrival[j], clock)
      expect_equal(stops$travel[j], travel[prev, u])
      clock <- max(clock, earliest[u], na.rm = TRUE)
      expect_equal(stops$start[j], clock)
      expect_equal(stops$waiting[j], stops$start[j] - stops$arrival[j])
      if (!is.na(latest[u])) expect_lte(clock, latest[u] + 1e-9)
      clock <- clock + service[u]
      expect_equal(stops$departure[j], clock)
      prev <- u
    }
    clock <- clock + travel[prev, depot]
    expect_equal(plan$end[r], clock)
    expect_lte(clock, close + 1e-9)
    expect_lte(clock - plan$start[r], limit_d + 1e-9)
    expect_equal(plan$duration[r], clock - plan$start[r])
    expect_equal(plan$waiting[r], sum(stops$waiting))
    expect_lte(nrow(stops), limit_s)
  }
  used <- table(factor(plan$interviewer, levels = team$id))
  avail <- if (is.list(team$days)) lengths(team$days) else team$days
  expect_true(all(as.vector(used) <= avail))
  expect_equal(fp$total, sum(plan$travel))
  expect_lte(fp$total, fp$search_total * (1 + fp$balance) + 1e-9)
  w <- fp$workload
  expect_equal(w$workload, vapply(w$interviewer, function(i) sum(plan$duration[plan$interviewer == i]), 0),
               ignore_attr = TRUE)
  expect_equal(w$waiting, vapply(w$interviewer, function(i) sum(plan$waiting[plan$interviewer == i]), 0),
               ignore_attr = TRUE)
}

set.seed(5)
field_xy <- rbind(north = c(5, 9), south = c(5, 1), matrix(runif(80, 0, 10), ncol = 2))
colnames(field_xy) <- c("x", "y")
field_tm <- travel_matrix(field_xy) * 6

test_that("schedules keep every day, duration and stop limit", {
  service <- c(0, 0, rep(10, 40))
  cases <- list(
    # counts of days, common limits
    list(team = data.frame(id = c("ana", "ben", "cleo"), depot = c("north", "north", "south"),
                           days = c(4, 3, 4), max_duration = 240, max_stops = 6),
         day_start = 540),
    # day sets and limits of their own
    list(team = within(data.frame(id = c("ana", "ben", "cleo"), depot = c(1, 2, 2),
                                  max_duration = c(300, 240, 200), max_stops = c(8, 6, 7)),
                       days <- list(c(2, 4, 6, 8), c(1, 2, 3), c(5, 9, 10))),
         day_start = 0),
    # one interviewer
    list(team = data.frame(id = "dan", depot = "south", days = 9, max_duration = 400, max_stops = 10),
         day_start = 480),
    # days that start at different times, without windows: only the clock moves
    list(team = data.frame(id = c("ana", "ben"), depot = c("north", "south"), days = 5, max_duration = 300,
                           max_stops = 8, day_start = c(480, 600)),
         day_start = 0)
  )
  for (case in cases) {
    team <- case$team
    fp <- plan_field_period(field_tm, team[, intersect(names(team), c("id", "depot", "days", "max_duration",
                                                                       "max_stops", "day_start"))],
                            units = 3:42, service = service, day_start = case$day_start, iterations = 200, seed = 3,
                            coords = field_xy)
    expect_s3_class(fp, "larkspur_field")
    check_schedule(fp, field_tm, team, 3:42, service, case$day_start)
  }
})

test_that("the same limits given as arguments or columns give the same schedule", {
  team <- data.frame(id = c("ana", "ben"), depot = c("north", "south"), days = 5)
  a <- plan_field_period(field_tm, team, service = 10, max_duration = 240, max_stops = 6,
                         iterations = 150, seed = 9)
  b <- plan_field_period(field_tm, cbind(team, max_duration = 240, max_stops = 6), service = 10,
                         iterations = 150, seed = 9)
  expect_identical(a$plan, b$plan)
  expect_identical(a$routes, b$routes)
  set.seed(1)
  c1 <- plan_field_period(field_tm, team, service = 10, max_stops = 6, iterations = 100)
  set.seed(1)
  c2 <- plan_field_period(field_tm, team, service = 10, max_stops = 6, iterations = 100)
  expect_identical(c1, c2)
})

# Every hand-out of the given routes (durations and travel per interviewer),
# by brute force: the least (largest workload, sum of squares, travel) that
# keeps days, limits and the travel budget.
enumerate_balance <- function(dur, trav, cap, limit) {
  nr <- nrow(dur)
  k <- ncol(dur)
  best <- NULL
  for (code in 0:(k^nr - 1)) {
    owner <- (code %/% k^(0:(nr - 1))) %% k + 1
    if (any(tabulate(owner, k) > cap)) next
    t <- sum(trav[cbind(seq_len(nr), owner)])
    if (t > limit) next
    w <- vapply(seq_len(k), function(i) sum(dur[owner == i, i]), numeric(1))
    key <- c(max(w), sum(w^2), t)
    if (is.null(best) || key[1] < best[1] - 1e-9 ||
        abs(key[1] - best[1]) <= 1e-9 && (key[2] < best[2] - 1e-9 ||
                                          abs(key[2] - best[2]) <= 1e-9 && key[3] < best[3] - 1e-9)) {
      best <- key
    }
  }
  best
}

test_that("workloads are balanced as the rule says, as enumeration confirms", {
  # Four units, one per route (one stop a day), 1 from the office: routes of
  # duration 12, 22, 32 and 42. Two interviewers at the office share them
  # 54 and 54 ({12, 42} and {22, 32}) at no cost in travel.
  tm <- matrix(2, 5, 5, dimnames = list(c("office", paste0("u", 1:4)), c("office", paste0("u", 1:4))))
  tm[1, ] <- tm[, 1] <- 1
  diag(tm) <- 0
  team <- data.frame(id = c("ana", "ben"), depot = "office", days = 3)
  fp <- plan_field_period(tm, team, service = c(0, 10, 20, 30, 40), max_stops = 1, balance = 0,
                          iterations = 100, seed = 2)
  expect_equal(sort(fp$workload$workload), c(54, 54))
  expect_equal(fp$total, 8)
  check_schedule(fp, tm, team, 2:5, c(0, 10, 20, 30, 40))
  # A second office farther out (5 from every unit): a route driven from there
  # costs 8 more travel, so its interviewer takes one only when the travel
  # budget (1 + balance) x 8 allows it.
  tm2 <- rbind(cbind(tm, far = c(6, 5, 5, 5, 5)), far = c(6, 5, 5, 5, 5, 0))
  team2 <- data.frame(id = c("ana", "ben", "cleo"), depot = c("office", "office", "far"), days = 3)
  largest <- c()
  for (share in c(0, 0.5, 1, 3)) {
    fp2 <- plan_field_period(tm2, team2, units = 2:5, service = c(0, 10, 20, 30, 40, 0), max_stops = 1,
                             balance = share, iterations = 100, seed = 2)
    check_schedule(fp2, tm2, team2, 2:5, c(0, 10, 20, 30, 40, 0))
    routes <- fp2$routes
    dur <- trav <- matrix(0, length(routes), 3)
    for (r in seq_along(routes)) for (i in 1:3) {
      d <- match(team2$depot[i], rownames(tm2))
      trav[r, i] <- tm2[d, routes[[r]]] + tm2[routes[[r]], d]
      dur[r, i] <- trav[r, i] + c(0, 10, 20, 30, 40, 0)[routes[[r]]]
    }
    best <- enumerate_balance(dur, trav, rep(3, 3), fp2$search_total * (1 + share) + 1e-9)
    w <- fp2$workload$workload
    expect_equal(c(max(w), sum(w^2), fp2$total), best)
    largest <- c(largest, max(w))
  }
  # from 16 travel on, cleo drives the route of service 30 (40 in all) and
  # the others share 12 + 22 and 42
  expect_equal(largest, c(54, 54, 42, 42))
})

test_that("balancing hands a route only to an interviewer whose working day holds it", {
  # The routes of 12, 22, 32 and 42 of the enumeration above; ben's day ends
  # at 30, so he can drive only the first two: the best hand-out gives ana
  # 32 + 42 = 74 and ben 12 + 22 = 34 (without his hours it was 54 and 54).
  tm <- matrix(2, 5, 5, dimnames = list(c("office", paste0("u", 1:4)), c("office", paste0("u", 1:4))))
  tm[1, ] <- tm[, 1] <- 1
  diag(tm) <- 0
  team <- data.frame(id = c("ana", "ben"), depot = "office", days = 3, day_end = c(Inf, 30))
  fp <- plan_field_period(tm, team, service = c(0, 10, 20, 30, 40), max_stops = 1, balance = 0,
                          iterations = 100, seed = 2)
  expect_true(fp$windowed)
  expect_equal(fp$workload$workload, c(74, 34))
  check_schedule(fp, tm, team, 2:5, c(0, 10, 20, 30, 40))
})

test_that("balancing by moves and swaps keeps every limit and never worsens the rule", {
  # 18 one-stop routes for 2 interviewers: 2^18 hand-outs, past enumeration
  m <- 18
  tm <- matrix(2, m + 1, m + 1)
  tm[1, ] <- tm[, 1] <- 1
  diag(tm) <- 0
  service <- c(0, seq_len(m))
  team <- data.frame(id = c("ana", "ben"), depot = 1, days = 12)
  fp <- plan_field_period(tm, team, service = service, max_stops = 1, balance = 0, iterations = 50, seed = 4)
  check_schedule(fp, tm, team, 2:(m + 1), service)
  # 18 routes of 2 travel plus services 1..18: 207 in all, so the best is 104 / 103
  expect_equal(sort(fp$workload$workload), c(103, 104))
})

test_that("plan_field_period() checks its arguments", {
  team <- data.frame(id = c("ana", "ben"), depot = c("north", "south"), days = 3)
  cases <- list(
    list(quote(plan_field_period(field_tm, team[0, ])),
         "`interviewers` must be a data frame with one row per interviewer"),
    list(quote(plan_field_period(field_tm, team[, c("id", "depot")])),
         "`interviewers` needs the columns `id`, `depot`, `days`; it lacks `days`"),
    list(quote(plan_field_period(field_tm, transform(team, id = "ana"))),
         "`interviewers$id` must be distinct, but \"ana\" repeats"),
    list(quote(plan_field_period(field_tm, transform(team, depot = "east"))),
         "`interviewers$depot` names a node that is not a row of `travel`: east"),
    list(quote(plan_field_period(field_tm, transform(team, days = 0))),
         "`interviewers$days` must be at least 1"),
    list(quote(plan_field_period(field_tm, within(team, days <- list(1:2, c(3, 3))))),
         "`interviewers$days` repeats day 3 for interviewer \"ben\""),
    list(quote(plan_field_period(field_tm, within(team, days <- list(1:2, numeric(0))))),
         "interviewer \"ben\" has none"),
    list(quote(plan_field_period(field_tm, team, max_duration = 0)), "`max_duration` must be greater than 0"),
    list(quote(plan_field_period(field_tm, team, max_stops = 2.5)), "`max_stops` must be a whole number or Inf"),
    list(quote(plan_field_period(field_tm, team, balance = -1)), "`balance` must be at least 0"),
    list(quote(plan_field_period(field_tm, team, region = 1:3)),
         "`region` must hold one label per unit (40), without missing values"),
    list(quote(plan_field_period(field_tm, team, region = rep("a", 40))),
         "`interviewers` needs a `region` column when `region` is given"),
    list(quote(plan_field_period(field_tm, cbind(team, region = c("a", "a")), region = rep(c("a", "b"), 20))),
         "region \"b\" has units but no interviewer"),
    list(quote(plan_field_period(NULL, team)), "give `travel`, or `coords` with `speed`"),
    list(quote(plan_field_period(NULL, team, coords = field_xy)),
         "`speed` is needed to turn the distances between `coords` into travel times"),
    list(quote(plan_field_period(field_tm, team, speed = 40)),
         "`speed` applies only when `travel` is computed from `coords`")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("travel times come from coordinates, a speed and a detour factor", {
  team <- data.frame(id = "ana", depot = "north", days = 10)
  a <- plan_field_period(NULL, team, coords = field_xy, speed = 30, detour = 1.25, max_stops = 8,
                         iterations = 100, seed = 1)
  b <- plan_field_period(travel_matrix(field_xy, speed = 30, detour = 1.25), team, max_stops = 8,
                         iterations = 100, seed = 1)
  expect_identical(a$plan, b$plan)
})

test_that("the schedule prints, summarises and plots per interviewer and day", {
  set.seed(8)
  xy <- rbind(west = c(2, 10), east = c(18, 10), matrix(runif(240, 0, 20), ncol = 2))
  dimnames(xy) <- list(c("west", "east", paste0("hh", 1:120)), c("x", "y"))
  team <- data.frame(id = c("ana", "ben", "cleo", "dan"), depot = c("west", "west", "east", "east"),
                     days = 10)
  fp <- plan_field_period(travel_matrix(xy), team, service = 0.5, max_stops = 4, iterations = 100,
                          seed = 6, coords = xy)
  expect_gte(nrow(fp$plan), 30L)
  out <- capture.output(print(fp))
  expect_match(out[1], "^Field period: 120 units, 4 interviewers, \\d+ routes over \\d+ days$")
  expect_true(any(grepl("Visits per interviewer and day:", out, fixed = TRUE)))
  s <- summary(fp)
  expect_named(s, c("interviewers", "routes"))
  expect_equal(sum(s$interviewers$stops), 120)
  expect_equal(s$interviewers$days_used, as.vector(table(factor(fp$plan$interviewer, levels = team$id))))
  df <- as.data.frame(fp)
  expect_named(df, c("route", "region", "interviewer", "day", "order", "node", "unit", "arrival", "start",
                     "departure", "waiting", "travel"))
  expect_equal(nrow(df), 120L)
  expect_equal(df$unit, rownames(xy)[df$node])
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(fp), fp)
  expect_identical(plot(fp, by_day = TRUE, labels = TRUE), fp)
  # one colour per interviewer, none repeated, however many interviewers
  cols <- larkspur:::interviewer_palette(20)
  expect_equal(anyDuplicated(cols), 0L)
})

test_that("regions are planned apart, each with its own seed, on any future backend", {
  set.seed(21)
  xy <- rbind(n_office = c(5, 15), s_office = c(5, 2), matrix(c(runif(30, 0, 10), runif(30, 10, 20)), ncol = 2),
              matrix(c(runif(30, 0, 10), runif(30, 0, 8)), ncol = 2))
  tm <- travel_matrix(xy, method = "euclidean")
  region <- rep(c("north", "south"), each = 30)
  team <- data.frame(id = c("ana", "ben", "cleo"), depot = c("n_office", "s_office", "s_office"),
                     days = 4, region = c("north", "south", "south"))
  fp <- plan_field_period(tm, team, region = region, max_stops = 8, iterations = 100, seed = 40)
  check_schedule(fp, tm, team, 3:62, numeric(62))
  expect_identical(fp$regions, c("north", "south"))
  expect_identical(fp$region_seeds, c(40, 41))
  v <- as.data.frame(fp)
  expect_true(all(region[v$node - 2] == v$region))
  # each region as a problem of its own, with the derived seed
  south <- plan_field_period(tm, team[2:3, 1:3], units = 33:62, max_stops = 8, iterations = 100, seed = 41)
  expect_identical(fp$routes[fp$plan$region == "south"], south$routes)
  skip_if_not_installed("future.apply")
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  par <- plan_field_period(tm, team, region = region, max_stops = 8, iterations = 100, seed = 40)
  expect_identical(par, fp)
})

test_that("progress is reported across regions", {
  skip_if_not_installed("progressr")
  tm <- travel_matrix(rbind(c(0, 0), c(10, 0), c(1, 1), c(2, 1), c(9, 1), c(8, 1)), method = "euclidean")
  team <- data.frame(id = c("a", "b"), depot = 1:2, days = 2, region = c("w", "e"))
  # progressr reports only in interactive sessions unless asked to
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  seen <- character()
  res <- progressr::with_progress(withCallingHandlers(
    plan_field_period(tm, team, region = c("w", "w", "e", "e"), iterations = 20, seed = 1),
    progression = function(p) seen <<- c(seen, conditionMessage(p))), handlers = progressr::handler_void())
  expect_s3_class(res, "larkspur_field")
  expect_true(any(grepl("region e", seen, fixed = TRUE)) && any(grepl("region w", seen, fixed = TRUE)))
})

test_that("routes become LINESTRING features", {
  skip_if_not_installed("sf")
  team <- data.frame(id = c("ana", "ben"), depot = c("north", "south"), days = 6)
  fp <- plan_field_period(field_tm, team, max_stops = 8, iterations = 100, seed = 2, coords = field_xy)
  g <- sf::st_as_sf(fp)
  expect_s3_class(g, "sf")
  expect_equal(nrow(g), nrow(fp$plan))
  expect_true(all(sf::st_geometry_type(g) == "LINESTRING"))
  first <- sf::st_coordinates(g[1, ])[, 1:2]
  path <- c(fp$plan$depot[1], fp$routes[[1]], fp$plan$depot[1])
  expect_equal(unname(first), unname(field_xy[path, ]))
})

test_that("a list of problems gives the schedule of region labels, on any backend", {
  set.seed(21)
  xy <- rbind(n_office = c(5, 15), s_office = c(5, 2), matrix(c(runif(30, 0, 10), runif(30, 10, 20)), ncol = 2),
              matrix(c(runif(30, 0, 10), runif(30, 0, 8)), ncol = 2))
  rownames(xy)[-(1:2)] <- paste0("hh", 1:60)
  tm <- travel_matrix(xy, method = "euclidean")
  region <- rep(c("north", "south"), each = 30)
  team <- data.frame(id = c("ana", "ben", "cleo"), depot = c("n_office", "s_office", "s_office"),
                     days = 4, region = c("north", "south", "south"))
  by_label <- plan_field_period(tm, team, region = region, service = 0.5, max_stops = 8, iterations = 100,
                                seed = 40, coords = xy)
  rows <- list(north = c(1L, 3:32), south = c(2L, 33:62))
  problems <- lapply(c(north = "north", south = "south"), function(h) {
    list(travel = tm[rows[[h]], rows[[h]]], interviewers = team[team$region == h, 1:3],
         coords = xy[rows[[h]], ])
  })
  by_list <- plan_field_period(problems, service = 0.5, max_stops = 8, iterations = 100, seed = 40)
  expect_identical(by_list$regions, by_label$regions)
  expect_identical(by_list$region_seeds, by_label$region_seeds)
  # nodes run through the problems in turn: the north's 31 rows, then the south's
  through <- c(rows$north, rows$south)
  expect_identical(lapply(by_list$routes, function(r) through[r]), by_label$routes)
  cols <- setdiff(names(by_label$plan), "depot")
  expect_identical(by_list$plan[cols], by_label$plan[cols])
  expect_identical(through[by_list$plan$depot], by_label$plan$depot)
  a <- as.data.frame(by_list)
  b <- as.data.frame(by_label)
  cols <- setdiff(names(b), "node")
  expect_identical(a[cols], b[cols])
  expect_identical(by_list$workload[c("interviewer", "stops", "travel", "workload")],
                   by_label$workload[c("interviewer", "stops", "travel", "workload")])
  expect_identical(by_list$total, by_label$total)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(by_list), by_list)
  # without coordinates the problems are drawn apart from their matrices
  bare <- plan_field_period(lapply(problems, function(p) p[1:2]), service = 0.5, max_stops = 8,
                            iterations = 50, seed = 40)
  expect_identical(plot(bare), bare)
  if (requireNamespace("sf", quietly = TRUE)) expect_equal(nrow(sf::st_as_sf(by_list)), nrow(by_list$plan))
  # appointments travel with their problem: named by unit, or one per row
  # of the problem's matrix
  opens <- stats::setNames(c(10, 15, 20, 12, 18), c("hh2", "hh9", "hh20", "hh33", "hh50"))
  hours <- list(max_duration = 40, day_start = 0)
  label_w <- do.call(plan_field_period, c(list(tm, team, region = region, service = 0.5, max_stops = 8,
                                               iterations = 100, seed = 40, earliest = opens, latest = opens + 5),
                                          hours))
  list_w <- problems
  list_w$north$earliest <- opens[names(opens) %in% rownames(xy)[rows$north]]
  list_w$north$latest <- list_w$north$earliest + 5
  rows_south <- rownames(xy)[rows$south]
  list_w$south$earliest <- unname(opens[rows_south])
  list_w$south$latest <- unname(opens[rows_south] + 5)
  by_list_w <- do.call(plan_field_period, c(list(list_w, service = 0.5, max_stops = 8, iterations = 100,
                                                 seed = 40), hours))
  expect_true(all(by_list_w$windowed))
  expect_identical(lapply(by_list_w$routes, function(r) through[r]), label_w$routes)
  expect_identical(as.data.frame(by_list_w)[cols], as.data.frame(label_w)[cols])
  check_schedule(label_w, tm, transform(team, max_duration = 40), 3:62, c(0, 0, rep(0.5, 60)),
                 earliest = replace(rep(NA, 62), match(names(opens), rownames(xy)), opens),
                 latest = replace(rep(NA, 62), match(names(opens), rownames(xy)), opens + 5))
  skip_if_not_installed("future.apply")
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(plan_field_period(problems, service = 0.5, max_stops = 8, iterations = 100, seed = 40),
                   by_list)
  expect_identical(do.call(plan_field_period, c(list(list_w, service = 0.5, max_stops = 8, iterations = 100,
                                                     seed = 40), hours)),
                   by_list_w)
})

test_that("a list of problems is checked", {
  tm <- field_tm[c(1, 3:12), c(1, 3:12)]
  team <- data.frame(id = "ana", depot = 1, days = 3)
  cases <- list(
    list(quote(plan_field_period(list(a = list(travel = tm, interviewers = team), b = list(travel = tm, interviewers = team)))),
         "`interviewers$id` must be distinct across the regions, but \"ana\" repeats"),
    list(quote(plan_field_period(list(a = list(travel = tm)))), "region \"a\": `interviewers` is missing"),
    list(quote(plan_field_period(list(a = list(travel = tm, interviewers = team, max_stops = 2)))),
         "problem \"a\" has `max_stops`, which is not an argument of one problem"),
    list(quote(plan_field_period(list(a = list(travel = tm, interviewers = cbind(team, region = "x"))))),
         "region \"a\": `interviewers` has a `region` column, but in a list of problems every element is one region"),
    list(quote(plan_field_period(list(a = list(travel = tm, interviewers = team)), region = rep("a", 10))),
         "`region` applies to a single problem"),
    list(quote(plan_field_period(list(a = list(travel = tm, interviewers = team)), max_stops = 2)),
         "region \"a\": 10 units need at least 5 routes of at most 2 stops; 1 interviewer \u00d7 3 days give 3")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # the interviewers of the call serve every problem that gives none
  fp <- plan_field_period(list(a = list(travel = tm)), team, max_stops = 4, iterations = 30, seed = 1)
  expect_identical(fp$regions, "a")
  expect_setequal(as.data.frame(fp)$node, 2:11)
})

# Appointments on the first ten units of the field: windows of an hour
# spread over the day from 9:00 (540), with travel in minutes.
field_windows <- function(width = 60) {
  earliest <- latest <- rep(NA_real_, nrow(field_tm))
  earliest[3:12] <- 540 + c(0, 30, 60, 90, 120, 150, 180, 210, 240, 20)
  latest[3:12] <- earliest[3:12] + width
  list(earliest = earliest, latest = latest)
}

test_that("schedules with appointments keep every window, day, duration and stop limit", {
  service <- c(0, 0, rep(10, 40))
  w <- field_windows()
  cases <- list(
    # one working day for all, from 9:00 for 5 hours
    list(team = data.frame(id = c("ana", "ben", "cleo"), depot = c("north", "north", "south"), days = 4,
                           max_stops = 6),
         args = list(max_duration = 300, day_start = 540), earliest = w$earliest, latest = w$latest),
    # working hours of their own, and a duration limit shorter than one of them
    list(team = data.frame(id = c("ana", "ben", "cleo"), depot = c("north", "south", "south"), days = 5,
                           day_start = c(480, 600, 540), day_end = c(780, 900, 800),
                           max_duration = c(400, 400, 200), max_stops = 7),
         args = list(), earliest = w$earliest, latest = w$latest),
    # windows open at one side only, given per unit and by name
    list(team = data.frame(id = c("ana", "ben"), depot = c("north", "south"), days = 6, max_stops = 8),
         args = list(max_duration = 360, day_start = 540),
         earliest = c(rep(NA, 12), rep(700, 5), rep(NA, 25)), latest = c(rep(NA, 22), rep(640, 5), rep(NA, 15))),
    # working days that end without any appointment: each interviewer keeps
    # their own duration limit, and the long routes go to the one who may
    # drive them
    list(team = data.frame(id = c("ana", "ben", "cleo"), depot = c("north", "north", "south"), days = 6,
                           max_duration = c(200, 90, 90), max_stops = 6),
         args = list(day_end = 1000, day_start = 0), earliest = NULL, latest = NULL)
  )
  for (case in cases) {
    fp <- do.call(plan_field_period, c(list(field_tm, case$team, units = 3:42, service = service,
                                            earliest = case$earliest, latest = case$latest,
                                            iterations = 150, seed = 2), case$args))
    expect_true(all(fp$windowed))
    team <- case$team
    if (is.null(team$max_duration)) team$max_duration <- case$args$max_duration
    check_schedule(fp, field_tm, team, 3:42, service,
                   day_start = if (is.null(case$args$day_start)) 0 else case$args$day_start,
                   earliest = case$earliest, latest = case$latest,
                   day_end = if (is.null(case$args$day_end)) Inf else case$args$day_end)
  }
  # the last case needs a route longer than the strictest limit
  expect_gt(max(fp$plan$duration), 90)
  expect_true(all(fp$plan$interviewer[fp$plan$duration > 90] == "ana"))
  # named windows, one per unit
  e <- stats::setNames(w$earliest[3:42], paste0("hh", 1:40))
  l <- stats::setNames(w$latest[3:42], paste0("hh", 1:40))
  tm <- field_tm
  dimnames(tm) <- list(c("north", "south", paste0("hh", 1:40)), c("north", "south", paste0("hh", 1:40)))
  team <- cases[[1]]$team
  a <- plan_field_period(tm, team, service = 10, max_duration = 300, day_start = 540, earliest = rev(e),
                         latest = rev(l), iterations = 100, seed = 5)
  b <- plan_field_period(tm, team, service = 10, max_duration = 300, day_start = 540, earliest = w$earliest,
                         latest = w$latest, iterations = 100, seed = 5)
  expect_identical(a$plan, b$plan)
  # or named by the units that have one
  c <- plan_field_period(tm, team, service = 10, max_duration = 300, day_start = 540,
                         earliest = e[!is.na(e)], latest = l[!is.na(l)], iterations = 100, seed = 5)
  expect_identical(c$plan, b$plan)
  expect_error(plan_field_period(tm, team, earliest = c(hh1 = 600, nowhere = 700)),
               "`earliest` names a node that is not a row of `travel`: \"nowhere\"", fixed = TRUE)
  expect_error(plan_field_period(tm, team, latest = c(north = 600)),
               "`latest` gives a window to \"north\", which is not a unit to visit", fixed = TRUE)
  expect_error(plan_field_period(tm, team, latest = c(600, 700)),
               "`latest` must have one entry per node (42) or per unit (40), a name per unit with a window, or be a single value; it has 2",
               fixed = TRUE)
})

test_that("a route waits for its appointments and leaves in time for the first", {
  # office, a and b: 10 from the office each, 5 apart; a must start within
  # 600 to 610 and b within 700 to 720, so the only route is office, a, b.
  # Its least duration starts a as late as its window allows: it leaves at
  # 600, serves a from 610 to 630, reaches b at 635 and waits 65 minutes.
  tm <- matrix(c(0, 10, 10, 10, 0, 5, 10, 5, 0), 3, dimnames = list(c("o", "a", "b"), c("o", "a", "b")))
  team <- data.frame(id = "ana", depot = "o", days = 1)
  fp <- plan_field_period(tm, team, service = 20, max_duration = 600, day_start = 480, max_stops = 2,
                          earliest = c(a = 600, b = 700), latest = c(a = 610, b = 720), iterations = 20, seed = 1)
  v <- as.data.frame(fp)
  expect_identical(v$unit, c("a", "b"))
  expect_equal(v$arrival, c(610, 635))
  expect_equal(v$start, c(610, 700))
  expect_equal(v$departure, c(630, 720))
  expect_equal(v$waiting, c(0, 65))
  expect_equal(fp$plan[, c("start", "end", "duration", "waiting", "travel")],
               data.frame(start = 600, end = 730, duration = 130, waiting = 65, travel = 25))
  expect_equal(fp$workload$workload, 130)
  out <- capture.output(print(fp))
  expect_true(any(grepl("Waiting per interviewer and day:", out, fixed = TRUE)))
  expect_true(any(grepl("waiting", out, fixed = TRUE)))
})

test_that("the schedule's times are those the route search reports", {
  # The search's own times of its routes against the schedule's computation
  # of the same routes from the same depots.
  w <- field_windows()
  nodes <- c(1L, 1L, 2L, 3:42)  # two interviewers at north, one at south
  sub <- field_tm[nodes, nodes]
  service <- c(0, 0, 0, rep(10, 40))
  earliest <- c(540, 600, 540, ifelse(is.na(w$earliest[3:42]), 540, w$earliest[3:42]))
  latest <- c(840, 900, 800, ifelse(is.na(w$latest[3:42]), Inf, w$latest[3:42]))
  res <- larkspur:::route_windows_rs(as.vector(t(sub)), 43L, 0:2, c(4, 4, 4), 0, 3:42, service, numeric(0), Inf,
                                     6, Inf, earliest, latest, 150L, Inf, 0.5, 7, "thorough")
  expect_identical(res$time_warp, 0)
  for (r in seq_along(res$routes)) {
    d <- res$route_depots[r] + 1L
    t <- larkspur:::window_route(sub, service, earliest, latest, d, res$routes[[r]] + 1L, earliest[d], latest[d])
    expect_equal(t$time_warp, 0)
    expect_equal(c(t$leave, t$back, t$duration, t$travel),
                 c(res$leave[r], res$back[r], res$durations[r], res$lengths[r]), tolerance = 1e-12)
    expect_equal(t$arrival, res$arrival[[r]], tolerance = 1e-12)
    expect_equal(t$start, res$start[[r]], tolerance = 1e-12)
    expect_equal(t$departure, res$departure[[r]], tolerance = 1e-12)
  }
})

test_that("without windows the schedule is the route search's, unchanged by the new arguments", {
  service <- c(0, 0, rep(10, 40))
  team <- data.frame(id = c("ana", "ben", "cleo"), depot = c("north", "north", "south"), days = c(4, 3, 4),
                     max_duration = c(300, 240, 260), max_stops = 6)
  plain <- plan_field_period(field_tm, team, service = service, day_start = 540, iterations = 150, seed = 3)
  open <- plan_field_period(field_tm, team, service = service, day_start = 540, iterations = 150, seed = 3,
                            earliest = NA, latest = rep(NA, 40), day_end = Inf)
  expect_identical(open, plain)
  expect_false(plain$windowed)
  expect_true(all(plain$visits$waiting == 0))
  expect_identical(plain$visits$start, plain$visits$arrival)
  # the routes are those of route_rs on the interviewers as depots, with the
  # strictest limits, handed out whole
  nodes <- c(1L, 1L, 2L, 3:42)
  ref <- larkspur:::route_rs(as.vector(t(field_tm[nodes, nodes])), 43L, 0:2, c(4, 3, 4), 0, 3:42, service[nodes],
                             numeric(0), 240, 6, Inf, 150L, Inf, 0, 0.5, 3)
  expect_identical(plain$search_total, ref$total)
  key <- function(routes) sort(vapply(routes, paste, "", collapse = "-"))
  expect_identical(key(plain$routes), key(lapply(ref$routes, function(r) nodes[r + 1L])))
})

test_that("a field period stopped by its time limit before any plan kept the limits says the time may be short", {
  set.seed(3)
  xy <- rbind(north = c(x = 5, y = 9), south = c(5, 1), matrix(runif(160, 0, 10), ncol = 2))
  team <- data.frame(id = c("ana", "ben", "cleo"), depot = c("north", "north", "south"), days = c(9, 8, 9))
  m <- travel_matrix(xy) * 6
  opens <- replace(rep(NA, 80), c(3, 17), 13 * 60)
  cases <- list(
    plain = list(max_duration = 240, words = "no solution respects the route limits and the routes available per depot"),
    windows = list(max_duration = 360, earliest = opens, latest = opens + 60,
                   words = "no plan found keeps every appointment window together with the route limits")
  )
  for (nm in names(cases)) {
    k <- cases[[nm]]
    call <- function(...) {
      plan_field_period(m, team, service = 10, max_duration = k$max_duration, max_stops = 6,
                        day_start = 9 * 60, earliest = k$earliest, latest = k$latest, seed = 1, ...)
    }
    err <- tryCatch(call(time_limit = 1e-6), error = function(e) e)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), k$words, fixed = TRUE, info = nm)
    expect_match(conditionMessage(err), "within `time_limit` (1e-06 s); a longer `time_limit` may find one",
                 fixed = TRUE, info = nm)
    # The same problem with time to spare has its plan: every unit once.
    plan <- call(iterations = 20L)
    expect_equal(sort(as.data.frame(plan)$node), 3:82, info = nm)
  }
})
