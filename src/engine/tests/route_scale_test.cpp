// The route search ends, with a consistent plan, whatever the scale of the
// travel costs: kilometres, metres, seconds, or tiny units, with units that
// share one location, on symmetric and asymmetric matrices.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "rng.hpp"
#include "routing.hpp"
#include "vrp.hpp"

namespace larkspur {
namespace {

enum class Layout { uniform, colocated, asymmetric };

struct ScaleCase {
  double scale;
  Layout layout;
  std::uint64_t max_stops;
};

// A depot in the middle of 18 units spread over [0, scale]^2.
TravelMatrix field(const ScaleCase& c, std::uint64_t seed) {
  EngineRng rng = EngineRng::from_seed(seed);
  const std::size_t n = 19;
  std::vector<double> x(n), y(n);
  x[0] = y[0] = 0.5 * c.scale;
  for (std::size_t i = 1; i < n; ++i) {
    x[i] = rng.next_f64() * c.scale;
    y[i] = rng.next_f64() * c.scale;
  }
  if (c.layout == Layout::colocated)
    for (std::size_t i = 10; i < n; ++i) {  // half the units share a place with another
      x[i] = x[i - 9];
      y[i] = y[i - 9];
    }
  std::vector<double> v(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      v[i * n + j] = std::hypot(x[i] - x[j], y[i] - y[j]);
      if (c.layout == Layout::asymmetric && i != j) v[i * n + j] *= 1.0 + 0.2 * rng.next_f64();
    }
  return TravelMatrix::from_values(n, std::move(v)).value();
}

// The 18 units of a field and its central depot, with no limit on routes.
std::vector<std::uint64_t> field_units() {
  std::vector<std::uint64_t> units;
  for (std::uint64_t u = 1; u < 19; ++u) units.push_back(u);
  return units;
}

Fleet central_depot() {
  Fleet fleet;
  fleet.depots = {0};
  fleet.routes_available = {NO_LIMIT};
  return fleet;
}

// Runs the whole planning call; exits 0 when the plan is complete and its
// total is the sum of its route lengths.
void plan_and_exit(const ScaleCase& c, std::uint64_t seed) {
  const TravelMatrix m = field(c, seed);
  const std::vector<std::uint64_t> units = field_units();
  const Fleet fleet = central_depot();
  RouteLimits limits;
  limits.max_stops = c.max_stops;
  SearchOptions o;
  o.iterations = 50;
  o.time_limit = std::numeric_limits<double>::infinity();
  o.alpha = 0.5;
  o.seed = seed;
  auto res = plan_routes(m, fleet, units, {}, {}, limits, o);
  if (!res.ok()) std::_Exit(2);
  std::size_t visited = 0;
  double total = 0.0;
  for (std::size_t r = 0; r < res.value().routes.size(); ++r) {
    visited += res.value().routes[r].size();
    total += res.value().lengths[r];
  }
  std::_Exit(visited == units.size() && total == res.value().total ? 0 : 3);
}

TEST(RouteScale, SearchEndsAtEveryCostScale) {
  // Each case runs in a child process with an alarm: a search that does not
  // end fails the case instead of hanging the suite.
  const ScaleCase cases[] = {
      {1e-3, Layout::uniform, NO_LIMIT},    {1.0, Layout::uniform, NO_LIMIT},
      {1e3, Layout::uniform, NO_LIMIT},     {1e5, Layout::uniform, NO_LIMIT},
      {1e5, Layout::uniform, 6},            {1e7, Layout::uniform, NO_LIMIT},
      {1e-3, Layout::colocated, NO_LIMIT},  {1e5, Layout::colocated, NO_LIMIT},
      {1e5, Layout::colocated, 4},          {1e7, Layout::colocated, NO_LIMIT},
      {1e5, Layout::asymmetric, NO_LIMIT},  {1e7, Layout::asymmetric, 5},
  };
  for (const ScaleCase& c : cases)
    for (std::uint64_t seed : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << "scale " << c.scale << " layout " << static_cast<int>(c.layout)
                                      << " max_stops " << c.max_stops << " seed " << seed);
      EXPECT_EXIT(
          {
            alarm(60);
            plan_and_exit(c, seed);
          },
          testing::ExitedWithCode(0), "");
    }
}

// The local search alone, from one route whose whole reversal costs the
// same: it must come back.
TEST(RouteScale, WholeRouteReversalIsNoGain) {
  for (double scale : {1.0, 1e4, 1e5, 1e7}) {
    SCOPED_TRACE(scale);
    const ScaleCase c{scale, Layout::uniform, NO_LIMIT};
    const TravelMatrix m = field(c, 7);
    const std::vector<std::uint64_t> units = field_units();
    const Fleet fleet = central_depot();
    SearchOptions o;
    o.iterations = 1;
    o.time_limit = std::numeric_limits<double>::infinity();
    auto inst = validate_route_problem(m, fleet, units, {}, {}, RouteLimits{}, o);
    ASSERT_TRUE(inst.ok());
    EXPECT_EXIT(
        {
          alarm(60);
          Solution s = Solution::assemble(inst.value(), {Route(units.begin(), units.end())}, {0});
          PenaltyWeights w;
          EngineRng rng = EngineRng::from_seed(3);
          improve_solution(inst.value(), s, w, rng);
          std::_Exit(s.routes.size() >= 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace larkspur
