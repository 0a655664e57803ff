// The route search's view of a validated routing problem: depots, fleet,
// service and demand per node, limits, and each unit's nearest neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common.hpp"
#include "distance.hpp"
#include "routing.hpp"

namespace larkspur {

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
  // Every c(i, j) equals c(j, i) bit for bit, so that a row of the matrix
  // serves as its column.
  bool mirrored = false;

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

}  // namespace larkspur
