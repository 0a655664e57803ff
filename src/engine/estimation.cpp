#include "estimation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "cancel.hpp"
#include "format.hpp"
#include "neighbour_tree.hpp"

namespace larkspur {

Status check_sample_inputs(Span<double> y, Span<double> pi, const std::vector<bool>& sampled) {
  if (y.size() != pi.size() || y.size() != sampled.size()) {
    return engine_error("y, pi and sampled must have the same length");
  }
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (!sampled[i]) continue;
    if (!std::isfinite(y[i])) return engine_error("y[" + format_u64(i) + "] of a sampled unit is not finite");
    if (!(pi[i] > 0 && pi[i] <= 1)) {
      return engine_error("pi[" + format_u64(i) + "] of a sampled unit must lie in (0, 1]");
    }
  }
  return std::nullopt;
}

namespace {

// An estimate from finite values that lies beyond the largest double is a
// failure, never an infinity or a NaN presented as a result. Non-finite
// sampled values carry through to the estimate as they are.
Result<double> finite_estimate(double value, Span<double> y, const std::vector<bool>& sampled) {
  if (std::isfinite(value)) return value;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (sampled[i] && !std::isfinite(y[i])) return value;
  }
  return engine_error("the estimate exceeds the largest double (about 1.8e308): y is too large in magnitude");
}

}  // namespace

Result<double> ht_total(Span<double> y, Span<double> pi, const std::vector<bool>& sampled) {
  if (Status bad = check_sample_inputs(y, pi, sampled)) return *bad;
  double total = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (sampled[i]) total += y[i] / pi[i];
  }
  return finite_estimate(total, y, sampled);
}

Result<double> srs_variance(Span<double> y, const std::vector<bool>& sampled, std::int64_t big_n) {
  if (y.size() != sampled.size()) return engine_error("y and sampled must have the same length");
  std::uint64_t m = 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (!sampled[i]) continue;
    ++m;
    sum += y[i];
  }
  if (m < 2) return engine_error("at least two sampled units are needed");
  if (big_n < 0 || static_cast<std::uint64_t>(big_n) < m) {
    return engine_error("the population size must be at least the sample size");
  }
  const double md = static_cast<double>(m);
  const double nd = static_cast<double>(big_n);
  const double mean = sum / md;
  double ss = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (!sampled[i]) continue;
    const double dev = y[i] - mean;
    ss += dev * dev;
  }
  return finite_estimate(((1.0 - md / nd) * (nd * nd)) * (ss / (md - 1.0)) / md, y, sampled);
}

