// Routes with a start window per visit: moves priced by joining stretches
// agree with the routes measured afresh, windows decide the order where the
// shortest route breaks them, plans keep every window and limit, and
// windows that bind nothing leave the plans without windows unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "route_windows.hpp"
#include "route_search/windowed_search.hpp"
#include "grid_travel.hpp"
#include "vrp.hpp"

namespace larkspur {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

struct Case {
  std::uint64_t seed;
  std::size_t units;
  std::size_t depots;
  bool symmetric;
  std::vector<std::uint64_t> available;  // per depot
  double capacity;
  double max_length;
  std::uint64_t max_stops;
  double width;  // of every unit's window
  double fixed_cost;
};

struct Problem {
  TravelMatrix matrix;
  Fleet fleet;
  RouteLimits limits;
  std::vector<std::uint64_t> units;
  std::vector<double> service, demand, earliest, latest;
};

// Points on a 100 x 100 plane, a day of 700 at every depot, each unit's
// window opening between 170 (farther than any unit is from a depot) and
// 400.
Problem make_problem(const Case& k) {
  EngineRng g = EngineRng::from_seed(k.seed);
  const std::size_t n = k.units + k.depots;
  std::vector<double> v = grid_travel_values(g, n, k.symmetric);
  Problem p{TravelMatrix::from_values(n, std::move(v)).value(), Fleet{}, RouteLimits{}, {},
            std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
            std::vector<double>(n, 700.0)};
  for (std::size_t d = 0; d < k.depots; ++d) p.fleet.depots.push_back(d);
  p.fleet.routes_available = k.available;
  p.fleet.fixed_cost = k.fixed_cost;
  p.limits.capacity = k.capacity;
  p.limits.max_length = k.max_length;
  p.limits.max_stops = k.max_stops;
  for (std::size_t i = k.depots; i < n; ++i) {
    p.service[i] = std::floor(g.next_f64() * 5);
    p.demand[i] = 1 + std::floor(g.next_f64() * 9);
    p.earliest[i] = 170 + std::floor(g.next_f64() * 230);
    p.latest[i] = p.earliest[i] + k.width;
    p.units.push_back(i);
  }
  return p;
}

SearchOptions options(std::uint64_t iterations, std::uint64_t seed) {
  SearchOptions o;
  o.iterations = iterations;
  o.alpha = 0.5;
  o.seed = seed;
  return o;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> list = {
      {1, 40, 1, true, {NO_LIMIT}, INF, INF, NO_LIMIT, 80, 0},
      {2, 50, 2, true, {4, 4}, 40, INF, 9, 60, 5},
      {3, 45, 3, false, {3, 3, 3}, 35, 400, 8, 100, 0},
      {4, 35, 2, false, {2, NO_LIMIT}, INF, 300, NO_LIMIT, 40, 10},
      {5, 60, 1, true, {8}, 50, INF, 10, 120, 0},
  };
  return list;
}

// ---- moves priced in constant time ----

struct Seen {
  std::size_t count[static_cast<std::size_t>(WindowedMove::kinds)] = {};
  double worst = 0.0;
  std::size_t mismatches = 0;
};

void record(void* context, WindowedMove kind, double predicted, double measured) {
  auto* s = static_cast<Seen*>(context);
  ++s->count[static_cast<std::size_t>(kind)];
  const double error = std::fabs(predicted - measured) / std::max(1.0, std::fabs(measured));
  s->worst = std::max(s->worst, error);
  if (error > 1e-9) ++s->mismatches;
  // Every applied move lowers the penalised cost.
  if (!(measured < 1e-7)) ++s->mismatches;
}

TEST(RouteWindows, MovesPricedByJoiningAgreeWithTheRoutesMeasuredAfresh) {
  Seen seen;
  WindowedMoveObserver observer{&record, &seen};
  // The cases, and one whose routes start as long as 150 stops.
  std::vector<Case> all = cases();
  all.push_back({6, 150, 1, false, {NO_LIMIT}, INF, INF, NO_LIMIT, 300, 0});
  for (const Case& k : all) {
    Problem p = make_problem(k);
    auto inst = validate_route_problem(p.matrix, p.fleet, p.units, p.service, p.demand, p.limits, options(1, 1));
    ASSERT_TRUE(inst.ok()) << inst.error().message;
    const WindowedProblem wp = WindowedProblem::build(inst.value(), p.units, p.earliest, p.latest);
    // Random routes under several weights, each improved to a local optimum.
    WindowedLocalSearch ls(wp);
    ls.observer = &observer;
    EngineRng g = EngineRng::from_seed(k.seed + 100);
    for (int trial = 0; trial < 30; ++trial) {
      std::vector<std::uint64_t> order = p.units;
      g.shuffle(order);
      std::vector<Route> routes;
      std::vector<std::size_t> depot;
      for (std::size_t i = 0; i < order.size();) {
        const std::size_t len = k.units > 100 ? (trial % 2 ? 140 : order.size()) : 1 + g.below(12);
        routes.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(i),
                            order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), i + len)));
        depot.push_back(static_cast<std::size_t>(g.below(k.depots)));
        i += len;
      }
      WindowedWeights w;
      w.limits = PenaltyWeights{0.5 + 20 * g.next_f64(), 0.5 + 5 * g.next_f64(), 10 * g.next_f64(),
                                50 * g.next_f64()};
      w.time_warp = 0.1 + 10 * g.next_f64();
      const double before = windowed_penalised_cost(wp, w, routes, depot);
      ls.run(routes, depot, w, g, [] { return false; });
      EXPECT_LE(windowed_penalised_cost(wp, w, routes, depot), before + 1e-9);
      std::vector<std::uint64_t> all;
      for (const Route& r : routes) all.insert(all.end(), r.begin(), r.end());
      std::sort(all.begin(), all.end());
      EXPECT_EQ(all, p.units);
    }
  }
  EXPECT_EQ(seen.mismatches, 0u) << "worst relative error " << seen.worst;
  // Each family of moves was applied and checked.
  const char* names[] = {"relocate after", "relocate before", "relocate pair", "relocate reversed", "swap",
                         "swap pair-one",  "swap pair-pair",  "tails after",   "tails before",      "reverse",
                         "new route",      "depot"};
  for (std::size_t kind = 0; kind < static_cast<std::size_t>(WindowedMove::kinds); ++kind) {
    EXPECT_GT(seen.count[kind], 0u) << names[kind];
  }
}

