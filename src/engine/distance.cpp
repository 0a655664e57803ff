#include "distance.hpp"

#include <algorithm>
#include <cmath>

#include "cancel.hpp"
#include "format.hpp"

namespace larkspur {

Result<TravelMatrix> TravelMatrix::from_values(std::uint64_t n, std::vector<double> values) {
  // n*n is formed in 64 bits and may wrap for absurd n; the length test then
  // still fails because no vector can hold that many values.
  const std::uint64_t expected = n * n;
  const bool square_fits = n == 0 || expected / n == n;
  if (!square_fits || expected != values.size()) {
    return engine_error("expected " + format_u64(expected) + " values for an " + format_u64(n) + " x " +
                        format_u64(n) + " matrix, got " + format_u64(values.size()));
  }
  for (double v : values) {
    if (!std::isfinite(v) || v < 0) return engine_error("travel costs must be finite and non-negative");
  }
  return TravelMatrix(n, std::move(values));
}

bool TravelMatrix::is_symmetric() const noexcept {
  const std::size_t n = static_cast<std::size_t>(n_);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double diff = std::fabs(values_[i * n + j] - values_[j * n + i]);
      if (!(diff <= 1e-12)) return false;
    }
  }
  return true;
}

Result<TravelMatrix> euclidean_matrix(Span<double> x, Span<double> y) {
  if (x.size() != y.size()) return engine_error("x and y must have the same length");
  for (double v : x) {
    if (!std::isfinite(v)) return engine_error("coordinates must be finite");
  }
  for (double v : y) {
    if (!std::isfinite(v)) return engine_error("coordinates must be finite");
  }
  const std::size_t n = x.size();
  std::vector<double> values(n * n, 0.0);
  Cancellation& cancel = current_cancellation();
  for (std::size_t i = 0; i < n; ++i) {
    if (cancel.poll(n - i)) return cancelled_error();
    for (std::size_t j = i + 1; j < n; ++j) {
      const double dx = x[i] - x[j];
      const double dy = y[i] - y[j];
      double d = std::sqrt(dx * dx + dy * dy);
      if (!std::isfinite(d)) {
        // The squares overflowed: the same distance, scaled by the larger
        // difference, unless the distance itself is beyond any double.
        const double big = std::max(std::fabs(dx), std::fabs(dy));
        const double sx = dx / big, sy = dy / big;
        d = big * std::sqrt(sx * sx + sy * sy);
        if (!std::isfinite(d)) {
          return engine_error("coordinates are too far apart: a distance exceeds the largest double (about 1.8e308)");
        }
      }
      values[i * n + j] = d;
      values[j * n + i] = d;
    }
  }
  return TravelMatrix(n, std::move(values));
}

Result<TravelMatrix> haversine_matrix(Span<double> lat, Span<double> lon) {
  if (lat.size() != lon.size()) return engine_error("latitude and longitude must have the same length");
  const char* range = "latitude must be in [-90, 90] and longitude in [-180, 180] degrees";
  for (double v : lat) {
    if (!(std::fabs(v) <= 90.0)) return engine_error(range);
  }
  for (double v : lon) {
    if (!(std::fabs(v) <= 180.0)) return engine_error(range);
  }
  const std::size_t n = lat.size();
  constexpr double to_radians = 0.017453292519943295;
  std::vector<double> phi(n), lambda(n);
  for (std::size_t i = 0; i < n; ++i) {
    phi[i] = lat[i] * to_radians;
    lambda[i] = lon[i] * to_radians;
  }
  std::vector<double> values(n * n, 0.0);
  Cancellation& cancel = current_cancellation();
  for (std::size_t i = 0; i < n; ++i) {
    if (cancel.poll(4 * (n - i))) return cancelled_error();
    const double cos_i = std::cos(phi[i]);
    for (std::size_t j = i + 1; j < n; ++j) {
      const double s1 = std::sin((phi[j] - phi[i]) * 0.5);
      const double a = s1 * s1;
      const double c = std::cos(phi[j]) * cos_i;
      const double s2 = std::sin((lambda[j] - lambda[i]) * 0.5);
      const double h = (s2 * s2) * c + a;
      const double d = std::asin(std::sqrt(h)) * 12742.0176;
      values[i * n + j] = d;
      values[j * n + i] = d;
    }
  }
  return TravelMatrix(n, std::move(values));
}

}  // namespace larkspur
