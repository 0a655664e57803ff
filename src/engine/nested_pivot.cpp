// The local pivotal method in two coordinates on nested grids.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "large_pages.hpp"
#include "pivotal_steps.hpp"
#include "spatial_index.hpp"

namespace larkspur {
namespace pivotal {

namespace {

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
    const UndecidedBox box = undecided_box(points, pi);
    const double min_x = box.min_x, max_x = box.max_x, min_y = box.min_y, max_y = box.max_y;
    const std::uint64_t m = box.count;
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
  bool run(EngineRng& rng, std::vector<bool>& selected) { return ::larkspur::pivotal::run_grid_loop(*this, rng, selected); }


  void write(PlanarOutcome& out) const { write_records(records_, out); }

 private:
  template <class Grid>
  friend bool ::larkspur::pivotal::run_grid_loop(Grid& grid, EngineRng& rng, std::vector<bool>& selected);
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
    const Index* entries[DrawForecast::DEPTH / 2];  // 8, 6, 4, 2 iterations ahead
    forecast.staged(active_.data(), active_.size(), iterations, removed, entries);
    if (entries[0]) __builtin_prefetch(entries[0]);
    if (entries[1]) __builtin_prefetch(&records_[*entries[1]]);
    if (entries[2]) {
      const PlanarRecord<Index>& r = records_[*entries[2]];
      __builtin_prefetch(&cells_[cell_in(0, r.x, r.y)]);
    }
    if (entries[3]) {
      const PlanarRecord<Index>& r = records_[*entries[3]];
      const Index c = leaf(r.x, r.y);
      const char* a = reinterpret_cast<const char*>(records_.data() + cells_[c].begin);
      const char* b = reinterpret_cast<const char*>(records_.data() + cells_[c + 1].begin);
      for (const char* line = a; line < b; line += 64) __builtin_prefetch(line);
    }
    __builtin_prefetch(&records_[active_.back()]);
    // A function that only reads and prefetches looks to the compiler like
    // one without effect, whose calls it may drop: the fence keeps them.
    std::atomic_signal_fence(std::memory_order_seq_cst);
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
  void compact(std::vector<bool>& selected) { compact_records(cells_, records_, active_, selected); }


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

}  // namespace

bool pivot_nested(const PointView& points, Span<double> pi, std::uint64_t crowded, PlanarOutcome& out,
                  EngineRng& rng) {
  NestedPivot nested;
  return run_grid(nested, points, pi, crowded, out, rng);
}

}  // namespace pivotal
}  // namespace larkspur
