#include "sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cancel.hpp"
#include "format.hpp"
#include "neighbour_tree.hpp"
#include "pivotal_steps.hpp"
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

using namespace pivotal;

// Any number of coordinates: the nearest undecided units of unit i by one
// pass over the active list in its current order, with the tie rule of the
// spatial index. Quadratic in N.
void pivot_by_scan(Span<double> coords, std::uint64_t d, std::vector<double>& p, EngineRng& rng) {
  ActiveList<> active(p);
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
constexpr std::uint64_t REBUILD_FLOOR = 256;

// Pulls the data of the searches of coming iterations into the cache: the
// drawn unit's list entry eight iterations ahead, the place of its point
// six ahead, the point's leaf and the points stored around it (and the
// unit's probability) four ahead, the tree's nodes around that leaf two
// ahead. Sizes are guessed from the removals so far; a wrong guess only
// wastes a prefetch.
template <class Index>
void stage(const ActiveList<Index>& active, const NeighbourTree& tree, const std::vector<double>& p,
           const DrawForecast& forecast, std::uint64_t iterations, std::uint64_t removed) {
  const Index* entries[DrawForecast::DEPTH / 2];  // 8, 6, 4, 2 iterations ahead
  forecast.staged(active.units().data(), active.size(), iterations, removed, entries);
  if (entries[0]) __builtin_prefetch(entries[0]);
  if (entries[1]) tree.prefetch_unit(*entries[1]);
  if (entries[2]) {
    tree.prefetch_points_of(*entries[2]);
    __builtin_prefetch(p.data() + *entries[2]);
  }
  if (entries[3]) tree.prefetch_nodes_of(*entries[3]);
}

void pivot_by_tree(const PointSource& source, std::vector<double>& p, EngineRng& rng) {
  const std::uint64_t d = source.d;
  // Fewer units than the tree's bound: 32-bit entries.
  ActiveList<std::uint32_t> active(p);
  Cancellation& cancel = current_cancellation();
  if (cancel.poll(active.size())) return;
  NeighbourTree tree = NeighbourTree::build(source, active.units());
  if (tree.interrupted()) return;
  std::uint64_t built = tree.point_count();
  // Staging pays only once the tree outgrows the caches.
  const bool staged = active.size() >= 50000;
  DrawForecast forecast(rng);
  std::uint64_t iterations = 0, removed = 0;
  while (active.size() >= 2) {
    if (cancel.poll(16 * d)) return;
    // Decided units leave empty leaves and loose boxes behind; once half of
    // the distinct points have lost all their units the tree is built again
    // over the rest. (Units that share a few points never empty them.)
    if (tree.live_points() <= built / 2 && tree.live_points() >= REBUILD_FLOOR) {
      tree.rebuild();
      if (tree.interrupted()) return;
      built = tree.point_count();
    }
    const std::uint64_t i = active[rng.below(active.size())];
    if (staged) {
      stage(active, tree, p, forecast, iterations, removed);
      forecast.advance();
    }
    const std::uint64_t found = tree.find_from(i, 1e-12);
    if (found == 0) break;
    const std::uint64_t j = tree.tie(rng.below(found));
    pivot(p[i], p[j], rng.next_f64());
    ++iterations;
    if (!undecided(p[i])) {
      active.remove(i);
      tree.remove(i);
      ++removed;
    }
    if (!undecided(p[j])) {
      active.remove(j);
      tree.remove(j);
      ++removed;
    }
  }
}

// With `columns`, `coords` holds the matrix column by column.
Result<std::vector<bool>> pivotal_sample(Span<double> coords, std::uint64_t d, Span<double> pi, std::uint64_t seed,
                                         bool wide, bool columns) {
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
  const PointView points{{coords.data(), n, d, columns, coordinate_scale(coords, d, columns)}};

  std::vector<double> p;
  EngineRng rng = EngineRng::from_seed(seed);
  if (d == 2) {
    PlanarOutcome outcome;
    if (pivot_planar(points, pi, outcome, rng, wide)) {
      if (current_cancellation().stopped()) return cancelled_error();
      // A unit left undecided (at most one after a normal end) is settled
      // alone, as below.
      for (const auto& [unit, left] : outcome.open) outcome.selected[unit] = rng.next_f64() < left;
      return std::move(outcome.selected);
    }
  }
  if (d == 1 && n < NeighbourTree::MAX_UNITS && pivot_line(points, pi, p, rng)) {
    // done along the line
  } else {
    p = pi.to_vector();
    if (n < NeighbourTree::MAX_UNITS) {
      // The tree copies the distinct points it needs, in its own order.
      pivot_by_tree(points, p, rng);
    } else {
      // The scan reads the points row by row.
      std::vector<double> copy;
      pivot_by_scan(points.rows(copy), d, p, rng);
    }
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

}  // namespace

Result<std::vector<bool>> local_pivotal(Span<double> coords, std::uint64_t d, Span<double> pi, std::uint64_t seed) {
  return pivotal_sample(coords, d, pi, seed, false, false);
}

Result<std::vector<bool>> local_pivotal_columns(Span<double> coords, std::uint64_t d, Span<double> pi,
                                                std::uint64_t seed) {
  return pivotal_sample(coords, d, pi, seed, false, true);
}

Result<std::vector<bool>> local_pivotal_wide_indices(Span<double> coords, Span<double> pi, std::uint64_t seed) {
  return pivotal_sample(coords, 2, pi, seed, true, false);
}

}  // namespace larkspur
