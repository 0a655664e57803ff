#include "sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cancel.hpp"
#include "large_pages.hpp"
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

// The N x d coordinates as the caller holds them: row by row (coordinate c
// of unit i at i * d + c) or column by column, as R stores a matrix (at
// c * N + i), each multiplied by `scale` as it is read. The scale is a
// power of two (exact), 1 for coordinates used as they are. The planar and
// line searches read their points through it into their own records, so
// neither the caller's layout nor the scale costs a copy of all points.
struct PointView {
  const double* data = nullptr;
  std::uint64_t n = 0;
  std::uint64_t d = 1;
  bool columns = false;
  double scale = 1.0;

  double at(std::uint64_t i, std::uint64_t c) const { return (columns ? data[c * n + i] : data[i * d + c]) * scale; }
  double x(std::uint64_t i) const { return at(i, 0); }
  double y(std::uint64_t i) const { return at(i, 1); }
  // The points row by row: the caller's own values when they stand so
  // already, otherwise a copy in `out`.
  Span<double> rows(std::vector<double>& out) const {
    if (!columns && scale == 1.0) return Span<double>(data, n * d);
    out.resize(n * d);
    for (std::uint64_t c = 0; c < d; ++c) {
      for (std::uint64_t i = 0; i < n; ++i) out[i * d + c] = at(i, c);
    }
    return Span<double>(out);
  }
};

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
// picks) depends on the history of removals. `Index` counts units: 32 bits
// do for fewer than 2^32 - 1 units (the largest value marks no slot).
template <class Index = std::uint64_t>
class ActiveList {
 public:
  static constexpr Index NONE = static_cast<Index>(-1);
  explicit ActiveList(const std::vector<double>& p) : slot_(p.size(), NONE) {
    for (std::uint64_t i = 0; i < p.size(); ++i) {
      if (undecided(p[i])) {
        slot_[i] = static_cast<Index>(units_.size());
        units_.push_back(static_cast<Index>(i));
      }
    }
  }
  std::uint64_t size() const { return units_.size(); }
  std::uint64_t operator[](std::uint64_t k) const { return units_[k]; }
  const std::vector<Index>& units() const { return units_; }
  void remove(std::uint64_t unit) {
    const Index pos = slot_[unit];
    LARKSPUR_CHECK(pos != NONE, "unit removed twice from the active list");
    const Index moved = units_.back();
    units_[pos] = moved;
    slot_[moved] = pos;
    units_.pop_back();
    slot_[unit] = NONE;
  }

 private:
  std::vector<Index> units_;
  std::vector<Index> slot_;
};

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

