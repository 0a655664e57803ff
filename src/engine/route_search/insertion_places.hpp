// The three cheapest places of a unit in a route, as the insertion cache and
// the route-pair swap-star keep them: an entry with `added[3]`,
// `position[3]` (places 0..stops, before each stop or back at the depot)
// and `count`, best first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "route_search/local_search.hpp"

namespace larkspur {

// Keeps the three best places by (added, place): a later place must be
// strictly smaller.
template <typename Entry>
inline void keep_place(Entry& e, double a, std::uint32_t p) {
  if (e.count == 3) {
    // Three kept: at most two move down, without a loop.
    if (!(a < e.added[2])) return;
    if (a < e.added[1]) {
      e.added[2] = e.added[1];
      e.position[2] = e.position[1];
      if (a < e.added[0]) {
        e.added[1] = e.added[0];
        e.position[1] = e.position[0];
        e.added[0] = a;
        e.position[0] = p;
      } else {
        e.added[1] = a;
        e.position[1] = p;
      }
    } else {
      e.added[2] = a;
      e.position[2] = p;
    }
    return;
  }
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

// Keeps the three best of `count` places with added travel a[0 .. count),
// in order, into an empty entry: the same as keep_place on each in turn,
// with the three in registers.
template <typename Entry>
inline void keep_places(Entry& e, const double* a, std::size_t count) {
  e.count = 0;
  if (count < 3) {
    for (std::size_t p = 0; p < count; ++p) keep_place(e, a[p], static_cast<std::uint32_t>(p));
    return;
  }
  e.count = 3;
  // The first three in order, a later one first only when strictly smaller.
  double a0 = a[0], a1 = a[1], a2 = a[2];
  std::uint32_t p0 = 0, p1 = 1, p2 = 2;
  if (a1 < a0) {
    std::swap(a0, a1);
    std::swap(p0, p1);
  }
  if (a2 < a1) {
    std::swap(a1, a2);
    std::swap(p1, p2);
    if (a1 < a0) {
      std::swap(a0, a1);
      std::swap(p0, p1);
    }
  }
  for (std::size_t p = 3; p < count; ++p) {
    const double v = a[p];
    if (!(v < a2)) continue;
    const std::uint32_t q = static_cast<std::uint32_t>(p);
    if (v < a1) {
      a2 = a1;
      p2 = p1;
      if (v < a0) {
        a1 = a0;
        p1 = p0;
        a0 = v;
        p0 = q;
      } else {
        a1 = v;
        p1 = q;
      }
    } else {
      a2 = v;
      p2 = q;
    }
  }
  e.added[0] = a0;
  e.added[1] = a1;
  e.added[2] = a2;
  e.position[0] = p0;
  e.position[1] = p1;
  e.position[2] = p2;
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
