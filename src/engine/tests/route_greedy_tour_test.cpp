// The greedy matching tours that start the thorough search on large
// problems, and that search at that scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "grid_travel.hpp"
#include "route_search/greedy_tour.hpp"
#include "vrp.hpp"

namespace larkspur {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

struct Planar {
  TravelMatrix matrix;
  std::vector<std::uint64_t> depots, units;
  std::vector<double> service, demand;
  VrpInstance inst;
};

// `depots` depots first, then the units; every `skip`-th node after the
// depots is left out of the units, so that unit numbers have gaps.
Planar make_planar(std::uint64_t seed, std::size_t nodes, std::size_t depots, bool symmetric, std::size_t skip,
                   const RouteLimits& limits = RouteLimits{},
                   std::vector<std::uint64_t> available = {}) {
  EngineRng g = EngineRng::from_seed(seed);
  auto m = TravelMatrix::from_values(nodes, grid_travel_values(g, nodes, symmetric));
  EXPECT_TRUE(m.ok());
  Planar p{std::move(m).value(), {}, {}, std::vector<double>(nodes, 0.0), std::vector<double>(nodes, 0.0), {}};
  for (std::size_t d = 0; d < depots; ++d) p.depots.push_back(d);
  for (std::size_t i = depots; i < nodes; ++i) {
    p.service[i] = std::floor(g.next_f64() * 5);
    p.demand[i] = 1 + std::floor(g.next_f64() * 9);
    if (skip == 0 || (i - depots) % skip != skip - 1) p.units.push_back(i);
  }
  if (available.empty()) available.assign(depots, NO_LIMIT);
  p.inst = VrpInstance::build(p.matrix, p.depots, available, 0.0, p.units, p.service, p.demand, limits,
                              p.matrix.is_symmetric());
  return p;
}

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(GreedyTour, EveryUnitOnceAndTheSameTourForTheSameSeed) {
  struct Case {
    std::size_t nodes, depots;
    bool symmetric;
    std::size_t skip;
    double noise;
  };
  const Case cases[] = {
      {2, 1, true, 0, 0.5},     // one unit
      {3, 1, false, 0, 0.5},    // two units
      {15, 2, true, 0, 0.0},    // lists hold every other unit
      {15, 2, false, 4, 1.0},
      {300, 1, true, 0, 0.0},
      {300, 1, true, 7, 0.5},
      {300, 3, false, 5, 0.5},
      {400, 2, false, 0, 1.0},
  };
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const Case& k = cases[c];
    const Planar p = make_planar(40 + c, k.nodes, k.depots, k.symmetric, k.skip);
    GreedyTourBuffers buffers;
    EngineRng a = EngineRng::from_seed(9), b = EngineRng::from_seed(9);
    const std::vector<std::uint64_t> first = greedy_tour(p.inst, p.units, k.noise, a, buffers);
    EXPECT_EQ(sorted(first), p.units) << "case " << c;
    // Buffers reused, same seed: the same tour and the same draws.
    const std::vector<std::uint64_t> again = greedy_tour(p.inst, p.units, k.noise, b, buffers);
    EXPECT_EQ(again, first) << "case " << c;
    EXPECT_EQ(a.next_u64(), b.next_u64()) << "case " << c;
  }
}

TEST(GreedyTour, NoiseVariesTheTourAndNoNoiseDrawsNothing) {
  const Planar p = make_planar(7, 301, 1, true, 0);
  GreedyTourBuffers buffers;
  EngineRng g = EngineRng::from_seed(1), untouched = EngineRng::from_seed(1);
  const std::vector<std::uint64_t> plain = greedy_tour(p.inst, p.units, 0.0, g, buffers);
  EXPECT_EQ(g.next_u64(), untouched.next_u64());  // nothing drawn
  EngineRng other = EngineRng::from_seed(2);
  EXPECT_EQ(greedy_tour(p.inst, p.units, 0.0, other, buffers), plain);
  EngineRng s1 = EngineRng::from_seed(1), s2 = EngineRng::from_seed(2);
  const std::vector<std::uint64_t> t1 = greedy_tour(p.inst, p.units, 0.5, s1, buffers);
  const std::vector<std::uint64_t> t2 = greedy_tour(p.inst, p.units, 0.5, s2, buffers);
  EXPECT_NE(t1, t2);
  EXPECT_NE(t1, plain);
}

