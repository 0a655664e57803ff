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

// For every unit, the call (1-based) that completes it, or 0 when none of the
// max_calls calls does. Each call completes an open unit with its contact
// probability; every unit consumes exactly max_calls draws, in unit order.
Result<std::vector<std::uint64_t>> simulate_calls(Span<double> contact, std::uint64_t max_calls,
                                                  std::uint64_t seed);

// Call-back multipliers of Hansen, Hurwitz and Madow for one contact
// probability and at most max_calls calls.
struct CallbackFactors {
  double visits = 0.0;     // expected number of calls made to a unit
  double travel = 0.0;     // sum over calls of the square root of the share still open
  double completed = 0.0;  // probability that a unit is completed within the calls
};
Result<CallbackFactors> callback_factors(double contact, std::uint64_t max_calls);

}  // namespace larkspur
