// Initial giant tours and their optimal split into routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common.hpp"
#include "rng.hpp"
#include "route_search/solution.hpp"
#include "route_search/workspace.hpp"

namespace larkspur {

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
std::optional<SplitResult> split_giant_tour(const VrpInstance& instance, Span<std::uint64_t> tour,
                                            const PenaltyWeights& weights, std::uint64_t max_routes,
                                            SearchWorkspace& workspace);

// Split (within the fleet when that can work) and local search.
std::optional<Solution> build_individual(const VrpInstance& instance, std::vector<std::uint64_t> tour,
                                         const PenaltyWeights& weights, EngineRng& rng);
std::optional<Solution> build_individual(const VrpInstance& instance, std::vector<std::uint64_t> tour,
                                         const PenaltyWeights& weights, EngineRng& rng,
                                         SearchWorkspace& workspace);

}  // namespace larkspur
