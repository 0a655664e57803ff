// Routing problems: fleet, route limits and search options; route planning,
// successive calls and call-back modelling.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "common.hpp"
#include "distance.hpp"

namespace larkspur {

// Stands for "no limit" wherever a count may be unlimited.
constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

struct Fleet {
  std::vector<std::uint64_t> depots;            // node numbers where routes start and end
  std::vector<std::uint64_t> routes_available;  // one per depot; NO_LIMIT = unlimited
  double fixed_cost = 0.0;                      // charged for every route used
};

struct RouteLimits {
  double max_length = std::numeric_limits<double>::infinity();  // travel + service of one route
  std::uint64_t max_stops = NO_LIMIT;
  double capacity = std::numeric_limits<double>::infinity();
};

struct SearchOptions {
  std::uint64_t iterations = 0;
  double time_limit = std::numeric_limits<double>::infinity();  // seconds
  double certify_time = 0.0;                                     // seconds; 0 = no certificate
  double alpha = 0.0;
  std::uint64_t seed = 0;
};

// ---- problem validation and argument reading (route search) ----

// ---- route planning, successive calls, call-back modelling ----

}  // namespace larkspur