TEST(GreedyTour, FollowsALineFromTheEndNearestTheDepot) {
  // Units on a line at 0, 1, ..., 9 (listed in a jumbled order), the depot
  // at 12: every link between consecutive units is kept, and the tour runs
  // from 9 down to 0.
  const std::vector<double> place = {12, 4, 9, 0, 7, 2, 5, 1, 8, 3, 6};
  const std::size_t n = place.size();
  std::vector<double> v(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) v[i * n + j] = std::fabs(place[i] - place[j]);
  auto m = TravelMatrix::from_values(n, std::move(v));
  ASSERT_TRUE(m.ok());
  const TravelMatrix matrix = std::move(m).value();
  std::vector<std::uint64_t> units;
  for (std::uint64_t u = 1; u < n; ++u) units.push_back(u);
  const std::vector<double> zero(n, 0.0);
  const std::vector<std::uint64_t> depots = {0}, available = {NO_LIMIT};
  const VrpInstance inst = VrpInstance::build(matrix, depots, available, 0.0, units, zero, zero, RouteLimits{}, true);
  GreedyTourBuffers buffers;
  EngineRng g = EngineRng::from_seed(3);
  const std::vector<std::uint64_t> tour = greedy_tour(inst, units, 0.0, g, buffers);
  std::vector<double> along;
  for (std::uint64_t u : tour) along.push_back(place[u]);
  EXPECT_EQ(along, (std::vector<double>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

// What the thorough search's monitor hears: one poll per first individual
// after the first (as iteration 0), then one per iteration.
struct Polls {
  std::size_t at_start = 0, later = 0;
  static bool poll(void* context, const SearchProgress& progress) {
    auto* log = static_cast<Polls*>(context);
    (progress.iteration == 0 ? log->at_start : log->later) += 1;
    return false;
  }
};

TEST(RouteSearchThorough, LargeProblemsKeepEveryLimitAndRepeatForASeed) {
  // From 400 units on the first individuals are built from greedy
  // matchings; from about 900 on there are fewer of them: 32 at 1000
  // units, 4 at 2000. Several depots, one of them with few routes, and
  // every route limit.
  struct Case {
    std::size_t units, depots;
    bool symmetric;
    std::size_t first_individuals;
  };
  const Case cases[] = {{600, 2, true, 66}, {1000, 3, true, 32}, {1100, 2, false, 24}, {2000, 1, true, 4}};
  for (const Case& k : cases) {
    RouteLimits limits;
    limits.capacity = 60;
    limits.max_length = 900;
    limits.max_stops = 14;
    std::vector<std::uint64_t> available(k.depots, NO_LIMIT);
    if (k.depots > 1) available[0] = 20;
    const Planar p = make_planar(k.units, k.units + k.depots, k.depots, k.symmetric, 0, limits, available);
    ASSERT_EQ(p.units.size(), k.units);
    std::uint64_t digests[2] = {0, 0};
    for (int run = 0; run < 2; ++run) {
      Polls polls;
      SearchMonitor monitor{Polls::poll, nullptr, &polls};
      EngineRng rng = EngineRng::from_seed(31 + k.units);
      const auto best =
          hybrid_genetic_search(p.inst, p.units, 3, 0.5, INF, rng, &monitor, SearchStyle::thorough);
      ASSERT_TRUE(best.has_value()) << k.units << " units";
      EXPECT_EQ(polls.at_start, k.first_individuals - 1) << k.units << " units";
      EXPECT_EQ(polls.later, 3u) << k.units << " units";
      // Every unit once, every limit kept, the cost as reported.
      std::vector<std::uint64_t> seen, per_depot(k.depots, 0);
      double total = 0.0;
      std::uint64_t h = 1469598103934665603ULL;
      for (std::size_t r = 0; r < best->routes.size(); ++r) {
        const Route& route = best->routes[r];
        ASSERT_FALSE(route.empty());
        const std::uint64_t d = p.depots[best->route_depot[r]];
        ++per_depot[best->route_depot[r]];
        double travel = p.matrix.at(d, route.front()) + p.matrix.at(route.back(), d), load = 0, service = 0;
        for (std::size_t i = 0; i < route.size(); ++i) {
          if (i > 0) travel += p.matrix.at(route[i - 1], route[i]);
          load += p.demand[route[i]];
          service += p.service[route[i]];
          seen.push_back(route[i]);
          h = (h ^ route[i]) * 1099511628211ULL;
        }
        h = (h ^ (d + 0x9e3779b97f4a7c15ULL)) * 1099511628211ULL;
        EXPECT_LE(load, limits.capacity + 1e-9);
        EXPECT_LE(travel + service, limits.max_length + 1e-9);
        EXPECT_LE(route.size(), limits.max_stops);
        total += travel;
      }
      for (std::size_t d = 0; d < k.depots; ++d) EXPECT_LE(per_depot[d], available[d]);
      EXPECT_EQ(sorted(seen), p.units) << k.units << " units";
      EXPECT_NEAR(total, best->cost, 1e-6 * total);
      digests[run] = h ^ best->iteration;
    }
    EXPECT_EQ(digests[0], digests[1]) << k.units << " units";
  }
}

}  // namespace
}  // namespace larkspur