// Where the first draw of each of the next few iterations will land. Every
// iteration makes exactly three draws, so a copy of the generator run ahead
// knows them; the planar loop uses the forecast only to pull the data of
// coming iterations into the cache. No result ever depends on it.
class DrawForecast {
 public:
  static constexpr int DEPTH = 8;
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
template <class Forecast, class Index>
void stage(const ActiveList<Index>& active, const NeighbourTree& tree, const std::vector<double>& p,
           const Forecast& forecast, std::uint64_t iterations, std::uint64_t removed) {
  const std::uint64_t size = active.size();
  const double rate = iterations > 0 ? static_cast<double>(removed) / static_cast<double>(iterations) : 1.0;
  for (int m = Forecast::DEPTH; m >= 2; m -= 2) {
    const double shrink = std::floor(rate * m + 0.5);
    if (shrink + 1.0 >= static_cast<double>(size)) continue;
    const std::uint64_t later = size - static_cast<std::uint64_t>(shrink);
    const Index* entry = active.units().data() + forecast.position(m, later);
    if (m == 8) {
      __builtin_prefetch(entry);
    } else if (m == 6) {
      tree.prefetch_unit(*entry);
    } else if (m == 4) {
      tree.prefetch_points_of(*entry);
      __builtin_prefetch(p.data() + *entry);
    } else {
      tree.prefetch_nodes_of(*entry);
    }
  }
}

void pivot_by_tree(const PointSource& source, std::vector<double>& p, EngineRng& rng) {
  const std::uint64_t d = source.d;
  // Fewer units than the tree's bound: 32-bit entries.
  ActiveList<std::uint32_t> active(p);
  Cancellation& cancel = current_cancellation();
  if (cancel.poll(active.size())) return;
  NeighbourTree tree = NeighbourTree::build(source, active.units());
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
      tree.rebuild(source);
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

// Where the planar loop leaves the units: the selection of each unit it
// decided (and of each unit decided from the start), and the units it left
// undecided with their working probabilities, by increasing unit index.
// One bit per unit instead of a working probability: the selection is all
// that a decided unit still needs.
struct PlanarOutcome {
  std::vector<bool> selected;
  std::vector<std::pair<std::uint64_t, double>> open;
};

// A planar grid whose largest cell holds more than this many units searches
// slowly; the tree takes over.
constexpr std::uint64_t CROWDED_CELL = 64;

// Two coordinates: neighbours come from a uniform grid, searched exactly as
// the spatial index searches (the same cells, the same bucket order, the
// same ties), laid out for large frames. Each undecided unit has a home:
// homes number the units cell by cell (within a cell by unit index), and a
// unit's point and its state (working probability, places in the active
// list and in its bucket) share one record at its home, so a search that
// reads a neighbour's point brings its state along. A cell's bucket holds homes
// inside the cell's own range, so a search reads the points of a few
// stretches of memory, and the neighbour it finds, and the member moved by
// a removal, are close by. `Index` counts units: 32 bits below 2^32, and
// a record then takes 32 bytes.
template <class Index>
struct PlanarRecord {
  double x;
  double y;
  double p;
  Index active_slot;
  Index unit;  // beside the slot, in what would be padding with 32-bit indices
};
static_assert(sizeof(PlanarRecord<std::uint32_t>) == 32, "a planar record fills half a cache line");

template <class Index>
struct PlanarBucket {
  Index begin;  // the cell's homes are [begin, begin of the next cell)
  Index size;   // how many of them are undecided
};

template <class Index>
class PlanarPivot {
 public:
  // False, with nothing allocated, when a cell holds more than `crowded`
  // units (the grid would search slowly).
  bool build(const PointView& points, Span<double> pi, std::uint64_t crowded) {
    const std::uint64_t n = pi.size();
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    std::uint64_t m = 0;
    for (std::uint64_t u = 0; u < n; ++u) {
      if (!undecided(pi[u])) continue;
      ++m;
      const double x = points.x(u), y = points.y(u);
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
    // Per undecided unit its cell, then its home.
    std::vector<Index, DefaultInitAllocator<Index>> home(n);
    frame_ = GridFrame::fit(min_x, max_x, min_y, max_y, m);
    if (!count(points, pi, home, crowded)) {
      // A few far points stretch the box until the others crowd into a few
      // cells: the grid then covers the bulk of the points, and the far
      // ones fall into its edge cells.
      if (!fit_bulk(points, pi, m) || !count(points, pi, home, crowded)) {
        release();
        return false;
      }
    }
    slack_ = frame_.rounding_slack();
    const std::uint64_t cells = frame_.cells_per_side * frame_.cells_per_side;
    constexpr std::uint64_t AHEAD = 16;
    for (std::uint64_t c = 0; c < cells; ++c) {
      buckets_[c + 1].begin = buckets_[c].begin + buckets_[c].size;
      buckets_[c].size = 0;
    }
    reserve_large_pages(records_, m);
    reserve_large_pages(active_, m);
    records_.resize(m);
    active_.resize(m);
    std::uint64_t k = 0;
    for (std::uint64_t u = 0; u < n; ++u) {
      // The slots a unit some way ahead will fill, and before that its
      // bucket, are pulled into the cache.
      if (u + AHEAD < n) __builtin_prefetch(&buckets_[home[u + AHEAD]]);
      if (u + AHEAD / 2 < n) {
        const PlanarBucket<Index>& next = buckets_[home[u + AHEAD / 2]];
        const std::uint64_t slot = next.begin + next.size;
        __builtin_prefetch(records_.data() + slot, 1);
      }
      if (!undecided(pi[u])) continue;
      PlanarBucket<Index>& b = buckets_[home[u]];
      const Index h = b.begin + b.size++;
      records_[h] = PlanarRecord<Index>{points.x(u), points.y(u), pi[u], static_cast<Index>(k), static_cast<Index>(u)};
      active_[k++] = h;
    }
    return true;
  }

  // The buckets' sizes on frame_, with each undecided unit's cell in
  // `home`; false when a cell holds more than `crowded` units. One more
  // bucket past the last cell marks the end of the homes.
  template <class Homes>
  bool count(const PointView& points, Span<double> pi, Homes& home, std::uint64_t crowded) {
    const std::uint64_t n = pi.size();
    const std::uint64_t cells = frame_.cells_per_side * frame_.cells_per_side;
    buckets_.assign(cells + 1, PlanarBucket<Index>{0, 0});
    for (std::uint64_t u = 0; u < n; ++u) {
      home[u] = undecided(pi[u]) ? static_cast<Index>(frame_.cell(points.x(u), points.y(u))) : 0;
    }
    // The bucket of a unit some way ahead is pulled into the cache (a
    // decided unit's cell reads as 0: a harmless hint).
    constexpr std::uint64_t AHEAD = 16;
    for (std::uint64_t u = 0; u < n; ++u) {
      if (u + AHEAD < n) __builtin_prefetch(&buckets_[home[u + AHEAD]], 1);
      if (undecided(pi[u])) ++buckets_[home[u]].size;
    }
    Index most = 0;
    for (const PlanarBucket<Index>& b : buckets_) most = std::max(most, b.size);
    return most <= crowded;
  }

  // Sets frame_ to a grid over the bulk of the `m` undecided points: the
  // box between the 1/64 and 63/64 quantiles of a sample of them, widened
  // by a quarter of its size on each side. False when more than FAR_POINTS
  // points lie outside it (a search from each of them scans the grid).
  bool fit_bulk(const PointView& points, Span<double> pi, std::uint64_t m) {
    constexpr std::uint64_t SAMPLE = 4096;
    constexpr std::uint64_t FAR_POINTS = 16;
    const std::uint64_t n = pi.size();
    const std::uint64_t stride = m > SAMPLE ? m / SAMPLE : 1;
    std::vector<double> xs, ys;
    std::uint64_t k = 0;
    for (std::uint64_t u = 0; u < n; ++u) {
      if (!undecided(pi[u])) continue;
      if (k++ % stride == 0) {
        xs.push_back(points.x(u));
        ys.push_back(points.y(u));
      }
    }
    if (xs.size() < 64) return false;
    auto range = [](std::vector<double>& v, double& lo, double& hi) {
      const std::size_t cut = v.size() / 64;
      std::nth_element(v.begin(), v.begin() + cut, v.end());
      lo = v[cut];
      std::nth_element(v.begin(), v.end() - 1 - cut, v.end());
      hi = v[v.size() - 1 - cut];
      const double margin = (hi - lo) * 0.25;
      lo -= margin;
      hi += margin;
    };
    double lo_x, hi_x, lo_y, hi_y;
    range(xs, lo_x, hi_x);
    range(ys, lo_y, hi_y);
    std::uint64_t far = 0;
    for (std::uint64_t u = 0; u < n; ++u) {
      if (!undecided(pi[u])) continue;
      const double x = points.x(u), y = points.y(u);
      if (x < lo_x || x > hi_x || y < lo_y || y > hi_y) {
        if (++far > FAR_POINTS) return false;
      }
    }
    if (far == 0) return false;  // the bulk is the whole box
    frame_ = GridFrame::fit(lo_x, hi_x, lo_y, hi_y, m);
    return true;
  }

  void release() {
    decltype(records_)().swap(records_);
    decltype(active_)().swap(active_);
    std::vector<PlanarBucket<Index>>().swap(buckets_);
  }

  // The local pivotal loop; false when the caller stopped it. `selected`
  // receives the selection of each unit that leaves the records, decided,
  // when they are compacted.
  bool run(EngineRng& rng, std::vector<bool>& selected);

  // The units still recorded: the decided ones' selections, and the
  // undecided ones in `out.open`.
  void write(PlanarOutcome& out) const {
    for (std::uint64_t h = 0; h < records_.size(); ++h) {
      const double p = records_[h].p;
      if (undecided(p)) {
        out.open.emplace_back(records_[h].unit, p);
      } else {
        out.selected[records_[h].unit] = p > 0.5;
      }
    }
    std::sort(out.open.begin(), out.open.end());
  }

 private:
  // Renumbers the undecided homes 0, 1, ... in the order of their old
  // numbers (so still cell by cell, and by unit index within a cell) and
  // drops the decided ones, writing their selections to `selected`: the
  // records of a shrinking set of units stay dense in memory. The grid
  // and the order of the active list are unchanged.
  void compact(std::vector<bool>& selected);

  // The nearest active homes of (x, y), skipping `exclude`, into ties_ (in
  // the order the search meets them). A cell's homes are scanned in order,
  // passing over the decided ones, so within a cell the units are met by
  // increasing unit index.
  void search(double x, double y, Index exclude) {
    ties_.clear();
    double best = std::numeric_limits<double>::infinity();
    const PlanarRecord<Index>* records = records_.data();
    const PlanarBucket<Index>* buckets = buckets_.data();
    const std::uint64_t g = frame_.cells_per_side;
    frame_.visit_rings_at(x, y, best, [&](std::int64_t bx, std::int64_t by) {
      // A cell whose every point lies further than best + 2e-12 holds
      // neither a nearer unit nor a tie, whatever is found after it.
      if (frame_.gap_squared(bx, by, x, y, slack_) > best + 2 * GridFrame::TIE) return;
      const std::uint64_t cell = static_cast<std::uint64_t>(bx) + static_cast<std::uint64_t>(by) * g;
      if (buckets[cell].size == 0) return;
      const Index end = buckets[cell + 1].begin;
      for (Index h = buckets[cell].begin; h != end; ++h) {
        const PlanarRecord<Index>& r = records[h];
        if (!undecided(r.p) || h == exclude) continue;
        const double dx = r.x - x;
        const double dy = r.y - y;
        const double dist = dx * dx + dy * dy;
        if (dist < best - GridFrame::TIE) {
          best = dist;
          ties_.clear();
          ties_.push_back(h);
        } else if (std::fabs(dist - best) <= GridFrame::TIE) {
          ties_.push_back(h);
        }
      }
    });
  }

  // Takes the decided home `h` out of the active list and its cell's count
  // (its record stays in place until the next compaction).
  void drop(Index h) {
    const PlanarRecord<Index>& r = records_[h];
    const Index pos = r.active_slot;
    const Index moved = active_.back();
    active_[pos] = moved;
    records_[moved].active_slot = pos;
    active_.pop_back();
    --buckets_[frame_.cell(r.x, r.y)].size;
  }

  // Pulls the data of coming iterations into the cache: list entry, record,
  // buckets and the records of the cells around, eight, six, four and two
  // iterations ahead, so that each arrives before the next step needs it.
  // Sizes are guessed from the removals so far; a wrong guess only wastes
  // a prefetch.
  void stage(const DrawForecast& forecast, std::uint64_t iterations, std::uint64_t removed) const;

  GridFrame frame_;
  double slack_ = 0.0;  // frame_.rounding_slack()
  // Per home: its point and state; and the undecided homes. Both are
  // filled at build, so they are not cleared first.
  std::vector<PlanarRecord<Index>, DefaultInitAllocator<PlanarRecord<Index>>> records_;
  std::vector<Index, DefaultInitAllocator<Index>> active_;
  std::vector<PlanarBucket<Index>> buckets_;  // per cell, and one past the last
  std::vector<Index> ties_;
  std::vector<std::pair<Index, Index>> by_unit_;
};

template <class Index>
void PlanarPivot<Index>::stage(const DrawForecast& forecast, std::uint64_t iterations, std::uint64_t removed) const {
  const std::uint64_t size = active_.size();
  const std::uint64_t g = frame_.cells_per_side;
  const double rate = iterations > 0 ? static_cast<double>(removed) / static_cast<double>(iterations) : 1.0;
  for (int m = DrawForecast::DEPTH; m >= 2; m -= 2) {
    const double shrink = std::floor(rate * m + 0.5);
    if (shrink + 1.0 >= static_cast<double>(size)) continue;
    const std::uint64_t later = size - static_cast<std::uint64_t>(shrink);
    const Index* entry = &active_[forecast.position(m, later)];
    if (m == 8) {
      __builtin_prefetch(entry);
      continue;
    }
    const PlanarRecord<Index>& r = records_[*entry];
    if (m == 6) {
      __builtin_prefetch(&r);
      continue;
    }
    const std::uint64_t cx = frame_.cell_x(r.x), cy = frame_.cell_y(r.y);
    const std::uint64_t x0 = cx > 0 ? cx - 1 : 0, x1 = cx + 1 < g ? cx + 1 : cx;
    const std::uint64_t y0 = cy > 0 ? cy - 1 : 0, y1 = cy + 1 < g ? cy + 1 : cy;
    for (std::uint64_t row = y0; row <= y1; ++row) {
      // The cells of a row segment own one consecutive range of homes.
      if (m == 4) {
        __builtin_prefetch(&buckets_[x0 + row * g]);
        __builtin_prefetch(&buckets_[x1 + row * g + 1]);
        continue;
      }
      const std::uint64_t from = buckets_[x0 + row * g].begin, to = buckets_[x1 + row * g + 1].begin;
      const char* a = reinterpret_cast<const char*>(records_.data() + from);
      const char* b = reinterpret_cast<const char*>(records_.data() + to);
      for (const char* line = a; line < b; line += 64) __builtin_prefetch(line);
    }
  }
  __builtin_prefetch(&records_[active_.back()]);
}

template <class Index>
void PlanarPivot<Index>::compact(std::vector<bool>& selected) {
  // The live homes move towards the front, cell by cell; each one tells
  // the active list its new number.
  const std::uint64_t cells = buckets_.size() - 1;
  Index live = 0;
  for (std::uint64_t c = 0; c < cells; ++c) {
    const Index from = buckets_[c].begin, to = buckets_[c + 1].begin;
    buckets_[c].begin = live;
    for (Index h = from; h != to; ++h) {
      const PlanarRecord<Index>& r = records_[h];
      if (!undecided(r.p)) {
        selected[r.unit] = r.p > 0.5;
        continue;
      }
      active_[r.active_slot] = live;
      records_[live++] = r;
    }
  }
  buckets_[cells].begin = live;
  records_.resize(live);
}

// Records are compacted each time half of the undecided units are decided,
// while they are this many or more.
constexpr std::uint64_t COMPACT_FLOOR = 16384;

template <class Index>
bool PlanarPivot<Index>::run(EngineRng& rng, std::vector<bool>& selected) {
  Cancellation& cancel = current_cancellation();
  ties_.reserve(16);
  // Staging pays only once the records outgrow the caches.
  const bool staged = records_.size() >= 50000;
  DrawForecast forecast(rng);
  std::uint64_t iterations = 0, removed = 0;
  std::uint64_t recorded = records_.size();
  while (active_.size() >= 2) {
    if (cancel.poll()) return false;
    if (active_.size() <= recorded / 2 && active_.size() >= COMPACT_FLOOR) {
      compact(selected);
      recorded = active_.size();
    }
    const Index i = active_[rng.below(active_.size())];
    if (staged) {
      stage(forecast, iterations, removed);
      forecast.advance();
    }
    search(records_[i].x, records_[i].y, i);
    if (ties_.empty()) break;
    // Ties are drawn among in increasing unit index.
    Index j = ties_[0];
    const std::uint64_t pick = rng.below(ties_.size());
    if (ties_.size() > 1) {
      by_unit_.clear();
      for (Index h : ties_) by_unit_.emplace_back(records_[h].unit, h);
      std::sort(by_unit_.begin(), by_unit_.end());
      j = by_unit_[pick].second;
    }
    pivot(records_[i].p, records_[j].p, rng.next_f64());
    ++iterations;
    if (!undecided(records_[i].p)) {
      drop(i);
      ++removed;
    }
    if (!undecided(records_[j].p)) {
      drop(j);
      ++removed;
    }
  }
  return true;
}

// Two coordinates on frames whose units crowd into a few cells of the
// uniform grid (tight clusters, far points): cells holding many units are
// split into grids of their own, down to a few units per cell. The ties
// are those of the tree: every undecided unit within 1e-12 of the smallest
// squared distance, by unit index. That set does not depend on the order in
// which the cells are searched, so any cell that may hold a unit within
// reach is scanned, and any other is passed over. Records, homes, the
// active list and compaction are those of the uniform grid: a cell that was
// split owns no homes, its grid's cells own them instead.
class NestedPivot {
 public:
  using Index = std::uint32_t;

  // False, with nothing allocated, when a cell still holds more than
  // `crowded` units after splitting (units at one point, or nearly: the
  // tree counts them).
  bool build(const PointView& points, Span<double> pi, std::uint64_t crowded) {
    const std::uint64_t n = pi.size();
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    std::uint64_t m = 0;
    for (std::uint64_t u = 0; u < n; ++u) {
      if (!undecided(pi[u])) continue;
      ++m;
      const double x = points.x(u), y = points.y(u);
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
    if (m == 0) return false;
    // No cell is made smaller than this: far below it, rounding in the
    // cell of a point would matter beside the cell's size.
    const double magnitude = std::max(std::max(std::fabs(min_x), std::fabs(max_x)),
                                      std::max(std::fabs(min_y), std::fabs(max_y)));
    const double smallest = (magnitude + std::max(max_x - min_x, max_y - min_y)) * 0x1p-36;
    add_grid(GridFrame::fit(min_x, max_x, min_y, max_y, m));

    // Per undecided unit its cell, refined level by level.
    std::vector<Index> cell(n, 0);
    for (std::uint64_t u = 0; u < n; ++u) {
      if (undecided(pi[u])) cell[u] = cell_in(0, points.x(u), points.y(u));
    }
    std::uint64_t level_from = 0;
    for (int depth = 0; depth < MAX_DEPTH; ++depth) {
      count(pi, cell);
      // The cells of the newest level that are split, with the box of their
      // units.
      const std::uint64_t level_to = cells_.size();
      std::vector<Index> split(level_to - level_from, NO_GRID);
      std::vector<double> box;  // min x, max x, min y, max y per split cell
      for (std::uint64_t c = level_from; c < level_to; ++c) {
        if (cells_[c].live <= SPLIT) continue;
        split[c - level_from] = static_cast<Index>(box.size() / 4);
        box.insert(box.end(), {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
      }
      if (box.empty()) break;
      for (std::uint64_t u = 0; u < n; ++u) {
        if (!undecided(pi[u]) || cell[u] < level_from) continue;
        const Index s = split[cell[u] - level_from];
        if (s == NO_GRID) continue;
        double* b = box.data() + 4 * s;
        const double x = points.x(u), y = points.y(u);
        b[0] = std::min(b[0], x);
        b[1] = std::max(b[1], x);
        b[2] = std::min(b[2], y);
        b[3] = std::max(b[3], y);
      }
      bool any = false;
      for (std::uint64_t c = level_from; c < level_to; ++c) {
        const Index s = split[c - level_from];
        if (s == NO_GRID) continue;
        const double* b = box.data() + 4 * s;
        const std::uint64_t side =
            static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(cells_[c].live) * 0.5)));
        const GridFrame frame = GridFrame::cover(b[0], b[1], b[2], b[3], side);
        if (!(frame.cell_size >= smallest)) {
          split[c - level_from] = NO_GRID;
          continue;
        }
        cells_[c].child = add_grid(frame);
        any = true;
      }
      if (!any) break;
      for (std::uint64_t u = 0; u < n; ++u) {
        if (!undecided(pi[u]) || cell[u] < level_from) continue;
        const Index child = cells_[cell[u]].child;
        if (child != NO_GRID) cell[u] = cell_in(child, points.x(u), points.y(u));
      }
      level_from = level_to;
    }
    count(pi, cell);
    Index most = 0;
    for (const Cell& c : cells_) most = std::max(most, c.live);
    if (most > crowded) {
      release();
      return false;
    }
    // Homes cell by cell; a split cell owns none. One more cell past the
    // last marks the end of the homes.
    Index begin = 0;
    for (Cell& c : cells_) {
      c.begin = begin;
      begin += c.live;
      c.live = 0;
    }
    cells_.push_back(Cell{begin, 0, NO_GRID});
    reserve_large_pages(records_, m);
    reserve_large_pages(active_, m);
    records_.resize(m);
    active_.resize(m);
    std::uint64_t k = 0;
    for (std::uint64_t u = 0; u < n; ++u) {
      if (!undecided(pi[u])) continue;
      Cell& c = cells_[cell[u]];
      const Index h = c.begin + c.live++;
      records_[h] = PlanarRecord<Index>{points.x(u), points.y(u), pi[u], static_cast<Index>(k), static_cast<Index>(u)};
      active_[k++] = h;
    }
    return true;
  }

  // The local pivotal loop; false when the caller stopped it.
  bool run(EngineRng& rng, std::vector<bool>& selected) {
    Cancellation& cancel = current_cancellation();
    ties_.reserve(16);
    std::uint64_t recorded = records_.size();
    // Staging pays only once the records outgrow the caches.
    const bool staged = records_.size() >= 50000;
    DrawForecast forecast(rng);
    std::uint64_t iterations = 0, removed = 0;
    while (active_.size() >= 2) {
      if (cancel.poll()) return false;
      if (active_.size() <= recorded / 2 && active_.size() >= COMPACT_FLOOR) {
        compact(selected);
        recorded = active_.size();
      }
      const Index i = active_[rng.below(active_.size())];
      if (staged) {
        stage(forecast, iterations, removed);
        forecast.advance();
      }
      search(records_[i].x, records_[i].y, i);
      if (ties_.empty()) break;
      Index j = ties_[0];
      const std::uint64_t pick = rng.below(ties_.size());
      if (ties_.size() > 1) {
        by_unit_.clear();
        for (Index h : ties_) by_unit_.emplace_back(records_[h].unit, h);
        std::sort(by_unit_.begin(), by_unit_.end());
        j = by_unit_[pick].second;
      }
      pivot(records_[i].p, records_[j].p, rng.next_f64());
      ++iterations;
      if (!undecided(records_[i].p)) {
        drop(i);
        ++removed;
      }
      if (!undecided(records_[j].p)) {
        drop(j);
        ++removed;
      }
    }
    return true;
  }

  void write(PlanarOutcome& out) const {
    for (const PlanarRecord<Index>& r : records_) {
      if (undecided(r.p)) {
        out.open.emplace_back(r.unit, r.p);
      } else {
        out.selected[r.unit] = r.p > 0.5;
      }
    }
    std::sort(out.open.begin(), out.open.end());
  }

 private:
  static constexpr Index NO_GRID = UINT32_MAX;
  // A cell holding more units than this is split, at most this deep.
  static constexpr Index SPLIT = 16;
  static constexpr int MAX_DEPTH = 12;

  struct Grid {
    GridFrame frame;
    Index first;   // its cells are cells_[first, first + side * side)
    double slack;  // a small part of a cell, more than any rounding in the cell of a point
  };
  struct Cell {
    Index begin;  // the cell's homes are [begin, begin of the next cell)
    Index live;   // how many of them are undecided
    Index child;  // the grid the cell is split into, or NO_GRID
  };
  struct Candidate {
    double dist;
    Index home;
  };

  Index add_grid(const GridFrame& frame) {
    const std::uint64_t side = frame.cells_per_side;
    grids_.push_back(Grid{frame, static_cast<Index>(cells_.size()), frame.rounding_slack()});
    cells_.resize(cells_.size() + side * side, Cell{0, 0, NO_GRID});
    return static_cast<Index>(grids_.size() - 1);
  }

  Index cell_in(Index grid, double x, double y) const {
    const Grid& g = grids_[grid];
    return g.first + static_cast<Index>(g.frame.cell(x, y));
  }

  // The unsplit cell of a point.
  Index leaf(double x, double y) const {
    Index c = cell_in(0, x, y);
    while (cells_[c].child != NO_GRID) c = cell_in(cells_[c].child, x, y);
    return c;
  }

  void count(Span<double> pi, const std::vector<Index>& cell) {
    for (Cell& c : cells_) c.live = 0;
    for (std::uint64_t u = 0; u < pi.size(); ++u) {
      if (undecided(pi[u])) ++cells_[cell[u]].live;
    }
  }

  void release() {
    std::vector<Grid>().swap(grids_);
    std::vector<Cell>().swap(cells_);
  }

  // The ties of (x, y), skipping home `exclude`, into ties_ (in the order
  // the search meets them).
  void search(double x, double y, Index exclude) {
    candidates_.clear();
    best_ = std::numeric_limits<double>::infinity();
    limit_ = best_;
    search_grid(0, x, y, exclude);
    ties_.clear();
    for (const Candidate& c : candidates_) {
      if (c.dist <= limit_) ties_.push_back(c.home);
    }
  }

  // Rings of cells around the cell of (x, y) in grid `grid`, until no cell
  // further out can hold a unit within reach.
  void search_grid(Index grid, double x, double y, Index exclude) {
    const Grid& g = grids_[grid];
    const std::int64_t cx = static_cast<std::int64_t>(g.frame.cell_x(x));
    const std::int64_t cy = static_cast<std::int64_t>(g.frame.cell_y(y));
    const std::int64_t side = static_cast<std::int64_t>(g.frame.cells_per_side);
    for (std::int64_t r = 0;; ++r) {
      const bool touched = g.frame.visit_ring(cx, cy, r, [&](std::int64_t bx, std::int64_t by) {
        const Index c = g.first + static_cast<Index>(bx + by * side);
        const Cell& cell = cells_[c];
        if (cell.child == NO_GRID && cell.live == 0) return;
        if (g.frame.gap_squared(bx, by, x, y, g.slack) > limit_) return;
        if (cell.child != NO_GRID) {
          search_grid(cell.child, x, y, exclude);
        } else {
          scan(c, x, y, exclude);
        }
      });
      const double reach = static_cast<double>(r) * g.frame.cell_size - g.slack;
      if (reach > 0 && limit_ < reach * reach) break;
      if (r > 0 && !touched) break;
      if (r >= 2 * side + 1) break;
    }
  }

  void scan(Index c, double x, double y, Index exclude) {
    const PlanarRecord<Index>* records = records_.data();
    const Index end = cells_[c + 1].begin;
    for (Index h = cells_[c].begin; h != end; ++h) {
      const PlanarRecord<Index>& r = records[h];
      if (!undecided(r.p) || h == exclude) continue;
      const double dx = x - r.x;
      const double dy = y - r.y;
      const double dist = dx * dx + dy * dy;
      if (dist > limit_) continue;
      if (dist < best_) {
        best_ = dist;
        limit_ = best_ + GridFrame::TIE;
      }
      candidates_.push_back(Candidate{dist, h});
    }
  }

  // Pulls the data of coming iterations into the cache, as the uniform
  // grid does: list entry, record, top cell, and the cell of the unit with
  // its records, eight, six, four and two iterations ahead.
  void stage(const DrawForecast& forecast, std::uint64_t iterations, std::uint64_t removed) const {
    const std::uint64_t size = active_.size();
    const double rate = iterations > 0 ? static_cast<double>(removed) / static_cast<double>(iterations) : 1.0;
    for (int m = DrawForecast::DEPTH; m >= 2; m -= 2) {
      const double shrink = std::floor(rate * m + 0.5);
      if (shrink + 1.0 >= static_cast<double>(size)) continue;
      const std::uint64_t later = size - static_cast<std::uint64_t>(shrink);
      const Index* entry = &active_[forecast.position(m, later)];
      if (m == 8) {
        __builtin_prefetch(entry);
        continue;
      }
      const PlanarRecord<Index>& r = records_[*entry];
      if (m == 6) {
        __builtin_prefetch(&r);
      } else if (m == 4) {
        __builtin_prefetch(&cells_[cell_in(0, r.x, r.y)]);
      } else {
        const Index c = leaf(r.x, r.y);
        const char* a = reinterpret_cast<const char*>(records_.data() + cells_[c].begin);
        const char* b = reinterpret_cast<const char*>(records_.data() + cells_[c + 1].begin);
        for (const char* line = a; line < b; line += 64) __builtin_prefetch(line);
      }
    }
    __builtin_prefetch(&records_[active_.back()]);
  }

  void drop(Index h) {
    const PlanarRecord<Index>& r = records_[h];
    const Index pos = r.active_slot;
    const Index moved = active_.back();
    active_[pos] = moved;
    records_[moved].active_slot = pos;
    active_.pop_back();
    --cells_[leaf(r.x, r.y)].live;
  }

  // As for the uniform grid: the undecided homes renumbered 0, 1, ... in
  // the order of their old numbers, the decided ones dropped with their
  // selections written to `selected`.
  void compact(std::vector<bool>& selected) {
    const std::uint64_t cells = cells_.size() - 1;
    Index live = 0;
    for (std::uint64_t c = 0; c < cells; ++c) {
      const Index from = cells_[c].begin, to = cells_[c + 1].begin;
      cells_[c].begin = live;
      for (Index h = from; h != to; ++h) {
        const PlanarRecord<Index>& r = records_[h];
        if (!undecided(r.p)) {
          selected[r.unit] = r.p > 0.5;
          continue;
        }
        active_[r.active_slot] = live;
        records_[live++] = r;
      }
    }
    cells_[cells].begin = live;
    records_.resize(live);
  }

  std::vector<Grid> grids_;  // grid 0 covers all units
  std::vector<Cell> cells_;  // of all grids, and one past the last
  std::vector<PlanarRecord<Index>> records_;
  std::vector<Index> active_;
  std::vector<Candidate> candidates_;
  double best_ = 0.0;
  double limit_ = 0.0;
  std::vector<Index> ties_;
  std::vector<std::pair<Index, Index>> by_unit_;
};

// One coordinate: the nearest undecided units of a unit stand next to it
// in the order along the line. Homes number the undecided units by
// coordinate (equal coordinates by unit index); each home keeps its point,
// its state and links to the nearest undecided homes on either side, so a
// search reads a few neighbouring records. The ties are those of the tree:
// every unit within 1e-12 of the smallest squared distance, by unit index.
class LinePivot {
 public:
  // False, with nothing allocated, when more than `crowded` units share
  // one point (walking over them would be slow; the tree counts them).
  bool build(const PointView& points, Span<double> pi, std::uint64_t crowded) {
    const std::uint64_t n = pi.size();
    std::vector<std::pair<double, std::uint32_t>> sorted;
    for (std::uint64_t u = 0; u < n; ++u) {
      if (undecided(pi[u])) sorted.emplace_back(points.x(u), static_cast<std::uint32_t>(u));
    }
    std::sort(sorted.begin(), sorted.end());
    const std::uint64_t m = sorted.size();
    std::uint64_t run = 0;
    for (std::uint64_t h = 0; h < m; ++h) {
      run = h > 0 && sorted[h].first == sorted[h - 1].first ? run + 1 : 1;
      if (run > crowded) return false;
    }
    reserve_large_pages(homes_, m);
    homes_.resize(m);
    std::vector<std::uint32_t> home_of(n, NONE);
    for (std::uint64_t h = 0; h < m; ++h) {
      const std::uint32_t u = sorted[h].second;
      homes_[h] = Home{sorted[h].first, pi[u], 0, u, h > 0 ? static_cast<std::uint32_t>(h - 1) : NONE,
                       h + 1 < m ? static_cast<std::uint32_t>(h + 1) : NONE};
      home_of[u] = static_cast<std::uint32_t>(h);
    }
    std::vector<std::pair<double, std::uint32_t>>().swap(sorted);
    // The active list in increasing unit order.
    reserve_large_pages(active_, m);
    for (std::uint64_t u = 0; u < n; ++u) {
      if (home_of[u] == NONE) continue;
      homes_[home_of[u]].active_slot = static_cast<std::uint32_t>(active_.size());
      active_.push_back(home_of[u]);
    }
    return true;
  }

  // The local pivotal loop; false when the caller stopped it.
  bool run(EngineRng& rng) {
    Cancellation& cancel = current_cancellation();
    ties_.reserve(16);
    while (active_.size() >= 2) {
      if (cancel.poll()) return false;
      const std::uint32_t i = active_[rng.below(active_.size())];
      search(i);
      if (ties_.empty()) break;
      std::uint32_t j = ties_[0].second;
      const std::uint64_t pick = rng.below(ties_.size());
      if (ties_.size() > 1) {
        std::sort(ties_.begin(), ties_.end());
        j = ties_[pick].second;
      }
      pivot(homes_[i].p, homes_[j].p, rng.next_f64());
      if (!undecided(homes_[i].p)) drop(i);
      if (!undecided(homes_[j].p)) drop(j);
    }
    return true;
  }

  // The working probabilities back in unit order.
  void write(std::vector<double>& p) const {
    for (const Home& h : homes_) p[h.unit] = h.p;
  }

 private:
  static constexpr std::uint32_t NONE = UINT32_MAX;
  struct Home {
    double x;
    double p;
    std::uint32_t active_slot;
    std::uint32_t unit;
    std::uint32_t before;  // the nearest undecided home before it, or NONE
    std::uint32_t after;   // and after it
  };

  double distance(std::uint32_t h, double x) const {
    const double diff = x - homes_[h].x;
    double sum = 0.0;
    sum += diff * diff;
    return sum;
  }

  // The ties of home `i` as (unit, home): the squared distance grows
  // monotonically (in floating point too) with each home passed on either
  // side, so they form one run on each side.
  void search(std::uint32_t i) {
    ties_.clear();
    const double x = homes_[i].x;
    const std::uint32_t left = homes_[i].before, right = homes_[i].after;
    const double inf = std::numeric_limits<double>::infinity();
    const double to_left = left != NONE ? distance(left, x) : inf;
    const double to_right = right != NONE ? distance(right, x) : inf;
    const double limit = std::min(to_left, to_right) + 1e-12;
    for (std::uint32_t h = left; h != NONE && distance(h, x) <= limit; h = homes_[h].before) {
      ties_.emplace_back(homes_[h].unit, h);
    }
    for (std::uint32_t h = right; h != NONE && distance(h, x) <= limit; h = homes_[h].after) {
      ties_.emplace_back(homes_[h].unit, h);
    }
  }

  // Takes the decided home `h` out of the active list and the line.
  void drop(std::uint32_t h) {
    Home& home = homes_[h];
    const std::uint32_t moved = active_.back();
    active_[home.active_slot] = moved;
    homes_[moved].active_slot = home.active_slot;
    active_.pop_back();
    if (home.before != NONE) homes_[home.before].after = home.after;
    if (home.after != NONE) homes_[home.after].before = home.before;
  }

  std::vector<Home> homes_;
  std::vector<std::uint32_t> active_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ties_;
};

// Returns false, leaving `p` empty, when more than CROWDED_CELL units share
// a point; otherwise `p` holds the working probabilities (empty when the
// caller stopped the loop).
bool pivot_line(const PointView& points, Span<double> pi, std::vector<double>& p, EngineRng& rng) {
  Cancellation& cancel = current_cancellation();
  if (cancel.poll(pi.size())) return true;
  LinePivot line;
  if (!line.build(points, pi, CROWDED_CELL)) return false;
  if (cancel.poll(pi.size())) return true;
  if (!line.run(rng)) return true;
  p = pi.to_vector();
  line.write(p);
  return true;
}

// Returns false, leaving `out` empty, when the grid is crowded; otherwise
// `out` holds the outcome (empty when the caller stopped the loop).
bool pivot_planar(const PointView& points, Span<double> pi, PlanarOutcome& out, EngineRng& rng, bool wide) {
  const std::uint64_t n = pi.size();
  Cancellation& cancel = current_cancellation();
  // Setting up a large population takes a while of its own: the caller is
  // asked after the pass over it.
  if (cancel.poll(n)) return true;
  // Without a tree to fall back on, every grid is taken.
  const std::uint64_t crowded = n < NeighbourTree::MAX_UNITS ? CROWDED_CELL : UINT64_MAX;
  auto take = [&](auto& grid) {
    if (!grid.build(points, pi, crowded)) return false;
    if (cancel.poll(n)) return true;
    out.selected.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) out.selected[k] = pi[k] > 0.5;
    if (!grid.run(rng, out.selected)) return true;
    grid.write(out);
    return true;
  };
  if (n < UINT32_MAX && !wide) {
    {
      PlanarPivot<std::uint32_t> grid;
      if (take(grid)) return true;
    }
    NestedPivot nested;
    return take(nested);
  }
  PlanarPivot<std::uint64_t> grid;
  return take(grid);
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
  const PointView points{coords.data(), n, d, columns, coordinate_scale(coords, d, columns)};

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
      pivot_by_tree(PointSource{points.data, n, d, points.columns, points.scale}, p, rng);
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
