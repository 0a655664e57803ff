/*
 * Builds the search's copy of a problem: it copies the depot, fleet, service and demand vectors
 * and the limits, and borrows the matrix. It also tests whether the matrix mirrors and gives each
 * unit a list of its up to 20 nearest other units, found with a partial sort per unit.
 */
#include "route_search/instance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace larkspur {

namespace {

// Whether the matrix equals its transpose bit for bit, compared in tiles so
// that the column side stays in cache.
bool mirrors(const TravelMatrix& matrix) {
  const std::size_t n = static_cast<std::size_t>(matrix.n());
  constexpr std::size_t TILE = 64;
  for (std::size_t i0 = 0; i0 < n; i0 += TILE) {
    const std::size_t i1 = std::min(n, i0 + TILE);
    // Tiles start at i0, so only tiles on or above the diagonal are read, and `j > i` skips the
    // diagonal inside them.
    for (std::size_t j0 = i0; j0 < n; j0 += TILE) {
      const std::size_t j1 = std::min(n, j0 + TILE);
      for (std::size_t i = i0; i < i1; ++i) {
        const double* row = matrix.row(i);
        for (std::size_t j = std::max(j0, i + 1); j < j1; ++j) {
          const double there = row[j], back = matrix.at(j, i);
          // Comparing bits rather than values makes 0.0 and -0.0 differ, and makes two NaNs with
          // the same bits equal.
          if (std::memcmp(&there, &back, sizeof there) != 0) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

VrpInstance VrpInstance::build(const TravelMatrix& matrix, Span<std::uint64_t> depots,
                               Span<std::uint64_t> routes_available, double fixed_cost,
                               Span<std::uint64_t> units, Span<double> service, Span<double> demand,
                               const RouteLimits& limits, bool symmetric) {
  // The check comes first because depots[0] is read below.
  LARKSPUR_CHECK(!depots.empty(), "a search instance needs at least one depot");
  VrpInstance inst;
  inst.depots = depots.to_vector();
  inst.routes_available = routes_available.to_vector();
  inst.service = service.to_vector();
  inst.demand = demand.to_vector();
  inst.matrix = &matrix;
  inst.first_depot = inst.depots[0];
  inst.fixed_cost = fixed_cost;
  inst.max_length = limits.max_length;
  inst.max_stops = limits.max_stops;
  inst.capacity = limits.capacity;
  inst.symmetric = symmetric;

  const std::size_t n = static_cast<std::size_t>(matrix.n());
  inst.mirrored = mirrors(matrix);
  inst.neighbours.assign(n, {});
  constexpr std::size_t LIST = 20;
  // (key, place in `units`): sorting by both is the stable sort by key, so a
  // partial sort of the first 20 gives the same lists as a full stable sort.
  std::vector<std::pair<double, std::size_t>> candidates;
  candidates.reserve(units.size());
  auto before = [](const std::pair<double, std::size_t>& a, const std::pair<double, std::size_t>& b) {
    // NaN keys (impossible in a validated matrix) sort last.
    const bool an = std::isnan(a.first), bn = std::isnan(b.first);
    // When exactly one key is NaN, the other key sorts first.
    if (an != bn) return bn;
    if (!an && a.first != b.first) return a.first < b.first;
    // Equal keys, or two NaN keys, fall back to the earlier place in `units`.
    return a.second < b.second;
  };
  for (std::size_t vi = 0; vi < units.size(); ++vi) {
    const std::uint64_t v = units[vi];
    candidates.clear();
    for (std::size_t ui = 0; ui < units.size(); ++ui) {
      const std::uint64_t u = units[ui];
      if (u == v) continue;
      const double out = inst.c(v, u), back = inst.c(u, v);
      double key;
      // The key is the lesser of the two directions, ignoring a NaN side. For example, out 5 and
      // back 3 give 3; when both sides are NaN the key is NaN and sorts last.
      if (std::isnan(out)) {
        key = back;
      } else if (std::isnan(back)) {
        key = out;
      } else {
        key = back < out ? back : out;
      }
      candidates.emplace_back(key, ui);
    }
    // With fewer than 21 units, the list holds every other unit.
    const std::size_t keep = std::min(LIST, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                      before);
    // The list is stored under node number v, so nodes that are not units keep the empty lists
    // assigned above.
    auto& list = inst.neighbours[static_cast<std::size_t>(v)];
    list.reserve(keep);
    for (std::size_t k = 0; k < keep; ++k) list.push_back(units[candidates[k].second]);
  }
  return inst;
}

}  // namespace larkspur
