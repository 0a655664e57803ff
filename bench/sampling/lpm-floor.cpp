// The memory traffic of the planar local pivotal loop without its search:
// the same kind of grid and records as the engine's uniform grid (32-byte
// records cell by cell, a list of undecided homes, per-cell buckets, large
// pages asked for), the same draws (a position in the shrinking list, the
// tie draw, the competition draw), the same staging of coming iterations
// eight to two steps ahead, removals by swap with the last entry,
// compactions at the same points; but instead of the nearest undecided
// unit, the partner is the first undecided unit met in the 3 x 3 cells
// around the drawn one (the rings further out when those are empty). Every
// record of those nine cells is read, as the search reads them, but no
// distance is computed. Its time is what the loop costs in memory and
// draws alone: the floor under any exact search on this layout.
// Build:
//   g++ -O2 -std=c++17 -ffp-contract=off -Isrc/engine bench/sampling/lpm-floor.cpp
//       build/engine/liblarkspur_engine.a -o build/lpm-floor
// Usage: build/lpm-floor N [SEED] [STAGE]   (STAGE 0 runs without staging)
//   FLOOR_MINIMAL=1: each iteration only draws a unit and removes it (no
//     partner, no cells read);
//   FLOOR_SPLIT=1: the cells' points are read from an array of 16-byte
//     points apart from the records (the partner's record then misses);
//   FLOOR_SMALL_PAGES=1: no large pages asked for.
// Prints the CPU seconds of the build and of the loop (and of the
// compactions in it), the iterations, and how often the list position
// staged six iterations ahead was the one drawn.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "cpu-clock.hpp"

#include "large_pages.hpp"
#include "pivotal_steps.hpp"
#include "rng.hpp"
#include "spatial_index.hpp"

namespace {

using namespace larkspur;
using namespace larkspur::pivotal;
using Index = std::uint32_t;
using Record = PlanarRecord<Index>;
using Bucket = PlanarBucket<Index>;

struct Floor {
  GridFrame frame;
  std::vector<Record, DefaultInitAllocator<Record>> records;
  std::vector<Index, DefaultInitAllocator<Index>> active;
  std::vector<Bucket> buckets;
  std::vector<bool> selected;
  // With `split`, the searches read the points from a second array of
  // 16-byte points (x set to NaN once decided) instead of the records.
  struct Point {
    double x, y;
  };
  bool split = std::getenv("FLOOR_SPLIT") != nullptr;
  // With `minimal`, each iteration only draws a unit and removes it.
  bool minimal = std::getenv("FLOOR_MINIMAL") != nullptr;
  std::vector<Point, DefaultInitAllocator<Point>> points;
  bool large = std::getenv("FLOOR_SMALL_PAGES") == nullptr;
  double compacting = 0.0;  // CPU seconds spent compacting

  // Records cell by cell, by unit within a cell: each row of cells first
  // receives its units in unit order, then is sorted into its cells.
  void build(const std::vector<double>& xy, const std::vector<double>& pi) {
    const std::uint64_t n = pi.size();
    frame = GridFrame::fit(0.0, 1.0, 0.0, 1.0, n);
    double lo_x = 1e300, hi_x = -1e300, lo_y = 1e300, hi_y = -1e300;
    for (std::uint64_t u = 0; u < n; ++u) {
      lo_x = std::min(lo_x, xy[2 * u]);
      hi_x = std::max(hi_x, xy[2 * u]);
      lo_y = std::min(lo_y, xy[2 * u + 1]);
      hi_y = std::max(hi_y, xy[2 * u + 1]);
    }
    frame = GridFrame::fit(lo_x, hi_x, lo_y, hi_y, n);
    const std::uint64_t g = frame.cells_per_side, cells = g * g;
    if (large) reserve_large_pages(buckets, cells + 1);
    buckets.assign(cells + 1, Bucket{0, 0});
    for (std::uint64_t u = 0; u < n; ++u) ++buckets[frame.cell(xy[2 * u], xy[2 * u + 1])].size;
    for (std::uint64_t c = 0; c < cells; ++c) {
      buckets[c + 1].begin = buckets[c].begin + buckets[c].size;
      buckets[c].size = 0;
    }
    if (large) {
      reserve_large_pages(records, n);
      reserve_large_pages(active, n);
    }
    records.resize(n);
    active.resize(n);
    std::vector<Index> next(g);
    for (std::uint64_t row = 0; row < g; ++row) next[row] = buckets[row * g].begin;
    for (std::uint64_t u = 0; u < n; ++u) {
      const double x = xy[2 * u], y = xy[2 * u + 1];
      records[next[frame.cell_y(y)]++] = Record{x, y, pi[u], static_cast<Index>(u), static_cast<Index>(u)};
    }
    std::uint64_t widest = 0;
    for (std::uint64_t row = 0; row < g; ++row) {
      widest = std::max<std::uint64_t>(widest, buckets[(row + 1) * g].begin - buckets[row * g].begin);
    }
    std::vector<Record> buffer(widest);
    for (std::uint64_t row = 0; row < g; ++row) {
      Bucket* cells_of_row = buckets.data() + row * g;
      const Index from = cells_of_row[0].begin, to = cells_of_row[g].begin;
      for (Index h = from; h != to; ++h) {
        const Record& r = records[h];
        Bucket& b = cells_of_row[frame.cell_x(r.x)];
        buffer[b.begin + b.size++ - from] = r;
      }
      for (Index h = from; h != to; ++h) {
        records[h] = buffer[h - from];
        active[records[h].active_slot] = h;
      }
    }
    selected.assign(n, false);
    if (split) {
      if (large) reserve_large_pages(points, n);
      points.resize(n);
      for (std::uint64_t h = 0; h < n; ++h) points[h] = Point{records[h].x, records[h].y};
    }
  }