// ---- windows decide the order ----

TEST(RouteWindows, WindowsForceAnOrderTheShortestRouteBreaks) {
  // Depot at 0, units at 10, 20 and 30 on a line. Without windows the
  // route runs out and back; the unit at 20 must start by 40 and the one at
  // 10 not before 70, so only 20, 30, 10 keeps the windows at that length.
  std::vector<double> x{0, 10, 20, 30}, v(16);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) v[i * 4 + j] = std::fabs(x[i] - x[j]);
  const TravelMatrix m = TravelMatrix::from_values(4, std::move(v)).value();
  Fleet fleet{{0}, {1}, 0.0};
  const std::vector<std::uint64_t> units{1, 2, 3};
  const std::vector<double> service{0, 1, 1, 1};
  const std::vector<double> earliest{0, 70, 30, 0}, latest{200, 80, 40, 200};
  auto plain = plan_routes(m, fleet, units, service, Span<double>(), RouteLimits{}, options(50, 1));
  ASSERT_TRUE(plain.ok());
  const RouteTimes broken = schedule_route(m, earliest, latest, service, plain.value().routes[0], 0);
  EXPECT_GT(broken.time_warp, 0.0);

  auto res = plan_routes_with_windows(m, fleet, units, service, Span<double>(), RouteLimits{}, options(50, 1),
                                      earliest, latest);
  ASSERT_TRUE(res.ok()) << res.error().message;
  const TimedRoutePlan& plan = res.value();
  ASSERT_EQ(plan.plan.routes.size(), 1u);
  EXPECT_EQ(plan.plan.routes[0], (std::vector<std::uint64_t>{2, 3, 1}));
  EXPECT_EQ(plan.plan.total, 60.0);
  EXPECT_EQ(plan.time_warp, 0.0);
  // Leaves at 18, the earliest departure that reaches 10 as it opens.
  EXPECT_EQ(plan.times[0].leave, 18.0);
  EXPECT_EQ(plan.times[0].start, (std::vector<double>{38, 49, 70}));
  EXPECT_EQ(plan.times[0].back, 81.0);
  EXPECT_EQ(plan.plan.durations[0], 63.0);
}

// ---- plans keep every window and limit ----

