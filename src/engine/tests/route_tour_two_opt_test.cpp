// The 2-opt over a giant tour that polishes the thorough search's first
// tours on large problems.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "grid_travel.hpp"
#include "route_search/tour_two_opt.hpp"
#include "vrp.hpp"

namespace larkspur {
namespace {

struct Problem {
  TravelMatrix matrix;
  std::vector<std::uint64_t> units;
  VrpInstance inst;
};

Problem make_problem(TravelMatrix matrix, std::size_t skip) {
  const std::size_t n = static_cast<std::size_t>(matrix.n());
  Problem p{std::move(matrix), {}, {}};
  for (std::uint64_t u = 1; u < n; ++u)
    if (skip == 0 || u % skip != 0) p.units.push_back(u);
  const std::vector<double> zero(n, 0.0);
  const std::vector<std::uint64_t> depots = {0}, available = {NO_LIMIT};
  p.inst = VrpInstance::build(p.matrix, depots, available, 0.0, p.units, zero, zero, RouteLimits{},
                              p.matrix.is_symmetric());
  return p;
}

double cycle_travel(const Problem& p, const std::vector<std::uint64_t>& tour) {
  double t = p.matrix.at(0, tour.front()) + p.matrix.at(tour.back(), 0);
  for (std::size_t k = 1; k < tour.size(); ++k) t += p.matrix.at(tour[k - 1], tour[k]);
  return t;
}

// No move the polish promises to try is left that gains more than rounding.
void expect_no_listed_gain(const Problem& p, const std::vector<std::uint64_t>& tour) {
  std::vector<std::uint64_t> cycle = {0};
  cycle.insert(cycle.end(), tour.begin(), tour.end());
  const std::size_t size = cycle.size();
  std::vector<std::size_t> place(p.matrix.n());
  for (std::size_t k = 0; k < size; ++k) place[cycle[k]] = k;
  for (std::uint64_t a : p.units) {
    for (int side = 0; side < 2; ++side) {
      auto step = [&](std::uint64_t x) { return cycle[(place[x] + (side == 0 ? 1 : size - 1)) % size]; };
      const std::uint64_t b = step(a);
      for (std::uint64_t c : p.inst.neighbours[a]) {
        const std::uint64_t d = step(c);
        if (c == b || d == a || !(p.matrix.at(a, c) < p.matrix.at(a, b))) continue;
        const double gain =
            p.matrix.at(a, b) + p.matrix.at(c, d) - p.matrix.at(a, c) - p.matrix.at(b, d);
        EXPECT_LE(gain, 1e-9) << "unit " << a << " neighbour " << c;
      }
    }
  }
}

TEST(TourTwoOpt, KeepsEveryUnitAndShortensTheCycleToA2OptOptimum) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    EngineRng g = EngineRng::from_seed(seed);
    const std::size_t n = seed % 2 ? 60 : 400;
    auto m = TravelMatrix::from_values(n, grid_travel_values(g, n, true));
    ASSERT_TRUE(m.ok());
    const Problem p = make_problem(std::move(m).value(), seed == 3 ? 5 : 0);
    std::vector<std::uint64_t> tour = p.units;
    g.shuffle(tour);
    const double before = cycle_travel(p, tour);
    TourTwoOptBuffers buffers;
    std::vector<std::uint64_t> polished = tour;
    two_opt_tour(p.inst, polished, buffers);
    std::vector<std::uint64_t> sorted = polished;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, p.units) << "seed " << seed;
    EXPECT_LT(cycle_travel(p, polished), 0.5 * before) << "seed " << seed;
    expect_no_listed_gain(p, polished);
    // The same tour gives the same result with the buffers reused.
    std::vector<std::uint64_t> again = tour;
    two_opt_tour(p.inst, again, buffers);
    EXPECT_EQ(again, polished) << "seed " << seed;
  }
}

TEST(TourTwoOpt, UncrossesAPolygonAndLeavesOtherMatricesAlone) {
  // Twelve units on a circle around the depot, visited in a crossing order:
  // the polish goes round the circle, leaving it for the depot once.
  const std::size_t n = 13;
  std::vector<double> x(n, 0.0), y(n, 0.0);
  for (std::size_t u = 1; u < n; ++u) {
    const double angle = 2.0 * M_PI * static_cast<double>(u) / 12.0;
    x[u] = 10.0 * std::cos(angle);
    y[u] = 10.0 * std::sin(angle);
  }
  std::vector<double> v(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) v[i * n + j] = std::hypot(x[i] - x[j], y[i] - y[j]);
  auto m = TravelMatrix::from_values(n, v);
  ASSERT_TRUE(m.ok());
  const Problem p = make_problem(std::move(m).value(), 0);
  ASSERT_TRUE(p.inst.mirrored);
  std::vector<std::uint64_t> tour = {1, 7, 2, 8, 3, 9, 4, 10, 5, 11, 6, 12};
  TourTwoOptBuffers buffers;
  two_opt_tour(p.inst, tour, buffers);
  const double side = 2.0 * 10.0 * std::sin(M_PI / 12.0);
  EXPECT_NEAR(cycle_travel(p, tour), 11.0 * side + 20.0, 1e-9);

  // An asymmetric matrix: the tour stays as it is.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i < j) v[i * n + j] += 1.0;
  auto skewed = TravelMatrix::from_values(n, std::move(v));
  ASSERT_TRUE(skewed.ok());
  const Problem q = make_problem(std::move(skewed).value(), 0);
  ASSERT_FALSE(q.inst.mirrored);
  const std::vector<std::uint64_t> crossing = {1, 7, 2, 8, 3, 9, 4, 10, 5, 11, 6, 12};
  std::vector<std::uint64_t> kept = crossing;
  two_opt_tour(q.inst, kept, buffers);
  EXPECT_EQ(kept, crossing);
}

}  // namespace
}  // namespace larkspur
