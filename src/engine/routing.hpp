// Routing problems: fleet, route limits and search options; route planning,
// successive calls and call-back modelling.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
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

// How the route search works. `standard` restarts after max(500,
// iterations / 4) iterations without a new best and ends each local-search
// pass at its first move between routes. `thorough` restarts only after
// max(20000, iterations / 4) such iterations and lets each pass scan every
// unit, going on after each applied move; its local search also moves and
// swaps pairs of consecutive units, exchanges route tails with one of them
// reversed and tries swap-star over every pair of neighbouring routes; its
// population starts (and restarts) from 100 individuals and keeps 25 of
// each subpopulation once 40 more have joined.
enum class SearchStyle { standard, thorough };

struct SearchOptions {
  std::uint64_t iterations = 0;
  double time_limit = std::numeric_limits<double>::infinity();  // seconds
  double certify_time = 0.0;                                     // seconds; 0 = no certificate
  double alpha = 0.0;
  std::uint64_t seed = 0;
  SearchStyle search = SearchStyle::standard;
};

// ---- problem validation and argument reading (route search) ----

struct VrpInstance;  // vrp.hpp

// Per-node service times or demands: an empty input means n zeros;
// otherwise one finite, non-negative value per node. `name` ("service
// times" or "demands") starts the message.
Result<std::vector<double>> check_node_values(std::uint64_t n, Span<double> values, const char* name);

// The checks that run before any search, in their order (fleet, fixed cost,
// depots and units, distinct depots, routes available, alpha, iterations,
// time limit, route limits, service times, demands), then the search
// instance (with the matrix's symmetry) and the test that every unit can be
// served by a route of its own. The matrix was checked when it was built.
// The instance borrows `matrix`.
Result<VrpInstance> validate_route_problem(const TravelMatrix& matrix, const Fleet& fleet,
                                           Span<std::uint64_t> units, Span<double> service,
                                           Span<double> demand, const RouteLimits& limits,
                                           const SearchOptions& options);

// The sixteen common arguments of the route routines as converted from R.
struct RouteArguments {
  Span<double> matrix;
  int n = 0;
  Span<int> depots;
  Span<double> routes_available;
  double fixed_cost = 0.0;
  Span<int> units;
  Span<double> service;
  Span<double> demand;
  double max_length = 0.0;
  double max_stops = 0.0;
  double capacity = 0.0;
  int iterations = 0;
  double time_limit = 0.0;
  double certify_time = 0.0;
  double alpha = 0.0;
  double seed = 0.0;
};

// A routing problem read from those arguments, ready for validation.
struct RouteProblem {
  TravelMatrix matrix;
  Fleet fleet;
  std::vector<std::uint64_t> units;
  std::vector<double> service;  // raw: empty or one per node, checked later
  std::vector<double> demand;
  RouteLimits limits;
  SearchOptions options;
};

// Reads the arguments: node numbers widened with their sign, non-finite
// limits as no limit, counts truncated, the certificate time kept only when
// positive, the seed through seed_from_double; then builds the matrix
// (size and value checks), which reads args.matrix in place: those values
// must outlive the problem. Fails only on a negative n or a bad matrix.
Result<RouteProblem> read_route_arguments(const RouteArguments& args);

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

// ---- exact solver for small instances ----

// A partition of the units into routes of least total cost (travel plus the
// fixed cost per route) found by dynamic programming over subsets.
struct ExactSolution {
  std::vector<std::vector<std::uint64_t>> routes;  // unit node numbers in visiting order
  std::vector<std::size_t> route_depot;            // depot index per route
  double cost = 0.0;                               // travel + fixed_cost per route
};

// Largest number of units the exact solver takes.
constexpr std::size_t EXACT_MAX_UNITS = 13;

// The most calls a unit can be simulated for, and the most calls of the
// field work that can be routed (each one a route search).
constexpr std::uint64_t MAX_CALLS = 1000000;
constexpr std::uint64_t MAX_ROUTED_CALLS = 1000;