// Recomputes a plan's routes from the matrix alone: every unit once, each
// start within its window after leaving no earlier than the depot opens,
// back by the depot's close, duration (return minus departure) within
// max_length, stops, loads and routes per depot within their limits.
void expect_plan_keeps_everything(const Problem& p, const TimedRoutePlan& plan) {
  const double tol = 1e-7;
  std::vector<int> visits(p.service.size(), 0);
  std::vector<std::uint64_t> used(p.fleet.depots.size(), 0);
  ASSERT_EQ(plan.times.size(), plan.plan.routes.size());
  for (std::size_t r = 0; r < plan.plan.routes.size(); ++r) {
    const auto& route = plan.plan.routes[r];
    const std::uint64_t depot = plan.plan.route_depots[r];
    const auto where = std::find(p.fleet.depots.begin(), p.fleet.depots.end(), depot);
    ASSERT_NE(where, p.fleet.depots.end());
    ++used[static_cast<std::size_t>(where - p.fleet.depots.begin())];
    EXPECT_LE(route.size(), p.limits.max_stops);
    const RouteTimes& t = plan.times[r];
    EXPECT_GE(t.leave, p.earliest[depot] - tol);
    double clock = t.leave, load = 0.0;
    std::uint64_t at = depot;
    for (std::size_t i = 0; i < route.size(); ++i) {
      const std::uint64_t u = route[i];
      ++visits[u];
      load += p.demand[u];
      clock += p.matrix.cost(at, u);
      EXPECT_NEAR(t.arrival[i], clock, tol);
      clock = std::max(clock, p.earliest[u]);
      EXPECT_LE(clock, p.latest[u] + tol) << "unit " << u;
      EXPECT_NEAR(t.start[i], clock, tol);
      clock += p.service[u];
      at = u;
    }
    clock += p.matrix.cost(at, depot);
    EXPECT_NEAR(t.back, clock, tol);
    EXPECT_LE(clock, p.latest[depot] + tol);
    EXPECT_NEAR(plan.plan.durations[r], clock - t.leave, tol);
    EXPECT_LE(clock - t.leave, p.limits.max_length + tol);
    EXPECT_LE(load, p.limits.capacity + tol);
  }
  for (std::uint64_t u : p.units) EXPECT_EQ(visits[u], 1) << "unit " << u;
  for (std::size_t d = 0; d < used.size(); ++d) {
    if (p.fleet.routes_available[d] != NO_LIMIT) {
      EXPECT_LE(used[d], p.fleet.routes_available[d]);
    }
  }
  EXPECT_EQ(plan.time_warp, 0.0);
}

TEST(RouteWindows, PlansKeepEveryWindowAndLimit) {
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.seed);
    Problem p = make_problem(k);
    auto res = plan_routes_with_windows(p.matrix, p.fleet, p.units, p.service, p.demand, p.limits,
                                        options(300, k.seed), p.earliest, p.latest);
    ASSERT_TRUE(res.ok()) << res.error().message;
    expect_plan_keeps_everything(p, res.value());
  }
}

TEST(RouteWindows, SameSeedSamePlan) {
  Problem p = make_problem(cases()[1]);
  auto a = plan_routes_with_windows(p.matrix, p.fleet, p.units, p.service, p.demand, p.limits, options(100, 9),
                                    p.earliest, p.latest);
  auto b = plan_routes_with_windows(p.matrix, p.fleet, p.units, p.service, p.demand, p.limits, options(100, 9),
                                    p.earliest, p.latest);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().plan.routes, b.value().plan.routes);
  EXPECT_EQ(a.value().plan.total, b.value().plan.total);
}

TEST(RouteWindows, WindowsThatBindNothingLeaveThePlanWithoutWindows) {
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.seed);
    Problem p = make_problem(k);
    const std::vector<double> opens(p.service.size(), 0.0), closes(p.service.size(), INF);
    auto plain = plan_routes(p.matrix, p.fleet, p.units, p.service, p.demand, p.limits, options(80, k.seed));
    auto timed = plan_routes_with_windows(p.matrix, p.fleet, p.units, p.service, p.demand, p.limits,
                                          options(80, k.seed), opens, closes);
    ASSERT_EQ(plain.ok(), timed.ok());
    if (!plain.ok()) continue;
    const RoutePlan& a = plain.value();
    const RoutePlan& b = timed.value().plan;
    EXPECT_EQ(a.routes, b.routes);
    EXPECT_EQ(a.route_depots, b.route_depots);
    EXPECT_EQ(a.lengths, b.lengths);
    EXPECT_EQ(a.durations, b.durations);
    EXPECT_EQ(a.total, b.total);
    EXPECT_EQ(a.best_iteration, b.best_iteration);
    for (std::size_t r = 0; r < b.routes.size(); ++r) {
      EXPECT_EQ(timed.value().times[r].leave, 0.0);
      EXPECT_NEAR(timed.value().times[r].back, a.durations[r], 1e-9);
    }
  }
}

