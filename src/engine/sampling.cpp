#include "sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cancel.hpp"
#include "format.hpp"
#include "neighbour_tree.hpp"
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

  // Sizes so large that their sum, or its product with n, overflows are
  // divided by a power of two first: exact, and the probabilities are ratios
  // of sizes. Ordinary sizes are used as given.
  std::vector<double> scaled;
  {
    double total = 0.0, largest = 0.0;
    for (double s : size) {
      total += s;
      largest = std::max(largest, s);
    }
    if (!std::isfinite(total * static_cast<double>(n))) {
      int exponent = 0;
      std::frexp(largest, &exponent);
      scaled.resize(size.size());
      for (std::size_t k = 0; k < size.size(); ++k) scaled[k] = std::ldexp(size[k], -exponent);
      size = Span<double>(scaled);
    }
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
constexpr std::uint64_t NO_SLOT = UINT64_MAX;

bool undecided(double p) { return p > DECIDED_LOW && p < DECIDED_HIGH; }

// One competition: the pair keeps its total a + b, and one of the two moves
// to 0 (when the total is below 1) or to 1.
void pivot(double& p_i, double& p_j, double u) {
  const double a = p_i, b = p_j, s = a + b;
  if (s < 1.0) {
    if (u < b / s) {
      p_i = 0.0;
      p_j = s;
    } else {
      p_i = s;
      p_j = 0.0;
    }
  } else {
    if (u < (1.0 - b) / (2.0 - s)) {
      p_i = 1.0;
      p_j = s - 1.0;
    } else {
      p_i = s - 1.0;
      p_j = 1.0;
    }
  }
}

// The undecided units, removable in constant time. Removal moves the last
// unit into the gap, so the list order (and with it which unit a draw
// picks) depends on the history of removals.
class ActiveList {
 public:
  explicit ActiveList(const std::vector<double>& p) : slot_(p.size(), NO_SLOT) {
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
    LARKSPUR_CHECK(pos != NO_SLOT, "unit removed twice from the active list");
    const std::uint64_t moved = units_.back();
    units_[pos] = moved;
    slot_[moved] = pos;
    units_.pop_back();
    slot_[unit] = NO_SLOT;
  }

 private:
  std::vector<std::uint64_t> units_;
  std::vector<std::uint64_t> slot_;
};

// Any number of coordinates: the nearest undecided units of unit i by one
// pass over the active list in its current order, with the tie rule of the
// spatial index. Quadratic in N.
void pivot_by_scan(Span<double> coords, std::uint64_t d, std::vector<double>& p, EngineRng& rng) {
  ActiveList active(p);
  std::vector<std::uint64_t> ties;
  Cancellation& cancel = current_cancellation();
  while (active.size() >= 2) {
    if (cancel.poll(active.size() * d)) return;
    const std::uint64_t i = active[rng.below(active.size())];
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
    if (ties.empty()) break;
    if (ties.size() > 1) std::sort(ties.begin(), ties.end());
    const std::uint64_t j = ties[rng.below(ties.size())];
    pivot(p[i], p[j], rng.next_f64());
    if (!undecided(p[i])) active.remove(i);
    if (!undecided(p[j])) active.remove(j);
  }
}

// Any number of coordinates and any layout: the nearest undecided units
// come from a k-d tree over the active units, in near-logarithmic time per
// search. Its ties are those of the list scan (every unit within 1e-12 of
// the smallest squared distance, by unit index), so the draws are the same.
void pivot_by_tree(Span<double> coords, std::uint64_t d, std::vector<double>& p, EngineRng& rng) {
  ActiveList active(p);
  Cancellation& cancel = current_cancellation();
  if (cancel.poll(active.size())) return;
  NeighbourTree tree = NeighbourTree::build(coords, d, active.units());
  while (active.size() >= 2) {
    if (cancel.poll(16 * d)) return;
    const std::uint64_t i = active[rng.below(active.size())];
    const std::uint64_t found = tree.find_from(i, 1e-12);
    if (found == 0) break;
    const std::uint64_t j = tree.tie(rng.below(found));
    pivot(p[i], p[j], rng.next_f64());
    if (!undecided(p[i])) {
      active.remove(i);
      tree.remove(i);
    }
    if (!undecided(p[j])) {
      active.remove(j);
      tree.remove(j);
    }
  }
}

// A planar grid whose largest cell holds more than this many units searches
// slowly; the tree takes over.
constexpr std::uint64_t CROWDED_CELL = 64;

// Where the first draw of each of the next few iterations will land. Every
// iteration makes exactly three draws, so a copy of the generator run ahead
// knows them; the planar loop uses the forecast only to pull the data of
// coming iterations into the cache. No result ever depends on it.
class DrawForecast {
 public:
  static constexpr int DEPTH = 5;
  explicit DrawForecast(const EngineRng& rng) : ahead_(rng) {
    skip(3);  // the current iteration
    for (double& f : first_) {
      f = ahead_.next_f64();
      skip(2);
    }
  }
  // Draw position in a list of `size` units, `m` iterations from now (1..DEPTH).
  std::uint64_t position(int m, std::uint64_t size) const {
    return static_cast<std::uint64_t>(first_[m - 1] * static_cast<double>(size)) % size;
  }
  void advance() {
    for (int m = 0; m + 1 < DEPTH; ++m) first_[m] = first_[m + 1];
    first_[DEPTH - 1] = ahead_.next_f64();
    skip(2);
  }

 private:
  void skip(int k) {
    for (int i = 0; i < k; ++i) ahead_.next_u64();
  }
  EngineRng ahead_;
  double first_[DEPTH];
};

// Two coordinates: neighbours come from the spatial index. The hot state of
// a unit (point, working probability, place in the active list) sits in one
// record so that each unit the loop touches costs one cache miss; the draw
// forecast hides most of those misses behind the work of earlier iterations.
struct PlanarUnit {
  double x;
  double y;
  double p;
  std::uint64_t slot;
};

// Returns false, leaving everything untouched, when the grid is crowded.
bool pivot_planar(Span<double> coords, std::vector<double>& p, EngineRng& rng) {
  const std::uint64_t n = p.size();
  std::vector<std::uint64_t> active;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (undecided(p[i])) active.push_back(i);
  }
  // Setting up a large population takes a while of its own: the caller is
  // asked after each pass over it.
  Cancellation& cancel = current_cancellation();
  if (cancel.poll(n)) return true;
  SpatialIndex index = SpatialIndex::build(coords, active);
  if (index.largest_bucket() > CROWDED_CELL && n < NeighbourTree::MAX_UNITS) return false;
  std::vector<PlanarUnit> unit(n);
  for (std::uint64_t i = 0; i < n; ++i) unit[i] = PlanarUnit{coords[2 * i], coords[2 * i + 1], p[i], NO_SLOT};
  for (std::uint64_t k = 0; k < active.size(); ++k) unit[active[k]].slot = k;
  if (cancel.poll(n)) return true;
  NearestMembers nearest;
  nearest.units.reserve(16);

  auto drop = [&](std::uint64_t k) {
    const std::uint64_t pos = unit[k].slot;
    const std::uint64_t moved = active.back();
    active[pos] = moved;
    unit[moved].slot = pos;
    active.pop_back();
    unit[k].slot = NO_SLOT;
    index.remove(k);
  };

  // Stages the coming iterations: list entry, unit record, grid cells, cell
  // members and their unit records, each one iteration further ahead. Sizes
  // are guessed from the removals so far; a wrong guess only wastes a
  // prefetch.
  auto stage = [&](DrawForecast& forecast, std::uint64_t size, std::uint64_t iterations, std::uint64_t removed) {
    const double rate = iterations > 0 ? static_cast<double>(removed) / static_cast<double>(iterations) : 1.0;
    for (int m = DrawForecast::DEPTH; m >= 1; --m) {
      const double shrink = std::floor(rate * m + 0.5);
      if (shrink + 1.0 >= static_cast<double>(size)) continue;
      const std::uint64_t later = size - static_cast<std::uint64_t>(shrink);
      const std::uint64_t* entry = &active[forecast.position(m, later)];
      if (m == 5) {
        __builtin_prefetch(entry);
      } else if (m == 4) {
        __builtin_prefetch(&unit[*entry]);
        index.prefetch_unit(*entry);
      } else if (m == 3) {
        index.prefetch_cells(unit[*entry].x, unit[*entry].y);
      } else if (m == 2) {
        index.prefetch_members(unit[*entry].x, unit[*entry].y);
      } else {
        // The neighbour is among these members; its record is read right
        // after the search.
        index.prefetch_records(unit[*entry].x, unit[*entry].y, unit.data(), sizeof(PlanarUnit));
      }
    }
    __builtin_prefetch(&unit[active.back()]);
    forecast.advance();
  };

  // Staging pays only once the unit data outgrow the caches.
  const bool staged = n >= 50000;
  DrawForecast forecast(rng);
  std::uint64_t iterations = 0, removed = 0;
  while (active.size() >= 2) {
    if (cancel.poll()) return true;
    const std::uint64_t size = active.size();
    const std::uint64_t i = active[rng.below(size)];
    if (staged) stage(forecast, size, iterations, removed);

    PlanarUnit& ui = unit[i];
    index.nearest_into(ui.x, ui.y, i, nearest);
    const std::vector<std::uint64_t>& ties = nearest.units;
    if (ties.empty()) break;
    const std::uint64_t j = ties[rng.below(ties.size())];
    pivot(ui.p, unit[j].p, rng.next_f64());

    ++iterations;
    if (!undecided(ui.p)) {
      drop(i);
      ++removed;
    }
    if (!undecided(unit[j].p)) {
      drop(j);
      ++removed;
    }
  }
  for (std::uint64_t k = 0; k < n; ++k) p[k] = unit[k].p;
  return true;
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

  // Ties are judged on coordinates in a unit-free scale.
  std::vector<double> rescaled;
  const Span<double> points = scaled_coordinates(coords, coordinate_scale(coords, d), rescaled);

  std::vector<double> p = pi.to_vector();
  EngineRng rng = EngineRng::from_seed(seed);
  if (d == 2 && pivot_planar(points, p, rng)) {
    // done on the grid
  } else if (n < NeighbourTree::MAX_UNITS) {
    pivot_by_tree(points, d, p, rng);
  } else {
    pivot_by_scan(points, d, p, rng);
  }
  if (current_cancellation().stopped()) return cancelled_error();

  // A unit left undecided (at most one after a normal end) is settled alone.
  for (std::uint64_t k = 0; k < n; ++k) {
    if (undecided(p[k])) p[k] = rng.next_f64() < p[k] ? 1.0 : 0.0;
  }
  std::vector<bool> selected(n);
  for (std::uint64_t k = 0; k < n; ++k) selected[k] = p[k] > 0.5;
  return selected;
}

}  // namespace larkspur
