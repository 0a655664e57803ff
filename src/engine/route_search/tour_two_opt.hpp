// 2-opt over a giant tour read as one cycle through first_depot, with moves
// drawn from the neighbour lists: a quick first polish of the thorough
// search's first tours on large problems, before the split and the local
// search, which then have less to do.
#pragma once

#include <cstdint>
#include <vector>

#include "route_search/instance.hpp"

namespace larkspur {

// Reusable buffers of two_opt_tour.
struct TourTwoOptBuffers {
  std::vector<std::uint64_t> cycle;   // first_depot, then the tour
  std::vector<std::uint32_t> place;   // per node: its place in `cycle`
  std::vector<std::uint64_t> queue;   // nodes to look at again
  std::vector<char> queued;           // per node
};

// Improves `tour` (a giant tour of units, each once) in place on an instance
// whose matrix mirrors itself exactly (`mirrored`); leaves it as it is on
// any other. The cycle first_depot, tour..., first_depot is improved by
// reversals: for each unit a, in turn from a queue that starts in tour
// order, and each unit c of a's neighbour list nearer to a than a's
// successor b (or predecessor), the exchange of arcs (a, b), (c, d) for
// (a, c), (b, d) is applied when it shortens the cycle by more than rounding
// can account for; the ends of an applied move join the queue again. The
// shorter side of the cycle is the one reversed. Draws nothing; the same
// tour gives the same result.
void two_opt_tour(const VrpInstance& instance, std::vector<std::uint64_t>& tour, TourTwoOptBuffers& buffers);

}  // namespace larkspur
