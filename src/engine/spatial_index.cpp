#include "spatial_index.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace larkspur {

namespace {
constexpr double TIE = 1e-12;

// Extents in [2^(LOWEST_EXPONENT - 1), 2^HIGHEST_EXPONENT) are left alone.
constexpr int LOWEST_EXPONENT = -3;
constexpr int HIGHEST_EXPONENT = 40;
}  // namespace

double coordinate_scale(Span<double> coords, std::uint64_t d) {
  if (d == 0 || coords.size() < d) return 1.0;
  const std::size_t dim = static_cast<std::size_t>(d);
  const std::size_t n = coords.size() / dim;
  // The exponent of the widest extent; an extent beyond the double range is
  // measured in halves.
  int top = INT_MIN;
  for (std::size_t c = 0; c < dim; ++c) {
    double lo = coords[c], hi = coords[c];
    for (std::size_t i = 1; i < n; ++i) {
      const double v = coords[i * dim + c];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const double extent = hi - lo;
    int exponent = 0;
    if (std::isfinite(extent)) {
      if (!(extent > 0)) continue;
      std::frexp(extent, &exponent);  // extent in [2^(exponent-1), 2^exponent)
    } else {
      std::frexp(hi * 0.5 - lo * 0.5, &exponent);
      ++exponent;
    }
    top = std::max(top, exponent);
  }
  if (top == INT_MIN) return 1.0;  // the points coincide
  if (top < LOWEST_EXPONENT) return std::ldexp(1.0, std::min(LOWEST_EXPONENT - top, 1000));
  if (top > HIGHEST_EXPONENT) return std::ldexp(1.0, HIGHEST_EXPONENT - top);
  return 1.0;
}

Span<double> scaled_coordinates(Span<double> coords, double scale, std::vector<double>& out) {
  out.clear();
  if (scale == 1.0) return coords;
  out.resize(coords.size());
  for (std::size_t k = 0; k < coords.size(); ++k) out[k] = coords[k] * scale;
  return out;
}

std::uint64_t SpatialIndex::axis_cell(double v, double origin) const {
  const double f = std::floor((v - origin) / cell_size_);
  if (!(f > 0)) return 0;  // negative (a point before the grid) or NaN
  const std::uint64_t last = cells_per_side_ - 1;
  if (f >= static_cast<double>(last)) return last;
  return static_cast<std::uint64_t>(f);
}

SpatialIndex SpatialIndex::build(Span<double> coords, Span<std::uint64_t> members) {
  SpatialIndex index;
  const std::uint64_t n_units = coords.size() / 2;
  const std::uint64_t m = members.size();

  double min_x = 0.0, min_y = 0.0, extent_x = 1.0, extent_y = 1.0;
  if (m > 0) {
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = max_x;
    min_x = std::numeric_limits<double>::infinity();
    min_y = min_x;
    for (std::uint64_t u : members) {
      LARKSPUR_CHECK(u < n_units, "spatial index member out of range");
      const double x = coords[2 * u], y = coords[2 * u + 1];
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
    extent_x = max_x - min_x;
    extent_y = max_y - min_y;
  }

  std::uint64_t g = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(m) * 0.25)));
  if (g == 0) g = 1;
  double side = std::max(extent_x, extent_y);
  if (side < 1e-12) side = 1e-12;
  index.cells_per_side_ = g;
  index.origin_x_ = min_x;
  index.origin_y_ = min_y;
  index.cell_size_ = side / static_cast<double>(g) * 1.000000001;

  // Counting pass, then place the members in list order: each bucket is a
  // contiguous block of one array, in insertion order. Until its place is
  // known, a member's slot holds its cell.
  index.buckets_.assign(g * g, Bucket{0, 0});
  index.slot_.assign(n_units, NONE);
  for (std::uint64_t k = 0; k < m; ++k) {
    const std::uint64_t u = members[k];
    LARKSPUR_CHECK(index.slot_[u] == NONE, "spatial index member listed twice");
    const std::uint64_t cell = index.cell_x(coords[2 * u]) + index.cell_y(coords[2 * u + 1]) * g;
    index.slot_[u] = cell;
    ++index.buckets_[cell].size;
  }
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

  const std::int64_t g = static_cast<std::int64_t>(cells_per_side_);
  const std::int64_t cx = static_cast<std::int64_t>(cell_x(x));
  const std::int64_t cy = static_cast<std::int64_t>(cell_y(y));
  const Bucket* buckets = buckets_.data();
  const Member* members = members_.data();

  auto scan = [&](std::int64_t bx, std::int64_t by) {
    const Bucket& b = buckets[bx + by * g];
    const Member* p = members + b.begin;
    const Member* end = p + b.size;
    for (; p != end; ++p) {
      if (p->unit == exclude) continue;
      const double dx = p->x - x;
      const double dy = p->y - y;
      const double dist = dx * dx + dy * dy;
      if (dist < best - TIE) {
        best = dist;
        ties.clear();
        ties.push_back(p->unit);
      } else if (std::fabs(dist - best) <= TIE) {
        ties.push_back(p->unit);
      }
    }
  };

  const std::int64_t last_ring = 2 * g + 1;
  for (std::int64_t r = 0;; ++r) {
    // Ring r in the fixed order: the row dy = -r from left to right, the
    // rows in between (left cell, then right cell), the row dy = r.
    bool touched = false;
    const std::int64_t top = cy - r, bottom = cy + r;
    const std::int64_t left = cx - r, right = cx + r;
    const std::int64_t row_from = std::max<std::int64_t>(left, 0);
    const std::int64_t row_to = std::min<std::int64_t>(right, g - 1);
    if (top >= 0) {
      touched = true;
      for (std::int64_t bx = row_from; bx <= row_to; ++bx) scan(bx, top);
    }
    const std::int64_t mid_from = std::max<std::int64_t>(top + 1, 0);
    const std::int64_t mid_to = std::min<std::int64_t>(bottom - 1, g - 1);
    for (std::int64_t by = mid_from; by <= mid_to; ++by) {
      if (left >= 0) {
        touched = true;
        scan(left, by);
      }
      if (right < g) {
        touched = true;
        scan(right, by);
      }
    }
    if (r > 0 && bottom < g) {
      touched = true;
      for (std::int64_t bx = row_from; bx <= row_to; ++bx) scan(bx, bottom);
    }

    // No member beyond this ring can be nearer than r cells away.
    const double reach = static_cast<double>(r) * cell_size_;
    if (best < reach * reach - TIE) break;
    if (r > 0 && !touched) break;
    if (r >= last_ring) break;
  }

  if (ties.size() > 1) std::sort(ties.begin(), ties.end());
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

void SpatialIndex::prefetch_cells(double x, double y) const {
  const std::uint64_t g = cells_per_side_;
  const std::uint64_t cx = cell_x(x), cy = cell_y(y);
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
  Bucket& b = buckets_[cell_x(m.x) + cell_y(m.y) * cells_per_side_];
  const std::uint64_t last = b.begin + b.size - 1;
  if (last != pos) {
    members_[pos] = members_[last];
    slot_[members_[pos].unit] = pos;
  }
  --b.size;
  slot_[unit] = NONE;
  --members_left_;
}

std::uint64_t SpatialIndex::largest_bucket() const {
  std::uint64_t most = 0;
  for (const Bucket& b : buckets_) most = std::max(most, b.size);
  return most;
}

std::vector<std::uint64_t> SpatialIndex::bucket_units(std::uint64_t cx, std::uint64_t cy) const {
  std::vector<std::uint64_t> out;
  if (cx >= cells_per_side_ || cy >= cells_per_side_) return out;
  const Bucket& b = buckets_[cx + cy * cells_per_side_];
  for (std::uint64_t k = 0; k < b.size; ++k) out.push_back(members_[b.begin + k].unit);
  return out;
}

}  // namespace larkspur