  void compact_split() {
    const std::uint64_t count = buckets.size() - 1;
    Index live = 0;
    for (std::uint64_t c = 0; c < count; ++c) {
      const Index from = buckets[c].begin, to = buckets[c + 1].begin;
      buckets[c].begin = live;
      for (Index h = from; h != to; ++h) {
        const Record& r = records[h];
        if (!undecided(r.p)) {
          selected[r.unit] = r.p > 0.5;
          continue;
        }
        active[r.active_slot] = live;
        points[live] = points[h];
        records[live++] = r;
      }
    }
    buckets[count].begin = live;
    records.resize(live);
    points.resize(live);
  }

  // The first undecided home other than `exclude` in cell (bx, by), or
  // `none`; every record of the cell is read.
  Index first_in(std::int64_t bx, std::int64_t by, Index exclude, Index none) const {
    const std::uint64_t cell = static_cast<std::uint64_t>(bx) + static_cast<std::uint64_t>(by) * frame.cells_per_side;
    Index found = none;
    if (buckets[cell].size == 0) return found;
    const Index end = buckets[cell + 1].begin;
    if (split) {
      for (Index h = buckets[cell].begin; h != end; ++h) {
        if (found == none && h != exclude && !std::isnan(points[h].x)) found = h;
      }
      return found;
    }
    for (Index h = buckets[cell].begin; h != end; ++h) {
      if (found == none && h != exclude && undecided(records[h].p)) found = h;
    }
    return found;
  }

  Index partner(Index i) const {
    constexpr Index NONE = static_cast<Index>(-1);
    const Record& r = records[i];
    const std::int64_t cx = static_cast<std::int64_t>(frame.cell_x(r.x));
    const std::int64_t cy = static_cast<std::int64_t>(frame.cell_y(r.y));
    const std::int64_t g = static_cast<std::int64_t>(frame.cells_per_side);
    Index j = NONE;
    for (std::int64_t ring = 0; ring <= 2 * g + 1; ++ring) {
      const bool touched = frame.visit_ring(cx, cy, ring, [&](std::int64_t bx, std::int64_t by) {
        const Index f = first_in(bx, by, i, NONE);
        if (j == NONE) j = f;
      });
      // The 3 x 3 cells are always read, as a search reads them.
      if (ring >= 1 && j != NONE) break;
      if (ring > 0 && !touched) break;
    }
    return j;
  }

  void drop(Index h) {
    const Record& r = records[h];
    const Index pos = r.active_slot;
    const Index moved = active.back();
    active[pos] = moved;
    records[moved].active_slot = pos;
    active.pop_back();
    --buckets[frame.cell(r.x, r.y)].size;
    if (split) points[h].x = std::numeric_limits<double>::quiet_NaN();
  }