namespace {

// The multiplier that widens the k-th nearest distance so that neighbours
// equally far up to rounding are all included.
constexpr double kThresholdWiden = 1.000000000001;

// A sampled unit met while searching a neighbourhood: its squared distance
// and its position in the sample (sample order is increasing unit order).
struct Neighbour {
  double dist;
  std::size_t pos;
};

// Increasing distance, equal distances in sample order: the order a stable
// sort by distance gives to candidates listed in sample order.
inline bool nearer(const Neighbour& a, const Neighbour& b) {
  return a.dist < b.dist || (a.dist == b.dist && a.pos < b.pos);
}

// The t smallest distances seen so far, as a max-heap; front() is the t-th
// smallest once t distances have been offered.
class SmallestDistances {
 public:
  void reset(std::size_t t) {
    t_ = t;
    heap_.clear();
  }
  void offer(double dist) {
    if (heap_.size() < t_) {
      heap_.push_back(dist);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (dist < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = dist;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  bool full() const { return heap_.size() == t_; }
  double kth() const { return heap_.front(); }

 private:
  std::size_t t_ = 0;
  std::vector<double> heap_;
};

// Coordinates of the m sampled units, row-major m x d, in sample order.
struct SamplePoints {
  std::vector<double> xy;
  std::size_t d = 0;
  std::size_t m = 0;
};

inline double squared_distance(const double* a, const double* b, std::size_t d) {
  double sum = 0.0;
  for (std::size_t c = 0; c < d; ++c) {
    const double diff = a[c] - b[c];
    sum += diff * diff;
  }
  return sum;
}

// Finds every neighbourhood by one scan of the sample per unit: the t-th
// smallest distance first (a bounded heap for small t, selection otherwise),
// then the units within the widened threshold, sorted. O(m) per unit instead
// of a full sort of all m - 1 distances.
class ScanNeighbours {
 public:
  explicit ScanNeighbours(const SamplePoints& pts) : pts_(pts), dist_(pts.m) {}

  // Fills `out` with the neighbours of sample position s (itself excluded),
  // nearest first, ties in sample order.
  void find(std::size_t s, std::size_t t, std::vector<Neighbour>& out) {
    const std::size_t d = pts_.d;
    const double* self = &pts_.xy[s * d];
    for (std::size_t j = 0; j < pts_.m; ++j) dist_[j] = squared_distance(self, &pts_.xy[j * d], d);
    double kth;
    if (t <= 64) {
      heap_.reset(t);
      for (std::size_t j = 0; j < pts_.m; ++j) {
        if (j != s) heap_.offer(dist_[j]);
      }
      kth = heap_.kth();
    } else {
      scratch_.clear();
      for (std::size_t j = 0; j < pts_.m; ++j) {
        if (j != s) scratch_.push_back(dist_[j]);
      }
      std::nth_element(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(t - 1), scratch_.end());
      kth = scratch_[t - 1];
    }
    const double threshold = kth * kThresholdWiden;
    out.clear();
    for (std::size_t j = 0; j < pts_.m; ++j) {
      if (j != s && dist_[j] <= threshold) out.push_back({dist_[j], j});
    }
    std::sort(out.begin(), out.end(), nearer);
  }

 private:
  const SamplePoints& pts_;
  std::vector<double> dist_;
  std::vector<double> scratch_;
  SmallestDistances heap_;
};

// A planar grid whose largest cell holds more units than this searches
// slowly; the tree takes over.
constexpr std::size_t kCrowdedCell = 32;

// Planar neighbourhoods through a uniform grid over the sample, about two
// units per cell, searched in square rings around the unit's cell. A ring
// search stops once every unvisited cell lies beyond the widened threshold
// (with a generous margin for rounding in the cell assignment), so it meets
// exactly the units that the full scan would keep.
class GridNeighbours {
 public:
  // Coordinates beyond this magnitude could overflow squared distances; the
  // grid's bound arithmetic is then not trusted and the scan is used.
  static constexpr double kMaxCoordinate = 1e150;

  static bool suitable(const SamplePoints& pts) {
    if (pts.d != 2) return false;
    for (double v : pts.xy) {
      if (!(std::fabs(v) <= kMaxCoordinate)) return false;
    }
    return true;
  }

  explicit GridNeighbours(const SamplePoints& pts) : pts_(pts) {
    const std::size_t m = pts.m;
    double min_x = pts.xy[0], max_x = pts.xy[0], min_y = pts.xy[1], max_y = pts.xy[1];
    for (std::size_t s = 1; s < m; ++s) {
      min_x = std::min(min_x, pts.xy[2 * s]);
      max_x = std::max(max_x, pts.xy[2 * s]);
      min_y = std::min(min_y, pts.xy[2 * s + 1]);
      max_y = std::max(max_y, pts.xy[2 * s + 1]);
    }
    origin_x_ = min_x;
    origin_y_ = min_y;
    const double ex = max_x - min_x;
    const double ey = max_y - min_y;
    const double cells = std::max(1.0, static_cast<double>(m) * 0.5);
    double cell = std::sqrt(ex * ey / cells);
    cell = std::max(cell, std::max(ex, ey) / cells);
    if (!(cell > 0)) cell = 1.0;
    // Tiny extents can underflow the area above; coarsen until the grid has
    // at most about four cells per unit (any cell size gives the same
    // neighbourhoods, only the search effort changes).
    while ((std::floor(ex / cell) + 1) * (std::floor(ey / cell) + 1) > 4 * cells + 4) cell *= 2;
    cell_ = cell;
    gx_ = static_cast<std::size_t>(std::min(std::floor(ex / cell), cells)) + 1;
    gy_ = static_cast<std::size_t>(std::min(std::floor(ey / cell), cells)) + 1;
    slack_ = 1e-9 * (ex + ey);

    // Counting sort of the sample positions by cell.
    cell_of_.resize(m);
    start_.assign(gx_ * gy_ + 1, 0);
    for (std::size_t s = 0; s < m; ++s) {
      const std::size_t c = column(pts.xy[2 * s]) + row(pts.xy[2 * s + 1]) * gx_;
      cell_of_[s] = c;
      ++start_[c + 1];
    }
    for (std::size_t c = 0; c < gx_ * gy_; ++c) start_[c + 1] += start_[c];
    items_.resize(m);
    std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t s = 0; s < m; ++s) items_[fill[cell_of_[s]]++] = s;
  }

  // The most sampled units any one cell holds.
  std::size_t largest_cell() const {
    std::size_t most = 0;
    for (std::size_t c = 0; c + 1 < start_.size(); ++c) most = std::max(most, start_[c + 1] - start_[c]);
    return most;
  }

  void find(std::size_t s, std::size_t t, std::vector<Neighbour>& out) {
    const double* self = &pts_.xy[2 * s];
    const std::size_t cx = cell_of_[s] % gx_;
    const std::size_t cy = cell_of_[s] / gx_;
    const std::size_t last_ring = std::max(gx_, gy_);
    seen_.clear();
    heap_.reset(t);
    for (std::size_t r = 0;; ++r) {
      visit_ring(s, self, cx, cy, r);
      if (r + 1 >= last_ring) break;  // every cell has been visited
      if (heap_.full()) {
        // Units in rings beyond r are more than r cells away on one axis.
        const double rd = static_cast<double>(r);
        const double bound = rd * cell_ * (1.0 - 1e-9) - slack_;
        if (bound > 0 && bound * bound > heap_.kth() * (1.0 + 1e-6)) break;
      }
    }
    const double threshold = heap_.kth() * kThresholdWiden;
    out.clear();
    for (const Neighbour& n : seen_) {
      if (n.dist <= threshold) out.push_back(n);
    }
    std::sort(out.begin(), out.end(), nearer);
  }

 private:
  std::size_t axis_cell(double v, double origin, std::size_t g) const {
    const double c = std::floor((v - origin) / cell_);
    if (!(c > 0)) return 0;
    if (c >= static_cast<double>(g - 1)) return g - 1;
    return static_cast<std::size_t>(c);
  }
  std::size_t column(double x) const { return axis_cell(x, origin_x_, gx_); }
  std::size_t row(double y) const { return axis_cell(y, origin_y_, gy_); }

  void visit_cell(std::size_t s, const double* self, std::size_t c) {
    for (std::size_t i = start_[c]; i < start_[c + 1]; ++i) {
      const std::size_t j = items_[i];
      if (j == s) continue;
      const double dist = squared_distance(self, &pts_.xy[2 * j], 2);
      seen_.push_back({dist, j});
      heap_.offer(dist);
    }
  }

  // Cells at Chebyshev distance exactly r from (cx, cy), clipped to the grid.
  void visit_ring(std::size_t s, const double* self, std::size_t cx, std::size_t cy, std::size_t r) {
    const std::ptrdiff_t ir = static_cast<std::ptrdiff_t>(r);
    const std::ptrdiff_t x0 = static_cast<std::ptrdiff_t>(cx) - ir, x1 = static_cast<std::ptrdiff_t>(cx) + ir;
    const std::ptrdiff_t y0 = static_cast<std::ptrdiff_t>(cy) - ir, y1 = static_cast<std::ptrdiff_t>(cy) + ir;
    const std::ptrdiff_t gx = static_cast<std::ptrdiff_t>(gx_), gy = static_cast<std::ptrdiff_t>(gy_);
    const std::ptrdiff_t lo_x = std::max<std::ptrdiff_t>(x0, 0), hi_x = std::min(x1, gx - 1);
    for (std::ptrdiff_t y = y0; y <= y1; ++y) {
      if (y < 0 || y >= gy) continue;
      const std::size_t base = static_cast<std::size_t>(y) * gx_;
      if (y == y0 || y == y1) {
        for (std::ptrdiff_t x = lo_x; x <= hi_x; ++x) visit_cell(s, self, base + static_cast<std::size_t>(x));
      } else {
        if (x0 >= 0) visit_cell(s, self, base + static_cast<std::size_t>(x0));
        if (x1 < gx && x1 != x0) visit_cell(s, self, base + static_cast<std::size_t>(x1));
      }
    }
  }

  const SamplePoints& pts_;
  double origin_x_ = 0, origin_y_ = 0, cell_ = 1, slack_ = 0;
  std::size_t gx_ = 1, gy_ = 1;
  std::vector<std::size_t> cell_of_;
  std::vector<std::size_t> start_;
  std::vector<std::size_t> items_;
  std::vector<Neighbour> seen_;
  SmallestDistances heap_;
};

// Neighbourhoods from a k-d tree over the sample, in any number of
// coordinates and on any layout (far outliers, clusters, units sharing a
// point): the t-th smallest distance first, then every unit within the
// widened threshold. The distances are those of the full scan, bit for
// bit, so the neighbourhoods are exactly the scan's. The tree keeps the
// sample's points in doubles whatever its size: a range search measures
// every point it meets, which offsets in floats would send back to the
// coordinates one by one.
class TreeNeighbours {
 public:
  static bool suitable(const SamplePoints& pts) { return pts.m < NeighbourTree::MAX_UNITS; }

  explicit TreeNeighbours(const SamplePoints& pts) : pts_(pts) {
    std::vector<std::uint64_t> members(pts.m);
    for (std::size_t s = 0; s < pts.m; ++s) members[s] = s;
    tree_ = NeighbourTree::build(pts.xy, pts.d, members, NeighbourTree::LeafScan::exact);
  }
  // Whether the cancellation stopped the tree's build (nothing to search).
  bool interrupted() const { return tree_.interrupted(); }

  void find(std::size_t s, std::size_t t, std::vector<Neighbour>& out) {
    const double* self = &pts_.xy[s * pts_.d];
    const double threshold = tree_.kth_distance(self, s, t) * kThresholdWiden;
    found_.clear();
    tree_.within(self, s, threshold, found_);
    out.clear();
    for (const auto& f : found_) out.push_back({f.first, static_cast<std::size_t>(f.second)});
    std::sort(out.begin(), out.end(), nearer);
  }

 private:
  const SamplePoints& pts_;
  NeighbourTree tree_;
  std::vector<std::pair<double, std::uint64_t>> found_;
};

// The sum of the squared local deviations, or nothing when the caller
// stopped the computation. `work` is the cost of one neighbourhood search.
template <class Finder>
std::optional<double> local_mean_total(Finder& finder, const std::vector<double>& expanded, std::size_t t,
                                       std::uint64_t work) {
  std::vector<Neighbour> hood;
  double total = 0.0;
  Cancellation& cancel = current_cancellation();
  for (std::size_t s = 0; s < expanded.size(); ++s) {
    if (cancel.poll(work)) return std::nullopt;
    finder.find(s, t, hood);
    double sum = 0.0;
    sum += expanded[s];
    for (const Neighbour& n : hood) sum += expanded[n.pos];
    const double a = static_cast<double>(hood.size() + 1);
    const double local_mean = sum / a;
    const double dev = expanded[s] - local_mean;
    total += dev * dev * (a / (a - 1.0));
  }
  return total;
}

// The estimator on coordinates row by row, or with `columns` column by
// column (entry (i, c) at c * n + i); only the reading of the sampled units'
// points differs.
Result<double> local_mean_variance_of(Span<double> coords, std::uint64_t d, Span<double> y, Span<double> pi,
                                      const std::vector<bool>& sampled, std::uint64_t k, bool columns) {
  if (Status bad = check_sample_inputs(y, pi, sampled)) return *bad;
  const std::uint64_t n = y.size();
  if (d == 0 || coords.size() % d != 0 || coords.size() / d != n) {
    return engine_error("coords must be an " + format_u64(n) + " x " + format_u64(d) + " matrix");
  }
  if (k == 0) return engine_error("k must be at least 1");
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (sampled[i]) ++m;
  }
  if (m < 2) return engine_error("at least two sampled units are needed");
  for (double c : coords) {
    if (!std::isfinite(c)) return engine_error("coordinates must be finite");
  }

  SamplePoints pts;
  pts.d = static_cast<std::size_t>(d);
  pts.m = m;
  pts.xy.reserve(m * pts.d);
  std::vector<double> expanded;
  expanded.reserve(m);
  for (std::size_t i = 0; i < n; ++i) {
    if (!sampled[i]) continue;
    if (columns) {
      for (std::size_t c = 0; c < pts.d; ++c) pts.xy.push_back(coords[c * n + i]);
    } else {
      pts.xy.insert(pts.xy.end(), coords.begin() + i * pts.d, coords.begin() + (i + 1) * pts.d);
    }
    expanded.push_back(y[i] / pi[i]);
  }
  const std::size_t t = static_cast<std::size_t>(std::min<std::uint64_t>(m - 1, k));
  std::optional<double> total;
  // The planar grid is quickest where its cells are evenly filled; crowded
  // cells (clusters, many units at one point) and other dimensions take
  // the tree, and the scan is left for samples too large for either.
  std::optional<GridNeighbours> grid;
  if (GridNeighbours::suitable(pts)) {
    grid.emplace(pts);
    if (grid->largest_cell() > kCrowdedCell && TreeNeighbours::suitable(pts)) grid.reset();
  }
  if (grid) {
    total = local_mean_total(*grid, expanded, t, 16 * (t + 1));
  } else if (TreeNeighbours::suitable(pts)) {
    TreeNeighbours tree(pts);
    if (tree.interrupted()) return cancelled_error();
    total = local_mean_total(tree, expanded, t, 16 * (t + 1) * pts.d);
  } else {
    ScanNeighbours scan(pts);
    total = local_mean_total(scan, expanded, t, m * pts.d);
  }
  if (!total) return cancelled_error();
  return finite_estimate(*total, y, sampled);
}

}  // namespace

Result<double> local_mean_variance(Span<double> coords, std::uint64_t d, Span<double> y, Span<double> pi,
                                   const std::vector<bool>& sampled, std::uint64_t k) {
  return local_mean_variance_of(coords, d, y, pi, sampled, k, false);
}

Result<double> local_mean_variance_columns(Span<double> coords, std::uint64_t d, Span<double> y, Span<double> pi,
                                           const std::vector<bool>& sampled, std::uint64_t k) {
  return local_mean_variance_of(coords, d, y, pi, sampled, k, true);
}

}  // namespace larkspur
