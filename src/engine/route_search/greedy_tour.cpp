/*
 * Builds a giant tour in two passes: cheap neighbour links are kept into chains, then the chains
 * are walked end to end, starting near the first depot. All per-node state lives in the caller's
 * GreedyTourBuffers and is reset or resized on each call, so the buffers can be reused; the arrays
 * are indexed by node number and sized by node_count.
 */
#include "route_search/greedy_tour.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace larkspur {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Travel that is not a number counts as endless.
double travel_or_inf(double t) { return std::isnan(t) ? INF : t; }

}  // namespace

std::vector<std::uint64_t> greedy_tour(const VrpInstance& instance, Span<std::uint64_t> units, double noise,
                                       EngineRng& rng, GreedyTourBuffers& b) {
  const std::size_t n = units.size();
  const std::size_t nodes = instance.node_count();
  std::vector<std::uint64_t> tour;
  tour.reserve(n);
  if (n == 0) return tour;

  // 1. Candidate links, cheapest first.
  b.links.clear();
  for (std::uint64_t u : units) {
    for (std::uint64_t v : instance.neighbours[u]) {
      const double there = instance.c(u, v), back = instance.c(v, u);
      const double travel = std::min(travel_or_inf(there), travel_or_inf(back));
      if (travel == INF) continue;
      // A draw happens only for a usable link and only when noise is positive, so noise 0 leaves
      // the rng untouched.
      const double factor = noise > 0 ? 1.0 + noise * rng.next_f64() : 1.0;
      b.links.push_back({travel * factor, u, v});
    }
  }
  // The stable sort keeps links of equal price in generation order, so ties are broken the same
  // way on every run with the same draws.
  std::stable_sort(b.links.begin(), b.links.end(),
                   [](const GreedyTourBuffers::Link& x, const GreedyTourBuffers::Link& y) { return x.key < y.key; });

  // Kept links: at most two per unit, no cycle (a union-find over the units
  // with path halving).
  b.next.assign(nodes, NO_LIMIT);
  b.other.assign(nodes, NO_LIMIT);
  b.group.resize(nodes);
  for (std::uint64_t u : units) b.group[u] = u;
  auto root = [&](std::uint64_t x) {
    while (b.group[x] != x) {
      b.group[x] = b.group[b.group[x]];
      x = b.group[x];
    }
    return x;
  };
  std::size_t kept = 0;
  for (const GreedyTourBuffers::Link& link : b.links) {
    // n units joined into one chain use exactly n - 1 links, so no later link could be kept.
    if (kept + 1 == n) break;  // one chain through every unit
    // A link fills `next` first and `other` second, so a set `other` marks a unit that already has
    // two links.
    if (b.other[link.a] != NO_LIMIT || b.other[link.b] != NO_LIMIT) continue;
    const std::uint64_t ra = root(link.a), rb = root(link.b);
    if (ra == rb) continue;
    b.group[ra] = rb;
    (b.next[link.a] == NO_LIMIT ? b.next[link.a] : b.other[link.a]) = link.b;
    (b.next[link.b] == NO_LIMIT ? b.next[link.b] : b.other[link.b]) = link.a;
    ++kept;
  }

  // 2. The chains joined end to nearest end.
  b.ends.clear();
  // A unit with no link is an end, and it is listed once.
  for (std::uint64_t u : units)
    if (b.other[u] == NO_LIMIT) b.ends.push_back(u);
  b.taken.assign(nodes, 0);
  auto untaken_end = [&](std::uint64_t v) { return !b.taken[v] && b.other[v] == NO_LIMIT; };
  auto nearest_end = [&](std::uint64_t from) {
    const double* row = instance.matrix->row(static_cast<std::size_t>(from));
    std::uint64_t best = NO_LIMIT;
    double least = INF;
    for (std::uint64_t e : b.ends) {
      if (b.taken[e]) continue;
      const double t = travel_or_inf(row[e]);
      if (best == NO_LIMIT || t < least) {
        best = e;
        least = t;
      }
    }
    return best;
  };
  std::uint64_t start = nearest_end(instance.first_depot);
  while (start != NO_LIMIT) {
    std::uint64_t previous = NO_LIMIT, x = start;
    while (x != NO_LIMIT) {
      b.taken[x] = 1;
      tour.push_back(x);
      // Walking chain a-b-c from a: at a, next is b; at b, next[b] is the previous unit a, so
      // other[b] = c is taken; at c, next[c] is b and other[c] is NO_LIMIT, so the walk stops.
      const std::uint64_t onward = b.next[x] != previous ? b.next[x] : b.other[x];
      previous = x;
      x = onward;
    }
    if (tour.size() == n) break;
    start = NO_LIMIT;
    // After the walk, `previous` is the far end of the chain just added.
    for (std::uint64_t v : instance.neighbours[previous]) {
      if (untaken_end(v)) {
        start = v;
        break;
      }
    }
    if (start == NO_LIMIT) start = nearest_end(previous);
  }
  return tour;
}

}  // namespace larkspur
