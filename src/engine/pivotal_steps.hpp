// The pieces that the local pivotal method's searches share: the working
// probabilities and the competition between two units, the caller's points,
// the list of undecided units, the forecast of coming draws, and what the
// planar searches hand back. Each search (uniform grid, nested grids, the
// line) has its own source; the method itself, which picks the search, and
// the k-d tree and full-scan loops are in sampling.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "cancel.hpp"
#include "common.hpp"
#include "neighbour_tree.hpp"
#include "rng.hpp"

namespace larkspur {
namespace pivotal {

constexpr double DECIDED_LOW = 1e-12;
constexpr double DECIDED_HIGH = 0.999999999999;

inline bool undecided(double p) { return p > DECIDED_LOW && p < DECIDED_HIGH; }

// The N x d coordinates as the caller holds them (the tree's PointSource:
// rows or columns, each value times an exact power-of-two scale as it is
// read), with what the grids and the line read of them. The planar and
// line searches read their points through it into their own records, so
// neither the caller's layout nor the scale costs a copy of all points.
struct PointView : PointSource {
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

// The box around the undecided units' points, and how many they are.
struct UndecidedBox {
  double min_x, max_x, min_y, max_y;
  std::uint64_t count;
};

inline UndecidedBox undecided_box(const PointView& points, Span<double> pi) {
  UndecidedBox b{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                 std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0};
  for (std::uint64_t u = 0; u < pi.size(); ++u) {
    if (!undecided(pi[u])) continue;
    ++b.count;
    const double x = points.x(u), y = points.y(u);
    b.min_x = std::min(b.min_x, x);
    b.max_x = std::max(b.max_x, x);
    b.min_y = std::min(b.min_y, y);
    b.max_y = std::max(b.max_y, y);
  }
  return b;
}

// One competition: the pair keeps its total a + b, and one of the two moves
// to 0 (when the total is below 1) or to 1.
inline void pivot(double& p_i, double& p_j, double u) {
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
  // What the loops stage: the places in `list` (the `size` undecided units
  // now) that the draws DEPTH, DEPTH - 2, ..., 2 iterations from now will
  // pick, in that order, the list's size then guessed from the rate of
  // removals so far (`removed` in `iterations`); null where the list may
  // be too short by then. A wrong guess only wastes a prefetch.
  template <class Index>
  void staged(const Index* list, std::uint64_t size, std::uint64_t iterations, std::uint64_t removed,
              const Index* (&entries)[DEPTH / 2]) const {
    const double rate = iterations > 0 ? static_cast<double>(removed) / static_cast<double>(iterations) : 1.0;
    for (int k = 0; k < DEPTH / 2; ++k) {
      const int m = DEPTH - 2 * k;
      const double shrink = std::floor(rate * m + 0.5);
      entries[k] = shrink + 1.0 >= static_cast<double>(size)
                       ? nullptr
                       : list + position(m, size - static_cast<std::uint64_t>(shrink));
    }
  }

 private:
  void skip(int k) {
    for (int i = 0; i < k; ++i) ahead_.next_u64();
  }
  EngineRng ahead_;
  double first_[DEPTH];
};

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

// The grids' records are compacted each time half of the undecided units
// are decided, while they are this many or more.
constexpr std::uint64_t COMPACT_FLOOR = 16384;

// The local pivotal loop of the grids; false when the caller stopped it.
// Each iteration draws an undecided unit, asks the grid for its nearest
// undecided units (the ties), draws one of them by increasing unit index and
// lets the two compete; a decided unit leaves the grid. The records are
// compacted each time half of the units still recorded are decided.
template <class Grid>
bool run_grid_loop(Grid& grid, EngineRng& rng, std::vector<bool>& selected) {
  using Index = typename std::remove_reference_t<decltype(grid.active_)>::value_type;
  auto& records = grid.records_;
  auto& active = grid.active_;
  auto& ties = grid.ties_;
  auto& by_unit = grid.by_unit_;
  Cancellation& cancel = current_cancellation();
  ties.reserve(16);
  // Staging pays only once the records outgrow the caches.
  const bool staged = records.size() >= 50000;
  DrawForecast forecast(rng);
  std::uint64_t iterations = 0, removed = 0;
  std::uint64_t recorded = records.size();
  while (active.size() >= 2) {
    if (cancel.poll()) return false;
    if (active.size() <= recorded / 2 && active.size() >= COMPACT_FLOOR) {
      grid.compact(selected);
      recorded = active.size();
    }
    const Index i = active[rng.below(active.size())];
    if (staged) {
      grid.stage(forecast, iterations, removed);
      forecast.advance();
    }
    grid.search(records[i].x, records[i].y, i);
    if (ties.empty()) break;
    Index j = ties[0];
    const std::uint64_t pick = rng.below(ties.size());
    if (ties.size() > 1) {
      by_unit.clear();
      for (Index h : ties) by_unit.emplace_back(records[h].unit, h);
      std::sort(by_unit.begin(), by_unit.end());
      j = by_unit[pick].second;
    }
    pivot(records[i].p, records[j].p, rng.next_f64());
    ++iterations;
    if (!undecided(records[i].p)) {
      grid.drop(i);
      ++removed;
    }
    if (!undecided(records[j].p)) {
      grid.drop(j);
      ++removed;
    }
  }
  return true;
}

// Compaction of a grid's records: the undecided ones move towards the
// front cell by cell, keeping their order, and tell the active list their
// new numbers; the decided ones leave with their selections written to
// `selected`. `cells` holds each cell's first record and one past the last.
template <class Cells, class Records, class Active>
void compact_records(Cells& cells, Records& records, Active& active, std::vector<bool>& selected) {
  using Index = typename Active::value_type;
  const std::uint64_t count = cells.size() - 1;
  Index live = 0;
  for (std::uint64_t c = 0; c < count; ++c) {
    const Index from = cells[c].begin, to = cells[c + 1].begin;
    cells[c].begin = live;
    for (Index h = from; h != to; ++h) {
      const auto& r = records[h];
      if (!undecided(r.p)) {
        selected[r.unit] = r.p > 0.5;
        continue;
      }
      active[r.active_slot] = live;
      records[live++] = r;
    }
  }
  cells[count].begin = live;
  records.resize(live);
}

// The units still recorded by a grid: the decided ones' selections, and the
// undecided ones in `out.open`, by increasing unit index.
template <class Records>
void write_records(const Records& records, PlanarOutcome& out) {
  for (const auto& r : records) {
    if (undecided(r.p)) {
      out.open.emplace_back(r.unit, r.p);
    } else {
      out.selected[r.unit] = r.p > 0.5;
    }
  }
  std::sort(out.open.begin(), out.open.end());
}

// Builds `grid` over the undecided units and runs the loop on it. False,
// with nothing decided, when the grid would be crowded (a cell holding more
// than `crowded` units); otherwise `out` holds the outcome (empty when the
// caller stopped the loop).
template <class Grid>
bool run_grid(Grid& grid, const PointView& points, Span<double> pi, std::uint64_t crowded, PlanarOutcome& out,
              EngineRng& rng) {
  const std::uint64_t n = pi.size();
  Cancellation& cancel = current_cancellation();
  if (!grid.build(points, pi, crowded)) return false;
  if (cancel.poll(n)) return true;
  out.selected.resize(n);
  for (std::uint64_t k = 0; k < n; ++k) out.selected[k] = pi[k] > 0.5;
  if (!grid.run(rng, out.selected)) return true;
  grid.write(out);
  return true;
}

// Two coordinates on the uniform grid, or on nested grids where it would be
// crowded (`wide`: indices of 64 bits, uniform grid only). Returns false,
// leaving `out` empty, when even those are crowded; otherwise `out` holds
// the outcome (empty when the caller stopped the loop).
bool pivot_planar(const PointView& points, Span<double> pi, PlanarOutcome& out, EngineRng& rng, bool wide);

// Two coordinates on nested grids; as run_grid().
bool pivot_nested(const PointView& points, Span<double> pi, std::uint64_t crowded, PlanarOutcome& out,
                  EngineRng& rng);

// One coordinate, along the line. Returns false, leaving `p` empty, when
// more than CROWDED_CELL units share a point; otherwise `p` holds the
// working probabilities (empty when the caller stopped the loop).
bool pivot_line(const PointView& points, Span<double> pi, std::vector<double>& p, EngineRng& rng);

}  // namespace pivotal
}  // namespace larkspur
