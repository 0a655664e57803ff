// Lower bounds on the travel of a routing plan and the optimality
// certificate of a single-depot, single-route plan: a cheapest-arc bound for
// several depots, the Held-Karp 1-tree bound for one depot, and a
// branch-and-bound over 1-trees that proves a tour optimal or finds a
// shorter one within a time budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common.hpp"
#include "distance.hpp"
#include "vrp.hpp"

namespace larkspur {

// ---- bounds for the plan ----

// Half the sum over units of the cheapest arc into and the cheapest arc out
// of each unit, candidates being every depot and unit. Valid for any number
// of routes and depots.
double cheapest_arc_bound(const TravelMatrix& matrix, Span<std::uint64_t> depots, Span<std::uint64_t> units);

// A single route through every unit keeps the limits: no length limit, enough
// stops, and the summed demand within capacity.
bool single_tour_relaxation_holds(const VrpInstance& instance, Span<std::uint64_t> units);

// Whether the shortest single tour is a lower bound on the travel of every
// plan from the first depot: either the depot allows one route only, or
// joining two routes at the depot never lengthens them (going from one unit
// straight to another costs no more than going through the depot). Without
// this, several routes can be shorter than any single tour on a matrix that
// breaks the triangle inequality.
bool single_tour_bounds_plans(const VrpInstance& instance, Span<std::uint64_t> units);

struct DepotBound {
  bool proven = false;  // the upper bound is optimal (to a relative 1e-9)
  double bound = 0.0;   // never above the upper bound
};

// The end of a timed call, or none.
using CallDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Bound of a one-depot plan whose best known total travel is `upper`. Past
// `deadline` the subgradient ascent stops with the best bound it reached
// (each of its steps gives a valid bound).
DepotBound single_depot_bound(const VrpInstance& instance, Span<std::uint64_t> units, double upper,
                              const CallDeadline& deadline = std::nullopt);

// What plan_routes attaches to its routes.
struct PlanBound {
  double lower_bound = 0.0;
  bool optimal = false;
  std::optional<Route> better_tour;  // a shorter single route found by the certificate
};

// `routes` and `total` are the plan's; `exact` says the exact solver made it.
// `deadline` is the end of a timed call: the bound's ascent stops there.
PlanBound bound_plan(const VrpInstance& instance, Span<std::uint64_t> units, const std::vector<Route>& routes,
                     double total, bool exact, double certify_time, const CallDeadline& deadline = std::nullopt);

// ---- 1-tree relaxation of a single tour ----

// The depot at position 0 and the units at positions 1..k, with the travel
// costs between positions (read in both directions from the matrix).
struct LocalNodes {
  std::vector<std::uint64_t> nodes;
  std::vector<double> cost;         // m x m, row-major
  std::vector<double> lower_first;  // m x m: the cost read from the lower position, in both cells
  std::size_t m = 0;

  static LocalNodes build(const TravelMatrix& matrix, std::uint64_t depot, Span<std::uint64_t> units);
  double at(std::size_t i, std::size_t j) const noexcept { return cost[i * m + j]; }
  // The cost of an edge, read from the lower position to the higher one.
  double edge(std::size_t i, std::size_t j) const noexcept { return i < j ? at(i, j) : at(j, i); }
};

// Edge states of the branch-and-bound, an m x m symmetric byte matrix.
constexpr std::uint8_t EDGE_FREE = 0;
constexpr std::uint8_t EDGE_FORCED = 1;
constexpr std::uint8_t EDGE_FORBIDDEN = 2;

struct TreeEdge {
  std::uint32_t a = 0;  // lower position
  std::uint32_t b = 0;  // higher position
};

struct OneTree {
  std::vector<std::uint32_t> degree;  // per position
  std::vector<TreeEdge> edges;        // forced, then spanning-tree, then depot edges
  double value = 0.0;                 // penalised weight minus twice the penalties
};

// Minimum 1-tree that uses every forced edge and no forbidden one, or none
// when the states admit no 1-tree.
std::optional<OneTree> constrained_one_tree(const LocalNodes& nodes, const std::vector<std::uint8_t>& states,
                                            const std::vector<double>& penalties);

struct AscentResult {
  bool feasible = true;                        // false: the states admit no 1-tree
  double bound = 0.0;                          // best 1-tree value seen
  std::optional<std::vector<TreeEdge>> tour;   // the last 1-tree, when it was a tour
};

// Subgradient ascent on the penalties (updated in place, left at the best
// ones seen) with at most `iteration_limit` 1-trees.
AscentResult held_karp_ascent(const LocalNodes& nodes, const std::vector<std::uint8_t>& states,
                              std::vector<double>& penalties, double upper, std::uint64_t iteration_limit);

// Positions 1..m-1 in the order of the Hamiltonian cycle given by `edges`,
// starting from position 0.
std::vector<std::size_t> tour_from_edges(std::size_t m, const std::vector<TreeEdge>& edges);

struct CertificateResult {
  std::optional<Route> tour;  // unit node numbers in visiting order
  double bound = 0.0;
  double value = 0.0;  // length of the best tour known
  bool optimal = false;
  std::uint64_t subproblems = 0;  // node evaluations
};

// Branch-and-bound over 1-trees for the shortest tour from `depot` through
// `units` on a symmetric matrix. `route` is the known tour of length `upper`.
// Stops after `subproblem_limit` evaluations or `budget_seconds`.
CertificateResult certify_tour(const TravelMatrix& matrix, std::uint64_t depot, Span<std::uint64_t> units,
                               const Route& route, double upper, std::uint64_t subproblem_limit,
                               double budget_seconds, double tolerance);

}  // namespace larkspur
