// Lower bounds and the 1-tree certificate, checked against brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <tuple>
#include <vector>

#include "certify.hpp"
#include "rng.hpp"
#include "routing.hpp"
#include "vrp.hpp"

namespace larkspur {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Random symmetric matrix: integer costs in [1, spread] (many ties) or
// doubles in [0, 100) (no triangle inequality either way).
TravelMatrix random_symmetric(std::size_t n, EngineRng& rng, int spread) {
  std::vector<double> v(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double c = spread > 0 ? static_cast<double>(1 + rng.below(static_cast<std::uint64_t>(spread)))
                                  : rng.next_f64() * 100.0;
      v[i * n + j] = c;
      v[j * n + i] = c;
    }
  }
  return TravelMatrix::from_values(n, std::move(v)).value();
}

TravelMatrix random_points(std::size_t n, EngineRng& rng) {
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = rng.next_f64() * 100.0;
    y[i] = rng.next_f64() * 100.0;
  }
  return euclidean_matrix(x, y).value();
}

double route_length(const TravelMatrix& m, std::uint64_t depot, const Route& r) {
  if (r.empty()) return 0.0;
  double len = m.cost(depot, r[0]);
  for (std::size_t i = 1; i < r.size(); ++i) len += m.cost(r[i - 1], r[i]);
  return len + m.cost(r.back(), depot);
}

// Shortest tour from the depot through every unit, by enumeration.
double brute_force_tour(const TravelMatrix& m, std::uint64_t depot, std::vector<std::uint64_t> units) {
  std::sort(units.begin(), units.end());
  double best = kInf;
  do {
    best = std::min(best, route_length(m, depot, units));
  } while (std::next_permutation(units.begin(), units.end()));
  return best;
}

std::vector<std::uint64_t> iota_units(std::size_t k) {
  std::vector<std::uint64_t> u(k);
  std::iota(u.begin(), u.end(), 1);
  return u;
}

VrpInstance one_depot_instance(const TravelMatrix& m, const std::vector<std::uint64_t>& units,
                               std::uint64_t routes, const RouteLimits& limits = RouteLimits{}) {
  const std::vector<std::uint64_t> depots{0};
  const std::vector<std::uint64_t> available{routes};
  const std::vector<double> zeros(static_cast<std::size_t>(m.n()), 0.0);
  return VrpInstance::build(m, depots, available, 0.0, units, zeros, zeros, limits, m.is_symmetric());
}

TEST(CertifyTourFromEdges, WalksTheCycleFromTheDepot) {
  // Cycle 0-2-1-3-0 given in scrambled order.
  const std::vector<TreeEdge> edges{{1, 3}, {1, 2}, {0, 2}, {0, 3}};
  EXPECT_EQ(tour_from_edges(4, edges), (std::vector<std::size_t>{2, 1, 3}));
}

TEST(CertifyOneTree, RespectsEdgeStates) {
  EngineRng rng = EngineRng::from_seed(3);
  const TravelMatrix m = random_symmetric(7, rng, 0);
  const LocalNodes nodes = LocalNodes::build(m, 0, iota_units(6));
  const std::size_t k = nodes.m;
  std::vector<std::uint8_t> states(k * k, EDGE_FREE);
  std::vector<double> pi(k, 0.0);
  auto free_tree = constrained_one_tree(nodes, states, pi);
  ASSERT_TRUE(free_tree);
  EXPECT_EQ(free_tree->edges.size(), k);
  // Unpenalised 1-tree value never exceeds the shortest tour.
  EXPECT_LE(free_tree->value, brute_force_tour(m, 0, iota_units(6)) + 1e-9);

  // Forcing an edge puts it in the tree and can only raise the value.
  states[2 * k + 5] = states[5 * k + 2] = EDGE_FORCED;
  auto forced = constrained_one_tree(nodes, states, pi);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->edges[0].a, 2u);
  EXPECT_EQ(forced->edges[0].b, 5u);
  EXPECT_GE(forced->value, free_tree->value - 1e-12);

  // Forbidding every edge at the depot but one leaves no 1-tree.
  std::vector<std::uint8_t> cut(k * k, EDGE_FREE);
  for (std::size_t j = 2; j < k; ++j) cut[j] = cut[j * k] = EDGE_FORBIDDEN;
  EXPECT_FALSE(constrained_one_tree(nodes, cut, pi));
  // A forced cycle among the units leaves none either.
  std::vector<std::uint8_t> cycle(k * k, EDGE_FREE);
  for (auto [a, b] : {std::pair<int, int>{1, 2}, {2, 3}, {1, 3}}) cycle[a * k + b] = cycle[b * k + a] = EDGE_FORCED;
  EXPECT_FALSE(constrained_one_tree(nodes, cycle, pi));
}

