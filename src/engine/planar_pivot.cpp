// The local pivotal method in two coordinates on a uniform grid.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "large_pages.hpp"
#include "neighbour_tree.hpp"
#include "pivotal_steps.hpp"
#include "spatial_index.hpp"

namespace larkspur {
namespace pivotal {

namespace {

template <class Index>
class PlanarPivot {
 public:
  // False, with nothing allocated, when a cell holds more than `crowded`
  // units (the grid would search slowly).
  bool build(const PointView& points, Span<double> pi, std::uint64_t crowded) {
    const std::uint64_t n = pi.size();
    const UndecidedBox box = undecided_box(points, pi);
    const double min_x = box.min_x, max_x = box.max_x, min_y = box.min_y, max_y = box.max_y;
    const std::uint64_t m = box.count;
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
    if (place_by_rows(points, pi)) return true;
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

  // Places the records in two passes that each write to few places at a
  // time (writing each record straight to its home writes to a random place
  // of the whole array for every unit, slow once the records outgrow the
  // caches): first each row of cells receives its units in unit order, one
  // stream of writes per row; then each row, small enough for the caches,
  // is sorted into its cells through a buffer. The homes are the same:
  // cell by cell, and by unit index within a cell. False, with nothing
  // placed, when the widest row would need a buffer of more than a
  // sixteenth of the records.
  bool place_by_rows(const PointView& points, Span<double> pi) {
    const std::uint64_t n = pi.size(), m = records_.size();
    const std::uint64_t g = frame_.cells_per_side;
    std::uint64_t widest = 0;
    for (std::uint64_t row = 0; row < g; ++row) {
      widest = std::max<std::uint64_t>(widest, buckets_[(row + 1) * g].begin - buckets_[row * g].begin);
    }
    if (widest > std::max<std::uint64_t>(m / 16, 4096)) return false;
    {
      // Each row's next free place.
      std::vector<Index> next(g);
      for (std::uint64_t row = 0; row < g; ++row) next[row] = buckets_[row * g].begin;
      Index k = 0;
      for (std::uint64_t u = 0; u < n; ++u) {
        if (!undecided(pi[u])) continue;
        const double x = points.x(u), y = points.y(u);
        records_[next[frame_.cell_y(y)]++] = PlanarRecord<Index>{x, y, pi[u], k++, static_cast<Index>(u)};
      }
    }
    std::vector<PlanarRecord<Index>, DefaultInitAllocator<PlanarRecord<Index>>> buffer(widest);
    for (std::uint64_t row = 0; row < g; ++row) {
      PlanarBucket<Index>* cells = buckets_.data() + row * g;
      const Index from = cells[0].begin, to = cells[g].begin;
      for (Index h = from; h != to; ++h) {
        const PlanarRecord<Index>& r = records_[h];
        PlanarBucket<Index>& b = cells[frame_.cell_x(r.x)];
        buffer[b.begin + b.size++ - from] = r;
      }
      for (Index h = from; h != to; ++h) {
        records_[h] = buffer[h - from];
        active_[records_[h].active_slot] = h;
      }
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
    // Each search reads the buckets of three rows of cells, far apart once
    // the grid is large: large pages keep them within the address cache.
    if (buckets_.capacity() < cells + 1) {
      std::vector<PlanarBucket<Index>>().swap(buckets_);
      reserve_large_pages(buckets_, cells + 1);
    }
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
  bool run(EngineRng& rng, std::vector<bool>& selected) { return ::larkspur::pivotal::run_grid_loop(*this, rng, selected); }

  // The units still recorded: the decided ones' selections, and the
  // undecided ones in `out.open`.
  void write(PlanarOutcome& out) const { write_records(records_, out); }

 private:
  template <class Grid>
  friend bool ::larkspur::pivotal::run_grid_loop(Grid& grid, EngineRng& rng, std::vector<bool>& selected);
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
  const std::uint64_t g = frame_.cells_per_side;
  const Index* entries[DrawForecast::DEPTH / 2];  // 8, 6, 4, 2 iterations ahead
  forecast.staged(active_.data(), active_.size(), iterations, removed, entries);
  if (entries[0]) __builtin_prefetch(entries[0]);
  if (entries[1]) __builtin_prefetch(&records_[*entries[1]]);
  for (int k = 2; k < 4; ++k) {
    if (!entries[k]) continue;
    const PlanarRecord<Index>& r = records_[*entries[k]];
    const std::uint64_t cx = frame_.cell_x(r.x), cy = frame_.cell_y(r.y);
    const std::uint64_t x0 = cx > 0 ? cx - 1 : 0, x1 = cx + 1 < g ? cx + 1 : cx;
    const std::uint64_t y0 = cy > 0 ? cy - 1 : 0, y1 = cy + 1 < g ? cy + 1 : cy;
    for (std::uint64_t row = y0; row <= y1; ++row) {
      // The cells of a row segment own one consecutive range of homes.
      if (k == 2) {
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
  // A function that only reads and prefetches looks to the compiler like
  // one without effect, whose calls it may drop: the fence keeps them.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

template <class Index>
void PlanarPivot<Index>::compact(std::vector<bool>& selected) {
  compact_records(buckets_, records_, active_, selected);
}


}  // namespace

bool pivot_planar(const PointView& points, Span<double> pi, PlanarOutcome& out, EngineRng& rng, bool wide) {
  const std::uint64_t n = pi.size();
  Cancellation& cancel = current_cancellation();
  // Setting up a large population takes a while of its own: the caller is
  // asked after the pass over it.
  if (cancel.poll(n)) return true;
  // Without a tree to fall back on, every grid is taken.
  const std::uint64_t crowded = n < NeighbourTree::MAX_UNITS ? CROWDED_CELL : UINT64_MAX;
  if (n < UINT32_MAX && !wide) {
    {
      PlanarPivot<std::uint32_t> grid;
      if (run_grid(grid, points, pi, crowded, out, rng)) return true;
    }
    return pivot_nested(points, pi, crowded, out, rng);
  }
  PlanarPivot<std::uint64_t> grid;
  return run_grid(grid, points, pi, crowded, out, rng);
}

}  // namespace pivotal
}  // namespace larkspur
