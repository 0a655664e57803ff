// The memory traffic of the local pivotal method's uniform grid, step by
// step: replays the grid's loop (planar_pivot.cpp, included here to reach
// its records) on uniform points with probabilities 0.01 and, for a window
// of its steps, counts the cache lines that each step touches, by array and
// by place in the chain of dependent reads, with the misses of a
// least-recently-used cache model (32 MB by default) and of a 3072-entry
// model of 4 KiB address translations. The staging of coming iterations is
// modelled as the loop does it (prefetched lines enter the cache model), so
// the misses left at the other places are the ones the staging does not
// hide. Slow: use windows of a few per cent of the steps. The replayed
// search and staging follow planar_pivot.cpp and must follow its changes.
// Build: g++ -O2 -std=c++17 -ffp-contract=off -Isrc/engine bench/sampling/lpm-lines.cpp \
//          build/engine/liblarkspur_engine.a -o build/lpm-lines
// Usage: build/lpm-lines N FROM TO [CACHE_MB] [STAGED]
//   FROM, TO: the window as fractions of the run (e.g. 0.10 0.11);
//   STAGED 0 leaves the staging out of the model.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>
#include <limits>
#include <optional>
#include <variant>
#include <stdexcept>
#include <memory>
#include <utility>
#include <type_traits>
#define private public
#include "planar_pivot.cpp"
#undef private
using namespace larkspur;
using namespace larkspur::pivotal;

struct Lru {
  size_t cap; std::list<uint64_t> order; std::unordered_map<uint64_t, std::list<uint64_t>::iterator> where;
  explicit Lru(size_t c) : cap(c) { where.reserve(c * 2); }
  bool touch(uint64_t key) {  // true on a miss
    auto it = where.find(key);
    if (it != where.end()) { order.splice(order.begin(), order, it->second); return false; }
    order.push_front(key); where[key] = order.begin();
    if (order.size() > cap) { where.erase(order.back()); order.pop_back(); }
    return true;
  }
};

enum Tag { T_ENTRY, T_REC_I, T_BUCK1, T_REC1, T_BUCK2, T_REC2, T_SORT, T_BACK, T_REC_MOVED, T_ACT_J, T_BUCK_DROP, T_STAGE, NTAGS };
const char* names[] = {"active[pos] (drawn entry)", "records[i]", "buckets ring<=1", "records ring<=1",
                       "buckets ring>=2", "records ring>=2", "records ties sort", "active.back()",
                       "records[moved]", "active[slot of j]", "buckets drop", "stage prefetches"};
struct Counter { double lines[NTAGS] = {}, misses[NTAGS] = {}, tlb[NTAGS] = {}; };

