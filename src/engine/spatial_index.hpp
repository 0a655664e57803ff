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
// keep their order.
double coordinate_scale(Span<double> coords, std::uint64_t d);

// `coords` multiplied by `scale` into `out`; `coords` itself (and `out` left
// empty) when the scale is 1.
Span<double> scaled_coordinates(Span<double> coords, double scale, std::vector<double>& out);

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
  std::uint64_t cells_per_side() const { return cells_per_side_; }
  double cell_size() const { return cell_size_; }
  double origin_x() const { return origin_x_; }
  double origin_y() const { return origin_y_; }
  // The cell (cx, cy) that a point falls into; points outside the grid fall
  // into the nearest edge cell.
  std::uint64_t cell_x(double x) const { return axis_cell(x, origin_x_); }
  std::uint64_t cell_y(double y) const { return axis_cell(y, origin_y_); }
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

  std::uint64_t axis_cell(double v, double origin) const;
  void search(double x, double y, std::uint64_t exclude, NearestMembers& out) const;

  std::uint64_t cells_per_side_ = 1;
  double origin_x_ = 0.0;
  double origin_y_ = 0.0;
  double cell_size_ = 1.0;
  std::vector<Bucket> buckets_;
  std::vector<Member> members_;
  std::vector<std::uint64_t> slot_;  // per unit: position in members_, or NONE
  std::uint64_t members_left_ = 0;
};

}  // namespace larkspur
