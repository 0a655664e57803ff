// Random travel matrices for the route tests: points on a 100 x 100 grid of
// whole coordinates, euclidean travel between them.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "rng.hpp"

namespace larkspur {

// Row-major travel values between n points drawn from `g` (all coordinates
// first, then one detour per arc). Asymmetric matrices add a whole detour of
// 0 to 19 to every arc; `whole` rounds each distance to the nearest integer
// first, so that many sums tie.
inline std::vector<double> grid_travel_values(EngineRng& g, std::size_t n, bool symmetric, bool whole = false) {
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::floor(g.next_f64() * 100);
    y[i] = std::floor(g.next_f64() * 100);
  }
  std::vector<double> v(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double dx = x[i] - x[j], dy = y[i] - y[j];
      double d = std::sqrt(dx * dx + dy * dy);
      if (whole) d = std::floor(d + 0.5);
      v[i * n + j] = d + (symmetric || i == j ? 0.0 : std::floor(g.next_f64() * 20));
    }
  return v;
}

}  // namespace larkspur
