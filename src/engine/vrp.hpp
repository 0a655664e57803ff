// The route search: the search's view of a routing problem, routes with
// their prefix/suffix caches, penalised evaluation, giant tours and their
// split into routes, the local search, the population and the hybrid genetic
// search that drives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common.hpp"
#include "distance.hpp"
#include "rng.hpp"
#include "routing.hpp"

namespace larkspur {

// A route: unit node numbers in visiting order. It starts at its depot,
// visits the units and returns to the same depot (the depot is not listed).
using Route = std::vector<std::uint64_t>;

// The search-side copy of a validated routing problem. Owns its vectors,
// borrows the matrix, which must outlive it.
struct VrpInstance {
  std::vector<std::uint64_t> depots;            // node numbers; a route refers to its depot by index here
  std::vector<std::uint64_t> routes_available;  // one per depot; NO_LIMIT = no limit
  std::vector<double> service;                  // one per node of the matrix
  std::vector<double> demand;                   // one per node of the matrix
  // For each unit its nearest other units (at most 20, nearest first);
  // empty for every node that is not a unit.
  std::vector<std::vector<std::uint64_t>> neighbours;
  const TravelMatrix* matrix = nullptr;
  std::uint64_t first_depot = 0;  // depots[0]: start of every giant tour
  double fixed_cost = 0.0;
  double max_length = 0.0;  // +inf = none
  std::uint64_t max_stops = NO_LIMIT;
  double capacity = 0.0;  // +inf = none
  bool symmetric = true;

  // `units` only feeds the neighbour lists. `service` and `demand` hold one
  // value per node. `depots` must not be empty.
  static VrpInstance build(const TravelMatrix& matrix, Span<std::uint64_t> depots,
                           Span<std::uint64_t> routes_available, double fixed_cost,
                           Span<std::uint64_t> units, Span<double> service, Span<double> demand,
                           const RouteLimits& limits, bool symmetric);

  // Travel cost between two validated node numbers.
  double c(std::uint64_t i, std::uint64_t j) const noexcept {
    return matrix->at(static_cast<std::size_t>(i), static_cast<std::size_t>(j));
  }
  std::size_t node_count() const noexcept { return static_cast<std::size_t>(matrix->n()); }
};

// Prefix and suffix sums of one route with its depot, so that a move that
// cuts, splices or exchanges route pieces is priced from a few lookups.
struct RouteCache {
  std::vector<double> prefix_travel;   // depot .. s_i
  std::vector<double> suffix_travel;   // s_i .. depot
  std::vector<double> prefix_load;     // demand of s_0 .. s_i
  std::vector<double> prefix_service;  // service of s_0 .. s_i
  double travel = 0.0;
  double load = 0.0;
  double service = 0.0;

  static RouteCache evaluate(const VrpInstance& instance, const Route& route, std::uint64_t depot_node);
  // Same as evaluate, reusing this cache's storage.
  void evaluate_into(const VrpInstance& instance, const Route& route, std::uint64_t depot_node);
};

// A set of routes with the depot index and the cache of each route.
struct Solution {
  std::vector<Route> routes;
  std::vector<std::size_t> route_depot;          // depot index of each route
  std::vector<RouteCache> caches;                // evaluation of each route with its depot
  std::vector<std::uint64_t> routes_per_depot;   // routes using each depot

  // Pairs routes[i] with route_depot[i] up to the shorter of the two.
  static Solution assemble(const VrpInstance& instance, std::vector<Route> routes,
                           std::vector<std::size_t> route_depot);
};

// Prices of violated limits: per unit of load above capacity, per unit of
// duration above max_length, per stop above max_stops, per route above a
// depot's routes_available.
struct PenaltyWeights {
  double load = 1.0;
  double duration = 1.0;
  double stops = 1.0;
  double depot = 1.0;