// The 1-tree as the algorithm describes it: forced edges, Kruskal over the
// free edges sorted stably by penalised weight, then the depot's edges.
std::optional<OneTree> reference_one_tree(const LocalNodes& nodes, const std::vector<std::uint8_t>& st,
                                          const std::vector<double>& pi) {
  const std::size_t m = nodes.m;
  OneTree t;
  t.degree.assign(m, 0);
  std::vector<std::size_t> parent(m);
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](std::size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  auto w = [&](std::size_t a, std::size_t b) { return nodes.at(a, b) + pi[a] + pi[b]; };
  double sum = 0.0;
  auto add = [&](std::size_t a, std::size_t b, double weight) {
    t.edges.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
    ++t.degree[a];
    ++t.degree[b];
    sum += weight;
  };
  for (std::size_t i = 1; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j)
      if (st[i * m + j] == EDGE_FORCED) {
        if (find(i) == find(j)) return std::nullopt;
        parent[find(i)] = find(j);
        add(i, j, w(i, j));
      }
  std::vector<std::tuple<double, std::size_t, std::size_t>> free;
  for (std::size_t i = 1; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j)
      if (st[i * m + j] == EDGE_FREE) free.emplace_back(w(i, j), i, j);
  std::stable_sort(free.begin(), free.end(),
                   [](const auto& x, const auto& y) { return std::get<0>(x) < std::get<0>(y); });
  for (const auto& [weight, i, j] : free) {
    if (t.edges.size() >= m - 2) break;
    if (find(i) == find(j)) continue;
    parent[find(i)] = find(j);
    add(i, j, weight);
  }
  if (t.edges.size() < m - 2) return std::nullopt;
  std::size_t at0 = 0;
  for (std::size_t j = 1; j < m; ++j)
    if (st[j] == EDGE_FORCED) {
      if (++at0 > 2) return std::nullopt;
      add(0, j, w(0, j));
    }
  std::vector<std::pair<double, std::size_t>> zero;
  for (std::size_t j = 1; j < m; ++j)
    if (st[j] == EDGE_FREE) zero.emplace_back(w(0, j), j);
  std::stable_sort(zero.begin(), zero.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [weight, j] : zero) {
    if (at0 == 2) break;
    add(0, j, weight);
    ++at0;
  }
  if (at0 < 2) return std::nullopt;
  double sp = 0.0;
  for (double p : pi) sp += p;
  t.value = sum - 2.0 * sp;
  return t;
}

TEST(CertifyOneTree, SameTreeAsKruskalWithTiesAndStates) {
  EngineRng rng = EngineRng::from_seed(99);
  int built = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t k = 2 + trial % 9;
    // Integer costs in [1, 3] and penalties in halves: many equal weights.
    const TravelMatrix m = random_symmetric(k + 1, rng, 3);
    const LocalNodes nodes = LocalNodes::build(m, 0, iota_units(k));
    const std::size_t mm = nodes.m;
    std::vector<double> pi(mm);
    for (double& p : pi) p = trial % 2 ? 0.5 * static_cast<double>(rng.below(3)) : rng.next_f64();
    std::vector<std::uint8_t> st(mm * mm, EDGE_FREE);
    for (std::size_t i = 0; i < mm; ++i)
      for (std::size_t j = i + 1; j < mm; ++j) {
        const std::uint64_t r = rng.below(10);
        const std::uint8_t s = r == 0 ? EDGE_FORCED : r <= 2 ? EDGE_FORBIDDEN : EDGE_FREE;
        st[i * mm + j] = st[j * mm + i] = s;
      }
    const auto got = constrained_one_tree(nodes, st, pi);
    const auto want = reference_one_tree(nodes, st, pi);
    ASSERT_EQ(got.has_value(), want.has_value()) << "trial " << trial;
    if (!got) continue;
    ++built;
    EXPECT_EQ(got->degree, want->degree) << "trial " << trial;
    ASSERT_EQ(got->edges.size(), want->edges.size());
    for (std::size_t e = 0; e < got->edges.size(); ++e) {
      EXPECT_EQ(got->edges[e].a, want->edges[e].a) << "trial " << trial << " edge " << e;
      EXPECT_EQ(got->edges[e].b, want->edges[e].b) << "trial " << trial << " edge " << e;
    }
    EXPECT_EQ(got->value, want->value) << "trial " << trial;
  }
  EXPECT_GT(built, 100);
}

