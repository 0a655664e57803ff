// The local pivotal method in one coordinate, along the line.
#include <algorithm>
#include <cmath>
#include <limits>

#include "large_pages.hpp"
#include "pivotal_steps.hpp"

namespace larkspur {
namespace pivotal {

namespace {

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

}  // namespace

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

}  // namespace pivotal
}  // namespace larkspur