int main(int argc, char** argv) {
  const uint64_t n = std::atof(argv[1]);
  const double from = std::atof(argv[2]), to = std::atof(argv[3]);  // window as fractions of the run
  const size_t cache_mb = argc > 4 ? std::atoi(argv[4]) : 32;
  const bool prefetch = argc > 5 ? std::atoi(argv[5]) : 1;
  std::mt19937_64 gen(1); std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::vector<double> xs(2 * n); for (double& v : xs) v = unif(gen);
  std::vector<double> pi(n, 0.01);
  PointView points{{xs.data(), n, 2, false, 1.0}};
  PlanarPivot<uint32_t> grid;
  grid.build(points, Span<double>(pi), UINT64_MAX);
  std::vector<bool> selected(n);
  EngineRng rng = EngineRng::from_seed(1);
  auto& records = grid.records_; auto& active = grid.active_; auto& ties = grid.ties_; auto& by_unit = grid.by_unit_;
  Lru cache(cache_mb * 16384), tlb(3072);
  Counter c; uint64_t traced = 0;
  const uint64_t total = n - n / 100;
  const uint64_t start = from * total, stop = to * total, warm = start > 200000 ? start - 200000 : 0;
  bool tracing = false, measuring = false;
  auto touch = [&](const void* p, Tag t) {
    if (!tracing) return;
    const uint64_t line = reinterpret_cast<uintptr_t>(p) >> 6;
    const bool miss = cache.touch(line);
    const bool tmiss = tlb.touch(line >> 6);
    if (measuring) { c.lines[t] += 1; c.misses[t] += miss; c.tlb[t] += tmiss; }
  };
  auto range = [&](const void* a, const void* b, Tag t) {
    for (uintptr_t l = reinterpret_cast<uintptr_t>(a) >> 6; l <= (reinterpret_cast<uintptr_t>(b) - 1) >> 6; ++l) touch(reinterpret_cast<void*>(l << 6), t);
  };
  DrawForecast forecast(rng);
  uint64_t iterations = 0, removed = 0, recorded = records.size();
  std::vector<int> rings_hist(64);
  while (active.size() >= 2) {
    tracing = iterations >= warm && iterations < stop; measuring = iterations >= start && iterations < stop;
    if (iterations >= stop) break;
    if (active.size() <= recorded / 2 && active.size() >= COMPACT_FLOOR) { grid.compact(selected); recorded = active.size(); }
    const uint64_t pos = rng.below(active.size());
    touch(&active[pos], T_ENTRY);
    const uint32_t i = active[pos];
    if (prefetch && records.size() >= 50000 && tracing) {
      // the stage's prefetches, as planar_pivot stages them
      const uint64_t size = active.size(); const uint64_t g = grid.frame_.cells_per_side;
      const double rate = iterations > 0 ? double(removed) / double(iterations) : 1.0;
      for (int m = DrawForecast::DEPTH; m >= 2; m -= 2) {
        const double shrink = std::floor(rate * m + 0.5);
        if (shrink + 1.0 >= double(size)) continue;
        const uint64_t later = size - uint64_t(shrink);
        const uint32_t* entry = &active[forecast.position(m, later)];
        if (m == 8) { touch(entry, T_STAGE); continue; }
        const auto& r = records[*entry];
        if (m == 6) { touch(&r, T_STAGE); continue; }
        const uint64_t cx = grid.frame_.cell_x(r.x), cy = grid.frame_.cell_y(r.y);
        const uint64_t x0 = cx > 0 ? cx - 1 : 0, x1 = cx + 1 < g ? cx + 1 : cx;
        const uint64_t y0 = cy > 0 ? cy - 1 : 0, y1 = cy + 1 < g ? cy + 1 : cy;
        for (uint64_t row = y0; row <= y1; ++row) {
          if (m == 4) { touch(&grid.buckets_[x0 + row * g], T_STAGE); touch(&grid.buckets_[x1 + row * g + 1], T_STAGE); continue; }
          const uint64_t a = grid.buckets_[x0 + row * g].begin, b = grid.buckets_[x1 + row * g + 1].begin;
          if (b > a) range(&records[a], &records[b], T_STAGE);
        }
      }
      touch(&records[active.back()], T_STAGE);
    }
    if (records.size() >= 50000) forecast.advance();
    touch(&records[i], T_REC_I);
    // the search, as PlanarPivot::search
    {
      const double x = records[i].x, y = records[i].y;
      ties.clear(); double best = std::numeric_limits<double>::infinity();
      const auto& frame = grid.frame_; const uint64_t g = frame.cells_per_side;
      const int64_t cx = frame.cell_x(x), cy = frame.cell_y(y);
      int maxr = 0;
      frame.visit_rings_at(x, y, best, [&](int64_t bx, int64_t by) {
        const int r = std::max(std::llabs(bx - cx), std::llabs(by - cy)); maxr = std::max(maxr, r);
        if (frame.gap_squared(bx, by, x, y, grid.slack_) > best + 2 * GridFrame::TIE) return;
        const uint64_t cell = bx + by * g;
        touch(&grid.buckets_[cell], r <= 1 ? T_BUCK1 : T_BUCK2);
        if (grid.buckets_[cell].size == 0) return;
        touch(&grid.buckets_[cell + 1], r <= 1 ? T_BUCK1 : T_BUCK2);
        const uint32_t end = grid.buckets_[cell + 1].begin;
        range(&records[grid.buckets_[cell].begin], &records[end], r <= 1 ? T_REC1 : T_REC2);
        for (uint32_t h = grid.buckets_[cell].begin; h != end; ++h) {
          const auto& rr = records[h];
          if (!undecided(rr.p) || h == i) continue;
          const double dx = rr.x - x, dy = rr.y - y, dist = dx * dx + dy * dy;
          if (dist < best - GridFrame::TIE) { best = dist; ties.clear(); ties.push_back(h); }
          else if (std::fabs(dist - best) <= GridFrame::TIE) ties.push_back(h);
        }
      });
      if (measuring) rings_hist[std::min(maxr, 63)]++;
    }
    if (ties.empty()) break;
    uint32_t j = ties[0];
    const uint64_t pick = rng.below(ties.size());
    if (ties.size() > 1) { by_unit.clear(); for (uint32_t h : ties) by_unit.emplace_back(records[h].unit, h); std::sort(by_unit.begin(), by_unit.end()); j = by_unit[pick].second; }
    pivot(records[i].p, records[j].p, rng.next_f64());
    ++iterations;
    for (uint32_t h : {i, j}) {
      if (undecided(records[h].p)) continue;
      touch(&active.back(), T_BACK);
      touch(&records[active.back()], T_REC_MOVED);
      touch(&active[records[h].active_slot], h == i ? T_ENTRY : T_ACT_J);
      touch(&grid.buckets_[grid.frame_.cell(records[h].x, records[h].y)], T_BUCK_DROP);
      grid.drop(h); ++removed;
    }
    if (measuring) ++traced;
  }
  std::printf("N=%llu window %.2f-%.2f of the run (%llu steps), active %llu, recorded %llu, cache %zu MB%s\n",
              (unsigned long long)n, from, to, (unsigned long long)traced, (unsigned long long)active.size(),
              (unsigned long long)records.size(), cache_mb, prefetch ? "" : ", no staging");
  std::printf("%-28s %8s %8s %8s\n", "per step", "lines", "misses", "tlb-miss");
  double tl = 0, tm = 0, tt = 0;
  for (int t = 0; t < NTAGS; ++t) {
    std::printf("%-28s %8.2f %8.2f %8.2f\n", names[t], c.lines[t] / traced, c.misses[t] / traced, c.tlb[t] / traced);
    tl += c.lines[t]; tm += c.misses[t]; tt += c.tlb[t];
  }
  std::printf("%-28s %8.2f %8.2f %8.2f\n", "total", tl / traced, tm / traced, tt / traced);
  std::printf("rings:"); for (int r = 0; r < 8; ++r) std::printf(" r%d %.3f", r, rings_hist[r] / double(traced)); std::printf("\n");
}
