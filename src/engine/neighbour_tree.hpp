// Nearest members of a query point in any number of dimensions, while
// members are being removed, in near-logarithmic time on any layout.
//
// Members standing at one point form a group (kept in unit order), and a
// k-d tree with tight bounding boxes is built over the distinct points, so
// far outliers, dense clusters and many units at one address cost no more
// than evenly spread points. The tie rule does not depend on the search
// order: the ties of a query are all members whose squared distance lies
// within `tolerance` of the smallest one, in increasing unit index.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common.hpp"

namespace larkspur {

// Coordinates as a caller holds them: row by row (coordinate c of unit i
// at i * d + c) or column by column (at c * n + i), each multiplied by
// `scale` (an exact power of two, 1 for coordinates used as they are) as
// it is read.
struct PointSource {
  const double* data = nullptr;
  std::uint64_t n = 0;
  std::uint64_t d = 1;
  bool columns = false;
  double scale = 1.0;

  double at(std::uint64_t i, std::uint64_t c) const { return (columns ? data[c * n + i] : data[i * d + c]) * scale; }
};

class NeighbourTree {
 public:
  // Units at or above this bound are not supported (the caller keeps its
  // other search).
  static constexpr std::uint64_t MAX_UNITS = UINT32_MAX;
  static constexpr std::uint64_t NONE = UINT64_MAX;

  // How the points of a leaf are measured. With `exact` the tree keeps a
  // copy of its points' coordinates in doubles, leaf by leaf, and scans
  // them for the exact distances straight away; with `offsets` it keeps
  // float offsets only (a third of the memory), bounds them first and
  // takes exact distances from the caller's coordinates for the few points
  // left at the end. Searches that measure many points from outside the
  // tree (the nearest sample unit of every frame unit, the members within
  // a radius) are quicker on doubles at every size; a search from a member
  // reaches its answer with few exact distances, and its larger trees
  // scan offsets faster (fewer lines to read). `automatic` keeps doubles
  // below EXACT_POINTS distinct points. Answers are the same either way.
  enum class LeafScan { automatic, offsets, exact };
  static constexpr std::uint64_t EXACT_POINTS = std::uint64_t{1} << 12;

  // Tree over the points of the N x d row-major `coords` holding the
  // distinct units of `members` (each below N). The tree reads `coords`
  // for every exact distance, so they must outlive it unchanged.
  //
  // Building reports its work to the running operation's cancellation
  // (current_cancellation()). Once that says stop, the build ends early and
  // returns a tree that holds nothing and is `interrupted()`: it must not be
  // searched, only destroyed, and its caller stops too.
  static NeighbourTree build(Span<double> coords, std::uint64_t d, Span<std::uint64_t> members,
                             LeafScan scan = LeafScan::automatic);
  // The same from coordinates held in any layout, which must outlive the
  // tree unchanged.
  static NeighbourTree build(const PointSource& source, Span<std::uint64_t> members,
                             LeafScan scan = LeafScan::automatic);
  static NeighbourTree build(const PointSource& source, Span<std::uint32_t> members,
                             LeafScan scan = LeafScan::automatic);
  // The hash of a unit's point that groups the members by point while
  // building (equal points, -0 and 0 alike, have equal hashes).
  static std::uint32_t point_hash(const PointSource& source, std::uint64_t unit);
  // Builds the tree again over its live members only, releasing the old
  // one first; answers do not change. Stopped by the cancellation, it
  // leaves an interrupted tree, as `build` does.
  void rebuild();
  // Whether the last build or rebuild was stopped by the cancellation.
  bool interrupted() const { return interrupted_; }
  // Whether the leaves are scanned in doubles (see LeafScan).
  bool exact_leaves() const { return exact_leaves_; }

  // Finds the ties of `query` (d values), skipping `exclude`: every member
  // within `tolerance` of the smallest squared distance (or, when
  // `relative`, within `tolerance` times it). Returns their number (0 when
  // no member is left); `tie(k)` then gives the k-th of them by increasing
  // unit index.
  std::uint64_t find(const double* query, std::uint64_t exclude, double tolerance, bool relative = false);
  std::uint64_t tie(std::uint64_t k);
  // The same search from the point of the member `unit`, excluding it:
  // the same answer as find(its point, unit, tolerance), found from its
  // own leaf upwards.
  std::uint64_t find_from(std::uint64_t unit, double tolerance);
  // The smallest squared distance of the last `find`.
  double best_distance() const { return best_; }
  // When the ties of the last `find` are all the live members of one
  // distinct point (none of them excluded), that point's number; NONE
  // otherwise. Points are numbered 0 .. point_count() - 1.
  std::uint64_t tied_point() const;
  std::uint64_t point_count() const { return points_; }
  // The distinct points that still hold live members.
  std::uint64_t live_points() const { return live_points_; }
  // The members of a point, live or not, by increasing unit index.
  Span<std::uint32_t> point_members(std::uint64_t point) const {
    return Span<std::uint32_t>(order_.data() + block_begin(point), block_end(point) - block_begin(point));
  }

