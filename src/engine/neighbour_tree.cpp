#include "neighbour_tree.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "cancel.hpp"

namespace larkspur {

namespace {

constexpr std::uint32_t NO_POSITION = UINT32_MAX;

std::uint32_t lowest_bit(std::uint32_t i) { return i & (~i + 1u); }

// The largest float at or below v, and the smallest at or above it (the
// infinities beyond the range of floats), so that a box kept in floats
// holds the box of the doubles.
// The next float towards +infinity of a finite f (the bit patterns of
// floats of one sign are ordered like their values).
float float_up(float f) {
  if (f == 0.0f) return std::numeric_limits<float>::denorm_min();
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  bits = f > 0.0f ? bits + 1 : bits - 1;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
float float_below(double v) {
  if (v > static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (v < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
  const float f = static_cast<float>(v);
  return static_cast<double>(f) > v ? -float_up(-f) : f;
}
float float_above(double v) {
  if (v < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  if (v > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
  const float f = static_cast<float>(v);
  return static_cast<double>(f) < v ? float_up(f) : f;
}

// A float at or below v, at most a few steps below it: v lowered by a
// little more than the largest rounding to float (2^-24 of its size, or
// 2^-150 below the normal floats) before it is rounded. Cheaper than
// float_below where a step more does no harm; float_below beyond the range.
float float_down(double v) {
  const double lowered = v - std::fabs(v) * 0x1p-23 - 0x1p-149;
  return std::fabs(lowered) < static_cast<double>(FLT_MAX) ? static_cast<float>(lowered) : float_below(v);
}
float float_upward(double v) { return -float_down(-v); }

// A leaf keeps its points as offsets from its corner (the smallest value of
// each coordinate over its points, a double), rounded to floats: an offset
// t = x - c of a coordinate x is rounded once to double and once to float,
// so the float s holds t within |s| 2^-23 + 2^-149. The interval below
// (with a wide margin, and margins for the roundings of its own sums)
// surely holds x.
float held_low(double corner, float s) {
  const double v = corner + static_cast<double>(s);
  return float_down(v - (std::fabs(static_cast<double>(s)) * 0x1p-22 + 0x1p-140 + std::fabs(v) * 0x1p-50));
}
float held_high(double corner, float s) {
  const double v = corner + static_cast<double>(s);
  return float_upward(v + (std::fabs(static_cast<double>(s)) * 0x1p-22 + 0x1p-140 + std::fabs(v) * 0x1p-50));
}

// A float at or above a non-negative v of at least 2^-120 (a normal float),
// or FLT_MAX when v is beyond it: rounding to the nearest float loses less
// than a relative 2^-24. Cheaper than float_above where a little more
// room does no harm.
float float_up(double v) { return static_cast<float>(v * (1.0 + 0x1p-20)); }

// A leaf's points are skipped when the lower bound of their distance
// exceeds this cut for the reach of the search (see leaf_bounds); a reach
// beyond the range of floats skips none (every bound is below 2^108).
float bound_cut(double reach, std::size_t dim) {
  const double v = reach * (1.0 + static_cast<double>(dim + 4) * 0x1p-22) + 0x1p-120;
  return v < static_cast<double>(FLT_MAX) ? float_up(v) : std::numeric_limits<float>::infinity();
}

// The number of leaves of a tree over n points (halved until a part holds
// at most `most`).
std::size_t leaves_over(std::size_t n, std::size_t most) {
  return n <= most ? 1 : leaves_over(n / 2, most) + leaves_over(n - n / 2, most);
}

// A loop of the build over all members or all points reports its progress
// to the cancellation once per POLL_STEPS steps, so that a stop is seen
// within a few thousand steps.
constexpr std::uint64_t POLL_STEPS = 4096;

// Calls step(i) for i = 0 .. count - 1, in blocks of POLL_STEPS that
// report `weight` units of work per step to the cancellation before they
// start (a block calls nothing else, so its loop keeps what it reads in
// registers). False once the cancellation said stop.
template <class Step>
bool in_blocks(Cancellation& cancel, std::uint32_t count, std::uint64_t weight, Step&& step) {
  for (std::uint32_t first = 0; first < count; first += POLL_STEPS) {
    const std::uint32_t last = first + static_cast<std::uint32_t>(std::min<std::uint64_t>(count - first, POLL_STEPS));
    if (cancel.poll((last - first) * weight)) return false;
    for (std::uint32_t i = first; i < last; ++i) step(i);
  }
  return true;
}

// The same for a loop that takes steps of its own length: it reports the
// step it has reached, a compare per step.
class Progress {
 public:
  // `weight`: the units of work of one step.
  Progress(Cancellation& cancel, std::uint64_t weight) : cancel_(cancel), weight_(weight) {}
  // The loop has reached step `step` (steps never go back); false once the
  // cancellation says stop.
  bool at(std::uint64_t step) {
    if (step - reported_ < POLL_STEPS) return true;
    const std::uint64_t work = (step - reported_) * weight_;
    reported_ = step;
    return !cancel_.poll(work);
  }

 private:
  Cancellation& cancel_;
  std::uint64_t weight_;
  std::uint64_t reported_ = 0;
};

// Keys are sorted in buckets of about this many, by their top bits first.
constexpr std::uint64_t BUCKET_KEYS = 4096;
// The steps of sorting a bucket, per key (about log2 of its size).
constexpr std::uint64_t SORT_STEPS = 12;

}  // namespace

std::uint32_t NeighbourTree::point_hash(const PointSource& source, std::uint64_t unit) {
  std::uint64_t h = 0x243f6a8885a308d3u;
  for (std::size_t c = 0; c < source.d; ++c) {
    const double v = source.at(unit, c) + 0.0;  // (-0 and 0 are one value)
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    h = (h ^ bits) * 0x9e3779b97f4a7c15u;
    h ^= h >> 29;
  }
  return static_cast<std::uint32_t>(h >> 32);
}

NeighbourTree NeighbourTree::build(Span<double> coords, std::uint64_t d, Span<std::uint64_t> members,
                                   LeafScan scan) {
  LARKSPUR_CHECK(d > 0, "neighbour tree without coordinates");
  return build(PointSource{coords.data(), coords.size() / d, d, false, 1.0}, members, scan);
}

NeighbourTree NeighbourTree::build(const PointSource& source, Span<std::uint64_t> members, LeafScan scan) {
  return build_from(source, members, scan);
}

NeighbourTree NeighbourTree::build(const PointSource& source, Span<std::uint32_t> members, LeafScan scan) {
  return build_from(source, members, scan);
}

template <class Unit>
NeighbourTree NeighbourTree::build_from(const PointSource& source, Span<Unit> members, LeafScan scan) {
  LARKSPUR_CHECK(source.d > 0 && source.n < MAX_UNITS, "neighbour tree too large");
  Cancellation& cancel = current_cancellation();
  NeighbourTree tree;
  tree.source_ = source;
  tree.scan_ = scan;
  tree.d_ = static_cast<std::size_t>(source.d);
  const std::size_t dim = tree.d_;
  const std::uint64_t n_units = source.n;
  const std::uint32_t m = static_cast<std::uint32_t>(members.size());

  // Members grouped by point, each group by increasing unit: sorted by a
  // hash of their coordinates, then by unit. The hashes take one pass over
  // the coordinates in the members' order and the sort reads nothing else
  // (a sort by the coordinates themselves reads them all over the frame,
  // a cache miss per comparison on a large one). A run of equal hashes
  // that holds more than one point (a collision) is sorted by the
  // coordinates, then by unit, so that each point is one run again.
  auto same_point = [&source, dim](std::uint32_t a, std::uint32_t b) {
    for (std::size_t c = 0; c < dim; ++c) {
      if (!(source.at(a, c) == source.at(b, c))) return false;
    }
    return true;
  };
  constexpr std::uint64_t UNIT_BITS = 0xffffffffu;
  {
    // The keys (hash, unit) are sorted bucket by bucket: a counting pass
    // places them by the top bits of their hashes (which are evenly
    // spread), then each bucket is sorted on its own. The order is that of
    // one sort of all keys, reached in short steps the cancellation can
    // stop between.
    unsigned bits = 0;
    while (bits < 16 && (m >> bits) > BUCKET_KEYS) ++bits;
    auto bucket_of = [bits](std::uint32_t hash) {
      return static_cast<std::uint32_t>((std::uint64_t{hash} << bits) >> 32);
    };
    std::vector<std::uint32_t> bucket_start((std::size_t{1} << bits) + 1, 0);
    std::vector<std::uint32_t> hashes(m);
    const bool hashed = in_blocks(cancel, m, dim, [&](std::uint32_t k) {
      LARKSPUR_CHECK(members[k] < n_units, "neighbour tree member out of range");
      hashes[k] = point_hash(source, static_cast<std::uint64_t>(members[k]));
      ++bucket_start[bucket_of(hashes[k]) + 1];
    });
    if (!hashed) {
      tree.interrupt();
      return tree;
    }
    for (std::size_t b = 1; b < bucket_start.size(); ++b) bucket_start[b] += bucket_start[b - 1];
    std::vector<std::uint64_t> keys(m);
    {
      std::vector<std::uint32_t> next(bucket_start.begin(), bucket_start.end() - 1);
      const bool placed = in_blocks(cancel, m, 1, [&](std::uint32_t k) {
        keys[next[bucket_of(hashes[k])]++] = std::uint64_t{hashes[k]} << 32 | static_cast<std::uint64_t>(members[k]);
      });
      if (!placed) {
        tree.interrupt();
        return tree;
      }
    }
    std::vector<std::uint32_t>().swap(hashes);
    for (std::size_t b = 0; b + 1 < bucket_start.size(); ++b) {
      if (cancel.poll((bucket_start[b + 1] - bucket_start[b]) * SORT_STEPS)) {
        tree.interrupt();
        return tree;
      }
      std::sort(keys.begin() + bucket_start[b], keys.begin() + bucket_start[b + 1]);
    }
    tree.order_.resize(m);
    for (std::uint32_t k = 0; k < m; ++k) tree.order_[k] = static_cast<std::uint32_t>(keys[k] & UNIT_BITS);
    Progress grouping(cancel, 1);
    for (std::uint32_t k = 0; k < m;) {
      if (!grouping.at(k)) {
        tree.interrupt();
        return tree;
      }
      std::uint32_t end = k + 1;
      while (end < m && (keys[end] >> 32) == (keys[k] >> 32)) ++end;
      bool one = true;
      for (std::uint32_t i = k + 1; i < end && one; ++i) one = same_point(tree.order_[k], tree.order_[i]);
      if (!one) {
        auto before = [&source, dim](std::uint32_t a, std::uint32_t b) {
          for (std::size_t c = 0; c < dim; ++c) {
            const double va = source.at(a, c), vb = source.at(b, c);
            if (va < vb) return true;
            if (vb < va) return false;
          }
          return a < b;
        };
        std::sort(tree.order_.begin() + k, tree.order_.begin() + end, before);
      }
      // Points start where the hash changes, and within a run of one hash
      // where the point does.
      tree.start_.push_back(k);
      for (std::uint32_t i = k + 1; i < end; ++i) {
        if (!one && !same_point(tree.order_[i - 1], tree.order_[i])) tree.start_.push_back(i);
      }
      k = end;
    }
  }
  if (cancel.poll(n_units)) {
    tree.interrupt();
    return tree;
  }
  tree.position_.assign(n_units, NO_POSITION);
  tree.point_of_.assign(n_units, NO_POSITION);
  tree.start_.push_back(m);
  const bool placed = in_blocks(cancel, static_cast<std::uint32_t>(tree.start_.size() - 1), 1, [&](std::uint32_t b) {
    for (std::uint32_t k = tree.start_[b]; k < tree.start_[b + 1]; ++k) {
      LARKSPUR_CHECK(tree.position_[tree.order_[k]] == NO_POSITION, "neighbour tree member listed twice");
      tree.position_[tree.order_[k]] = k;
      tree.point_of_[tree.order_[k]] = b;
    }
  });
  if (!placed) {
    tree.interrupt();
    return tree;
  }
  tree.start_.shrink_to_fit();
  if (!tree.grow()) tree.interrupt();
  return tree;
}

void NeighbourTree::interrupt() {
  *this = NeighbourTree();
  interrupted_ = true;
}

// Built again over the members still live, grouped by point as they are:
// no sorting, and the tree's old points and nodes are released before the
// new ones are made.
void NeighbourTree::rebuild() {
  if (current_cancellation().poll(order_.size())) {
    interrupt();
    return;
  }
  // The blocks are compacted in place, block by block (a block's live
  // members move to lower positions only, and so does its start).
  const std::uint32_t old_blocks = static_cast<std::uint32_t>(start_.size() - 1);
  std::uint32_t next = 0, blocks = 0;
  for (std::uint32_t b = 0; b < old_blocks; ++b) {
    const std::uint32_t begin = start_[b], end = start_[b + 1], first = next;
    for (std::uint32_t pos = begin; pos < end; ++pos) {
      const std::uint32_t u = order_[pos];
      if (position_[u] == NO_POSITION) {
        point_of_[u] = NO_POSITION;  // removed since the last build: no one's point now
        continue;
      }
      order_[next] = u;
      position_[u] = next;
      point_of_[u] = blocks;
      ++next;
    }
    if (next > first) start_[blocks++] = first;
  }
  start_[blocks] = next;
  start_.resize(blocks + 1);
  order_.resize(next);
  std::vector<std::uint32_t>().swap(block_);
  std::vector<std::uint32_t>().swap(leaf_groups_);
  std::vector<std::uint32_t>().swap(records_);
  std::vector<std::uint32_t>().swap(parent_);
  std::vector<float>().swap(offsets_);
  std::vector<double>().swap(exact_);
  std::vector<std::uint32_t>().swap(lead_);
  std::vector<std::uint32_t>().swap(before_);
  std::vector<std::uint32_t>().swap(after_);
  if (!grow()) interrupt();
}

// The tree over the blocks of order_ (start_ marks them; point_of_ gives
// each member its block): nodes, points in tree order, and live counts.
bool NeighbourTree::grow() {
  Cancellation& cancel = current_cancellation();
  const PointSource& source = source_;
  const std::size_t dim = d_;
  const std::uint32_t m = static_cast<std::uint32_t>(order_.size());
  const std::uint32_t points = static_cast<std::uint32_t>(start_.size() - 1);
  // Per-unit positions and per-point counts are made again once the points
  // have their places in the tree (kept low, the peak of memory).
  std::vector<std::uint32_t>().swap(position_);
  std::vector<std::uint32_t>().swap(point_live_);
  live_ = m;
  live_points_ = points;

  // Each point stands for its block by its first member while building.
  std::vector<double> guess(2 * dim);
  for (std::size_t c = 0; c < dim; ++c) {
    guess[c] = std::numeric_limits<double>::infinity();
    guess[dim + c] = -std::numeric_limits<double>::infinity();
  }
  lead_.resize(points);
  lead_.shrink_to_fit();
  const bool led = in_blocks(cancel, points, dim, [&](std::uint32_t p) {
    const std::uint32_t u = order_[start_[p]];
    lead_[p] = u;
    for (std::size_t c = 0; c < dim; ++c) {
      const double v = source.at(u, c);
      guess[c] = std::min(guess[c], v);
      guess[dim + c] = std::max(guess[dim + c], v);
    }
  });
  if (!led) return false;
  // Record 0 stands unused before the root, so that the two children of a
  // node, allocated together, share an aligned pair of cache lines.
  stride_ = HEAD + 2 * dim;
  if (dim <= 6) stride_ = 16;
  nodes_ = 2;
  leaf_points_ = dim <= 2 ? LEAF_POINTS / 2 : LEAF_POINTS;
  group_shift_ = dim <= 2 ? 4 : 5;  // groups of half a full leaf
  const std::size_t most = 2 * (static_cast<std::size_t>(points) / (leaf_points_ / 2) + 2);
  parent_.reserve(most);
  parent_.assign(2, 0);
  records_.reserve(most * stride_ + 16 + 4);
  records_.assign(2 * stride_ + 16 + 4, 0u);  // (room for reading a vector past the last record)
  // Records start on a 64-byte boundary (the capacity above is never
  // exceeded while building, so the offset stays right).
  const auto address = reinterpret_cast<std::uintptr_t>(records_.data());
  base_ = ((64 - address % 64) % 64) / sizeof(std::uint32_t);
  offsets_.assign((static_cast<std::size_t>(points) + 2 * leaves_over(points, leaf_points_)) * dim + 3, 0.0f);
  // (Filling new memory takes a while of its own: a step per value.)
  if (cancel.poll(static_cast<std::uint64_t>(points) * dim)) return false;
  exact_leaves_ = scan_ == LeafScan::exact || (scan_ == LeafScan::automatic && points < EXACT_POINTS);
  // (Room for reading a vector of four past the last point.)
  if (exact_leaves_) {
    exact_.assign(static_cast<std::size_t>(points) * dim + 3, 0.0);
    if (cancel.poll(static_cast<std::uint64_t>(points) * dim)) return false;
  }
  leaves_ = 0;
  if (points > 0 && !build_node(ROOT, 0, points, guess)) return false;
  return renumber_in_tree_order();
}

// Points are renumbered by their place in the tree, so that a leaf scans
// consecutive points whose offsets sit side by side, and their blocks of
// members follow the same order. (One array is copied at a time, to keep
// the peak of memory low.)
bool NeighbourTree::renumber_in_tree_order() {
  Cancellation& cancel = current_cancellation();
  const std::uint32_t points = static_cast<std::uint32_t>(lead_.size());
  const std::size_t dim = d_;
  // The long passes below report a step per point; each of the short ones
  // a step per point or per member before it starts.
  const std::uint64_t pass = std::max<std::uint64_t>(points, order_.size());
  {
    std::vector<std::uint32_t> order(order_.size());
    std::uint32_t next = 0;
    const bool copied = in_blocks(cancel, points, 1, [&](std::uint32_t t) {
      const std::uint32_t old = point_of_[lead_[t]];
      for (std::uint32_t pos = start_[old]; pos < start_[old + 1]; ++pos) order[next++] = order_[pos];
    });
    if (!copied) return false;
    order_.swap(order);
  }
  {
    std::vector<std::uint32_t> start(points + 1);
    std::uint32_t next = 0;
    const bool started = in_blocks(cancel, points, 1, [&](std::uint32_t t) {
      const std::uint32_t old = point_of_[lead_[t]];
      start[t] = next;
      next += start_[old + 1] - start_[old];
    });
    if (!started) return false;
    start[points] = next;
    start_.swap(start);
  }
  if (cancel.poll(pass + source_.n)) return false;
  std::vector<std::uint32_t>().swap(lead_);
  // Every member is live.
  points_ = points;
  // On a line points are never moved out of their leaves' front, so each
  // keeps its count of live members; elsewhere the live points of a leaf
  // are its front, and a point's count is taken from its block.
  if (dim == 1) {
    point_live_.resize(points);
    for (std::uint32_t t = 0; t < points; ++t) point_live_[t] = start_[t + 1] - start_[t];
  }
  position_.assign(source_.n, NO_POSITION);
  const bool placed = in_blocks(cancel, points, 1, [&](std::uint32_t t) {
    for (std::uint32_t pos = start_[t]; pos < start_[t + 1]; ++pos) {
      position_[order_[pos]] = pos;
      point_of_[order_[pos]] = t;
    }
  });
  if (!placed) return false;
  if (cancel.poll(pass)) return false;
  block_.resize(points);
  for (std::uint32_t t = 0; t < points; ++t) block_[t] = t;
  // Each group of 2^group_shift_ points (fewer than any leaf but the only one
  // holds) meets at most two leaves: the leaves of its first and its last.
  const std::uint32_t group = 1u << group_shift_;
  leaf_groups_.assign(2 * ((static_cast<std::size_t>(points) + group - 1) >> group_shift_), 0);
  for (std::uint32_t id = ROOT; id < nodes_; ++id) {
    const std::uint32_t* rec = record(id);
    if (rec[SHAPE] == 0) continue;
    const std::uint32_t lo = rec[LINK], hi = lo + (rec[SHAPE] & 0xffffu);
    for (std::uint32_t g = lo >> group_shift_; g * group < hi; ++g) {
      const std::uint32_t first = g * group, last = std::min(first + group, points) - 1;
      if (first >= lo) leaf_groups_[2 * g] = id;
      if (last < hi) leaf_groups_[2 * g + 1] = id;
    }
  }
  // Fenwick trees over the blocks of many members only: Fenwick entry i of
  // a block counts its live positions (i - lowbit(i), i], all live now.
  if (cancel.poll(pass)) return false;
  fenwick_at_.clear();
  recent_block_ = NO_POSITION;
  std::size_t entries = 0;
  for (std::uint32_t p = 0; p < points; ++p) {
    if (start_[p + 1] - start_[p] > SMALL_BLOCK) entries += start_[p + 1] - start_[p] + 1;
  }
  fenwick_.assign(entries, 0);
  fenwick_.shrink_to_fit();
  entries = 0;
  for (std::uint32_t p = 0; p < points; ++p) {
    const std::uint32_t len = start_[p + 1] - start_[p];
    if (len <= SMALL_BLOCK) continue;
    fenwick_at_.emplace_back(p, static_cast<std::uint32_t>(entries));
    for (std::uint32_t i = 1; i <= len; ++i) fenwick_[entries + i - 1] = lowest_bit(i);
    fenwick_[entries + len] = len;  // after the tree: its live members in all
    entries += len + 1;
  }
  fenwick_at_.shrink_to_fit();
  if (dim == 1) {
    before_.resize(points);
    after_.resize(points);
    for (std::uint32_t p = 0; p < points; ++p) {
      before_[p] = p > 0 ? p - 1 : NO_POSITION;
      after_[p] = p + 1 < points ? p + 1 : NO_POSITION;
    }
  }
  return true;
}

// Node over the points lead_[lo, hi). `guess` is a box around them (the
// parent's box cut at the split) that picks the split axis; the node's own
// box is the tight one, from its points at a leaf and from its children
// above, so building costs O(N log N) for the splits only. A split reports
// a step per point to the cancellation.
bool NeighbourTree::build_node(std::uint32_t id, std::uint32_t lo, std::uint32_t hi, std::vector<double>& guess) {
  const PointSource& source = source_;
  const std::size_t dim = d_;
  if (hi - lo <= leaf_points_) {
    // On a line the points of a leaf are kept in order too, so that the
    // tree order of all points is their order along the line.
    if (dim == 1) {
      std::sort(lead_.begin() + lo, lead_.begin() + hi,
                [&source](std::uint32_t a, std::uint32_t b) { return source.at(a, 0) < source.at(b, 0); });
    }
    fill_leaf(id, lo, hi);
    return true;
  }
  if (current_cancellation().poll(hi - lo)) return false;
  // Median split on the widest side of the guessed box.
  std::size_t axis = 0;
  double widest = -1.0;
  for (std::size_t c = 0; c < dim; ++c) {
    const double w = guess[dim + c] - guess[c];
    if (w > widest) widest = w, axis = c;
  }
  const std::uint32_t mid = lo + (hi - lo) / 2;
  std::nth_element(lead_.begin() + lo, lead_.begin() + mid, lead_.begin() + hi,
                   [&source, axis](std::uint32_t a, std::uint32_t b) {
                     const double va = source.at(a, axis), vb = source.at(b, axis);
                     return va < vb || (va == vb && a < b);
                   });
  const double cut = source.at(lead_[mid], axis);
  // Both children at once, side by side.
  const std::uint32_t left = nodes_;
  nodes_ += 2;
  records_.resize(records_.size() + 2 * stride_, 0u);
  parent_.push_back(id);
  parent_.push_back(id);
  record(id)[LINK] = left;
  record(id)[SHAPE] = 0;
  const double upper = guess[dim + axis];
  guess[dim + axis] = cut;
  if (!build_node(left, lo, mid, guess)) return false;
  guess[dim + axis] = upper;
  const double lower = guess[axis];
  guess[axis] = cut;
  if (!build_node(left + 1, mid, hi, guess)) return false;
  guess[axis] = lower;
  std::uint32_t* rec = record(id);
  rec[LIVE] = record(left)[LIVE] + record(left + 1)[LIVE];
  join_boxes(id);
  return true;
}

// A leaf over the points lead_[lo, hi), which will be numbered lo .. hi - 1:
// its corner, its points' offsets (column by column: all first offsets of
// its points, then all second ones, ..., so that a leaf is scanned several
// points at a time) and its box.
void NeighbourTree::fill_leaf(std::uint32_t id, std::uint32_t lo, std::uint32_t hi) {
  const std::size_t dim = d_;
  const std::uint32_t count = hi - lo;
  std::uint32_t live = 0;
  for (std::uint32_t t = lo; t < hi; ++t) {
    const std::uint32_t b = point_of_[lead_[t]];
    live += start_[b + 1] - start_[b];
  }
  const std::uint32_t number = leaves_++;
  bool wide = false;
  float* block = offsets_.data() + (static_cast<std::size_t>(lo) + 2 * number) * dim;
  float* at = block + 2 * dim;
  for (std::size_t c = 0; c < dim; ++c) {
    double corner = std::numeric_limits<double>::infinity();
    for (std::uint32_t t = lo; t < hi; ++t) corner = std::min(corner, source_.at(lead_[t], c));
    std::memcpy(block + 2 * c, &corner, sizeof corner);
    for (std::uint32_t k = 0; k < count; ++k) {
      const double offset = source_.at(lead_[lo + k], c) - corner;
      wide = wide || !(offset < OFFSET_RANGE);
      at[c * count + k] = static_cast<float>(offset);
    }
    if (exact_leaves_) {
      double* exact = exact_.data() + static_cast<std::size_t>(lo) * dim + c * count;
      for (std::uint32_t k = 0; k < count; ++k) exact[k] = source_.at(lead_[lo + k], c);
    }
  }
  std::uint32_t* rec = record(id);
  rec[LIVE] = live;
  rec[LINK] = lo;
  rec[SHAPE] = count | count << 16;
  rec[LEAF] = number | (wide ? WIDE : 0u);
  leaf_box(id, true);
}

// The box of a leaf's live points: in a wide leaf from the caller's
// coordinates, otherwise from the intervals of the smallest and the largest
// offset (offsets are never negative, and the interval of an offset s,
// [c + s - slack(s), c + s + slack(s)] with slack(s) growing as s 2^-22,
// moves up with s, so those two intervals bound all others). An empty box
// when no point is live.
void NeighbourTree::leaf_box(std::uint32_t id, bool building) {
  std::uint32_t* leaf = record(id);
  const std::size_t dim = d_;
  const std::uint32_t lo = leaf[LINK], stride = leaf[SHAPE] & 0xffffu, open = leaf[SHAPE] >> 16;
  const float empty = std::numeric_limits<float>::infinity();
  if (open == 0) {
    for (std::size_t c = 0; c < dim; ++c) set_box(leaf, c, empty, -empty);
    return;
  }
  if ((leaf[LEAF] & WIDE) != 0) {
    for (std::size_t c = 0; c < dim; ++c) {
      // (While building, the points are still known by lead_.)
      auto at = [&](std::uint32_t p) { return building ? source_.at(lead_[p], c) : coordinate(p, c); };
      double low = at(lo), high = low;
      for (std::uint32_t k = 1; k < open; ++k) {
        const double v = at(lo + k);
        low = std::min(low, v);
        high = std::max(high, v);
      }
      set_box(leaf, c, float_below(low), float_above(high));
    }
    return;
  }
  const float* xs = leaf_offsets(leaf);
  for (std::size_t c = 0; c < dim; ++c) {
    const float* column = xs + c * stride;
    float low = column[0], high = low;
    for (std::uint32_t k = 1; k < open; ++k) {
      low = std::min(low, column[k]);
      high = std::max(high, column[k]);
    }
    set_box(leaf, c, held_low(leaf_corner(leaf, c), low), held_high(leaf_corner(leaf, c), high));
  }
}

// The box of an inner node: the union of its children's. Returns whether
// it changed.
bool NeighbourTree::join_boxes(std::uint32_t id) {
  std::uint32_t* rec = record(id);
  const std::uint32_t* a = record(rec[LINK]);
  const std::uint32_t* b = record(rec[LINK] + 1);
  bool changed = false;
  for (std::size_t c = 0; c < d_; ++c) {
    const float low = std::min(box_low(a, c), box_low(b, c));
    const float high = std::max(box_high(a, c), box_high(b, c));
    changed = changed || !(low == box_low(rec, c)) || !(high == box_high(rec, c));
    set_box(rec, c, low, high);
  }
  return changed;
}

template <std::size_t D>
inline double NeighbourTree::box_distance(const std::uint32_t* rec, const double* query) const {
  const std::size_t dim = D ? D : d_;
  // The gap on each side is the larger of low - q and q - high (at most one
  // is positive, and its square is that of q - low or q - high), or 0 inside
  // the box; no branch to mispredict. The float box holds the points' box,
  // so the gap is never larger than the points' own.
  double sum = 0.0;
#pragma GCC unroll 8
  for (std::size_t c = 0; c < dim; ++c) {
    const double below = static_cast<double>(box_low(rec, c)) - query[c];
    const double above = query[c] - static_cast<double>(box_high(rec, c));
    double diff = below > above ? below : above;
    diff = diff > 0.0 ? diff : 0.0;
    sum += diff * diff;
  }
  return sum;
}

namespace {

// Four floats side by side, the width of the oldest vector registers.
typedef float Floats __attribute__((vector_size(16)));
typedef std::int32_t Words __attribute__((vector_size(16)));
// Four doubles side by side (two registers of the oldest vector width).
typedef double Doubles __attribute__((vector_size(32)));

// The squared distances from q to the first `open` points of a leaf's
// columns (coordinate c of point k at xs[c * stride + k]), four points at a
// time. Every lane sums over the coordinates in order, as the one-point sum
// does. The lanes past the last point read whatever follows it (the columns
// have room for them at their end), and their sums are never looked at.
template <class Lanes, std::size_t D, class T>
inline void four_at_a_time(const T* xs, std::size_t stride, std::size_t open, const T* q, std::size_t dims,
                           T* out) {
  const std::size_t dim = D ? D : dims;
  for (std::size_t k = 0; k < open; k += 4) {
    Lanes sum = {0, 0, 0, 0};
#pragma GCC unroll 8
    for (std::size_t c = 0; c < dim; ++c) {
      Lanes x;
      __builtin_memcpy(&x, xs + c * stride + k, sizeof x);
      const Lanes qc = {q[c], q[c], q[c], q[c]};
      const Lanes diff = qc - x;
      sum += diff * diff;
    }
    __builtin_memcpy(out + k, &sum, sizeof sum);
  }
}

}  // namespace

// The query as floats below and above it, four coordinates to a vector;
// the lanes past the last coordinate are the whole line, so that whatever
// a box record holds there adds nothing.
void NeighbourTree::set_query_interval(const double* query) {
  const std::size_t lanes = (d_ + 3) / 4 * 4;
  if (query_low_.size() != lanes) {
    query_low_.assign(lanes, -std::numeric_limits<float>::infinity());
    query_high_.assign(lanes, std::numeric_limits<float>::infinity());
  }
  for (std::size_t c = 0; c < d_; ++c) {
    query_low_[c] = float_down(query[c]);
    query_high_[c] = float_upward(query[c]);
  }
}

// What a search reads next below a node it is going to visit: its
// children's records, or a leaf's corner and offsets.
inline void NeighbourTree::prefetch_below(const std::uint32_t* node) const {
  if (node[SHAPE] == 0) {
    const char* pair = reinterpret_cast<const char*>(record(node[LINK]));
    __builtin_prefetch(pair);
    __builtin_prefetch(pair + 64);
  } else if (exact_leaves_) {
    const char* from = reinterpret_cast<const char*>(leaf_exact(node));
    const char* to = reinterpret_cast<const char*>(leaf_exact(node) + d_ * (node[SHAPE] & 0xffffu));
    for (const char* line = from; line < to; line += 64) __builtin_prefetch(line);
  } else {
    const char* from = reinterpret_cast<const char*>(leaf_offsets(node) - 2 * d_);
    const char* to = reinterpret_cast<const char*>(leaf_offsets(node) + d_ * (node[SHAPE] & 0xffffu));
    for (const char* line = from; line < to; line += 64) __builtin_prefetch(line);
  }
}

// A lower bound of the squared distance of a box from the query, in floats:
// the sum of g^2 with g = max(low - q_high, q_low - high, 0). Each g is at
// most (1 + 2^-24) times the gap of any point of the box, and its square
// and the sums add at most d + 2 roundings, so the bound never exceeds the
// exact squared distance of a point inside by more than bound_cut allows
// (ties to the second operand make a lane of infinities or NaNs count 0).
template <std::size_t D>
inline float NeighbourTree::box_bound(const std::uint32_t* rec) const {
  const std::size_t dim = D ? D : d_;
  const Floats zero = {0.0f, 0.0f, 0.0f, 0.0f};
  Floats sum = zero;
  for (std::size_t c = 0; c < dim; c += 4) {
    Floats low, high, q_low, q_high;
    __builtin_memcpy(&low, rec + HEAD + c, sizeof low);
    __builtin_memcpy(&high, rec + HEAD + dim + c, sizeof high);
    __builtin_memcpy(&q_low, query_low_.data() + c, sizeof q_low);
    __builtin_memcpy(&q_high, query_high_.data() + c, sizeof q_high);
    const Floats below = low - q_high, above = q_low - high;
    Floats gap = below > above ? below : above;
    gap = gap > zero ? gap : zero;
    sum += gap * gap;
  }
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

template <std::size_t D>
inline double NeighbourTree::point_distance(std::uint32_t point, const double* query) const {
  const std::size_t dim = D ? D : d_;
  const std::uint64_t u = lead(point);
  double sum = 0.0;
  if (source_.columns) {
    const double* x = source_.data + u;
#pragma GCC unroll 8
    for (std::size_t c = 0; c < dim; ++c) {
      const double diff = query[c] - x[c * source_.n] * source_.scale;
      sum += diff * diff;
    }
  } else {
    const double* x = source_.data + u * dim;
#pragma GCC unroll 8
    for (std::size_t c = 0; c < dim; ++c) {
      const double diff = query[c] - x[c] * source_.scale;
      sum += diff * diff;
    }
  }
  return sum;
}


// A leaf's points are first measured by their offsets: F = the squared
// distance in floats of the query's offset r (q - c rounded to double, then
// to float, for the leaf's corner c) from a point's offset s. That is a
// squared distance in its own right, which the exact one D (as computed in
// doubles) is tied to by the triangle inequality: r and s each hold q - c
// and x - c within 2^-23 of their size plus 2^-149 per coordinate, so the
// distance sqrt(F) of the offsets lies within the leaf's slack
//   e = 2^-22 sum over c of (|q - c| + w_c) + d 2^-140
// of |q - x| (w_c bounds the live points' offsets: the box's high side
// less the corner), up to the roundings of F (at most d + 2 of 2^-24,
// and d 2^-149 below the normal floats) and of D (d + 2 of 2^-53). The
// functions below widen each of those by a wide margin:
//   D <= reach implies F <= offset_cut(sqrt(reach), e);
//   offset_lower(F, e) <= D <= offset_upper(F, e).
// Offsets and queries within OFFSET_RANGE of the corner keep F far from the
// end of the float range (below 2^108).
namespace {

float offset_cut(double root_reach, double slack, std::size_t dim) {
  const double reach = root_reach * (1.0 + 0x1p-40) + slack + 0x1p-500;
  const double v = reach * reach * (1.0 + static_cast<double>(dim + 4) * 0x1p-22) + 0x1p-120;
  return v < static_cast<double>(FLT_MAX) ? float_up(v) : std::numeric_limits<float>::infinity();
}

double offset_lower(float offsets, double slack, std::size_t dim) {
  const double f = static_cast<double>(offsets) * (1.0 - static_cast<double>(dim + 4) * 0x1p-22) - 0x1p-120;
  const double gap = std::sqrt(std::max(f, 0.0)) * (1.0 - 0x1p-40) - slack * (1.0 + 0x1p-40);
  return gap > 0.0 ? std::max(gap * gap * (1.0 - 0x1p-40) - 0x1p-120, 0.0) : 0.0;
}

double offset_upper(float offsets, double slack, std::size_t dim) {
  const double f = static_cast<double>(offsets) * (1.0 + static_cast<double>(dim + 4) * 0x1p-22) + 0x1p-120;
  const double gap = (std::sqrt(f) + slack) * (1.0 + 0x1p-40);
  return gap * gap * (1.0 + 0x1p-40) + 0x1p-1000;
}

}  // namespace

template <std::size_t D>
bool NeighbourTree::offset_distances(const std::uint32_t* leaf, const double* query, float* out,
                                     double& slack) const {
  const std::size_t dim = D ? D : d_;
  if ((leaf[LEAF] & WIDE) != 0 || dim > BOUND_DIMENSIONS) return false;
  const std::size_t stride = leaf[SHAPE] & 0xffffu, open = leaf[SHAPE] >> 16;
  const float* xs = leaf_offsets(leaf);
  float r[D ? D : BOUND_DIMENSIONS];
  double span = 0.0;
  for (std::size_t c = 0; c < dim; ++c) {
    double corner;
    std::memcpy(&corner, xs - 2 * (dim - c), sizeof corner);
    const double to_query = query[c] - corner;
    span += std::fabs(to_query) + (static_cast<double>(box_high(leaf, c)) - corner);
    r[c] = static_cast<float>(to_query);
  }
  if (!(span < OFFSET_RANGE)) return false;
  slack = span * 0x1p-22 + static_cast<double>(dim) * 0x1p-140;
  four_at_a_time<Floats, D>(xs, stride, open, r, dim, out);
  return true;
}

template <std::size_t D>
inline void NeighbourTree::exact_distances(const std::uint32_t* leaf, const double* query, double* out) const {
  const std::size_t dim = D ? D : d_;
  const std::size_t stride = leaf[SHAPE] & 0xffffu, open = leaf[SHAPE] >> 16;
  // The same bits as point_distance's.
  four_at_a_time<Doubles, D>(leaf_exact(leaf), stride, open, query, dim, out);
}

template <std::size_t D, class Visit>
inline void NeighbourTree::scan_leaf(const std::uint32_t* leaf, const double* query, double reach,
                                     std::uint32_t skip, Visit&& visit) const {
  const std::uint32_t lo = leaf[LINK], open = leaf[SHAPE] >> 16;
  float offsets[LEAF_POINTS + 3];
  double slack;
  if (exact_leaves_) {
    // A point beyond the reach is nothing to visit.
    double dists[LEAF_POINTS + 3];
    exact_distances<D>(leaf, query, dists);
    for (std::uint32_t k = 0; k < open; ++k) {
      if (dists[k] > reach || lo + k == skip || dead_on_line(lo + k)) continue;
      reach = visit(lo + k, dists[k]);
    }
  } else if (offset_distances<D>(leaf, query, offsets, slack)) {
    const std::size_t dim = D ? D : d_;
    float cut = offset_cut(std::sqrt(reach), slack, dim);
    for (std::uint32_t k = 0; k < open; ++k) {
      if (offsets[k] > cut || lo + k == skip || dead_on_line(lo + k)) continue;
      const double next = visit(lo + k, point_distance<D>(lo + k, query));
      if (next != reach) {
        reach = next;
        cut = offset_cut(std::sqrt(reach), slack, dim);
      }
    }
  } else {
    for (std::uint32_t k = 0; k < open; ++k) {
      if (lo + k == skip || dead_on_line(lo + k)) continue;
      visit(lo + k, point_distance<D>(lo + k, query));
    }
  }
}

std::uint64_t NeighbourTree::find(const double* query, std::uint64_t exclude, double tolerance, bool relative) {
  begin_find(exclude);
  relative_ = relative;
  if (nodes_ <= ROOT || record(ROOT)[LIVE] == 0) return 0;
  set_query_interval(query);
  switch (d_) {
    case 1: search_below<1>(ROOT, 0.0, query, tolerance); break;
    case 2: search_below<2>(ROOT, 0.0, query, tolerance); break;
    case 3: search_below<3>(ROOT, 0.0, query, tolerance); break;
    case 4: search_below<4>(ROOT, 0.0, query, tolerance); break;
    case 5: search_below<5>(ROOT, 0.0, query, tolerance); break;
    default: search_below<0>(ROOT, 0.0, query, tolerance);
  }
  switch (d_) {
    case 2: return finish_find<2>(query, tolerance);
    case 3: return finish_find<3>(query, tolerance);
    case 4: return finish_find<4>(query, tolerance);
    case 5: return finish_find<5>(query, tolerance);
    default: return finish_find<0>(query, tolerance);
  }
}

std::uint64_t NeighbourTree::find_from(std::uint64_t unit, double tolerance) {
  switch (d_) {
    case 1: return find_from_line(unit, tolerance);
    case 2: return find_from_leaf<2>(unit, tolerance);
    case 3: return find_from_leaf<3>(unit, tolerance);
    case 4: return find_from_leaf<4>(unit, tolerance);
    case 5: return find_from_leaf<5>(unit, tolerance);
    default: return find_from_leaf<0>(unit, tolerance);
  }
}

template <std::size_t D>
std::uint64_t NeighbourTree::find_from_leaf(std::uint64_t unit, double tolerance) {
  LARKSPUR_CHECK(contains(unit), "search from a unit that is not a member");
  begin_find(unit);
  relative_ = false;
  const std::uint32_t point = point_of_[unit];
  query_.resize(d_);
  for (std::size_t c = 0; c < d_; ++c) query_[c] = coordinate(point, c);
  const double* query = query_.data();
  set_query_interval(query);
  // The unit's own leaf first, then the sibling of each node on the way up
  // to the root: the nearest members are usually found at once, and the
  // rest of the tree is judged by one box per level.
  std::uint32_t node = leaf_of(point);
  search_below<D>(node, 0.0, query, tolerance);
  while (node != ROOT) {
    const std::uint32_t sibling = node ^ 1u;
    const std::uint32_t* rec = record(sibling);
    if (rec[LIVE] > 0) {
      const float to_sibling = box_bound<D>(rec);
      if (!(to_sibling > bound_cut(limit(tolerance), D ? D : d_))) {
        search_below<D>(sibling, to_sibling, query, tolerance);
      }
    }
    node = parent_[node];
  }
  return finish_find<D>(query, tolerance);
}

// On a line the squared distance grows monotonically (in floating point
// too) with the number of points passed on either side, so the ties are
// the unit's own point (when other members stand there) and the runs of
// live points next to it within the tolerance of the nearest one.
std::uint64_t NeighbourTree::find_from_line(std::uint64_t unit, double tolerance) {
  LARKSPUR_CHECK(contains(unit), "search from a unit that is not a member");
  begin_find(unit);
  relative_ = false;
  const std::uint32_t point = point_of_[unit];
  const double here = coordinate(point, 0);
  const double* query = &here;
  if (point_live_[point] > 1) {
    best_ = 0.0;
    candidates_.push_back(Candidate{0.0, point, true});
  }
  const std::uint32_t left = before_[point], right = after_[point];
  const double to_left = left != NO_POSITION ? point_distance<1>(left, query) : std::numeric_limits<double>::infinity();
  const double to_right =
      right != NO_POSITION ? point_distance<1>(right, query) : std::numeric_limits<double>::infinity();
  best_ = std::min(best_, std::min(to_left, to_right));
  for (std::uint32_t p = left; p != NO_POSITION; p = before_[p]) {
    const double dist = p == left ? to_left : point_distance<1>(p, query);
    if (!(dist <= limit(tolerance))) break;
    candidates_.push_back(Candidate{dist, p, true});
  }
  for (std::uint32_t p = right; p != NO_POSITION; p = after_[p]) {
    const double dist = p == right ? to_right : point_distance<1>(p, query);
    if (!(dist <= limit(tolerance))) break;
    candidates_.push_back(Candidate{dist, p, true});
  }
  return finish_find<1>(query, tolerance);
}

void NeighbourTree::begin_find(std::uint64_t exclude) {
  candidates_.clear();
  tied_points_.clear();
  merged_.clear();
  count_ = 0;
  best_ = std::numeric_limits<double>::infinity();
  exclude_ = exclude;
  // The excluded unit, when it is a live member, and its point.
  exclude_point_ = contains(exclude) ? point_of_[exclude] : NO_POSITION;
  lonely_point_ = exclude_point_ != NO_POSITION && live_count(exclude_point_) == 1 ? exclude_point_ : NO_POSITION;
}

// During a search best_ is the smallest upper bound of a distance found,
// and candidates known by a lower bound only have no exact distance yet.
// Those still within reach of it get theirs; the smallest of the exact
// distances is the best, and the ties are the candidates within the
// tolerance of it.
template <std::size_t D>
std::uint64_t NeighbourTree::finish_find(const double* query, double tolerance) {
  const double reach = limit(tolerance);
  double best = std::numeric_limits<double>::infinity();
  std::size_t kept = 0;
  for (std::size_t k = 0; k < candidates_.size(); ++k) {
    Candidate c = candidates_[k];
    if (!c.exact) {
      if (c.dist > reach) continue;
      c.dist = point_distance<D>(c.point, query);
    }
    best = std::min(best, c.dist);
    candidates_[kept++] = c;
  }
  candidates_.resize(kept);
  best_ = best;
  for (const Candidate& c : candidates_) {
    if (c.dist <= limit(tolerance)) {
      tied_points_.push_back(c.point);
      count_ += live_count(c.point) - (c.point == exclude_point_ ? 1u : 0u);
    }
  }
  return count_;
}

// Depth first below `root`, nearer child first; each node carries the
// squared distance of its box from the query, computed once. Members
// within `tolerance` of the best distance so far become candidates.
template <std::size_t D>
void NeighbourTree::search_below(std::uint32_t root, double root_distance, const double* query, double tolerance) {
  const std::size_t dim = D ? D : d_;
  stack_.clear();
  stack_.push_back(Pending{root_distance, root});
  double reach = limit(tolerance);  // follows best_
  double root_reach = std::sqrt(reach);
  float cut = bound_cut(reach, dim);
  while (!stack_.empty()) {
    const Pending top = stack_.back();
    stack_.pop_back();
    if (top.dist > cut) continue;
    const std::uint32_t* rec = record(top.node);
    if (rec[SHAPE] != 0) {
      // A point whose lower bound is within reach becomes a candidate by
      // its bound; its exact distance waits for the end of the search, when
      // most candidates lie beyond the reach of the smallest upper bound.
      const std::uint32_t lo = rec[LINK], open = rec[SHAPE] >> 16;
      float offsets[LEAF_POINTS + 3];
      double slack;
      if (exact_leaves_) {
        // Exact distances at once (root_reach is not followed: it serves
        // the offsets only, which no leaf of this tree scans).
        double dists[LEAF_POINTS + 3];
        exact_distances<D>(rec, query, dists);
        for (std::uint32_t k = 0; k < open; ++k) {
          const std::uint32_t p = lo + k;
          const double dist = dists[k];
          if (dist > reach || p == lonely_point_ || dead_on_line(p)) continue;
          if (dist < best_) {
            best_ = dist;
            reach = limit(tolerance);
            cut = bound_cut(reach, dim);
          }
          candidates_.push_back(Candidate{dist, p, true});
        }
      } else if (offset_distances<D>(rec, query, offsets, slack)) {
        float near = offset_cut(root_reach, slack, dim);
        for (std::uint32_t k = 0; k < open; ++k) {
          const std::uint32_t p = lo + k;
          if (offsets[k] > near || p == lonely_point_ || dead_on_line(p)) continue;
          const double upper = offset_upper(offsets[k], slack, dim);
          if (upper < best_) {
            best_ = upper;
            reach = limit(tolerance);
            root_reach = std::sqrt(reach);
            cut = bound_cut(reach, dim);
            near = offset_cut(root_reach, slack, dim);
          }
          candidates_.push_back(Candidate{offset_lower(offsets[k], slack, dim), p, false});
        }
      } else {
        for (std::uint32_t k = 0; k < open; ++k) {
          const std::uint32_t p = lo + k;
          if (p == lonely_point_ || dead_on_line(p)) continue;
          const double dist = point_distance<D>(p, query);
          if (dist > reach) continue;
          if (dist < best_) {
            best_ = dist;
            reach = limit(tolerance);
            root_reach = std::sqrt(reach);
            cut = bound_cut(reach, dim);
          }
          candidates_.push_back(Candidate{dist, p, true});
        }
      }
      continue;
    }
    push_bounded<D>(rec, cut);
  }
}

inline void NeighbourTree::push_pair(bool left_live, double to_left, std::uint32_t left, bool right_live,
                                     double to_right, std::uint32_t right) {
  if (left_live && right_live) {
    if (to_left <= to_right) {
      stack_.push_back(Pending{to_right, right});
      stack_.push_back(Pending{to_left, left});
    } else {
      stack_.push_back(Pending{to_left, left});
      stack_.push_back(Pending{to_right, right});
    }
  } else if (left_live) {
    stack_.push_back(Pending{to_left, left});
  } else if (right_live) {
    stack_.push_back(Pending{to_right, right});
  }
}

template <std::size_t D>
inline void NeighbourTree::push_bounded(const std::uint32_t* node, float cut) {
  const std::uint32_t left = node[LINK], right = left + 1;
  const std::uint32_t* a = record(left);
  const std::uint32_t* b = record(right);
  float to_left = 0.0f, to_right = 0.0f;
  const bool left_live = a[LIVE] > 0 && !((to_left = box_bound<D>(a)) > cut);
  const bool right_live = b[LIVE] > 0 && !((to_right = box_bound<D>(b)) > cut);
  if (left_live) prefetch_below(a);
  if (right_live) prefetch_below(b);
  push_pair(left_live, to_left, left, right_live, to_right, right);
}

template <std::size_t D>
void NeighbourTree::push_children(const std::uint32_t* node, const double* query, double bound) {
  const std::uint32_t left = node[LINK], right = left + 1;
  const std::uint32_t* a = record(left);
  const std::uint32_t* b = record(right);
  double to_left = 0.0, to_right = 0.0;
  const bool left_live = a[LIVE] > 0 && !((to_left = box_distance<D>(a, query)) > bound);
  const bool right_live = b[LIVE] > 0 && !((to_right = box_distance<D>(b, query)) > bound);
  push_pair(left_live, to_left, left, right_live, to_right, right);
}

// A box is never nearer in floating point than a point inside it (each
// coordinate's difference and square round monotonically), so a node whose
// box lies beyond the current t-th distance holds nothing that changes it.
double NeighbourTree::kth_distance(const double* query, std::uint64_t exclude, std::uint64_t t) {
  switch (d_) {
    case 2: return kth_distance_in<2>(query, exclude, t);
    case 3: return kth_distance_in<3>(query, exclude, t);
    case 4: return kth_distance_in<4>(query, exclude, t);
    case 5: return kth_distance_in<5>(query, exclude, t);
    default: return kth_distance_in<0>(query, exclude, t);
  }
}

template <std::size_t D>
double NeighbourTree::kth_distance_in(const double* query, std::uint64_t exclude, std::uint64_t t) {
  LARKSPUR_CHECK(t >= 1, "the t-th nearest member needs t >= 1");
  const std::uint32_t skip_point = contains(exclude) ? point_of_[exclude] : NO_POSITION;
  nearest_.clear();
  auto full = [&] { return nearest_.size() == t; };
  stack_.clear();
  if (nodes_ > ROOT && record(ROOT)[LIVE] > 0) stack_.push_back(Pending{0.0, ROOT});
  while (!stack_.empty()) {
    const Pending top = stack_.back();
    stack_.pop_back();
    if (full() && top.dist > nearest_.front()) continue;
    const std::uint32_t* node = record(top.node);
    if (node[SHAPE] == 0) {
      push_children<D>(node, query, full() ? nearest_.front() : std::numeric_limits<double>::infinity());
      continue;
    }
    const double reach = full() ? nearest_.front() : std::numeric_limits<double>::infinity();
    scan_leaf<D>(node, query, reach, NO_POSITION, [&](std::uint32_t p, double dist) {
      std::uint32_t live = live_count(p) - (p == skip_point ? 1u : 0u);
      for (; live > 0; --live) {
        if (!full()) {
          nearest_.push_back(dist);
          std::push_heap(nearest_.begin(), nearest_.end());
        } else if (dist < nearest_.front()) {
          std::pop_heap(nearest_.begin(), nearest_.end());
          nearest_.back() = dist;
          std::push_heap(nearest_.begin(), nearest_.end());
        } else {
          break;
        }
      }
      return full() ? nearest_.front() : std::numeric_limits<double>::infinity();
    });
  }
  return full() ? nearest_.front() : std::numeric_limits<double>::infinity();
}

void NeighbourTree::within(const double* query, std::uint64_t exclude, double radius,
                           std::vector<std::pair<double, std::uint64_t>>& out) {
  switch (d_) {
    case 2: return within_in<2>(query, exclude, radius, out);
    case 3: return within_in<3>(query, exclude, radius, out);
    case 4: return within_in<4>(query, exclude, radius, out);
    case 5: return within_in<5>(query, exclude, radius, out);
    default: return within_in<0>(query, exclude, radius, out);
  }
}

template <std::size_t D>
void NeighbourTree::within_in(const double* query, std::uint64_t exclude, double radius,
                              std::vector<std::pair<double, std::uint64_t>>& out) {
  stack_.clear();
  if (nodes_ > ROOT && record(ROOT)[LIVE] > 0) stack_.push_back(Pending{0.0, ROOT});
  while (!stack_.empty()) {
    const Pending top = stack_.back();
    stack_.pop_back();
    if (top.dist > radius) continue;
    const std::uint32_t* node = record(top.node);
    if (node[SHAPE] == 0) {
      push_children<D>(node, query, radius);
      continue;
    }
    scan_leaf<D>(node, query, radius, NO_POSITION, [&](std::uint32_t p, double dist) {
      if (!(dist <= radius)) return radius;
      for (std::uint32_t pos = block_begin(p); pos < block_end(p); ++pos) {
        const std::uint32_t u = order_[pos];
        if (position_[u] != NO_POSITION && u != exclude) out.emplace_back(dist, u);
      }
      return radius;
    });
  }
}

std::uint64_t NeighbourTree::tied_point() const {
  if (tied_points_.size() != 1 || tied_points_[0] == exclude_point_) return NONE;
  return tied_points_[0];
}

std::uint64_t NeighbourTree::tie(std::uint64_t k) {
  LARKSPUR_CHECK(k < count_, "tie out of range");
  if (tied_points_.size() == 1) {
    const std::uint32_t p = tied_points_[0];
    // A point of one unit (the common case) needs no count of the live.
    if (block_end(p) - block_begin(p) == 1) return order_[block_begin(p)];
    std::uint32_t rank = static_cast<std::uint32_t>(k);
    if (p == exclude_point_ && rank >= live_before(p, position_[exclude_] - block_begin(p))) ++rank;
    return order_[block_begin(p) + select_live(p, rank)];
  }
  if (merged_.empty()) {
    for (std::uint32_t p : tied_points_) {
      for (std::uint32_t pos = block_begin(p); pos < block_end(p); ++pos) {
        const std::uint32_t u = order_[pos];
        if (position_[u] != NO_POSITION && u != exclude_) merged_.push_back(u);
      }
    }
    std::sort(merged_.begin(), merged_.end());
  }
  return merged_[k];
}

// The Fenwick tree of a point's block, or nullptr for a small block, whose
// members are counted one by one.
const std::uint32_t* NeighbourTree::fenwick_of(std::uint32_t point) const {
  const std::uint32_t b = block_[point];
  if (block_end(point) - block_begin(point) <= SMALL_BLOCK) return nullptr;
  // A search and the removals after it ask for the same block in turn.
  if (b != recent_block_) {
    const auto at = std::lower_bound(fenwick_at_.begin(), fenwick_at_.end(), std::make_pair(b, 0u));
    recent_block_ = b;
    recent_entry_ = at->second;
  }
  return fenwick_.data() + recent_entry_;
}

std::uint32_t NeighbourTree::live_count(std::uint32_t point) const {
  if (d_ == 1) return point_live_[point];
  const std::uint32_t len = block_end(point) - block_begin(point);
  if (len == 1) return 1u;
  const std::uint32_t* tree = fenwick_of(point);
  return tree != nullptr ? tree[len] : live_before(point, len);
}

std::uint32_t NeighbourTree::live_before(std::uint32_t point, std::uint32_t pos) const {
  const std::uint32_t s = block_begin(point);
  std::uint32_t sum = 0;
  if (const std::uint32_t* tree = fenwick_of(point)) {
    for (std::uint32_t i = pos; i > 0; i -= lowest_bit(i)) sum += tree[i - 1];
  } else {
    for (std::uint32_t k = 0; k < pos; ++k) sum += position_[order_[s + k]] != NO_POSITION ? 1u : 0u;
  }
  return sum;
}

std::uint32_t NeighbourTree::select_live(std::uint32_t point, std::uint32_t k) const {
  const std::uint32_t s = block_begin(point), len = block_end(point) - s;
  const std::uint32_t* tree = fenwick_of(point);
  if (tree == nullptr) {
    for (std::uint32_t pos = 0;; ++pos) {
      if (position_[order_[s + pos]] == NO_POSITION) continue;
      if (k == 0) return pos;
      --k;
    }
  }
  std::uint32_t step = 1;
  while (step <= len / 2) step <<= 1;
  std::uint32_t pos = 0;
  for (; step > 0; step >>= 1) {
    if (pos + step <= len && tree[pos + step - 1] <= k) {
      pos += step;
      k -= tree[pos - 1];
    }
  }
  return pos;  // the 1-based Fenwick index pos + 1, as a block position
}

void NeighbourTree::fenwick_add(std::uint32_t point, std::uint32_t pos, int delta) {
  const std::uint32_t len = block_end(point) - block_begin(point);
  if (len <= SMALL_BLOCK) return;
  std::uint32_t* tree = fenwick_.data() + (fenwick_of(point) - fenwick_.data());
  for (std::uint32_t i = pos + 1; i <= len; i += lowest_bit(i)) {
    tree[i - 1] = static_cast<std::uint32_t>(static_cast<std::int64_t>(tree[i - 1]) + delta);
  }
  tree[len] = static_cast<std::uint32_t>(static_cast<std::int64_t>(tree[len]) + delta);
}

void NeighbourTree::prefetch_unit(std::uint64_t unit) const {
  if (unit < point_of_.size()) __builtin_prefetch(&point_of_[unit]);
}

void NeighbourTree::prefetch_points_of(std::uint64_t unit) const {
  // The points a search from this one scans first: its leaf and the
  // leaves next to it, which stand beside it in tree order.
  constexpr std::uint32_t AROUND = 32;
  if (unit >= point_of_.size() || point_of_[unit] == NO_POSITION) return;
  const std::uint32_t p = point_of_[unit];
  const std::uint32_t points = points_;
  __builtin_prefetch(&leaf_groups_[2 * (p >> group_shift_)]);
  const std::uint32_t from = p > AROUND ? p - AROUND : 0;
  const std::uint32_t to = points - p > AROUND ? p + AROUND : points;
  if (exact_leaves_) {
    const char* a = reinterpret_cast<const char*>(exact_.data() + static_cast<std::size_t>(from) * d_);
    const char* b = reinterpret_cast<const char*>(exact_.data() + static_cast<std::size_t>(to) * d_);
    for (const char* line = a; line < b; line += 64) __builtin_prefetch(line);
    return;
  }
  // (Each leaf's corner stands before its offsets, so this is nearly the
  // place of the points from..to.)
  const std::size_t leaves_before = static_cast<std::size_t>(p) / (leaf_points_ * 3 / 4);
  const char* a = reinterpret_cast<const char*>(offsets_.data() +
                                                std::min(offsets_.size() - 1, (from + 2 * leaves_before) * d_));
  const char* b = reinterpret_cast<const char*>(offsets_.data() +
                                                std::min(offsets_.size() - 1, (to + 2 * leaves_before) * d_));
  for (const char* line = a; line < b; line += 64) __builtin_prefetch(line);
}

void NeighbourTree::prefetch_nodes_of(std::uint64_t unit) const {
  // The nodes of the subtrees around the leaf stand around it.
  constexpr std::uint32_t AROUND = 8;
  if (unit >= point_of_.size() || point_of_[unit] == NO_POSITION) return;
  const std::uint32_t leaf = leaf_of(point_of_[unit]);
  const std::uint32_t from = leaf > AROUND ? leaf - AROUND : 0;
  const std::uint32_t to = nodes_ - leaf > AROUND ? leaf + AROUND : nodes_;
  const char* a = reinterpret_cast<const char*>(record(from));
  const char* b = reinterpret_cast<const char*>(record(to));
  for (const char* line = a; line < b; line += 64) __builtin_prefetch(line);
}

bool NeighbourTree::contains(std::uint64_t unit) const {
  return unit < position_.size() && position_[unit] != NO_POSITION;
}

void NeighbourTree::remove(std::uint64_t unit) {
  if (!contains(unit)) return;
  const std::uint32_t pos = position_[unit];
  const std::uint32_t p = point_of_[unit];
  fenwick_add(p, pos - block_begin(p), -1);
  position_[unit] = NO_POSITION;
  --live_;
  for (std::uint32_t id = leaf_of(p); id != 0; id = parent_[id]) --record(id)[LIVE];
  const std::uint32_t len = block_end(p) - block_begin(p);
  if (d_ == 1 ? --point_live_[p] == 0 : len == 1 || (len > SMALL_BLOCK ? fenwick_of(p)[len] : live_before(p, len)) == 0) {
    --live_points_;
    if (d_ == 1) {
      // The point leaves the line's list of live points.
      const std::uint32_t left = before_[p], right = after_[p];
      if (left != NO_POSITION) after_[left] = right;
      if (right != NO_POSITION) before_[right] = left;
    } else {
      close_point(p);
    }
  }
}

// The live points of a leaf stand at its front: a point that has lost its
// last member changes places with the last live one, and the leaf's box
// and those above it shrink to what is left, so searches neither scan the
// empty points nor visit boxes that only they kept large.
void NeighbourTree::close_point(std::uint32_t p) {
  const std::uint32_t id = leaf_of(p);
  std::uint32_t* leaf = record(id);
  const std::size_t dim = d_;
  const std::uint32_t lo = leaf[LINK], stride = leaf[SHAPE] & 0xffffu, open = leaf[SHAPE] >> 16;
  float* xs = offsets_.data() + (leaf_offsets(leaf) - offsets_.data());
  const std::uint32_t last = lo + open - 1;
  if (p != last) {
    for (std::size_t c = 0; c < dim; ++c) std::swap(xs[c * stride + (p - lo)], xs[c * stride + (last - lo)]);
    if (exact_leaves_) {
      double* exact = exact_.data() + static_cast<std::size_t>(lo) * dim;
      for (std::size_t c = 0; c < dim; ++c) std::swap(exact[c * stride + (p - lo)], exact[c * stride + (last - lo)]);
    }
    std::swap(block_[p], block_[last]);
    for (std::uint32_t pos = block_begin(p); pos < block_end(p); ++pos) point_of_[order_[pos]] = p;
    for (std::uint32_t pos = block_begin(last); pos < block_end(last); ++pos) point_of_[order_[pos]] = last;
  }
  leaf[SHAPE] = stride | (open - 1) << 16;
  // Only a point on the edge of the box can shrink it: one whose interval
  // gives a bound of the box (in a wide leaf, any point).
  if ((leaf[LEAF] & WIDE) == 0) {
    const std::uint32_t gone = last - lo;
    bool edge = false;
    for (std::size_t c = 0; c < dim; ++c) {
      const float s = xs[c * stride + gone];
      const double corner = leaf_corner(leaf, c);
      edge = edge || held_low(corner, s) == box_low(leaf, c) || held_high(corner, s) == box_high(leaf, c);
    }
    if (!edge) return;
  }
  leaf_box(id, false);
  // Once one box above stays as it was, so do all above it.
  for (std::uint32_t child = id; child != ROOT;) {
    const std::uint32_t up = parent_[child];
    if (!join_boxes(up)) break;
    child = up;
  }
}

}  // namespace larkspur
