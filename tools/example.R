# A small survey planned with larkspur's routines.
library(larkspur)
ns <- asNamespace("larkspur")
set.seed(2026)
n_units <- 40
lat <- 52.0 + runif(n_units) * 0.4
lon <- 4.2 + runif(n_units) * 0.6
size <- round(rlnorm(n_units, 3, 1))

# Size-proportional inclusion probabilities for a sample of 12 addresses.
pi <- ns$inclusion_probabilities_rs(size, 12L)
cat("inclusion probabilities sum to", sum(pi), "\n")

# Travel distances in kilometres between the addresses.
d <- matrix(ns$travel_matrix_rs(lat, lon, "haversine"), n_units, n_units)
cat(sprintf("largest distance between two addresses: %.1f km\n", max(d)))