  // The squared distance of the t-th nearest live member of `query` (t >= 1),
  // skipping `exclude`, where members at one point count one by one;
  // infinity when fewer than t members are left.
  double kth_distance(const double* query, std::uint64_t exclude, std::uint64_t t);
  // Appends every live member within squared distance `radius` of `query`,
  // other than `exclude`, to `out` as (squared distance, unit), in no
  // particular order.
  void within(const double* query, std::uint64_t exclude, double radius,
              std::vector<std::pair<double, std::uint64_t>>& out);

  // Cache hints for a caller that knows its coming searches: the place of
  // `unit`'s point; once that has arrived, the point's leaf and the points
  // stored around it; once those have, the nodes around the leaf. They
  // change nothing; answers never depend on them.
  void prefetch_unit(std::uint64_t unit) const;
  void prefetch_points_of(std::uint64_t unit) const;
  void prefetch_nodes_of(std::uint64_t unit) const;
  void prefetch_below(const std::uint32_t* node) const;

  // Takes `unit` out of the tree; a non-member is ignored.
  void remove(std::uint64_t unit);
  bool contains(std::uint64_t unit) const;
  std::uint64_t size() const { return live_; }

 private:
  // A leaf holds at most leaf_points_ distinct points: LEAF_POINTS in three
  // coordinates or more, half as many in one or two. (Larger leaves mean
  // fewer boxes to judge per search; in five coordinates a search meets
  // about eight leaves whatever their size, and 64 points per leaf ran a
  // local pivotal sample of 1e6 units 7 % quicker than 32, in three 3 %;
  // in the plane 32 stayed quicker.)
  static constexpr std::uint32_t LEAF_POINTS = 64;
  static constexpr std::uint32_t SMALL_BLOCK = 64;
  // Each node is one record of 32-bit words: a head of HEAD words, then
  // its box as floats rounded outwards (d lows, then d highs); with up to
  // six coordinates a record takes exactly one 64-byte line. The root is
  // node 1; the two children of a node are allocated together (a left
  // child has an even number, its sibling is the next one).
  static constexpr std::size_t LIVE = 0;   // members left below the node
  static constexpr std::size_t LINK = 1;   // an inner node: its left child; a leaf: its first point
  static constexpr std::size_t SHAPE = 2;  // 0 for an inner node; a leaf: its points, plus its
                                           // points with live members (which stand at its front)
                                           // times 2^16
  static constexpr std::size_t LEAF = 3;   // a leaf: its number among the leaves, plus WIDE
  static constexpr std::size_t HEAD = 4;
  // A leaf whose points lie too far apart for offsets in floats: it is
  // scanned by exact distances only.
  static constexpr std::uint32_t WIDE = 1u << 31;
  static constexpr std::uint32_t ROOT = 1;
  // Offsets of a leaf's points from its corner stay below this; a query
  // farther from the corner scans the leaf by exact distances.
  static constexpr double OFFSET_RANGE = 1125899906842624.0;  // 2^50
  // Beyond this many coordinates every leaf is scanned by exact distances
  // (the rounding of the bound grows with the number of terms).
  static constexpr std::size_t BOUND_DIMENSIONS = 64;
  struct Candidate {
    double dist;  // the exact squared distance, or a lower bound of it
    std::uint32_t point;
    bool exact;
  };
  struct Pending {
    double dist;  // squared distance of the node's box from the query
    std::uint32_t node;
  };

