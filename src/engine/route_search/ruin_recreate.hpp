// Ruin and recreate: a few neighbouring units are taken out of a solution
// and put back one by one where they cost least. The thorough search uses
// it to shift load along several full routes at once, which no move between
// two routes can do while every route in between stays within its limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rng.hpp"
#include "route_search/solution.hpp"

namespace larkspur {

// Reusable buffers of ruin_and_recreate.
struct RecreateBuffers {
  std::vector<std::uint64_t> removed;
  std::vector<char> taken;  // per node
  std::vector<double> travel, load, service;
};

// Removes a random unit and up to `most - 1` of its nearest neighbours
// (their number drawn from 1 ... most), then inserts them again in a random
// order, each at the place of least penalised cost under `weights`: in any
// route, or alone in a new route from the depot that serves it most
// cheaply. Leaves no empty route and fresh caches.
void ruin_and_recreate(const VrpInstance& instance, Solution& solution, const PenaltyWeights& weights,
                       std::size_t most, EngineRng& rng, RecreateBuffers& buffers);

}  // namespace larkspur
