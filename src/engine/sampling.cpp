#include "sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format.hpp"
#include "rng.hpp"
#include "spatial_index.hpp"

namespace larkspur {

Result<std::vector<double>> inclusion_probabilities(Span<double> size, std::uint64_t n) {
  const std::uint64_t big_n = size.size();
  if (n - 1 >= big_n) {
    return engine_error("sample size " + format_u64(n) + " must be between 1 and the population size " +
                        format_u64(big_n));
  }
  std::uint64_t positive = 0;
  for (double s : size) {
    if (!std::isfinite(s) || s < 0) return engine_error("sizes must be finite and non-negative");
  }
  for (double s : size) {
    if (s > 0) ++positive;
  }
  if (positive < n) {
    return engine_error("only " + format_u64(positive) + " units have a positive size, fewer than the sample size " +
                        format_u64(n));
  }

  std::vector<double> pi(size.size(), 0.0);
  std::vector<char> certain(size.size(), 0);
  double remaining = static_cast<double>(n);
  auto zero_uncertain = [&] {
    for (std::size_t k = 0; k < pi.size(); ++k) {
      if (!certain[k]) pi[k] = 0.0;
    }
  };
  for (;;) {
    double h = -0.0;
    for (std::size_t k = 0; k < pi.size(); ++k) {
      if (!certain[k]) h += size[k];
    }
    if (!(h > 0)) {
      zero_uncertain();
      break;
    }
    bool capped = false;
    for (std::size_t k = 0; k < pi.size(); ++k) {
      if (certain[k]) continue;
      double p = size[k] * remaining / h;
      if (p >= 1) {
        p = 1;
        certain[k] = 1;
        capped = true;
        remaining -= 1;
      }
      pi[k] = p;
    }
    if (!capped) break;
    if (!(remaining > 0)) {
      zero_uncertain();
      break;
    }
  }
  return pi;
}

}  // namespace larkspur

namespace larkspur {

namespace {

constexpr double DECIDED_LOW = 1e-12;
constexpr double DECIDED_HIGH = 0.999999999999;

bool undecided(double p) { return p > DECIDED_LOW && p < DECIDED_HIGH; }

// The undecided units, removable in constant time. Removal moves the last
// unit into the gap, so the list order (and with it which unit a draw
// picks) depends on the history of removals.
class ActiveList {
 public:
  explicit ActiveList(const std::vector<double>& p) : slot_(p.size(), NONE) {
    for (std::uint64_t i = 0; i < p.size(); ++i) {
      if (undecided(p[i])) {
        slot_[i] = units_.size();
        units_.push_back(i);
      }
    }
  }
  std::uint64_t size() const { return units_.size(); }
  std::uint64_t operator[](std::uint64_t k) const { return units_[k]; }
  const std::vector<std::uint64_t>& units() const { return units_; }
  void remove(std::uint64_t unit) {
    const std::uint64_t pos = slot_[unit];
    LARKSPUR_CHECK(pos != NONE, "unit removed twice from the active list");
    const std::uint64_t moved = units_.back();
    units_[pos] = moved;
    slot_[moved] = pos;
    units_.pop_back();
    slot_[unit] = NONE;
  }

 private:
  static constexpr std::uint64_t NONE = UINT64_MAX;
  std::vector<std::uint64_t> units_;
  std::vector<std::uint64_t> slot_;
};

// Nearest undecided units of unit i without an index: one pass over the
// active list in its current order, with the same tie rule as the index.
void nearest_by_scan(Span<double> coords, std::uint64_t d, const ActiveList& active, std::uint64_t i,
                     std::vector<std::uint64_t>& ties) {
  ties.clear();
  double best = std::numeric_limits<double>::infinity();
  const double* xi = coords.data() + i * d;
  for (std::uint64_t u : active.units()) {
    if (u == i) continue;
    const double* xu = coords.data() + u * d;
    double dist = 0.0;
    for (std::uint64_t c = 0; c < d; ++c) {
      const double diff = xi[c] - xu[c];
      dist += diff * diff;
    }
    if (dist < best - 1e-12) {
      best = dist;
      ties.clear();
      ties.push_back(u);
    } else if (std::fabs(dist - best) <= 1e-12) {
      ties.push_back(u);
    }
  }
  if (ties.size() > 1) std::sort(ties.begin(), ties.end());
}

}  // namespace

Result<std::vector<bool>> local_pivotal(Span<double> coords, std::uint64_t d, Span<double> pi, std::uint64_t seed) {
  const std::uint64_t n = pi.size();
  // Division, not n * d: a huge d (a negative count from R) must not wrap.
  if (d == 0 || coords.size() % d != 0 || coords.size() / d != n) {
    return engine_error("coords must be an " + format_u64(n) + " x " + format_u64(d) + " matrix (got " +
                        format_u64(coords.size()) + " values)");
  }
  for (double p : pi) {
    if (!(p >= 0.0 && p <= 1.0)) return engine_error("inclusion probabilities must lie in [0, 1]");
  }
  for (double v : coords) {
    if (!std::isfinite(v)) return engine_error("coordinates must be finite");
  }

  std::vector<double> p = pi.to_vector();
  EngineRng rng = EngineRng::from_seed(seed);
  ActiveList active(p);
  const bool planar = d == 2;
  SpatialIndex index = planar ? SpatialIndex::build(coords, active.units()) : SpatialIndex();
  NearestMembers nearest;
  nearest.units.reserve(16);

  while (active.size() >= 2) {
    const std::uint64_t i = active[rng.below(active.size())];
    if (planar) {
      index.nearest_into(coords[2 * i], coords[2 * i + 1], i, nearest);
    } else {
      nearest_by_scan(coords, d, active, i, nearest.units);
    }
    const std::vector<std::uint64_t>& ties = nearest.units;
    if (ties.empty()) break;
    const std::uint64_t j = ties[rng.below(ties.size())];
    const double u = rng.next_f64();

    // The pair keeps its total a + b; one of the two moves to 0 or 1.
    const double a = p[i], b = p[j], s = a + b;
    if (s < 1.0) {
      if (u < b / s) {
        p[i] = 0.0;
        p[j] = s;
      } else {
        p[i] = s;
        p[j] = 0.0;
      }
    } else {
      if (u < (1.0 - b) / (2.0 - s)) {
        p[i] = 1.0;
        p[j] = s - 1.0;
      } else {
        p[i] = s - 1.0;
        p[j] = 1.0;
      }
    }
    if (!undecided(p[i])) {
      active.remove(i);
      if (planar) index.remove(i);
    }
    if (!undecided(p[j])) {
      active.remove(j);
      if (planar) index.remove(j);
    }
  }

  for (std::uint64_t k = 0; k < n; ++k) {
    if (undecided(p[k])) p[k] = rng.next_f64() < p[k] ? 1.0 : 0.0;
  }
  std::vector<bool> selected(n);
  for (std::uint64_t k = 0; k < n; ++k) selected[k] = p[k] > 0.5;
  return selected;
}

}  // namespace larkspur
