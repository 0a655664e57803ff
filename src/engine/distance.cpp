/*
 * Checks and builds square travel-cost matrices held row-major. `from_values` keeps its own copy
 * of the values, while `view_of` keeps only a pointer into the caller's memory; both run the same
 * checks first. The planar and great-circle builders are each split into a check step and a fill
 * step. That lets a caller who owns the memory run the two steps itself, while `euclidean_matrix`
 * and `haversine_matrix` run them over a fresh vector. Each fill computes every unordered pair
 * once and polls the current cancellation once per row.
 */
#include "distance.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "cancel.hpp"
#include "format.hpp"

namespace larkspur {

namespace {

// The size and value checks shared by both constructors; empty text = valid.
std::string matrix_problem(std::uint64_t n, Span<double> values) {
  // n*n is formed in 64 bits and may wrap for absurd n; the length test then
  // still fails because no vector can hold that many values.
  const std::uint64_t expected = n * n;
  // The `n == 0` test keeps the division defined, so an empty matrix with no values passes.
  // Otherwise a wrapped product fails here: for n = 2^32, `expected` wraps to 0, and 0 / n is not
  // n.
  const bool square_fits = n == 0 || expected / n == n;
  if (!square_fits || expected != values.size()) {
    return "expected " + format_u64(expected) + " values for an " + format_u64(n) + " x " + format_u64(n) +
           " matrix, got " + format_u64(values.size());
  }
  for (double v : values) {
    // NaN and both infinities fail `isfinite`; -0.0 passes, since it is not less than 0.
    if (!std::isfinite(v) || v < 0) return "travel costs must be finite and non-negative";
  }
  return std::string();
}

}  // namespace

Result<TravelMatrix> TravelMatrix::from_values(std::uint64_t n, std::vector<double> values) {
  std::string problem = matrix_problem(n, values);
  if (!problem.empty()) return engine_error(std::move(problem));
  // The matrix takes over the moved vector, so it owns its values.
  return TravelMatrix(n, std::move(values));
}

Result<TravelMatrix> TravelMatrix::view_of(std::uint64_t n, Span<double> values) {
  std::string problem = matrix_problem(n, values);
  if (!problem.empty()) return engine_error(std::move(problem));
  // Only the pointer is kept, so the caller's buffer must outlive the matrix.
  return TravelMatrix(n, values.data());
}

bool TravelMatrix::is_symmetric() const noexcept {
  const std::size_t n = static_cast<std::size_t>(n_);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double diff = std::fabs(data_[i * n + j] - data_[j * n + i]);
      // Written as a negated `<=` so that a NaN difference also reports the matrix as asymmetric.
      if (!(diff <= 1e-12)) return false;
    }
  }
  return true;
}

Status check_euclidean(Span<double> x, Span<double> y) {
  if (x.size() != y.size()) return engine_error("x and y must have the same length");
  for (double v : x) {
    if (!std::isfinite(v)) return engine_error("coordinates must be finite");
  }
  for (double v : y) {
    if (!std::isfinite(v)) return engine_error("coordinates must be finite");
  }
  return std::nullopt;
}

Status fill_euclidean(Span<double> x, Span<double> y, double* values) {
  const std::size_t n = x.size();
  Cancellation& cancel = current_cancellation();
  for (std::size_t i = 0; i < n; ++i) {
    // The argument is the work left in this row. A cancelled fill returns with the rows before i
    // already written and the rest untouched.
    if (cancel.poll(n - i)) return cancelled_error();
    // The diagonal is written explicitly because `values` may be caller memory that was never
    // zeroed.
    values[i * n + i] = 0.0;
    for (std::size_t j = i + 1; j < n; ++j) {
      const double dx = x[i] - x[j];
      const double dy = y[i] - y[j];
      double d = std::sqrt(dx * dx + dy * dy);
      if (!std::isfinite(d)) {
        // The squares overflowed: the same distance, scaled by the larger
        // difference, unless the distance itself is beyond any double.
        const double big = std::max(std::fabs(dx), std::fabs(dy));
        // Worked case: dx = dy = 1e200 overflow when squared, but scaling by 1e200 gives sx = sy =
        // 1, so d = 1e200 * sqrt(2), which is finite.
        const double sx = dx / big, sy = dy / big;
        d = big * std::sqrt(sx * sx + sy * sy);
        if (!std::isfinite(d)) {
          return engine_error("coordinates are too far apart: a distance exceeds the largest double (about 1.8e308)");
        }
      }
      // Both halves are written from the one value of d, so the result is exactly symmetric.
      values[i * n + j] = d;
      values[j * n + i] = d;
    }
  }
  return std::nullopt;
}

Result<TravelMatrix> euclidean_matrix(Span<double> x, Span<double> y) {
  // Coordinates are checked before the n*n buffer is allocated.
  if (Status bad = check_euclidean(x, y)) return *bad;
  const std::size_t n = x.size();
  std::vector<double> values(n * n, 0.0);
  if (Status bad = fill_euclidean(x, y, values.data())) return *bad;
  return TravelMatrix(n, std::move(values));
}

Status check_haversine(Span<double> lat, Span<double> lon) {
  if (lat.size() != lon.size()) return engine_error("latitude and longitude must have the same length");
  const char* range = "latitude must be in [-90, 90] and longitude in [-180, 180] degrees";
  for (double v : lat) {
    if (!(std::fabs(v) <= 90.0)) return engine_error(range);
  }
  for (double v : lon) {
    if (!(std::fabs(v) <= 180.0)) return engine_error(range);
  }
  return std::nullopt;
}

Status fill_haversine(Span<double> lat, Span<double> lon, double* values) {
  const std::size_t n = lat.size();
  constexpr double to_radians = 0.017453292519943295;
  std::vector<double> phi(n), lambda(n);
  for (std::size_t i = 0; i < n; ++i) {
    phi[i] = lat[i] * to_radians;
    lambda[i] = lon[i] * to_radians;
  }
  Cancellation& cancel = current_cancellation();
  for (std::size_t i = 0; i < n; ++i) {
    // The poll weight grows with the pairs left in row i, four units per pair, because this loop
    // makes trigonometric calls for each pair.
    if (cancel.poll(4 * (n - i))) return cancelled_error();
    values[i * n + i] = 0.0;
    const double cos_i = std::cos(phi[i]);
    for (std::size_t j = i + 1; j < n; ++j) {
      const double s1 = std::sin((phi[j] - phi[i]) * 0.5);
      const double a = s1 * s1;
      const double c = std::cos(phi[j]) * cos_i;
      const double s2 = std::sin((lambda[j] - lambda[i]) * 0.5);
      const double h = (s2 * s2) * c + a;
      // The haversine term h gives the half central angle through asin; the constant scales it to
      // the distance.
      const double d = std::asin(std::sqrt(h)) * 12742.0176;
      values[i * n + j] = d;
      values[j * n + i] = d;
    }
  }
  return std::nullopt;
}

Result<TravelMatrix> haversine_matrix(Span<double> lat, Span<double> lon) {
  if (Status bad = check_haversine(lat, lon)) return *bad;
  const std::size_t n = lat.size();
  std::vector<double> values(n * n, 0.0);
  if (Status bad = fill_haversine(lat, lon, values.data())) return *bad;
  return TravelMatrix(n, std::move(values));
}

}  // namespace larkspur
