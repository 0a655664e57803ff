# Routes the benchmark instances through route_rs. Distances follow each
# set's convention (TSPLIB and X instances: nint of the euclidean distance;
# CMT and Cordeau files: unrounded). Vehicles per depot become
# routes_available (unlimited for CVRPLIB, one route for a TSP); every
# instance gets certify_time 60 (the certificate only runs for one depot and
# one route). Each plan is checked independently of the engine.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "../shared/instances"
search_time <- as.numeric(Sys.getenv("BENCH_TIME", "20"))
only <- Sys.getenv("BENCH_ONLY", "")
route_rs <- get("route_rs", asNamespace("larkspur"))
travel_matrix_rs <- get("travel_matrix_rs", asNamespace("larkspur"))

euclid <- function(x, y, rounding) {
  v <- travel_matrix_rs(x, y, "euclidean")
  if (rounding == "nint") v <- floor(v + 0.5)
  v
}

read_tsplib <- function(path) {
  lines <- trimws(readLines(path))
  header <- function(key) {
    hit <- grep(paste0("^", key, "[[:space:]]*:"), lines, value = TRUE)
    if (length(hit) == 0) return(NA_character_)
    trimws(sub("^[^:]*:", "", hit[1]))
  }
  section <- function(name) {
    start <- grep(paste0("^", name), lines)
    if (length(start) == 0) return(NULL)
    out <- character(0)
    for (l in lines[(start[1] + 1):length(lines)]) {
      if (grepl("^[A-Z_]+", l) || l == "-1") break
      if (nzchar(l)) out <- c(out, l)
    }
    do.call(rbind, lapply(strsplit(out, "[[:space:]]+"), as.numeric))
  }
  list(dimension = as.integer(header("DIMENSION")), capacity = as.numeric(header("CAPACITY")),
       distance = as.numeric(header("DISTANCE")), service = as.numeric(header("SERVICE_TIME")),
       coords = section("NODE_COORD_SECTION"), demand = section("DEMAND_SECTION"),
       depot = section("DEPOT_SECTION"))
}

read_cordeau <- function(path) {
  rows <- lapply(strsplit(trimws(readLines(path)), "[[:space:]]+"), as.numeric)
  rows <- rows[lengths(rows) > 0]
  head <- rows[[1]]
  m <- head[2]; n <- head[3]; t <- head[4]
  limits <- do.call(rbind, rows[2:(1 + t)])
  cust <- rows[(2 + t):(1 + t + n)]
  deps <- rows[(2 + t + n):(1 + t + n + t)]
  pts <- do.call(rbind, lapply(c(cust, deps), function(r) r[2:3]))
  list(m = m, n = n, t = t, duration = limits[, 1], capacity = limits[, 2], coords = pts,
       service = c(vapply(cust, function(r) r[4], 0), rep(0, t)),
       demand = c(vapply(cust, function(r) r[5], 0), rep(0, t)))
}

problems <- list()
add <- function(p) problems[[length(problems) + 1]] <<- p

opt <- read.delim(file.path(dir, "tsp", "opt.tsv"), stringsAsFactors = FALSE)
for (i in seq_len(nrow(opt))) {
  f <- read_tsplib(file.path(dir, "tsp", paste0(opt$name[i], ".tsp")))
  nn <- nrow(f$coords)
  add(list(name = opt$name[i], set = "tsp", best = opt$opt[i], n = nn,
           matrix = euclid(f$coords[, 2], f$coords[, 3], "nint"), depots = 0L, routes = 1,
           units = 1:(nn - 1L), service = numeric(0), demand = numeric(0),
           max_length = Inf, capacity = Inf))
}

bks <- read.delim(file.path(dir, "cvrp", "bks.tsv"), stringsAsFactors = FALSE)
for (i in seq_len(nrow(bks))) {
  f <- read_tsplib(file.path(dir, "cvrp", paste0(bks$name[i], ".vrp")))
  nn <- nrow(f$coords)
  depot <- as.integer(f$depot[1, 1]) - 1L
  demand <- numeric(nn)
  demand[f$demand[, 1]] <- f$demand[, 2]
  service <- if (is.na(f$service)) numeric(0) else replace(rep(f$service, nn), depot + 1L, 0)
  add(list(name = bks$name[i], set = "cvrp", best = bks$BKS[i], n = nn,
           matrix = euclid(f$coords[, 2], f$coords[, 3], bks$rounding[i]), depots = depot, routes = -1,
           units = setdiff(0:(nn - 1L), depot), service = service, demand = demand,
           max_length = if (is.na(f$distance)) Inf else f$distance, capacity = f$capacity))
}