  template <class Unit>
  static NeighbourTree build_from(const PointSource& source, Span<Unit> members, LeafScan scan);
  // grow and build_node return false when the cancellation stopped them.
  bool grow();
  bool build_node(std::uint32_t id, std::uint32_t lo, std::uint32_t hi, std::vector<double>& guess);
  // Gives up the tree being built, releasing everything it holds.
  void interrupt();
  void fill_leaf(std::uint32_t id, std::uint32_t lo, std::uint32_t hi);
  void leaf_box(std::uint32_t id, bool building);
  bool join_boxes(std::uint32_t id);
  std::uint32_t* record(std::uint32_t id) { return records_.data() + base_ + static_cast<std::size_t>(id) * stride_; }
  const std::uint32_t* record(std::uint32_t id) const {
    return records_.data() + base_ + static_cast<std::size_t>(id) * stride_;
  }
  float box_low(const std::uint32_t* rec, std::size_t c) const {
    float f;
    std::memcpy(&f, rec + HEAD + c, sizeof f);
    return f;
  }
  float box_high(const std::uint32_t* rec, std::size_t c) const {
    float f;
    std::memcpy(&f, rec + HEAD + d_ + c, sizeof f);
    return f;
  }
  void set_box(std::uint32_t* rec, std::size_t c, float low, float high) const {
    std::memcpy(rec + HEAD + c, &low, sizeof low);
    std::memcpy(rec + HEAD + d_ + c, &high, sizeof high);
  }
  // A leaf's offsets, and coordinate c of its corner.
  const float* leaf_offsets(const std::uint32_t* leaf) const {
    return offsets_.data() + (static_cast<std::size_t>(leaf[LINK]) + 2 * (leaf[LEAF] & ~WIDE) + 2) * d_;
  }
  double leaf_corner(const std::uint32_t* leaf, std::size_t c) const {
    double v;
    std::memcpy(&v, leaf_offsets(leaf) - 2 * (d_ - c), sizeof v);
    return v;
  }
  // A leaf's points in doubles, column by column (trees with exact leaves).
  const double* leaf_exact(const std::uint32_t* leaf) const {
    return exact_.data() + static_cast<std::size_t>(leaf[LINK]) * d_;
  }
  // The squared distances of a leaf's live points from `query` in doubles,
  // in point order: the same bits as point_distance.
  template <std::size_t D = 0>
  void exact_distances(const std::uint32_t* leaf, const double* query, double* out) const;
  // The caller's value of coordinate c of point p (read through its first
  // member).
  double coordinate(std::uint32_t point, std::size_t c) const { return source_.at(lead(point), c); }
  std::uint32_t lead(std::uint32_t point) const { return order_[block_begin(point)]; }
  // The leaf of a point: of the two leaves its group meets, the one whose
  // points reach it.
  std::uint32_t leaf_of(std::uint32_t point) const {
    const std::uint32_t* pair = leaf_groups_.data() + 2 * (point >> group_shift_);
    const std::uint32_t* first = record(pair[0]);
    return point < first[LINK] + (first[SHAPE] & 0xffffu) ? pair[0] : pair[1];
  }
  const std::uint32_t* fenwick_of(std::uint32_t point) const;
  // The searches are compiled once per common dimension (D = 1 .. 5), so
  // that the coordinate loops unroll, and once for any d (D = 0); every
  // version sums the coordinates in the same order.
  template <std::size_t D = 0>
  double box_distance(const std::uint32_t* rec, const double* query) const;
  // A lower bound of box_distance from the query of set_query_interval.
  void set_query_interval(const double* query);
  template <std::size_t D = 0>
  float box_bound(const std::uint32_t* rec) const;
  // The squared distance of a point from `query`, from the caller's
  // coordinates: the sum over the coordinates in order of (q - x)^2.
  template <std::size_t D = 0>
  double point_distance(std::uint32_t point, const double* query) const;
  // The squared distances in floats of a leaf's live points' offsets from
  // the query's, in point order, and the leaf's slack that ties them to the
  // exact distances; false when the leaf or the query is too wide for them.
  template <std::size_t D = 0>
  bool offset_distances(const std::uint32_t* leaf, const double* query, float* out, double& slack) const;
  // Calls visit(point, distance) for the live points of a leaf other than
  // `skip` whose squared distance from `query` may be at most `reach`;
  // visit returns the reach for the rest of the leaf.
  template <std::size_t D, class Visit>
  void scan_leaf(const std::uint32_t* leaf, const double* query, double reach, std::uint32_t skip,
                 Visit&& visit) const;
  // Position in the point's block of its k-th live member (0-based).
  std::uint32_t select_live(std::uint32_t point, std::uint32_t k) const;
  std::uint32_t live_before(std::uint32_t point, std::uint32_t pos) const;
  // The live members of a point that has any.
  std::uint32_t live_count(std::uint32_t point) const;
  // On a line, points without live members stay where they are: such a
  // point is skipped by the scans.
  bool dead_on_line(std::uint32_t point) const { return d_ == 1 && point_live_[point] == 0; }
  void fenwick_add(std::uint32_t point, std::uint32_t pos, int delta);
  void begin_find(std::uint64_t exclude);
  // The largest squared distance that still ties with the best so far.
  double limit(double tolerance) const { return relative_ ? best_ * (1.0 + tolerance) : best_ + tolerance; }
  template <std::size_t D = 0>
  std::uint64_t finish_find(const double* query, double tolerance);
  template <std::size_t D = 0>
  void search_below(std::uint32_t root, double root_distance, const double* query, double tolerance);
  // Pushes the live children of `node` whose boxes lie within `bound` of
  // `query` onto stack_, the nearer one on top.
  template <std::size_t D = 0>
  void push_children(const std::uint32_t* node, const double* query, double bound);
  // Pushes the live ones of two children onto stack_, the nearer one on top
  // (the left one on a tie).
  void push_pair(bool left_live, double to_left, std::uint32_t left, bool right_live, double to_right,
                 std::uint32_t right);
  // The same by the boxes' lower bounds, within `cut`.
  template <std::size_t D = 0>
  void push_bounded(const std::uint32_t* node, float cut);
  template <std::size_t D>
  std::uint64_t find_from_leaf(std::uint64_t unit, double tolerance);
  // One coordinate: the search from a member walks the list of live points.
  std::uint64_t find_from_line(std::uint64_t unit, double tolerance);
  // kth_distance and within, compiled per common dimension.
  template <std::size_t D>
  double kth_distance_in(const double* query, std::uint64_t exclude, std::uint64_t t);
  template <std::size_t D>
  void within_in(const double* query, std::uint64_t exclude, double radius,
                 std::vector<std::pair<double, std::uint64_t>>& out);
  bool renumber_in_tree_order();
  void close_point(std::uint32_t p);
  std::uint32_t block_begin(std::uint32_t p) const { return start_[block_[p]]; }
  std::uint32_t block_end(std::uint32_t p) const { return start_[block_[p] + 1]; }