// Every route is a shortest path through its units from and back to the
// depot that serves them most cheaply and keeps max_stops, capacity and
// max_length. The routes available per depot are not counted. None when
// there are no units, more than EXACT_MAX_UNITS, or no partition keeps the
// limits.
std::optional<ExactSolution> solve_small_exactly(const VrpInstance& instance, Span<std::uint64_t> units);

// ---- route planning ----

struct SearchMonitor;  // vrp.hpp: optional hooks of the caller into the route search

// The routes of one routing problem, measured.
struct RoutePlan {
  std::vector<std::vector<std::uint64_t>> routes;  // unit node numbers in visiting order
  std::vector<std::uint64_t> route_depots;         // depot node of each route
  std::vector<double> lengths;                     // travel, depot to depot
  std::vector<double> durations;                   // length plus service times
  std::vector<double> loads;                       // summed demands
  double total = 0.0;                              // sum of lengths (no fixed costs)
  double lower_bound = 0.0;                        // lower bound on total
  std::uint64_t best_iteration = 0;                // 0 for the exact solver
  bool optimal = false;
};

// Validates the problem, solves it exactly (at most 13 units and some depot
// unlimited) or by the hybrid genetic search, measures the routes and
// attaches a lower bound and the optimality flag. The exact plan is kept only
// when it respects every depot's routes_available; otherwise the search
// decides. `monitor` (may be null) is handed to the search.
Result<RoutePlan> plan_routes(const TravelMatrix& matrix, const Fleet& fleet, Span<std::uint64_t> units,
                              Span<double> service, Span<double> demand, const RouteLimits& limits,
                              const SearchOptions& options, const SearchMonitor* monitor = nullptr);

// Single-depot forms: one depot with unlimited routes and no fixed cost,
// without service times and demands, with service times, or with both.
Result<RoutePlan> plan_routes(const TravelMatrix& matrix, std::uint64_t depot, Span<std::uint64_t> units,
                              const RouteLimits& limits, const SearchOptions& options);
Result<RoutePlan> plan_routes(const TravelMatrix& matrix, std::uint64_t depot, Span<std::uint64_t> units,
                              Span<double> service, const RouteLimits& limits, const SearchOptions& options);
Result<RoutePlan> plan_routes(const TravelMatrix& matrix, std::uint64_t depot, Span<std::uint64_t> units,
                              Span<double> service, Span<double> demand, const RouteLimits& limits,
                              const SearchOptions& options);

// ---- successive calls ----

// One call of the field work: the units visited and completed on it (in the
// order of the units) and its routes.
struct CallRoutes {
  std::vector<std::uint64_t> visited;
  std::vector<std::uint64_t> completed;
  RoutePlan plan;
};

struct CallSchedule {
  std::vector<CallRoutes> calls;                // one per call made
  bool partial = false;                         // stopped by its caller before the last call
  std::vector<std::uint64_t> completed_at;      // copy of the input
  std::vector<std::uint64_t> never_completed;   // units with completed_at 0
  double total = 0.0;                           // sum of the calls' totals
  std::uint64_t visits = 0;                     // units visited over all calls
};

// Routes every call: call k visits the units not completed before k (entry
// 0 or >= k), with the seed advanced by k - 1. `completed_at` holds one
// entry per unit, the completing call (1-based) or 0 for never.
Result<CallSchedule> route_calls(const TravelMatrix& matrix, const Fleet& fleet, Span<std::uint64_t> units,
                                 Span<double> service, Span<double> demand, const RouteLimits& limits,
                                 const SearchOptions& options, Span<std::uint64_t> completed_at,
                                 std::uint64_t max_calls, const SearchMonitor* monitor = nullptr);

// Draws completed_at with simulate_calls from one contact probability per
// unit, then routes the calls.
Result<CallSchedule> simulate_and_route_calls(const TravelMatrix& matrix, const Fleet& fleet,
                                              Span<std::uint64_t> units, Span<double> service,
                                              Span<double> demand, const RouteLimits& limits,
                                              const SearchOptions& options, Span<double> contact,
                                              std::uint64_t max_calls, std::uint64_t seed);

}  // namespace larkspur
