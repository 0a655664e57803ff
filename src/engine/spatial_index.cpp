/*
 * Scales planar coordinates by a power of two and builds, queries and shrinks a bucket grid over
 * them. SpatialIndex::build sorts the members into one array by cell with a counting pass, so each
 * bucket is a contiguous block; slot_ maps each unit to its position there and is the only link
 * from a unit to its entry. search hands GridFrame::visit_rings a reference to its running best
 * distance, so each closer member it finds can end the ring walk sooner. remove keeps buckets
 * contiguous by moving the bucket's last member into the gap, which changes the scan order that
 * later searches see.
 */
#include "spatial_index.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace larkspur {

namespace {
constexpr double TIE = GridFrame::TIE;

// Extents in [2^(LOWEST_EXPONENT - 1), 2^HIGHEST_EXPONENT) are left alone.
constexpr int LOWEST_EXPONENT = -3;
constexpr int HIGHEST_EXPONENT = 40;
}  // namespace

// Takes each column's minimum and maximum, keeps the largest binary exponent among the extents and
// shifts it into range. Example: a widest extent of 0.01 has exponent -6 (0.01 = 0.64 * 2^-6),
// below -3, so the scale is 2^3 and the extent becomes 0.08, inside [2^-4, 2^-3). An extent of
// 2^50 has exponent 51 and gets 2^-11.
double coordinate_scale(Span<double> coords, std::uint64_t d, bool columns) {
  // With d = 0 there is nothing to divide by, and fewer values than d hold no whole point.
  if (d == 0 || coords.size() < d) return 1.0;
  const std::size_t dim = static_cast<std::size_t>(d);
  const std::size_t n = coords.size() / dim;
  // Entry (i, c) stands at i * row + c * column.
  const std::size_t row = columns ? 1 : dim, column = columns ? n : 1;
  // The exponent of the widest extent; an extent beyond the double range is
  // measured in halves.
  int top = INT_MIN;
  for (std::size_t c = 0; c < dim; ++c) {
    const double* values = coords.data() + c * column;
    double lo = values[0], hi = values[0];
    for (std::size_t i = 1; i < n; ++i) {
      const double v = values[i * row];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const double extent = hi - lo;
    int exponent = 0;
    if (std::isfinite(extent)) {
      // A column whose points all share one value adds no exponent.
      if (!(extent > 0)) continue;
      std::frexp(extent, &exponent);  // extent in [2^(exponent-1), 2^exponent)
    } else {
      // hi - lo overflowed: halving both ends first keeps the difference finite, and the increment
      // restores the exponent of the full extent.
      std::frexp(hi * 0.5 - lo * 0.5, &exponent);
      ++exponent;
    }
    top = std::max(top, exponent);
  }
  if (top == INT_MIN) return 1.0;  // the points coincide
  // The shift is capped at 1000 so that the factor itself stays a finite double.
  if (top < LOWEST_EXPONENT) return std::ldexp(1.0, std::min(LOWEST_EXPONENT - top, 1000));
  if (top > HIGHEST_EXPONENT) return std::ldexp(1.0, HIGHEST_EXPONENT - top);
  return 1.0;
}

// Whenever scaling happens the returned span views `out`, so `out` must outlive it and must not be
// resized while it is in use.
Span<double> scaled_coordinates(Span<double> coords, double scale, std::vector<double>& out) {
  out.clear();
  if (scale == 1.0) return coords;
  out.resize(coords.size());
  for (std::size_t k = 0; k < coords.size(); ++k) out[k] = coords[k] * scale;
  return out;
}

// g = ceil(sqrt(m / 4)) cells per side: m = 100 gives g = 5, or 25 cells of about four points
// each; m = 0 gives g = 1.
GridFrame GridFrame::fit(double min_x, double max_x, double min_y, double max_y, std::uint64_t m) {
  GridFrame frame;
  double extent_x = 1.0, extent_y = 1.0;
  if (m > 0) {
    frame.origin_x = min_x;
    frame.origin_y = min_y;
    extent_x = max_x - min_x;
    extent_y = max_y - min_y;
  }
  std::uint64_t g = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(m) * 0.25)));
  if (g == 0) g = 1;
  double side = std::max(extent_x, extent_y);
  // The floor keeps cell_size positive when all points coincide, so the division in axis_cell
  // stays finite.
  if (side < 1e-12) side = 1e-12;
  frame.cells_per_side = g;
  frame.cell_size = side / static_cast<double>(g) * 1.000000001;
  return frame;
}

