// A uniform grid of buckets over planar points that finds the nearest
// members of a query point while members are being removed.
//
// The local pivotal method asks it for the nearest undecided unit and removes
// units as they are decided; the spatial balance measure asks it for the
// nearest sample unit of every population unit. Both depend on the exact
// answer, ties included, so the search order and the tie rule are fixed:
// cells are visited in square rings around the query's cell, buckets are
// scanned in their current order, and a distance within 1e-12 of the best
// distance seen so far joins the ties.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "common.hpp"

namespace larkspur {

// Members at the smallest squared distance from a query point.
struct NearestMembers {
  double distance = 0.0;             // squared Euclidean distance of the first best member found
  std::vector<std::uint64_t> units;  // all members within 1e-12 of it, by increasing unit index
};

// The power of two that brings the widest extent of the N x d row-major
// coordinates into [2^-4, 2^40), or 1 when it lies there already (or the
// points coincide). The searches judge ties within an absolute 1e-12 on
// squared distances; on coordinates multiplied by this factor that tolerance
// means the same whatever the unit of the coordinates. A power of two scales
// every difference and squared distance exactly, so all exact comparisons
// keep their order. With `columns`, the coordinates stand column by column
// (coordinate c of point i at c * N + i), as R stores a matrix.
double coordinate_scale(Span<double> coords, std::uint64_t d, bool columns = false);

// `coords` multiplied by `scale` into `out`; `coords` itself (and `out` left
// empty) when the scale is 1.
Span<double> scaled_coordinates(Span<double> coords, double scale, std::vector<double>& out);

// The geometry of a uniform grid of g x g square cells over planar points,
// and the fixed order in which a nearest-member search visits its cells.
struct GridFrame {
  // Ties are judged within this absolute tolerance on squared distances.
  static constexpr double TIE = 1e-12;

  std::uint64_t cells_per_side = 1;
  double origin_x = 0.0;
  double origin_y = 0.0;
  double cell_size = 1.0;

  // The grid for `m` points whose box is [min_x, max_x] x [min_y, max_y],
  // sized for about four points per cell; with m = 0 the box is ignored.
  static GridFrame fit(double min_x, double max_x, double min_y, double max_y, std::uint64_t m);

  // The cell (cx, cy) that a point falls into; points outside the grid fall
  // into the nearest edge cell.
  std::uint64_t axis_cell(double v, double origin) const {
    // The floor of a positive quotient is its truncation, and it reaches
    // the last cell exactly when the quotient does.
    const double f = (v - origin) / cell_size;
    if (!(f > 0)) return 0;  // negative (a point before the grid) or NaN
    const std::uint64_t last = cells_per_side - 1;
    if (f >= static_cast<double>(last)) return last;
    return static_cast<std::uint64_t>(f);
  }
  std::uint64_t cell_x(double x) const { return axis_cell(x, origin_x); }
  std::uint64_t cell_y(double y) const { return axis_cell(y, origin_y); }
  std::uint64_t cell(double x, double y) const { return cell_x(x) + cell_y(y) * cells_per_side; }

  // The grid of `side` x `side` cells of one size over the box
  // [min_x, max_x] x [min_y, max_y], its longer side stretched a little so
  // that the box's far edge falls inside the last cell.
  static GridFrame cover(double min_x, double max_x, double min_y, double max_y, std::uint64_t side);

  // A lower bound on the squared distance from (x, y) of any point that
  // falls into cell (bx, by): the gap to the cell on each axis, less
  // `slack`, which must exceed the rounding in the cell of a point (the
  // edge cells reach beyond the grid).
  double gap_squared(std::int64_t bx, std::int64_t by, double x, double y, double slack) const {
    const std::int64_t last = static_cast<std::int64_t>(cells_per_side) - 1;
    double gap_x = 0.0, gap_y = 0.0;
    if (bx > 0) gap_x = std::max(gap_x, origin_x + static_cast<double>(bx) * cell_size - x);
    if (bx < last) gap_x = std::max(gap_x, x - (origin_x + static_cast<double>(bx + 1) * cell_size));
    if (by > 0) gap_y = std::max(gap_y, origin_y + static_cast<double>(by) * cell_size - y);
    if (by < last) gap_y = std::max(gap_y, y - (origin_y + static_cast<double>(by + 1) * cell_size));
    gap_x = std::max(0.0, gap_x - slack);
    gap_y = std::max(0.0, gap_y - slack);
    return gap_x * gap_x + gap_y * gap_y;
  }

