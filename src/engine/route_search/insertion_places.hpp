// The three cheapest places of a unit in a route, as the insertion cache and
// the route-pair swap-star keep them: an entry with `added[3]`,
// `position[3]` (places 0..stops, before each stop or back at the depot)
// and `count`, best first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "route_search/local_search.hpp"

namespace larkspur {

// Keeps the three best places by (added, place): a later place must be
// strictly smaller.
template <typename Entry>
inline void keep_place(Entry& e, double a, std::uint32_t p) {
  std::uint32_t k = e.count;
  while (k > 0 && a < e.added[k - 1]) --k;
  if (k >= 3) return;
  for (std::uint32_t m = e.count < 3 ? e.count : 2; m > k; --m) {
    e.added[m] = e.added[m - 1];
    e.position[m] = e.position[m - 1];
  }
  e.added[k] = a;
  e.position[k] = p;
  if (e.count < 3) ++e.count;
}

// The first cheapest place in a route with its stop at `skip` taken out:
// the best kept place not next to the gap, or the place that bridges it
// (`bridge`, the unit's added travel there).
template <typename Entry>
inline InsertionPoint place_without(const Entry& e, std::size_t skip, double bridge) {
  InsertionPoint best;
  bool found = false;
  for (std::uint32_t k = 0; k < e.count; ++k) {
    const std::size_t p = e.position[k];
    if (p == skip || p == skip + 1) continue;
    best.position = p < skip ? p : p - 1;
    best.added = e.added[k];
    found = true;
    break;
  }
  if (!found || bridge < best.added || (bridge == best.added && skip < best.position)) {
    best.position = skip;
    best.added = bridge;
  }
  return best;
}

}  // namespace larkspur