GridFrame GridFrame::cover(double min_x, double max_x, double min_y, double max_y, std::uint64_t side) {
  GridFrame frame;
  frame.origin_x = min_x;
  frame.origin_y = min_y;
  frame.cells_per_side = side > 0 ? side : 1;
  double extent = std::max(max_x - min_x, max_y - min_y);
  if (extent < 1e-12) extent = 1e-12;
  frame.cell_size = extent / static_cast<double>(frame.cells_per_side) * 1.000000001;
  return frame;
}

SpatialIndex SpatialIndex::build(Span<double> coords, Span<std::uint64_t> members) {
  SpatialIndex index;
  const std::uint64_t n_units = coords.size() / 2;
  const std::uint64_t m = members.size();

  // Infinite starting bounds: with no members they stay infinite, and fit ignores them because m
  // is 0.
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = max_x;
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = min_x;
  for (std::uint64_t u : members) {
    LARKSPUR_CHECK(u < n_units, "spatial index member out of range");
    const double x = coords[2 * u], y = coords[2 * u + 1];
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  index.frame_ = GridFrame::fit(min_x, max_x, min_y, max_y, m);
  const std::uint64_t g = index.frame_.cells_per_side;
  index.cells_per_side_ = g;

  // Counting pass, then place the members in list order: each bucket is a
  // contiguous block of one array, in insertion order. Until its place is
  // known, a member's slot holds its cell.
  index.buckets_.assign(g * g, Bucket{0, 0});
  index.slot_.assign(n_units, NONE);
  for (std::uint64_t k = 0; k < m; ++k) {
    const std::uint64_t u = members[k];
    // slot_ starts at NONE for every unit, so a unit listed a second time finds its cell already
    // stored there.
    LARKSPUR_CHECK(index.slot_[u] == NONE, "spatial index member listed twice");
    const std::uint64_t cell = index.cell_x(coords[2 * u]) + index.cell_y(coords[2 * u + 1]) * g;
    index.slot_[u] = cell;
    ++index.buckets_[cell].size;
  }
  // Prefix sums turn the counts into block starts and reset each size to zero, so the next pass
  // uses size as its fill cursor; counts {2, 0, 3} give begins {0, 2, 2}.
  std::uint64_t begin = 0;
  for (Bucket& b : index.buckets_) {
    b.begin = begin;
    begin += b.size;
    b.size = 0;
  }
  index.members_.reserve(m);
  index.members_.resize(m, Member{0.0, 0.0, 0});
  for (std::uint64_t k = 0; k < m; ++k) {
    const std::uint64_t u = members[k];
    Bucket& b = index.buckets_[index.slot_[u]];
    const std::uint64_t pos = b.begin + b.size++;
    index.members_[pos] = Member{coords[2 * u], coords[2 * u + 1], u};
    index.slot_[u] = pos;
  }
  index.members_left_ = m;
  return index;
}

void SpatialIndex::search(double x, double y, std::uint64_t exclude, NearestMembers& out) const {
  std::vector<std::uint64_t>& ties = out.units;
  ties.clear();
  double best = std::numeric_limits<double>::infinity();
  const Bucket* buckets = buckets_.data();
  const Member* members = members_.data();
  // best is captured by reference: visit_rings reads its current value after each ring to decide
  // when to stop.
  frame_.visit_rings(x, y, best, [&](std::uint64_t cell) {
    const Bucket& b = buckets[cell];
    const Member* p = members + b.begin;
    const Member* end = p + b.size;
    for (; p != end; ++p) {
      if (p->unit == exclude) continue;
      const double dx = p->x - x;
      const double dy = p->y - y;
      const double dist = dx * dx + dy * dy;
      // A member nearer by more than TIE starts a new tie set. A member within TIE of best joins
      // the set without lowering best, so later members are judged against the first best distance
      // found.
      if (dist < best - TIE) {
        best = dist;
        ties.clear();
        ties.push_back(p->unit);
      } else if (std::fabs(dist - best) <= TIE) {
        ties.push_back(p->unit);
      }
    }
  });
  // Ties arrive in bucket scan order; sorting gives the increasing unit order that NearestMembers
  // promises.
  if (ties.size() > 1) std::sort(ties.begin(), ties.end());
  // When no member is found, distance stays infinite and units stays empty.
  out.distance = best;
}

bool SpatialIndex::nearest_into(double x, double y, std::uint64_t exclude, NearestMembers& out) const {
  search(x, y, exclude, out);
  return !out.units.empty();
}

std::optional<NearestMembers> SpatialIndex::nearest(double x, double y, std::uint64_t exclude) const {
  NearestMembers out;
  search(x, y, exclude, out);
  if (out.units.empty()) return std::nullopt;
  return out;
}

// The buckets of one row segment sit side by side in buckets_ (index x + row * g), so prefetching
// the two end buckets also reaches the lines that hold the middle one.
void SpatialIndex::prefetch_cells(double x, double y) const {
  const std::uint64_t g = cells_per_side_;
  const std::uint64_t cx = cell_x(x), cy = cell_y(y);
  // The 3 x 3 block of cells around the query's cell, clipped at the edges of the grid.
  const std::uint64_t x0 = cx > 0 ? cx - 1 : 0, x1 = cx + 1 < g ? cx + 1 : cx;
  const std::uint64_t y0 = cy > 0 ? cy - 1 : 0, y1 = cy + 1 < g ? cy + 1 : cy;
  for (std::uint64_t row = y0; row <= y1; ++row) {
    __builtin_prefetch(&buckets_[x0 + row * g]);
    __builtin_prefetch(&buckets_[x1 + row * g]);
  }
}

void SpatialIndex::prefetch_members(double x, double y) const {
  const std::uint64_t g = cells_per_side_;
  const std::uint64_t cx = cell_x(x), cy = cell_y(y);
  const std::uint64_t x0 = cx > 0 ? cx - 1 : 0, x1 = cx + 1 < g ? cx + 1 : cx;
  const std::uint64_t y0 = cy > 0 ? cy - 1 : 0, y1 = cy + 1 < g ? cy + 1 : cy;
  for (std::uint64_t row = y0; row <= y1; ++row) {
    // The cells of a row segment are consecutive blocks of members_.
    const Bucket& first = buckets_[x0 + row * g];
    const Bucket& last = buckets_[x1 + row * g];
    const char* from = reinterpret_cast<const char*>(members_.data() + first.begin);
    // Blocks were laid out in cell order at build and removals only shrink sizes, so this range
    // spans the live members of the segment along with any slots that removals vacated.
    const char* to = reinterpret_cast<const char*>(members_.data() + last.begin + last.size);
    for (const char* line = from; line < to; line += 64) __builtin_prefetch(line);
  }
}

void SpatialIndex::prefetch_records(double x, double y, const void* records, std::size_t stride) const {
  const std::uint64_t g = cells_per_side_;
  const std::uint64_t cx = cell_x(x), cy = cell_y(y);
  const std::uint64_t x0 = cx > 0 ? cx - 1 : 0, x1 = cx + 1 < g ? cx + 1 : cx;
  const std::uint64_t y0 = cy > 0 ? cy - 1 : 0, y1 = cy + 1 < g ? cy + 1 : cy;
  const char* base = static_cast<const char*>(records);
  for (std::uint64_t row = y0; row <= y1; ++row) {
    const Member* m = members_.data() + buckets_[x0 + row * g].begin;
    const Bucket& last = buckets_[x1 + row * g];
    const Member* end = members_.data() + last.begin + last.size;
    for (; m < end; ++m) __builtin_prefetch(base + m->unit * stride);
  }
}

void SpatialIndex::prefetch_unit(std::uint64_t unit) const {
  if (unit < slot_.size()) __builtin_prefetch(&slot_[unit]);
}

void SpatialIndex::remove(std::uint64_t unit) {
  if (!contains(unit)) return;
  const std::uint64_t pos = slot_[unit];
  // The member's bucket follows from its stored point exactly as at build.
  const Member& m = members_[pos];
  // The cell is recomputed from the stored point with the same frame as at build, so it names the
  // bucket whose block holds pos.
  Bucket& b = buckets_[cell_x(m.x) + cell_y(m.y) * cells_per_side_];
  const std::uint64_t last = b.begin + b.size - 1;
  // Moving the bucket's last member into the gap keeps the block contiguous in constant time; the
  // moved member's slot must follow it.
  if (last != pos) {
    members_[pos] = members_[last];
    slot_[members_[pos].unit] = pos;
  }
  --b.size;
  slot_[unit] = NONE;
  --members_left_;
}

// Reads the current sizes, so removals lower the result.
std::uint64_t SpatialIndex::largest_bucket() const {
  std::uint64_t most = 0;
  for (const Bucket& b : buckets_) most = std::max(most, b.size);
  return most;
}

std::vector<std::uint64_t> SpatialIndex::bucket_units(std::uint64_t cx, std::uint64_t cy) const {
  std::vector<std::uint64_t> out;
  // Cell coordinates outside the grid give an empty list.
  if (cx >= cells_per_side_ || cy >= cells_per_side_) return out;
  const Bucket& b = buckets_[cx + cy * cells_per_side_];
  for (std::uint64_t k = 0; k < b.size; ++k) out.push_back(members_[b.begin + k].unit);
  return out;
}

}  // namespace larkspur
