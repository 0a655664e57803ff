#include "spatial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "cancel.hpp"
#include "format.hpp"
#include "rng.hpp"

namespace larkspur {

Result<std::vector<bool>> systematic_replicates(Span<std::uint64_t> order, Span<double> pi,
                                                std::uint64_t replicates, std::uint64_t seed) {
  const std::uint64_t n = pi.size();
  if (order.size() != n) return engine_error("order and pi must have the same length");
  {
    std::vector<char> seen(n, 0);
    for (std::uint64_t k : order) {
      if (k >= n || seen[k]) return engine_error("order must be a permutation of the unit indices");
      seen[k] = 1;
    }
  }
  if (replicates == 0) return engine_error("at least one replicate is needed");
  for (double p : pi) {
    if (!(p >= 0.0 && p <= 1.0)) return engine_error("inclusion probabilities must lie in [0, 1]");
  }
  double total = 0.0;
  for (double p : pi) total += p;
  const double r = static_cast<double>(replicates);
  if (total < r - 1e-9) {
    return engine_error("the sample size " + format_fixed(total, 2) + " is smaller than the number of replicates " +
                        format_u64(replicates));
  }

  // All r starts are drawn before any selection.
  EngineRng rng = EngineRng::from_seed(seed);
  std::vector<double> start(replicates);
  for (double& s : start) s = rng.next_f64() * r;

  // Replicate j selects the units whose stretch [F, F + pi) of the line holds
  // one of its points start_j, start_j + r, start_j + 2r, ...; with pi <= 1
  // <= r a stretch holds at most one of them, so only the first point at or
  // after F is tested.
  std::vector<bool> selected(n * replicates, false);
  double cumulative = 0.0;
  Cancellation& cancel = current_cancellation();
  for (std::uint64_t k : order) {
    if (cancel.poll(replicates)) return cancelled_error();
    const double next = pi[k] + cumulative;
    for (std::uint64_t j = 0; j < replicates; ++j) {
      const double steps = std::max(std::ceil((cumulative - start[j]) / r), 0.0);
      const double point = steps * r + start[j];
      if (point >= cumulative - 1e-12 && point < next - 1e-12) selected[k * replicates + j] = true;
    }
    cumulative = next;
  }
  return selected;
}

namespace {

// Grid coordinate of a point: its offset scaled to 0 .. h, rounded half away
// from zero. Finite coordinates whose spread overflows a double give a NaN
// or out-of-range ratio; those are pinned to the grid instead of being
// converted with undefined behaviour.
std::uint64_t grid_coordinate(double offset, double side, double h) {
  const double v = std::round(offset / side * h);
  if (!(v > 0.0)) return 0;
  if (v >= h) return static_cast<std::uint64_t>(h);
  return static_cast<std::uint64_t>(v);
}

// Index of (x, y) along the Hilbert curve that fills the n x n grid. At each
// level, a point in a lower quadrant (ry = 0) is reflected through the
// centre when it is on the right (rx = 1) and then has its coordinates
// swapped. Written without branches, since rx and ry are random bits:
// n - 1 - x equals x XOR (n - 1) for x below n (n is a power of two).
std::uint64_t hilbert_index(std::uint64_t x, std::uint64_t y, std::uint64_t n) {
  std::uint64_t d = 0;
  const std::uint64_t all = n - 1;
  for (std::uint64_t s = n / 2; s > 0; s /= 2) {
    const std::uint64_t rx = (x & s) ? 1 : 0;
    const std::uint64_t ry = (y & s) ? 1 : 0;
    d += s * s * ((3 * rx) ^ ry);
    const std::uint64_t lower = ry - 1;  // all ones when ry = 0
    const std::uint64_t reflect = lower & (0 - rx) & all;
    x ^= reflect;
    y ^= reflect;
    const std::uint64_t swap = (x ^ y) & lower;
    x ^= swap;
    y ^= swap;
  }
  return d;
}

struct Keyed {
  std::uint64_t key;
  std::uint64_t unit;
};

// Stable least-significant-digit radix sort on keys below 2^key_bits. The
// entries arrive in increasing unit order, so the result is ordered by key
// and then by unit, as a comparison sort on (key, unit) would order it.
void sort_by_key(std::vector<Keyed>& keyed, unsigned key_bits) {
  constexpr unsigned DIGIT = 11;
  constexpr std::size_t BINS = std::size_t{1} << DIGIT;
  if (keyed.size() < 256) {
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    return;
  }
  // Scratch buffer, fully written by the first pass that moves entries.
  std::unique_ptr<Keyed[]> scratch(new Keyed[keyed.size()]);
  Keyed* from = keyed.data();
  Keyed* to = scratch.get();
  std::vector<std::size_t> count(BINS);
  const std::size_t n = keyed.size();
  for (unsigned shift = 0; shift < key_bits; shift += DIGIT) {
    std::fill(count.begin(), count.end(), 0);
    for (std::size_t k = 0; k < n; ++k) ++count[(from[k].key >> shift) & (BINS - 1)];
    // A digit that is the same for every entry leaves the order as it is.
    if (count[(from[0].key >> shift) & (BINS - 1)] == n) continue;
    std::size_t start = 0;
    for (std::size_t& c : count) {
      const std::size_t size = c;
      c = start;
      start += size;
    }
    for (std::size_t k = 0; k < n; ++k) to[count[(from[k].key >> shift) & (BINS - 1)]++] = from[k];
    std::swap(from, to);
  }
  if (from != keyed.data()) std::copy(from, from + n, keyed.data());
}

}  // namespace

namespace {

// The order of n points whose coordinates x_at(k) and y_at(k) are already
// checked. Shared by the row-major and the column layouts, so both give the
// same order for the same points.
template <class X, class Y>
std::vector<std::uint64_t> hilbert_order_of(std::uint64_t n, X x_at, Y y_at, std::uint32_t bits) {
  double min_x = x_at(0), max_x = x_at(0), min_y = y_at(0), max_y = y_at(0);
  for (std::uint64_t k = 1; k < n; ++k) {
    min_x = std::min(min_x, x_at(k));
    max_x = std::max(max_x, x_at(k));
    min_y = std::min(min_y, y_at(k));
    max_y = std::max(max_y, y_at(k));
  }
  double side = std::max(max_x - min_x, max_y - min_y);
  if (side < std::numeric_limits<double>::min()) side = std::numeric_limits<double>::min();
  const std::uint64_t grid = std::uint64_t{1} << bits;
  const double h = static_cast<double>(grid - 1);

  std::vector<Keyed> keyed(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t x = grid_coordinate(x_at(k) - min_x, side, h);
    const std::uint64_t y = grid_coordinate(y_at(k) - min_y, side, h);
    keyed[k] = Keyed{hilbert_index(x, y, grid), k};
  }
  sort_by_key(keyed, 2 * bits);
  std::vector<std::uint64_t> order;
  order.reserve(n);
  for (const Keyed& e : keyed) order.push_back(e.unit);
  return order;
}

bool all_finite(Span<double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::uint64_t>> hilbert_order(Span<double> coords, std::uint32_t bits) {
  if (coords.empty() || coords.size() % 2 != 0) return engine_error("coords must be an n x 2 matrix");
  if (bits < 1 || bits > 31) return engine_error("bits must lie between 1 and 31");
  if (!all_finite(coords)) return engine_error("coordinates must be finite");
  const double* c = coords.data();
  return hilbert_order_of(
      coords.size() / 2, [c](std::uint64_t k) { return c[2 * k]; }, [c](std::uint64_t k) { return c[2 * k + 1]; },
      bits);
}

Result<std::vector<std::uint64_t>> hilbert_order_columns(Span<double> x, Span<double> y, std::uint32_t bits) {
  if (x.empty() || x.size() != y.size()) return engine_error("coords must be an n x 2 matrix");
  if (bits < 1 || bits > 31) return engine_error("bits must lie between 1 and 31");
  if (!all_finite(x) || !all_finite(y)) return engine_error("coordinates must be finite");
  const double* xs = x.data();
  const double* ys = y.data();
  return hilbert_order_of(
      x.size(), [xs](std::uint64_t k) { return xs[k]; }, [ys](std::uint64_t k) { return ys[k]; }, bits);
}

}  // namespace larkspur
