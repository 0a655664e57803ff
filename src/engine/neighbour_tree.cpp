#include "neighbour_tree.hpp"

#include <algorithm>
#include <limits>

namespace larkspur {

namespace {

constexpr std::uint32_t NO_POSITION = UINT32_MAX;
constexpr std::uint32_t LEAF_POINTS = 8;

std::uint32_t lowest_bit(std::uint32_t i) { return i & (~i + 1u); }

}  // namespace

NeighbourTree NeighbourTree::build(Span<double> coords, std::uint64_t d, Span<std::uint64_t> members) {
  LARKSPUR_CHECK(d > 0 && coords.size() / d < MAX_UNITS, "neighbour tree too large");
  NeighbourTree tree;
  tree.coords_ = coords;
  tree.d_ = static_cast<std::size_t>(d);
  const std::size_t dim = tree.d_;
  const std::uint64_t n_units = coords.size() / dim;
  const std::uint32_t m = static_cast<std::uint32_t>(members.size());

  // Members sorted by point (coordinates in order), then by unit: each run
  // of equal points is one distinct point's block.
  tree.order_.resize(m);
  for (std::uint32_t k = 0; k < m; ++k) {
    LARKSPUR_CHECK(members[k] < n_units, "neighbour tree member out of range");
    tree.order_[k] = static_cast<std::uint32_t>(members[k]);
  }
  const double* xs = coords.data();
  auto same_point = [xs, dim](std::uint32_t a, std::uint32_t b) {
    const double* pa = xs + static_cast<std::size_t>(a) * dim;
    const double* pb = xs + static_cast<std::size_t>(b) * dim;
    for (std::size_t c = 0; c < dim; ++c) {
      if (!(pa[c] == pb[c])) return false;
    }
    return true;
  };
  std::sort(tree.order_.begin(), tree.order_.end(), [xs, dim](std::uint32_t a, std::uint32_t b) {
    const double* pa = xs + static_cast<std::size_t>(a) * dim;
    const double* pb = xs + static_cast<std::size_t>(b) * dim;
    for (std::size_t c = 0; c < dim; ++c) {
      if (pa[c] < pb[c]) return true;
      if (pb[c] < pa[c]) return false;
    }
    return a < b;
  });
  tree.position_.assign(n_units, NO_POSITION);
  for (std::uint32_t k = 0; k < m; ++k) {
    LARKSPUR_CHECK(tree.position_[tree.order_[k]] == NO_POSITION, "neighbour tree member listed twice");
    tree.position_[tree.order_[k]] = k;
    if (k == 0 || !same_point(tree.order_[k - 1], tree.order_[k])) tree.start_.push_back(k);
  }
  const std::uint32_t points = static_cast<std::uint32_t>(tree.start_.size());
  tree.start_.push_back(m);
  tree.point_live_.resize(points);
  tree.fenwick_.resize(m);
  for (std::uint32_t p = 0; p < points; ++p) {
    // Every member is live: Fenwick entry i counts the block positions
    // (i - lowbit(i), i].
    const std::uint32_t s = tree.start_[p], len = tree.start_[p + 1] - s;
    tree.point_live_[p] = len;
    for (std::uint32_t i = 1; i <= len; ++i) tree.fenwick_[s + i - 1] = lowest_bit(i);
  }
  tree.live_ = m;

  tree.tree_points_.resize(points);
  for (std::uint32_t p = 0; p < points; ++p) tree.tree_points_[p] = p;
  tree.leaf_of_.resize(points);
  tree.nodes_.reserve(points / 4 + 2);
  if (points > 0) tree.build_node(0, points, 0);
  return tree;
}

std::uint32_t NeighbourTree::build_node(std::uint32_t lo, std::uint32_t hi, std::uint32_t parent) {
  const std::uint32_t id = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(Node{lo, hi, 0, 0, 0, parent});
  const std::size_t dim = d_;
  boxes_.resize(boxes_.size() + 2 * dim);
  double* box = &boxes_[static_cast<std::size_t>(id) * 2 * dim];
  std::uint32_t live = 0;
  for (std::size_t c = 0; c < dim; ++c) {
    box[c] = std::numeric_limits<double>::infinity();
    box[dim + c] = -std::numeric_limits<double>::infinity();
  }
  for (std::uint32_t t = lo; t < hi; ++t) {
    const std::uint32_t p = tree_points_[t];
    live += point_live_[p];
    const double* x = coords_.data() + static_cast<std::size_t>(order_[start_[p]]) * dim;
    for (std::size_t c = 0; c < dim; ++c) {
      box[c] = std::min(box[c], x[c]);
      box[dim + c] = std::max(box[dim + c], x[c]);
    }
  }
  nodes_[id].live = live;
  if (hi - lo <= LEAF_POINTS) {
    for (std::uint32_t t = lo; t < hi; ++t) leaf_of_[tree_points_[t]] = id;
    return id;
  }
  // Median split on the widest side of the box.
  std::size_t axis = 0;
  double widest = -1.0;
  for (std::size_t c = 0; c < dim; ++c) {
    const double w = box[dim + c] - box[c];
    if (w > widest) widest = w, axis = c;
  }
  const std::uint32_t mid = lo + (hi - lo) / 2;
  const double* xs = coords_.data();
  const std::vector<std::uint32_t>& order = order_;
  const std::vector<std::uint32_t>& start = start_;
  std::nth_element(tree_points_.begin() + lo, tree_points_.begin() + mid, tree_points_.begin() + hi,
                   [&](std::uint32_t a, std::uint32_t b) {
                     const double va = xs[static_cast<std::size_t>(order[start[a]]) * dim + axis];
                     const double vb = xs[static_cast<std::size_t>(order[start[b]]) * dim + axis];
                     return va < vb || (va == vb && a < b);
                   });
  const std::uint32_t left = build_node(lo, mid, id);
  const std::uint32_t right = build_node(mid, hi, id);
  nodes_[id].left = left;
  nodes_[id].right = right;
  return id;
}

double NeighbourTree::box_distance(std::uint32_t node, const double* query) const {
  const double* box = &boxes_[static_cast<std::size_t>(node) * 2 * d_];
  double sum = 0.0;
  for (std::size_t c = 0; c < d_; ++c) {
    double diff = 0.0;
    if (query[c] < box[c]) {
      diff = query[c] - box[c];
    } else if (query[c] > box[d_ + c]) {
      diff = query[c] - box[d_ + c];
    }
    sum += diff * diff;
  }
  return sum;
}

double NeighbourTree::point_distance(std::uint32_t point, const double* query) const {
  const double* x = coords_.data() + static_cast<std::size_t>(order_[start_[point]]) * d_;
  double sum = 0.0;
  for (std::size_t c = 0; c < d_; ++c) {
    const double diff = query[c] - x[c];
    sum += diff * diff;
  }
  return sum;
}

std::uint32_t NeighbourTree::point_of_position(std::uint32_t pos) const {
  return static_cast<std::uint32_t>(std::upper_bound(start_.begin(), start_.end(), pos) - start_.begin()) - 1;
}

std::uint64_t NeighbourTree::find(const double* query, std::uint64_t exclude, double tolerance) {
  candidates_.clear();
  tied_points_.clear();
  merged_.clear();
  count_ = 0;
  best_ = std::numeric_limits<double>::infinity();
  // The excluded unit, when it is a live member, and its point.
  exclude_point_ = NO_POSITION;
  if (contains(exclude)) exclude_point_ = point_of_position(position_[exclude]);
  if (nodes_.empty()) return 0;

  stack_.clear();
  stack_.push_back(0);
  while (!stack_.empty()) {
    const std::uint32_t id = stack_.back();
    stack_.pop_back();
    const Node& node = nodes_[id];
    if (node.live == 0) continue;
    if (box_distance(id, query) > best_ + tolerance) continue;
    if (node.left == 0) {
      for (std::uint32_t t = node.lo; t < node.hi; ++t) {
        const std::uint32_t p = tree_points_[t];
        const std::uint32_t live = point_live_[p] - (p == exclude_point_ ? 1u : 0u);
        if (live == 0) continue;
        const double dist = point_distance(p, query);
        if (dist > best_ + tolerance) continue;
        if (dist < best_) best_ = dist;
        candidates_.push_back(Candidate{dist, p});
      }
      continue;
    }
    // The nearer child is searched first.
    const double to_left = box_distance(node.left, query);
    const double to_right = box_distance(node.right, query);
    if (to_left <= to_right) {
      stack_.push_back(node.right);
      stack_.push_back(node.left);
    } else {
      stack_.push_back(node.left);
      stack_.push_back(node.right);
    }
  }
  for (const Candidate& c : candidates_) {
    if (c.dist <= best_ + tolerance) {
      tied_points_.push_back(c.point);
      count_ += point_live_[c.point] - (c.point == exclude_point_ ? 1u : 0u);
    }
  }
  exclude_ = exclude;
  return count_;
}

std::uint64_t NeighbourTree::tie(std::uint64_t k) {
  LARKSPUR_CHECK(k < count_, "tie out of range");
  if (tied_points_.size() == 1) {
    const std::uint32_t p = tied_points_[0];
    std::uint32_t rank = static_cast<std::uint32_t>(k);
    if (p == exclude_point_ && rank >= live_before(p, position_[exclude_] - start_[p])) ++rank;
    return order_[start_[p] + select_live(p, rank)];
  }
  if (merged_.empty()) {
    for (std::uint32_t p : tied_points_) {
      for (std::uint32_t pos = start_[p]; pos < start_[p + 1]; ++pos) {
        const std::uint32_t u = order_[pos];
        if (position_[u] != NO_POSITION && u != exclude_) merged_.push_back(u);
      }
    }
    std::sort(merged_.begin(), merged_.end());
  }
  return merged_[k];
}

std::uint32_t NeighbourTree::live_before(std::uint32_t point, std::uint32_t pos) const {
  const std::uint32_t s = start_[point];
  std::uint32_t sum = 0;
  for (std::uint32_t i = pos; i > 0; i -= lowest_bit(i)) sum += fenwick_[s + i - 1];
  return sum;
}

std::uint32_t NeighbourTree::select_live(std::uint32_t point, std::uint32_t k) const {
  const std::uint32_t s = start_[point], len = start_[point + 1] - s;
  std::uint32_t step = 1;
  while (step <= len / 2) step <<= 1;
  std::uint32_t pos = 0;
  for (; step > 0; step >>= 1) {
    if (pos + step <= len && fenwick_[s + pos + step - 1] <= k) {
      pos += step;
      k -= fenwick_[s + pos - 1];
    }
  }
  return pos;  // the 1-based Fenwick index pos + 1, as a block position
}

void NeighbourTree::fenwick_add(std::uint32_t point, std::uint32_t pos, int delta) {
  const std::uint32_t s = start_[point], len = start_[point + 1] - s;
  for (std::uint32_t i = pos + 1; i <= len; i += lowest_bit(i)) {
    fenwick_[s + i - 1] = static_cast<std::uint32_t>(static_cast<std::int64_t>(fenwick_[s + i - 1]) + delta);
  }
}

bool NeighbourTree::contains(std::uint64_t unit) const {
  return unit < position_.size() && position_[unit] != NO_POSITION;
}

void NeighbourTree::remove(std::uint64_t unit) {
  if (!contains(unit)) return;
  const std::uint32_t pos = position_[unit];
  const std::uint32_t p = point_of_position(pos);
  fenwick_add(p, pos - start_[p], -1);
  --point_live_[p];
  position_[unit] = NO_POSITION;
  --live_;
  for (std::uint32_t id = leaf_of_[p];; id = nodes_[id].parent) {
    --nodes_[id].live;
    if (id == 0) break;
  }
}

}  // namespace larkspur
