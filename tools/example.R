# One survey's field work, planned end to end with larkspur: a spatially
# balanced sample of addresses, interviewer routes from two offices under
# route limits, and what call-backs add to the work.
library(larkspur)
set.seed(2026)

# A population of 2000 addresses around two towns, with a size measure.
n_pop <- 2000
town <- sample(1:2, n_pop, replace = TRUE)
lon <- ifelse(town == 1, 4.45, 4.75) + rnorm(n_pop, sd = 0.06)
lat <- ifelse(town == 1, 52.10, 52.20) + rnorm(n_pop, sd = 0.04)
population <- data.frame(lon = lon, lat = lat, size = round(rlnorm(n_pop, 2, 0.6)))

# 60 addresses with probabilities proportional to size, spread in space.
pi <- inclusion_probabilities(population$size, n = 60)
s <- sample_local_pivotal(pi, cbind(population$lon, population$lat), seed = 7)
print(s)
sampled <- population[s$selected, ]

# Two interviewers' offices, then the sampled addresses.
offices <- data.frame(lon = c(4.45, 4.75), lat = c(52.10, 52.20),
                      row.names = c("office_west", "office_east"))
stops <- rbind(offices, sampled[, c("lon", "lat")])
rownames(stops)[-(1:2)] <- paste0("addr", seq_len(nrow(sampled)))
tm <- travel_matrix(as.matrix(stops[, c("lon", "lat")]), method = "haversine")

# Routes of at most 12 visits and 60 km-equivalents each, where an interview
# costs as much time as 2 km of driving.
routes <- plan_routes(tm, depots = c("office_west", "office_east"), routes_per_depot = 3,
                      max_stops = 12, max_length = 60, service = c(0, 0, rep(2, nrow(sampled))), coords = stops,
                      seed = 1, time_limit = 10)
print(routes)
print(summary(routes))

# With a contact probability of 0.6 per call and at most 4 calls, how much
# more travel does the field work take?
print(callback_factors(contact = 0.6, max_calls = 4))