mbks <- read.delim(file.path(dir, "mdvrp", "bks.tsv"), stringsAsFactors = FALSE)
for (i in seq_len(nrow(mbks))) {
  f <- read_cordeau(file.path(dir, "mdvrp", paste0(mbks$name[i], ".txt")))
  stopifnot(length(unique(f$duration)) == 1, length(unique(f$capacity)) == 1)
  nn <- f$n + f$t
  add(list(name = mbks$name[i], set = "mdvrp", best = mbks$BKS[i], n = nn,
           matrix = euclid(f$coords[, 1], f$coords[, 2], "none"), depots = as.integer(f$n + 0:(f$t - 1)),
           routes = rep(f$m, f$t), units = 0:(f$n - 1L), service = f$service, demand = f$demand,
           max_length = if (f$duration[1] > 0) f$duration[1] else Inf, capacity = f$capacity[1]))
}

# Independent check of a plan: every unit once, lengths recomputed, limits
# and routes per depot kept. Returns "ok" or what is wrong.
check_plan <- function(p, out) {
  m <- matrix(p$matrix, p$n, p$n, byrow = TRUE)
  visited <- unlist(out$routes)
  if (length(visited) != length(p$units) || !setequal(visited, p$units)) return("units")
  svc <- if (length(p$service)) p$service else numeric(p$n)
  dem <- if (length(p$demand)) p$demand else numeric(p$n)
  total <- 0
  for (r in seq_along(out$routes)) {
    nodes <- c(out$route_depots[r], out$routes[[r]], out$route_depots[r]) + 1L
    len <- sum(m[cbind(nodes[-length(nodes)], nodes[-1])])
    if (abs(len - out$lengths[r]) > 1e-6 * max(1, len)) return("length")
    if (len + sum(svc[out$routes[[r]] + 1L]) > p$max_length + 1e-6) return("duration")
    if (sum(dem[out$routes[[r]] + 1L]) > p$capacity + 1e-9) return("load")
    total <- total + len
  }
  for (k in seq_along(p$depots)) {
    if (p$routes[k] > 0 && sum(out$route_depots == p$depots[k]) > p$routes[k]) return("fleet")
  }
  if (abs(total - out$total) > 1e-6 * max(1, total)) return("total")
  "ok"
}

cat(sprintf("search time limit %g s per instance, certify_time 60 s, seed 1\n\n", search_time))
cat(sprintf("%-11s %5s %12s %12s %8s %7s %12s %8s %6s %s\n", "instance", "units", "total", "best known",
            "gap %", "optimal", "lower_bound", "seconds", "check", "note"))
for (p in problems) {
  if (nzchar(only) && !grepl(only, p$name)) next
  t0 <- proc.time()[["elapsed"]]
  out <- route_rs(p$matrix, as.integer(p$n), p$depots, p$routes, 0, as.integer(p$units), p$service,
                  p$demand, p$max_length, Inf, p$capacity, 1000000L, search_time, 60, 0.5, 1)
  secs <- proc.time()[["elapsed"]] - t0
  gap <- 100 * (out$total - p$best) / p$best
  note <- ""
  if (p$set == "tsp") {
    # The optimum is known: a bound above it, or a claim of optimality for a
    # longer tour, would be wrong.
    if (out$lower_bound > p$best + 1e-6 || (out$optimal && out$total > p$best + 1e-6)) note <- "WRONG CLAIM"
  } else if (out$lower_bound > out$total + 1e-9) {
    note <- "BOUND ABOVE TOTAL"
  }
  cat(sprintf("%-11s %5d %12.2f %12.2f %8.3f %7s %12.2f %8.1f %6s %s\n", p$name, length(p$units), out$total,
              p$best, gap, out$optimal, out$lower_bound, secs, check_plan(p, out), note))
}