  // A slack for gap_squared on this grid: a small part of a cell, or more
  // when the grid lies far from the origin beside its cells.
  double rounding_slack() const {
    const double span = static_cast<double>(cells_per_side) * cell_size;
    return std::max(cell_size * 0x1p-10, (std::fabs(origin_x) + std::fabs(origin_y) + span) * 0x1p-40);
  }

  // As visit_rings, calling scan(bx, by) with the cell's coordinates.
  template <class Scan>
  void visit_rings_at(double x, double y, const double& best, Scan&& scan) const {
    const std::int64_t g = static_cast<std::int64_t>(cells_per_side);
    const std::int64_t cx = static_cast<std::int64_t>(cell_x(x));
    const std::int64_t cy = static_cast<std::int64_t>(cell_y(y));
    for (std::int64_t r = 0;; ++r) {
      const bool touched = visit_ring(cx, cy, r, scan);
      const double reach = static_cast<double>(r) * cell_size;
      if (best < reach * reach - TIE) break;
      if (r > 0 && !touched) break;
      if (r >= 2 * g + 1) break;
    }
  }

  // Calls visit(bx, by) for the cells of the grid on the square ring of
  // radius r around cell (cx, cy), in the order of visit_rings; true when
  // the ring touched the grid.
  template <class Visit>
  bool visit_ring(std::int64_t cx, std::int64_t cy, std::int64_t r, Visit&& visit) const {
    const std::int64_t g = static_cast<std::int64_t>(cells_per_side);
    bool touched = false;
    const std::int64_t top = cy - r, bottom = cy + r;
    const std::int64_t left = cx - r, right = cx + r;
    const std::int64_t row_from = left > 0 ? left : 0;
    const std::int64_t row_to = right < g - 1 ? right : g - 1;
    if (top >= 0) {
      touched = true;
      for (std::int64_t bx = row_from; bx <= row_to; ++bx) visit(bx, top);
    }
    const std::int64_t mid_from = top + 1 > 0 ? top + 1 : 0;
    const std::int64_t mid_to = bottom - 1 < g - 1 ? bottom - 1 : g - 1;
    for (std::int64_t by = mid_from; by <= mid_to; ++by) {
      if (left >= 0) {
        touched = true;
        visit(left, by);
      }
      if (right < g) {
        touched = true;
        visit(right, by);
      }
    }
    if (r > 0 && bottom < g) {
      touched = true;
      for (std::int64_t bx = row_from; bx <= row_to; ++bx) visit(bx, bottom);
    }
    return touched;
  }

  // Calls scan(cell) for the cells around (x, y) in square rings of growing
  // radius, each ring in one fixed order: the row dy = -r from left to
  // right, the rows in between (left cell, then right cell), the row
  // dy = r. Stops once no member beyond the ring can be nearer than `best`
  // (which the scans lower as they find members), or the grid is covered.
  template <class Scan>
  void visit_rings(double x, double y, const double& best, Scan&& scan) const {
    const std::int64_t g = static_cast<std::int64_t>(cells_per_side);
    const std::int64_t cx = static_cast<std::int64_t>(cell_x(x));
    const std::int64_t cy = static_cast<std::int64_t>(cell_y(y));
    const std::int64_t last_ring = 2 * g + 1;
    for (std::int64_t r = 0;; ++r) {
      bool touched = false;
      const std::int64_t top = cy - r, bottom = cy + r;
      const std::int64_t left = cx - r, right = cx + r;
      const std::int64_t row_from = left > 0 ? left : 0;
      const std::int64_t row_to = right < g - 1 ? right : g - 1;
      if (top >= 0) {
        touched = true;
        for (std::int64_t bx = row_from; bx <= row_to; ++bx) scan(static_cast<std::uint64_t>(bx + top * g));
      }
      const std::int64_t mid_from = top + 1 > 0 ? top + 1 : 0;
      const std::int64_t mid_to = bottom - 1 < g - 1 ? bottom - 1 : g - 1;
      for (std::int64_t by = mid_from; by <= mid_to; ++by) {
        if (left >= 0) {
          touched = true;
          scan(static_cast<std::uint64_t>(left + by * g));
        }
        if (right < g) {
          touched = true;
          scan(static_cast<std::uint64_t>(right + by * g));
        }
      }
      if (r > 0 && bottom < g) {
        touched = true;
        for (std::int64_t bx = row_from; bx <= row_to; ++bx) scan(static_cast<std::uint64_t>(bx + bottom * g));
      }
      // No member beyond this ring can be nearer than r cells away.
      const double reach = static_cast<double>(r) * cell_size;
      if (best < reach * reach - TIE) break;
      if (r > 0 && !touched) break;
      if (r >= last_ring) break;
    }
  }
};

class SpatialIndex {
 public:
  // "No unit": as `exclude` it excludes nothing.
  static constexpr std::uint64_t NONE = UINT64_MAX;