  // The caller's coordinates, read for exact distances.
  PointSource source_;
  std::size_t d_ = 0;
  // Distinct points, numbered in tree order (node n covers the points
  // [lo, hi)): point p holds the members order_[start_[b] .. start_[b+1])
  // with b = block_[p], by increasing unit index. Points change places
  // within their leaf as they lose their last member; blocks stay put.
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> start_;
  std::vector<std::uint32_t> block_;
  std::vector<std::uint32_t> point_live_;  // one coordinate only: per point, its live members
  std::uint32_t points_ = 0;
  // Per unit: its position in order_, or UINT32_MAX for a non-member or a
  // removed one (whose Fenwick count is then 0).
  std::vector<std::uint32_t> position_;
  std::vector<std::uint32_t> point_of_;  // per member unit: its point
  // One Fenwick tree per point of more than SMALL_BLOCK members over its
  // block of order_, counting the live members, so the k-th live member is
  // found in logarithmic time, followed by the block's count of live
  // members; fenwick_at_ gives (block, first entry) by block. Smaller
  // blocks are counted member by member.
  std::vector<std::uint32_t> fenwick_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fenwick_at_;
  mutable std::uint32_t recent_block_ = UINT32_MAX;  // the block last looked up, and its first entry
  mutable std::uint32_t recent_entry_ = 0;
  std::vector<std::uint32_t> records_;  // the nodes, from word base_ on
  std::vector<std::uint32_t> parent_;   // per node
  std::size_t base_ = 0;
  std::size_t stride_ = HEAD;
  std::uint32_t nodes_ = 0;
  // Per leaf, side by side: its corner (d doubles, in pairs of floats),
  // then its points' offsets from the corner in floats, column by column.
  std::vector<float> offsets_;
  std::uint32_t leaves_ = 0;
  // With exact leaves: the points' coordinates (as the caller's, scale
  // applied) in tree order, a leaf's points [lo, lo + n) from lo * d on,
  // column by column (coordinate c of its k-th point at lo * d + c n + k).
  std::vector<double> exact_;
  LeafScan scan_ = LeafScan::automatic;
  bool exact_leaves_ = false;
  bool interrupted_ = false;
  // While building: the points in tree order, each by its first member.
  std::vector<std::uint32_t> lead_;
  // Per group of 2^group_shift_ points in tree order (half a full leaf; no
  // leaf but a lone one holds fewer): the leaf of its first point and the
  // leaf of its last.
  std::vector<std::uint32_t> leaf_groups_;
  std::uint32_t leaf_points_ = LEAF_POINTS;
  std::uint32_t group_shift_ = 5;
  // One coordinate only: per point the nearest points with live members
  // before and after it along the line (kept for live points), or
  // UINT32_MAX at an end.
  std::vector<std::uint32_t> before_;
  std::vector<std::uint32_t> after_;
  std::uint64_t live_ = 0;
  std::uint64_t live_points_ = 0;

  // State of the last `find`, reused between calls.
  std::vector<Candidate> candidates_;
  std::vector<Pending> stack_;
  std::vector<std::uint32_t> tied_points_;
  std::vector<std::uint64_t> merged_;
  std::vector<double> query_;    // find_from: the unit's point
  std::vector<float> query_low_, query_high_;
  std::vector<double> nearest_;  // kth_distance: a max-heap of the t smallest
  std::uint64_t exclude_ = NONE;
  std::uint32_t exclude_point_ = UINT32_MAX;
  // The excluded unit's point when no other member is live there.
  std::uint32_t lonely_point_ = UINT32_MAX;
  std::uint64_t count_ = 0;
  double best_ = 0.0;
  bool relative_ = false;
};

}  // namespace larkspur