// ---- checks and schedules ----

TEST(RouteWindows, BadWindowsAreNamedByNode) {
  struct Bad {
    std::vector<double> earliest, latest;
    const char* message;
  };
  const std::vector<Bad> bad = {
      {{0, 0}, {9, 9, 9}, "earliest must have one value per node of the matrix (3), not 2"},
      {{0, 0, 0}, {9, 9}, "latest must have one value per node of the matrix (3), not 2"},
      {{0, NAN, 0}, {9, 9, 9}, "earliest of node 2 must be finite"},
      {{0, 0, -INF}, {9, 9, 9}, "earliest of node 3 must be finite"},
      {{0, 0, 0}, {9, NAN, 9}, "latest of node 2 must be a number or Inf"},
      {{0, 0, 5}, {9, 9, 4}, "the window of node 3 closes (latest 4) before it opens (earliest 5)"},
  };
  for (const Bad& b : bad) {
    auto r = check_windows(3, b.earliest, b.latest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, b.message);
  }
  EXPECT_TRUE(check_windows(3, std::vector<double>{0, 1, 2}, std::vector<double>{INF, 1, 3}).ok());
}

TEST(RouteWindows, UnreachableWindowsAndFleetsTooSmallAreRefused) {
  // Four units 50 from the depot in four directions, all to start at 60.
  std::vector<double> x{0, 50, -50, 0, 0}, y{0, 0, 0, 50, -50}, v(25);
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j) v[i * 5 + j] = std::hypot(x[i] - x[j], y[i] - y[j]);
  const TravelMatrix m = TravelMatrix::from_values(5, std::move(v)).value();
  const std::vector<std::uint64_t> units{1, 2, 3, 4};
  std::vector<double> earliest{0, 60, 60, 60, 60}, latest{480, 60, 60, 60, 60};
  auto two = plan_routes_with_windows(m, Fleet{{0}, {2}, 0.0}, units, Span<double>(), Span<double>(), RouteLimits{},
                                      options(40, 1), earliest, latest);
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().message.find("keeps every appointment window"), std::string::npos);
  auto four = plan_routes_with_windows(m, Fleet{{0}, {4}, 0.0}, units, Span<double>(), Span<double>(),
                                       RouteLimits{}, options(40, 1), earliest, latest);
  ASSERT_TRUE(four.ok());
  EXPECT_EQ(four.value().plan.routes.size(), 4u);
  // The depot's day ends before anyone can be back from unit 2.
  latest[0] = 100;
  auto late = plan_routes_with_windows(m, Fleet{{0}, {4}, 0.0}, units, Span<double>(), Span<double>(),
                                       RouteLimits{}, options(40, 1), earliest, latest);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message.find("unit 2 cannot be visited within its window"), 0u);
}

TEST(RouteWindows, SplitCutsTheTourInOrderWithinTheFleet) {
  Problem p = make_problem(cases()[4]);
  auto inst = validate_route_problem(p.matrix, p.fleet, p.units, p.service, p.demand, p.limits, options(1, 1));
  ASSERT_TRUE(inst.ok());
  const WindowedProblem wp = WindowedProblem::build(inst.value(), p.units, p.earliest, p.latest);
  WindowedSplitBuffers buffers;
  WindowedWeights w;
  for (std::uint64_t fleet : {std::uint64_t{8}, std::uint64_t{12}, NO_LIMIT}) {
    auto split = split_windowed(wp, p.units, w, fleet, buffers);
    ASSERT_TRUE(split.has_value());
    EXPECT_LE(split->routes.size(), fleet);
    std::vector<std::uint64_t> joined;
    for (const Route& r : split->routes) {
      EXPECT_FALSE(r.empty());
      joined.insert(joined.end(), r.begin(), r.end());
    }
    EXPECT_EQ(joined, p.units);
  }
}

}  // namespace
}  // namespace larkspur