  // Grid over the points of `coords` (N x 2, row-major: x then y) holding the
  // distinct units of `members` (each below N) in that insertion order. The
  // grid is sized for about four members per cell and never changes later.
  static SpatialIndex build(Span<double> coords, Span<std::uint64_t> members);

  // Nearest members of (x, y), skipping the unit `exclude`; nullopt when no
  // member is found.
  std::optional<NearestMembers> nearest(double x, double y, std::uint64_t exclude) const;

  // The same search for hot loops: fills `out`, reusing its buffer, and
  // returns false (leaving `out.units` empty) when no member is found.
  bool nearest_into(double x, double y, std::uint64_t exclude, NearestMembers& out) const;

  // Cache hints for callers that know their next queries in advance: pull
  // the cells around (x, y), the members of those cells, or the slot of a
  // unit into the cache. They change nothing; answers never depend on them.
  void prefetch_cells(double x, double y) const;
  void prefetch_members(double x, double y) const;
  void prefetch_unit(std::uint64_t unit) const;
  // For each member u in the cells around (x, y), pulls the caller's record
  // at records + u * stride (bytes) into the cache.
  void prefetch_records(double x, double y, const void* records, std::size_t stride) const;

  // Takes `unit` out of the index (constant time); a non-member is ignored.
  void remove(std::uint64_t unit);

  bool contains(std::uint64_t unit) const { return unit < slot_.size() && slot_[unit] != NONE; }
  std::uint64_t size() const { return members_left_; }

  // Grid geometry, fixed at build.
  const GridFrame& frame() const { return frame_; }
  std::uint64_t cells_per_side() const { return frame_.cells_per_side; }
  double cell_size() const { return frame_.cell_size; }
  double origin_x() const { return frame_.origin_x; }
  double origin_y() const { return frame_.origin_y; }
  std::uint64_t cell_x(double x) const { return frame_.cell_x(x); }
  std::uint64_t cell_y(double y) const { return frame_.cell_y(y); }
  // The most members any one cell received at build: a grid whose members
  // crowd into few cells (a far outlier stretching the box, dense clusters,
  // many units at one point) searches slowly.
  std::uint64_t largest_bucket() const;
  // The members of bucket cx + cy * g, in bucket order.
  std::vector<std::uint64_t> bucket_units(std::uint64_t cx, std::uint64_t cy) const;

 private:
  // A member as stored in its bucket: its point is kept beside the unit index
  // so that scanning a bucket reads one contiguous block of memory.
  struct Member {
    double x;
    double y;
    std::uint64_t unit;
  };
  // Bucket b occupies members_[begin, begin + size); removals shrink it.
  struct Bucket {
    std::uint64_t begin;
    std::uint64_t size;
  };

  void search(double x, double y, std::uint64_t exclude, NearestMembers& out) const;

  GridFrame frame_;
  std::uint64_t cells_per_side_ = 1;  // frame_.cells_per_side, for the hot loops
  std::vector<Bucket> buckets_;
  std::vector<Member> members_;
  std::vector<std::uint64_t> slot_;  // per unit: position in members_, or NONE
  std::uint64_t members_left_ = 0;
};

}  // namespace larkspur