TEST(CertifyAscent, BoundNeverAboveTheShortestTour) {
  EngineRng rng = EngineRng::from_seed(11);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t k = 3 + trial % 6;
    const TravelMatrix m = trial % 2 ? random_symmetric(k + 1, rng, 0) : random_points(k + 1, rng);
    const double opt = brute_force_tour(m, 0, iota_units(k));
    const LocalNodes nodes = LocalNodes::build(m, 0, iota_units(k));
    std::vector<std::uint8_t> states(nodes.m * nodes.m, EDGE_FREE);
    std::vector<double> pi(nodes.m, 0.0);
    const AscentResult res = held_karp_ascent(nodes, states, pi, opt * 2.0, 300);
    ASSERT_TRUE(res.feasible);
    EXPECT_LE(res.bound, opt + 1e-9 * std::max(1.0, opt)) << "trial " << trial;
  }
}

// The certificate is never wrong: whenever it says optimal, its tour is the
// shortest, and its bound never exceeds the shortest tour, whether it ends or
// is stopped early.
TEST(CertifyTour, NeverWrongOnRandomSymmetricInstances) {
  EngineRng rng = EngineRng::from_seed(2026);
  int proven = 0;
  for (int trial = 0; trial < 120; ++trial) {
    const std::size_t k = 3 + trial % 7;  // 3..9 units
    const int kind = trial % 3;
    const TravelMatrix m = kind == 0 ? random_points(k + 1, rng) : random_symmetric(k + 1, rng, kind == 1 ? 0 : 6);
    const std::vector<std::uint64_t> units = iota_units(k);
    const double opt = brute_force_tour(m, 0, units);
    // Start from a random tour, as the search might.
    Route start = units;
    rng.shuffle(start);
    const double upper = route_length(m, 0, start);
    for (std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{3}, NO_LIMIT}) {
      const CertificateResult res = certify_tour(m, 0, units, start, upper, limit, 60.0, 1e-7);
      const double slack = 1e-9 * std::max(1.0, opt);
      EXPECT_LE(res.bound, opt + slack) << "trial " << trial << " limit " << limit;
      EXPECT_LE(res.bound, res.value + slack);
      ASSERT_TRUE(res.tour || !res.optimal);
      if (res.tour) {
        EXPECT_EQ(res.tour->size(), k);
        EXPECT_NEAR(route_length(m, 0, *res.tour), res.value, slack);
      }
      if (res.optimal) {
        EXPECT_NEAR(res.value, opt, slack) << "trial " << trial << " limit " << limit;
        ++proven;
      }
      if (limit == NO_LIMIT) {
        EXPECT_TRUE(res.optimal) << "trial " << trial;
      }
    }
  }
  EXPECT_GE(proven, 120);
}

TEST(CertifyTour, TinyInstancesAreOptimalAtOnce) {
  EngineRng rng = EngineRng::from_seed(5);
  const TravelMatrix m = random_symmetric(4, rng, 0);
  const Route route{2, 1};
  const CertificateResult res = certify_tour(m, 0, std::vector<std::uint64_t>{1, 2}, route, 12.5, NO_LIMIT, 1.0, 1e-7);
  EXPECT_TRUE(res.optimal);
  EXPECT_EQ(res.subproblems, 0u);
  EXPECT_EQ(res.bound, 12.5);
  EXPECT_EQ(res.value, 12.5);
  ASSERT_TRUE(res.tour);
  EXPECT_EQ(*res.tour, route);
}

TEST(CertifyTour, ZeroBudgetStopsWithAValidBound) {
  EngineRng rng = EngineRng::from_seed(8);
  const TravelMatrix m = random_symmetric(10, rng, 0);
  const std::vector<std::uint64_t> units = iota_units(9);
  const double opt = brute_force_tour(m, 0, units);
  const Route start = units;
  const double upper = route_length(m, 0, start);
  const CertificateResult res = certify_tour(m, 0, units, start, upper, NO_LIMIT, -1.0, 1e-7);
  // Only the root ran; unless it closed the gap the answer is not optimal.
  EXPECT_EQ(res.subproblems, 0u);
  EXPECT_LE(res.bound, opt + 1e-9);
  EXPECT_LE(res.bound, upper);
}

