// Giant tours from a greedy matching over the units' neighbour lists: the
// thorough search's first tours on large problems. A walk over every
// remaining unit costs n^2 reads per tour and leaves the local search a long
// descent; the greedy matching reads only the lists and leaves it a short
// one.
#pragma once

#include <cstdint>
#include <vector>

#include "common.hpp"
#include "rng.hpp"
#include "route_search/instance.hpp"

namespace larkspur {

// Reusable buffers of greedy_tour.
struct GreedyTourBuffers {
  struct Link {
    double key = 0;
    std::uint64_t a = 0, b = 0;
  };
  std::vector<Link> links;          // candidate links, cheapest first
  std::vector<std::uint64_t> next, other;  // per node: its (up to) two chosen links, NO_LIMIT = none
  std::vector<std::uint64_t> group;        // per node: union-find parent over the chosen links
  std::vector<std::uint64_t> ends;         // units that end a chain (one or no chosen link)
  std::vector<char> taken;                 // per node: already in the tour
};

// A giant tour of `units` (each exactly once), in two steps.
// 1. Chains: every pair of a unit and a unit of its neighbour list is a
//    candidate link, priced by the lesser travel of its two ways (a link
//    whose travel is not a number either way is left out) times a factor
//    1 + noise * u, u drawn uniformly from [0, 1) per candidate in the
//    order of `units` and of the lists. Cheapest first (on equal prices in
//    that order), a link is kept when both units have fewer than two kept
//    links and it closes no cycle. The kept links form chains; a unit with
//    none is a chain of its own.
// 2. Tour: from first_depot, to the chain end nearest to it, along that
//    chain to its other end, and from there to the chain end nearest to
//    that end: one of its listed neighbours when one ends an untaken chain
//    (the first in list order), else the nearest of all untaken chain ends
//    (the first found on equal travel). Travel that is not a number counts
//    as endless.
// With noise 0 the tour draws nothing and is the plain greedy matching;
// larger noise gives more varied tours.
std::vector<std::uint64_t> greedy_tour(const VrpInstance& instance, Span<std::uint64_t> units, double noise,
                                       EngineRng& rng, GreedyTourBuffers& buffers);

}  // namespace larkspur