  PenaltyWeights scaled(double factor) const noexcept {
    return PenaltyWeights{load * factor, duration * factor, stops * factor, depot * factor};
  }
};

// Re-evaluates caches[i] from routes[i] and its depot.
void refresh_route(Solution& solution, const VrpInstance& instance, std::size_t i);

// Drops routes without stops (keeping the order of the others) and their counts.
void remove_empty_routes(Solution& solution);

// Every route keeps max_stops, max_length + 1e-9 and capacity + 1e-9, and no
// limited depot has more routes than it has available.
bool is_feasible(const Solution& solution, const VrpInstance& instance);

// Sum of the route costs (fixed cost, travel, weighted excess load, duration
// and stops) plus the weighted excess routes of each depot.
double penalised_cost(const Solution& solution, const VrpInstance& instance, const PenaltyWeights& weights);

// The cost of one route from its totals, without any depot term: fixed cost
// + travel + weighted excess load, duration (travel + service) and stops.
inline double route_cost(const VrpInstance& instance, const PenaltyWeights& weights, double travel, double load,
                         double service, std::uint64_t stops) noexcept {
  double cost = instance.fixed_cost + travel;
  if (instance.capacity < load) cost += weights.load * (load - instance.capacity);
  const double duration = travel + service;
  if (instance.max_length < duration) cost += weights.duration * (duration - instance.max_length);
  if (instance.max_stops != NO_LIMIT) {
    // As doubles, as the stop excess is priced; a count too large to be
    // exact still compares as the stop limit's double does.
    const double s = static_cast<double>(instance.max_stops);
    const double k = static_cast<double>(stops);
    if (s < k) cost += weights.stops * (k - s);
  }
  return cost;
}

// ---- initial routes ----

// A giant tour from a randomized nearest-neighbour walk starting at
// first_depot; one `below` draw per unit.
std::vector<std::uint64_t> randomized_nearest_tour(const VrpInstance& instance, Span<std::uint64_t> units,
                                                   double alpha, EngineRng& rng);

struct SplitResult {
  std::vector<Route> routes;             // in giant-tour order
  std::vector<std::size_t> route_depot;  // depot index per route
};

// Optimal cut of a giant tour into at most max_routes routes, each with the
// depot that serves it most cheaply; none when no cut fits the widened caps.
std::optional<SplitResult> split_giant_tour(const VrpInstance& instance, Span<std::uint64_t> tour,
                                            const PenaltyWeights& weights, std::uint64_t max_routes);
struct SearchWorkspace;
std::optional<SplitResult> split_giant_tour(const VrpInstance& instance, Span<std::uint64_t> tour,
                                            const PenaltyWeights& weights, std::uint64_t max_routes,
                                            SearchWorkspace& workspace);

// Split (within the fleet when that can work) and local search.
std::optional<Solution> build_individual(const VrpInstance& instance, std::vector<std::uint64_t> tour,
                                         const PenaltyWeights& weights, EngineRng& rng);
std::optional<Solution> build_individual(const VrpInstance& instance, std::vector<std::uint64_t> tour,
                                         const PenaltyWeights& weights, EngineRng& rng,
                                         SearchWorkspace& workspace);

// ---- route improvement ----

struct InsertionPoint {
  std::size_t position = 0;  // insert before route[position] (len = at the end)
  double added = 0.0;        // added travel
};

// The first position with the smallest added travel for inserting x.
InsertionPoint cheapest_position(const VrpInstance& instance, const Route& route, std::uint64_t x,
                                 std::uint64_t depot_node);

// The moves of the local search, for observers.
enum class MoveKind {
  two_opt,        // reversal inside a route (predicted change: travel of that route)
  segment,        // segment moved inside a route (travel of that route)
  depot,          // route moved to another depot (penalised cost)
  new_route,      // A: unit alone in a new route
  swap_in_route,  // B: two stops of one route exchanged (travel of that route)
  insert_first,   // C: unit as the first stop of another route
  insert_after,   // D1
  insert_before,  // D2
  swap,           // D3
  tails,          // D4
  swap_star,      // D5
};

struct MoveReport {
  MoveKind kind = MoveKind::two_opt;
  double predicted_change = 0.0;  // as priced by the move
  std::size_t route_a = 0;        // the route changed (the first one of two)
  std::size_t route_b = 0;
};

// Sees every applied move just before and just after it changes the
// solution. Tests use it to check each move's pricing.
struct MoveObserver {
  void (*before)(void* context, const MoveReport& move, const Solution& solution) = nullptr;
  void (*after)(void* context, const MoveReport& move, const Solution& solution) = nullptr;
  void* context = nullptr;
};

// Reusable buffers of the split and the local search (position map, scan
// order, scratch routes, split tables), so that repeated calls allocate
// nothing once warmed up.
struct SearchWorkspace {
  std::vector<std::uint32_t> route_of;     // per node: route index in the current pass
  std::vector<std::uint32_t> position_of;  // per node: position in its route
  std::vector<std::uint64_t> order;        // scan order of one pass
  // What the moves between routes read of each route, packed together and
  // taken at the start of a pass (which ends at its first applied move).
  struct RouteSummary {
    double cost = 0, travel = 0, load = 0, service = 0;
    double depot_first = 0;  // c(depot, first stop)
    std::uint64_t first = 0, depot = 0, stops = 0;
  };
  std::vector<RouteSummary> summary;
  std::vector<double> forward;             // 2-opt sums on asymmetric instances
  std::vector<double> backward;
  Route scratch;
  // split: candidate routes per start position and the level tables
  std::vector<std::size_t> arc_start;
  std::vector<std::uint32_t> arc_end;
  std::vector<double> arc_cost;
  std::vector<std::uint32_t> arc_depot;
  std::vector<double> potential_before, potential_now;
  std::vector<std::uint32_t> predecessor;   // level-major, (levels + 1) x (n + 1)
  std::vector<std::uint32_t> chosen_depot;  // same layout
  const MoveObserver* observer = nullptr;   // none in the search itself
  // Per route of the solution being improved: whether polishing it alone
  // last found nothing (it is then a fixed point until it changes), and a
  // version that changes with every change of the route.
  std::vector<char> settled;
  std::vector<std::uint64_t> version;
  std::uint64_t last_version = 0;
  // Per node: the last version at which the unit found no move between
  // routes (valid within one call).
  std::vector<std::uint64_t> clean_since;
  // The three cheapest insertion places of a node into a long route, valid
  // while the route keeps the version they were computed for. A pool of
  // slots (one per twelve units, so at most half the matrix's size), each
  // holding one entry per node, lent to long routes in turn.
  struct Insertions {
    std::uint64_t version = 0;
    std::uint32_t count = 0;
    std::uint32_t position[3] = {0, 0, 0};
    double added[3] = {0, 0, 0};
  };
  std::vector<Insertions> insertions;   // slot-major
  std::vector<std::uint32_t> slot_of;   // per route: its slot + 1, 0 = none
  std::vector<std::uint32_t> slot_owner;  // per slot: its route + 1, 0 = free
  std::size_t next_slot = 0;              // the slot lent next
};

// Local search to a local optimum of penalised_cost under `weights`; one
// shuffle per pass. Leaves no empty route and fresh caches.
void improve_solution(const VrpInstance& instance, Solution& solution, const PenaltyWeights& weights,
                      EngineRng& rng);
void improve_solution(const VrpInstance& instance, Solution& solution, const PenaltyWeights& weights,
                      EngineRng& rng, SearchWorkspace& workspace);

// ---- population ----

struct Individual {
  std::vector<std::uint64_t> giant_tour;  // the routes' stops in route order
  std::vector<Route> routes;
  std::vector<std::size_t> route_depot;
  double penalised_cost = 0.0;  // under the weights current when computed
};

// The best feasible solution found and the main-loop iteration that found it.
struct BestSolution {
  std::vector<Route> routes;
  std::vector<std::size_t> route_depot;
  double cost = 0.0;  // travel + fixed_cost per route
  std::uint64_t iteration = 0;
};

using Subpopulation = std::vector<Individual>;

// Appends the solution to the feasible or infeasible subpopulation and
// updates the best; returns whether it was feasible.
bool insert_individual(const VrpInstance& instance, Solution solution, std::uint64_t iteration,
                       Subpopulation& feasible, Subpopulation& infeasible, std::optional<BestSolution>& best,
                       const PenaltyWeights& weights);

// Share of x's directed arcs (as a cycle through first_depot) absent from y.
double arc_difference(Span<std::uint64_t> x, Span<std::uint64_t> y, std::size_t node_count,
                      std::uint64_t first_depot);

// Mix of cost rank and diversity rank; smaller is better.
std::vector<double> biased_fitness(const Subpopulation& subpopulation, std::size_t node_count,
                                   std::uint64_t first_depot);

struct Selected {
  bool feasible = true;  // which subpopulation
  std::size_t index = 0;
};
Selected tournament_select(const Subpopulation& feasible, const Subpopulation& infeasible,
                           const std::vector<double>& fitness_feasible,
                           const std::vector<double>& fitness_infeasible, EngineRng& rng);

std::vector<std::uint64_t> order_crossover(Span<std::uint64_t> first_parent, Span<std::uint64_t> second_parent,
                                           EngineRng& rng);

// Trims a subpopulation to 10, removing clones first, then the least fit,
// never the cheapest individual.
void select_survivors(Subpopulation& subpopulation, std::size_t node_count, std::uint64_t first_depot);

// ---- search driver ----

// What the search reports to a monitor when it tests its time limit.
struct SearchProgress {
  std::uint64_t iteration = 0;  // the main iteration about to run
  double elapsed_seconds = 0.0;
  bool has_best = false;
  double best_cost = 0.0;
  std::uint64_t best_iteration = 0;
};

// Optional hooks of a caller (the R layer: interrupts, progress, the trace
// sink). `poll` is called once per main iteration, where the time limit is
// tested; returning true stops the search, which then returns its best so
// far. `trace` receives each debug trace line; when null, the line goes to
// standard error.
struct SearchMonitor {
  bool (*poll)(void* context, const SearchProgress& progress) = nullptr;
  void (*trace)(void* context, const char* line) = nullptr;
  void* context = nullptr;
};

// Hybrid genetic search with penalised infeasibility. `time_limit` is in
// seconds (+inf = none, then exactly `iterations` iterations run). Returns
// the best feasible solution seen, or none.
std::optional<BestSolution> hybrid_genetic_search(const VrpInstance& instance, Span<std::uint64_t> units,
                                                  std::uint64_t iterations, double alpha, double time_limit,
                                                  EngineRng& rng, const SearchMonitor* monitor = nullptr);

}  // namespace larkspur