TEST(CertifyCheapestArc, HalfOfTheCheapestArcsInAndOut) {
  // Nodes 0, 1 depots; 2, 3 units; asymmetric costs.
  const std::vector<double> v{0, 1, 5, 7,   //
                              1, 0, 4, 9,   //
                              3, 6, 0, 2,   //
                              8, 2, 10, 0};
  const TravelMatrix m = TravelMatrix::from_values(4, v).value();
  // unit 2: in min(5, 4, 10) = 4, out min(3, 6, 2) = 2; unit 3: in min(7, 9, 2) = 2, out min(8, 2, 10) = 2.
  EXPECT_EQ(cheapest_arc_bound(m, std::vector<std::uint64_t>{0, 1}, std::vector<std::uint64_t>{2, 3}), 5.0);
}

TEST(CertifyDepotBound, ProvesOneUnitAndNeverExceedsTheOptimum) {
  EngineRng rng = EngineRng::from_seed(17);
  const TravelMatrix one = random_symmetric(2, rng, 0);
  const std::vector<std::uint64_t> u1{1};
  const VrpInstance inst1 = one_depot_instance(one, u1, NO_LIMIT);
  const double total1 = route_length(one, 0, u1);
  const DepotBound b1 = single_depot_bound(inst1, u1, total1);
  EXPECT_TRUE(b1.proven);
  EXPECT_EQ(b1.bound, total1);

  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t k = 2 + trial % 7;
    const TravelMatrix m = trial % 2 ? random_symmetric(k + 1, rng, 0) : random_points(k + 1, rng);
    const std::vector<std::uint64_t> units = iota_units(k);
    const double opt = brute_force_tour(m, 0, units);
    const VrpInstance inst = one_depot_instance(m, units, 1);
    const DepotBound b = single_depot_bound(inst, units, opt * 1.5);
    EXPECT_LE(b.bound, opt + 1e-9 * opt) << "trial " << trial;
    const DepotBound at_opt = single_depot_bound(inst, units, opt);
    EXPECT_LE(at_opt.bound, opt);
  }
}

// A timed call's bound stops at the call's end: a deadline already past
// leaves a valid bound no stronger than the full ascent's, and a deadline
// far off gives the full ascent's bound exactly.
TEST(CertifyDepotBound, DeadlineCutsTheAscentShortAndNothingElse) {
  EngineRng rng = EngineRng::from_seed(29);
  const auto now = std::chrono::steady_clock::now();
  for (int trial = 0; trial < 12; ++trial) {
    const std::size_t k = 3 + trial % 6;
    const TravelMatrix m = trial % 2 ? random_symmetric(k + 1, rng, 0) : random_points(k + 1, rng);
    const std::vector<std::uint64_t> units = iota_units(k);
    const double opt = brute_force_tour(m, 0, units);
    const VrpInstance inst = one_depot_instance(m, units, 1);
    const DepotBound full = single_depot_bound(inst, units, opt * 1.2);
    const DepotBound past = single_depot_bound(inst, units, opt * 1.2, now - std::chrono::seconds(1));
    const DepotBound later = single_depot_bound(inst, units, opt * 1.2, now + std::chrono::hours(1));
    EXPECT_LE(past.bound, full.bound) << "trial " << trial;
    EXPECT_LE(past.bound, opt + 1e-9 * opt) << "trial " << trial;
    EXPECT_GT(past.bound, 0.0) << "trial " << trial;  // the arc sums still count
    EXPECT_EQ(later.bound, full.bound) << "trial " << trial;
    EXPECT_EQ(later.proven, full.proven) << "trial " << trial;
  }
}

TEST(CertifyDepotBound, LimitsOrAsymmetryLeaveTheHalfSum) {
  EngineRng rng = EngineRng::from_seed(23);
  const TravelMatrix m = random_points(6, rng);
  const std::vector<std::uint64_t> units = iota_units(5);
  const double opt = brute_force_tour(m, 0, units);
  // Half-sum of the cheapest arcs in and out of every position.
  double sum = 0.0;
  for (std::uint64_t v = 0; v < 6; ++v) {
    double in = kInf, out = kInf;
    for (std::uint64_t w = 0; w < 6; ++w) {
      if (w == v) continue;
      in = std::min(in, m.cost(w, v));
      out = std::min(out, m.cost(v, w));
    }
    sum += in + out;
  }
  RouteLimits stops;
  stops.max_stops = 4;
  RouteLimits length;
  length.max_length = 1e6;
  for (const RouteLimits& lim : {stops, length}) {
    const VrpInstance inst = one_depot_instance(m, units, NO_LIMIT, lim);
    EXPECT_FALSE(single_tour_relaxation_holds(inst, units));
    const DepotBound b = single_depot_bound(inst, units, opt);
    EXPECT_FALSE(b.proven);
    EXPECT_EQ(b.bound, std::min(opt, sum / 2.0));
  }
}