  // As the engine's planar staging.
  // Returns the list position staged six iterations ahead, or -1.
  std::int64_t stage(const DrawForecast& forecast, std::uint64_t iterations, std::uint64_t removed) const {
    const std::uint64_t g = frame.cells_per_side;
    const Index* entries[DrawForecast::DEPTH / 2];  // 8, 6, 4, 2 iterations ahead
    forecast.staged(active.data(), active.size(), iterations, removed, entries);
    if (entries[0]) __builtin_prefetch(entries[0]);
    if (entries[1]) {
      __builtin_prefetch(&records[*entries[1]]);
      if (split) __builtin_prefetch(&points[*entries[1]]);
    }
    for (int k = 2; k < 4; ++k) {
      if (!entries[k]) continue;
      const Record& r = records[*entries[k]];
      const std::uint64_t cx = frame.cell_x(r.x), cy = frame.cell_y(r.y);
      const std::uint64_t x0 = cx > 0 ? cx - 1 : 0, x1 = cx + 1 < g ? cx + 1 : cx;
      const std::uint64_t y0 = cy > 0 ? cy - 1 : 0, y1 = cy + 1 < g ? cy + 1 : cy;
      for (std::uint64_t row = y0; row <= y1; ++row) {
        if (k == 2) {
          __builtin_prefetch(&buckets[x0 + row * g]);
          __builtin_prefetch(&buckets[x1 + row * g + 1]);
          continue;
        }
        const std::uint64_t from = buckets[x0 + row * g].begin, to = buckets[x1 + row * g + 1].begin;
        const char* a = split ? reinterpret_cast<const char*>(points.data() + from)
                              : reinterpret_cast<const char*>(records.data() + from);
        const char* b = split ? reinterpret_cast<const char*>(points.data() + to)
                              : reinterpret_cast<const char*>(records.data() + to);
        for (const char* line = a; line < b; line += 64) __builtin_prefetch(line);
      }
    }
    __builtin_prefetch(&records[active.back()]);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return entries[1] ? entries[1] - active.data() : -1;
  }

  // Staged list positions, by the iteration they were staged for.
  struct Guess {
    std::uint64_t iteration;
    std::uint64_t position;
  };

  std::uint64_t run(EngineRng& rng, bool staged, std::uint64_t& hits, std::uint64_t& guessed) {
    DrawForecast forecast(rng);
    std::uint64_t iterations = 0, removed = 0, recorded = records.size();
    // The position staged six iterations ahead (the one whose record is
    // pulled in), kept to compare with the draw.
    Guess guesses[8] = {};
    hits = guessed = 0;
    while (active.size() >= 2) {
      if (active.size() <= recorded / 2 && active.size() >= COMPACT_FLOOR) {
        const double c0 = cpu_seconds();
        if (split) {
          compact_split();
        } else {
          compact_records(buckets, records, active, selected);
        }
        compacting += cpu_seconds() - c0;
        recorded = active.size();
      }
      const std::uint64_t position = rng.below(active.size());
      const Guess& g = guesses[iterations % 8];
      if (g.iteration == iterations + 1) {
        ++guessed;
        if (g.position == position) ++hits;
      }
      const Index i = active[position];
      if (staged) {
        const std::int64_t six_ahead = stage(forecast, iterations, removed);
        if (six_ahead >= 0) guesses[(iterations + 6) % 8] = Guess{iterations + 7, static_cast<std::uint64_t>(six_ahead)};
        forecast.advance();
      }
      if (minimal) {
        // Only the draw and the removal of the drawn unit.
        (void)rng.below(1);
        (void)rng.next_f64();
        records[i].p = 0.0;
        drop(i);
        ++removed;
        ++iterations;
        continue;
      }
      const Index j = partner(i);
      if (j == static_cast<Index>(-1)) break;
      (void)rng.below(1);  // the tie draw
      pivot(records[i].p, records[j].p, rng.next_f64());
      ++iterations;
      if (!undecided(records[i].p)) {
        drop(i);
        ++removed;
      }
      if (!undecided(records[j].p)) {
        drop(j);
        ++removed;
      }
    }
    return iterations;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s N [SEED] [STAGE]\n", argv[0]);
    return 2;
  }
  const std::uint64_t n = static_cast<std::uint64_t>(std::atof(argv[1]));
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const bool staged = argc > 3 ? std::atoi(argv[3]) != 0 : true;
  std::vector<double> xy(2 * n);
  {
    std::mt19937_64 gen(1);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    for (double& v : xy) v = unif(gen);
  }
  const std::vector<double> pi(n, 0.01);
  Floor floor;
  EngineRng rng = EngineRng::from_seed(seed);
  const double t0 = cpu_seconds();
  floor.build(xy, pi);
  const double t1 = cpu_seconds();
  std::uint64_t hits = 0, guessed = 0;
  const std::uint64_t iterations = floor.run(rng, staged, hits, guessed);
  const double t2 = cpu_seconds();
  std::uint64_t chosen = 0;
  for (const Record& r : floor.records) chosen += r.p > 0.5;
  for (bool s : floor.selected) chosen += s;
  std::printf("floor%s N=%-9llu staged=%d build %.3f s  loop %.3f s (compacting %.3f s)  total %.3f s  iterations %llu  selected %llu  "
              "staged draw hits %.4f\n",
              floor.minimal ? "-minimal" : floor.split ? "-split" : "", static_cast<unsigned long long>(n), staged ? 1 : 0, t1 - t0, t2 - t1, floor.compacting, t2 - t0,
              static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(chosen),
              guessed ? static_cast<double>(hits) / static_cast<double>(guessed) : 0.0);
  return 0;
}