TEST(CertifyDepotBound, SeveralRoutesOnANonMetricMatrixAreNotBoundedByOneTour) {
  // The depot is one step from every unit, the units are far from each
  // other: three out-and-back routes (travel 6) beat any single tour (202).
  std::vector<double> v(16, 100.0);
  for (int i = 0; i < 4; ++i) v[i * 4 + i] = 0.0;
  for (int u = 1; u < 4; ++u) v[u] = v[u * 4] = 1.0;
  const TravelMatrix m = TravelMatrix::from_values(4, v).value();
  const std::vector<std::uint64_t> units{1, 2, 3};
  const VrpInstance unlimited = one_depot_instance(m, units, NO_LIMIT);
  EXPECT_FALSE(single_tour_bounds_plans(unlimited, units));
  // A weaker plan of total 10 must not be called optimal, nor its bound
  // pushed above the true optimum 6 by the single-tour bound (202).
  const DepotBound b = single_depot_bound(unlimited, units, 10.0);
  EXPECT_FALSE(b.proven);
  EXPECT_LE(b.bound, 6.0);
  const PlanBound plan = bound_plan(unlimited, units, {{1, 2}, {3}}, 104.0, false, 10.0);
  EXPECT_FALSE(plan.optimal);
  EXPECT_LE(plan.lower_bound, 6.0);
  // With one route allowed the single tour is the whole problem.
  const VrpInstance single = one_depot_instance(m, units, 1);
  EXPECT_TRUE(single_tour_bounds_plans(single, units));
  const PlanBound one = bound_plan(single, units, {{1, 2, 3}}, 202.0, false, 10.0);
  EXPECT_TRUE(one.optimal);
  EXPECT_EQ(one.lower_bound, 202.0);
}

TEST(CertifyPlanBound, CertificateReplacesALongerTour) {
  EngineRng rng = EngineRng::from_seed(41);
  const TravelMatrix m = random_points(10, rng);
  const std::vector<std::uint64_t> units = iota_units(9);
  const double opt = brute_force_tour(m, 0, units);
  const VrpInstance inst = one_depot_instance(m, units, 1);
  const Route poor = units;  // visiting order 1..9 is far from optimal on random points
  const double total = route_length(m, 0, poor);
  ASSERT_GT(total, opt + 1.0);
  const PlanBound with = bound_plan(inst, units, {poor}, total, false, 30.0);
  EXPECT_TRUE(with.optimal);
  ASSERT_TRUE(with.better_tour);
  EXPECT_NEAR(route_length(m, 0, *with.better_tour), opt, 1e-9);
  EXPECT_NEAR(with.lower_bound, opt, 1e-9);
  // Without time there is no certificate: not optimal, bound below the tour.
  const PlanBound without = bound_plan(inst, units, {poor}, total, false, 0.0);
  EXPECT_FALSE(without.optimal);
  EXPECT_FALSE(without.better_tour);
  EXPECT_LE(without.lower_bound, opt);
  // Several depots: the cheapest-arc bound, never optimal.
  const std::vector<std::uint64_t> depots{0, 9};
  const std::vector<std::uint64_t> available{NO_LIMIT, NO_LIMIT};
  const std::vector<std::uint64_t> eight = iota_units(8);
  const std::vector<double> zeros(10, 0.0);
  const VrpInstance two = VrpInstance::build(m, depots, available, 0.0, eight, zeros, zeros, RouteLimits{}, true);
  const PlanBound multi = bound_plan(two, eight, {eight}, 1e6, false, 30.0);
  EXPECT_FALSE(multi.optimal);
  EXPECT_EQ(multi.lower_bound, cheapest_arc_bound(m, depots, eight));
  // The exact solver's plan is optimal with its own total as the bound.
  const PlanBound exact = bound_plan(two, eight, {eight}, 321.5, true, 0.0);
  EXPECT_TRUE(exact.optimal);
  EXPECT_EQ(exact.lower_bound, 321.5);
}

}  // namespace
}  // namespace larkspur
