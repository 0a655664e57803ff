#include "balance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cancel.hpp"
#include "neighbour_tree.hpp"
#include "rng.hpp"
#include "spatial_index.hpp"

namespace larkspur {

namespace {

// A working probability within these bounds of 0 or 1 counts as decided.
constexpr double kDecidedLow = 1e-9;
constexpr double kDecidedHigh = 0.999999999;
// Largest magnitude in a column that still counts as no pivot.
constexpr double kPivotTolerance = 1e-12;
// Direction entries this small give no step-length candidate.
constexpr double kDirectionTolerance = 1e-15;

inline bool undecided(double p) { return p > kDecidedLow && p < kDecidedHigh; }

// Hint that the data at `p` will be read soon (no effect on results).
inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// The cube method's working state, in a random permutation of the units
// (position t holds unit perm[t]). Positions are held as Index (32-bit when
// the population allows) to halve the memory that the shuffle touches.
//
// The balancing equations use the rows of x divided by the given
// probabilities. They are computed when a position enters a batch and travel
// with it, so nothing of size N x p is copied: the values are the same as
// dividing afresh at every step.
template <class Index>
class Cube {
 public:
  Cube(Span<double> x, std::size_t p, Span<double> pi, EngineRng& rng)
      : x_(x), pi_(pi), p_(p), n_(pi.size()), rng_(rng) {
    perm_.resize(n_);
    for (std::size_t t = 0; t < n_; ++t) perm_[t] = static_cast<Index>(t);
    rng_.shuffle(perm_);
    pw_.resize(n_);
    const std::size_t capacity = std::min(p_ + 1, n_);
    batch_.reserve(capacity);
    batch_ratio_.resize(p_ * capacity);
    a_.resize(p_ * capacity);
    pivot_column_.resize(p_);
    has_pivot_.resize(capacity);
    u_.resize(capacity);
  }

  std::vector<bool> run() {
    // The first pass queues every position whose given probability is
    // undecided, read from pi as the pass walks the permutation; positions
    // the pass did not reach get their working probability afterwards.
    scan_ = 0;
    run_pass(p_, true);
    for (std::size_t t = scan_; t < n_; ++t) pw_[t] = pi_[perm_[t]];
    // Later passes queue the positions still undecided, in increasing order.
    std::size_t q = p_;
    for (std::size_t t = 0; t < n_; ++t) {
      if (undecided(pw_[t])) queue_.push_back(static_cast<Index>(t));
    }
    while (!queue_.empty() && q > 0 && !cancel_.stopped()) {
      --q;
      run_pass(q, false);
      queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](Index t) { return !undecided(pw_[t]); }),
                   queue_.end());
    }
    // Landing leftovers: one draw each, in increasing position order.
    for (Index t : queue_) pw_[t] = rng_.next_f64() < pw_[t] ? 1.0 : 0.0;

    std::vector<bool> selected(n_, false);
    for (std::size_t t = 0; t < n_; ++t) {
      if (pw_[t] >= 0.5) selected[perm_[t]] = true;
    }
    return selected;
  }

 private:
  // The queue of a pass. The first pass walks all positions, reading each
  // one's probability as it goes (scan_ is the next position to examine);
  // later passes walk queue_ (head_ is the next entry).
  // Next queued position without taking it, or n_ when the queue is empty.
  std::size_t peek(bool first) {
    if (!first) return head_ < queue_.size() ? static_cast<std::size_t>(queue_[head_]) : n_;
    constexpr std::size_t kAhead = 8;
    for (; scan_ < n_; ++scan_) {
      if (scan_ + kAhead < n_) {
        const std::size_t ahead = perm_[scan_ + kAhead];
        prefetch(pi_.data() + ahead);
        prefetch(x_.data() + ahead * p_);
      }
      const double p0 = pi_[perm_[scan_]];
      pw_[scan_] = p0;
      if (undecided(p0)) return scan_;
    }
    return n_;
  }
  std::size_t take(bool first) {
    const std::size_t t = peek(first);
    if (first) {
      ++scan_;
    } else {
      ++head_;
    }
    return t;
  }

  // Appends position t to the batch with the ratios of its balancing row.
  void enter(std::size_t t) {
    const std::size_t unit = perm_[t];
    const double p0 = pi_[unit];
    const double* row = x_.data() + unit * p_;
    double* out = batch_ratio_.data() + batch_.size() * p_;
    for (std::size_t j = 0; j < p_; ++j) out[j] = row[j] / p0;
    batch_.push_back(static_cast<Index>(t));
  }

  // One pass with the first q balancing variables: batches of at most q + 1
  // undecided positions, one step each, until the batch has full column rank
  // or the queue is exhausted.
  void run_pass(std::size_t q, bool first) {
    batch_.clear();
    head_ = 0;
    for (;;) {
      while (batch_.size() < q + 1 && peek(first) != n_) enter(take(first));
      if (batch_.empty()) return;
      const std::size_t m = batch_.size();
      if (cancel_.poll(q * m + m)) return;
      const std::size_t rank = reduce(q, m);
      std::size_t f = 0;
      while (f < m && has_pivot_[f]) ++f;
      if (f == m) return;

      // Kernel direction: u_f = 1, pivot columns -A[r][f], the rest 0.
      for (std::size_t c = 0; c < m; ++c) u_[c] = 0.0;
      u_[f] = 1.0;
      for (std::size_t r = 0; r < rank; ++r) u_[pivot_column_[r]] = -a_[r * m + f];

      double lambda1 = std::numeric_limits<double>::infinity();
      double lambda2 = lambda1;
      for (std::size_t c = 0; c < m; ++c) {
        const double uc = u_[c];
        const double pw = pw_[batch_[c]];
        double c1, c2;
        if (uc > kDirectionTolerance) {
          c1 = (1.0 - pw) / uc;
          c2 = pw / uc;
        } else if (uc < -kDirectionTolerance) {
          c1 = pw / std::fabs(uc);
          c2 = (1.0 - pw) / std::fabs(uc);
        } else {
          continue;
        }
        if (c1 < lambda1) lambda1 = c1;
        if (c2 < lambda2) lambda2 = c2;
      }
      if (!std::isfinite(lambda1) || !std::isfinite(lambda2)) return;

      const double v = rng_.next_f64();
      const double step = lambda2 / (lambda1 + lambda2) > v ? lambda1 : -lambda2;
      std::size_t kept = 0;
      for (std::size_t c = 0; c < m; ++c) {
        const Index t = batch_[c];
        double value = u_[c] * step + pw_[t];
        if (value < kDecidedLow) {
          value = 0.0;
        } else if (value > kDecidedHigh) {
          value = 1.0;
        }
        pw_[t] = value;
        if (!undecided(value)) continue;
        if (kept != c) {
          batch_[kept] = t;
          std::copy_n(batch_ratio_.data() + c * p_, p_, batch_ratio_.data() + kept * p_);
        }
        ++kept;
      }
      batch_.resize(kept);
      if (batch_.size() <= q && peek(first) == n_) return;
    }
  }

  // Builds the q x m matrix of the batch (row j: variable j over the batch
  // positions) and brings it to reduced row echelon form by Gauss-Jordan
  // elimination with partial pivoting. Returns the rank; pivot_column_[r]
  // and has_pivot_[c] describe the pivots.
  std::size_t reduce(std::size_t q, std::size_t m) {
    double* a = a_.data();
    for (std::size_t c = 0; c < m; ++c) {
      const double* ratios = batch_ratio_.data() + c * p_;
      for (std::size_t j = 0; j < q; ++j) a[j * m + c] = ratios[j];
      has_pivot_[c] = 0;
    }
    std::size_t r = 0;
    for (std::size_t c = 0; c < m && r < q; ++c) {
      std::size_t best_row = r;
      double best = std::fabs(a[r * m + c]);
      for (std::size_t i = r + 1; i < q; ++i) {
        const double mag = std::fabs(a[i * m + c]);
        if (mag > best) {
          best = mag;
          best_row = i;
        }
      }
      if (best <= kPivotTolerance) continue;
      if (best_row != r) {
        for (std::size_t col = 0; col < m; ++col) std::swap(a[r * m + col], a[best_row * m + col]);
      }
      double* pivot_row = a + r * m;
      const double pivot = pivot_row[c];
      for (std::size_t col = 0; col < m; ++col) pivot_row[col] = pivot_row[col] / pivot;
      for (std::size_t k = 0; k < q; ++k) {
        if (k == r) continue;
        double* row = a + k * m;
        const double factor = row[c];
        if (factor == 0.0) continue;
        for (std::size_t col = 0; col < m; ++col) row[col] = row[col] - factor * pivot_row[col];
      }
      pivot_column_[r] = c;
      has_pivot_[c] = 1;
      ++r;
    }
    return r;
  }

  const Span<double> x_;
  const Span<double> pi_;
  const std::size_t p_;
  const std::size_t n_;
  EngineRng& rng_;
  Cancellation& cancel_ = current_cancellation();
  std::vector<Index> perm_;
  std::vector<double> pw_;
  std::vector<Index> queue_;
  std::size_t head_ = 0;
  std::size_t scan_ = 0;
  std::vector<Index> batch_;
  std::vector<double> batch_ratio_;  // batch entry c, variable j at c * p + j
  std::vector<double> a_;
  std::vector<std::size_t> pivot_column_;
  std::vector<char> has_pivot_;
  std::vector<double> u_;
};

// Magnitude of a balancing variable beyond which its column is rescaled.
constexpr double kLargeVariable = 0x1p500;

// A copy of the n x p matrix x in `out` in which every column holding a
// value beyond kLargeVariable is divided by the power of two that brings its
// largest magnitude below 1.
Span<double> scale_large_columns(Span<double> x, std::size_t p, std::vector<double>& out) {
  std::vector<double> largest(p, 0.0);
  for (std::size_t k = 0; k < x.size(); ++k) largest[k % p] = std::max(largest[k % p], std::fabs(x[k]));
  std::vector<int> shift(p, 0);
  for (std::size_t j = 0; j < p; ++j) {
    if (largest[j] > kLargeVariable) std::frexp(largest[j], &shift[j]);
  }
  out.resize(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) out[k] = std::ldexp(x[k], -shift[k % p]);
  return Span<double>(out);
}

// Whether `len` values form a matrix of `rows` rows of `cols` columns, without
// the product wrapping around.
inline bool is_matrix(std::size_t len, std::uint64_t rows, std::uint64_t cols) {
  return cols != 0 && len % cols == 0 && len / cols == rows;
}

}  // namespace

Result<std::vector<bool>> cube_sample(Span<double> x, std::uint64_t p, Span<double> pi, std::uint64_t seed) {
  const std::uint64_t n = pi.size();
  if (!is_matrix(x.size(), n, p)) return engine_error("x must be n x p with p at least 1");
  double largest = 0.0;
  for (double v : x) {
    if (!std::isfinite(v)) return engine_error("balancing variables must be finite");
    largest = std::max(largest, std::fabs(v));
  }
  for (double v : pi) {
    if (!(v >= 0 && v <= 1)) return engine_error("inclusion probabilities must lie in [0, 1]");
  }
  if (n == 0) return std::vector<bool>();
  // A variable so large that its ratios to the probabilities, or the
  // elimination's products of them, could overflow is divided by a power of
  // two: exact, and balancing on a multiple of a variable is balancing on the
  // variable. Ordinary variables are used as given.
  std::vector<double> scaled;
  if (largest > kLargeVariable) x = scale_large_columns(x, static_cast<std::size_t>(p), scaled);
  EngineRng rng = EngineRng::from_seed(seed);
  std::vector<bool> selected = n <= UINT32_MAX ? Cube<std::uint32_t>(x, static_cast<std::size_t>(p), pi, rng).run()
                                               : Cube<std::uint64_t>(x, static_cast<std::size_t>(p), pi, rng).run();
  if (current_cancellation().stopped()) return cancelled_error();
  return selected;
}

namespace {

// A planar grid whose largest cell holds more than this many sample units
// searches slowly; the tree takes over.
constexpr std::uint64_t CROWDED_CELL = 64;

// The measure under either tie rule: `split` shares a unit's probability
// equally among all sample units at its smallest squared distance (equal up
// to a relative 1e-12, so only rounding separates them); otherwise the unit
// goes whole to the first of them.
//
// The searches hold the sample's own points, numbered by sample position:
// the numbering keeps unit order, so ties resolve as they would by unit
// index, and the searches and the collected sums stay small and cache-warm.
Result<double> voronoi_balance(Span<double> coords, std::uint64_t d, Span<double> pi,
                               const std::vector<bool>& sampled, bool split) {
  const std::size_t n = pi.size();
  if (!is_matrix(coords.size(), n, d) || sampled.size() != n) {
    return engine_error("coords must be n x d, pi and sampled of length n");
  }
  for (double c : coords) {
    if (!std::isfinite(c)) return engine_error("coordinates must be finite");
  }
  for (double v : pi) {
    if (!(v >= 0 && v <= 1)) return engine_error("inclusion probabilities must lie in [0, 1]");
  }
  std::vector<std::uint64_t> sample;
  for (std::size_t i = 0; i < n; ++i) {
    if (sampled[i]) sample.push_back(i);
  }
  if (sample.empty()) return engine_error("the sample is empty");
  // The passes over a large frame take a while: the caller is asked after
  // the checks, after the scaling and after the sample's copy.
  if (current_cancellation().poll(coords.size() + 2 * n)) return cancelled_error();

  // Ties are judged on coordinates in a unit-free scale.
  std::vector<double> rescaled;
  const Span<double> points = scaled_coordinates(coords, coordinate_scale(coords, d), rescaled);
  if (current_cancellation().poll(2 * coords.size())) return cancelled_error();

  const std::size_t m = sample.size();
  std::vector<double> collected(m, 0.0);
  const std::size_t dim = static_cast<std::size_t>(d);
  std::vector<double> own(m * dim);
  std::vector<std::uint64_t> members(m);
  for (std::size_t s = 0; s < m; ++s) {
    for (std::size_t c = 0; c < dim; ++c) own[s * dim + c] = points[sample[s] * dim + c];
    members[s] = s;
  }
  if (current_cancellation().poll(m * dim)) return cancelled_error();
  // First sample unit at the strictly smallest distance; when every distance
  // overflows to infinity, all are tied and the first sample unit takes it.
  auto scan_nearest = [&](std::size_t j) {
    std::size_t arg = 0;
    double best = std::numeric_limits<double>::infinity();
    const double* pj = points.data() + j * dim;
    for (std::size_t s = 0; s < m; ++s) {
      const double* ps = own.data() + s * dim;
      double dist = 0.0;
      for (std::size_t c = 0; c < dim; ++c) {
        const double diff = pj[c] - ps[c];
        dist += diff * diff;
      }
      if (dist < best) {
        best = dist;
        arg = s;
      }
    }
    return arg;
  };
  const bool tree_fits = m < NeighbourTree::MAX_UNITS;
  // The trees below hold the sample only and are searched once per frame
  // unit, so they keep their points in doubles whatever their size (a
  // second copy of the sample's coordinates, quicker to scan than offsets).

  if (split && tree_fits) {
    // Every unit, sampled units included (a sampled unit finds itself and
    // any sample unit at its point), shares its pi among its ties, which
    // are added to in sample order.
    // Shares for all sample units at one point (the common case of
    // duplicated addresses) are summed per point first and handed out at
    // the end, so a crowded address costs one addition per unit.
    NeighbourTree tree = NeighbourTree::build(own, dim, members, NeighbourTree::LeafScan::exact);
    if (tree.interrupted()) return cancelled_error();
    std::vector<double> per_point(tree.point_count(), 0.0);
    Cancellation& cancel = current_cancellation();
    for (std::size_t j = 0; j < n; ++j) {
      if (cancel.poll(16 * dim)) return cancelled_error();
      const std::uint64_t ties = tree.find(points.data() + j * dim, NeighbourTree::NONE, 1e-12, true);
      const double share = pi[j] / static_cast<double>(ties);
      const std::uint64_t point = tree.tied_point();
      if (point != NeighbourTree::NONE) {
        per_point[point] += share;
      } else {
        for (std::uint64_t k = 0; k < ties; ++k) collected[tree.tie(k)] += share;
      }
    }
    for (std::uint64_t point = 0; point < per_point.size(); ++point) {
      if (per_point[point] == 0.0) continue;
      for (std::uint32_t s : tree.point_members(point)) collected[s] += per_point[point];
    }
  } else if (split) {
    return engine_error("the sample is too large for the tie-sharing measure");
  } else if (dim == 2) {
    // A sampled unit keeps its own pi; any other goes to the first of the
    // sample units within 1e-12 of its smallest distance.
    const SpatialIndex index = SpatialIndex::build(own, members);
    const bool crowded = index.largest_bucket() > CROWDED_CELL && tree_fits;
    NeighbourTree tree = NeighbourTree::build(own, dim, crowded ? members : std::vector<std::uint64_t>{},
                                              NeighbourTree::LeafScan::exact);
    if (tree.interrupted()) return cancelled_error();
    NearestMembers found;
    std::size_t next_sampled = 0;  // sample position of the next sampled unit
    Cancellation& cancel = current_cancellation();
    for (std::size_t j = 0; j < n; ++j) {
      if (cancel.poll()) return cancelled_error();
      std::size_t s;
      if (sampled[j]) {
        s = next_sampled++;
      } else if (crowded) {
        s = tree.find(points.data() + 2 * j, NeighbourTree::NONE, 1e-12) > 0 ? tree.tie(0) : scan_nearest(j);
      } else if (index.nearest_into(points[2 * j], points[2 * j + 1], SpatialIndex::NONE, found)) {
        s = static_cast<std::size_t>(found.units[0]);
      } else {
        s = scan_nearest(j);
      }
      collected[s] += pi[j];
    }
  } else if (tree_fits) {
    // The first sample unit at exactly the smallest distance.
    NeighbourTree tree = NeighbourTree::build(own, dim, members, NeighbourTree::LeafScan::exact);
    if (tree.interrupted()) return cancelled_error();
    Cancellation& cancel = current_cancellation();
    for (std::size_t j = 0; j < n; ++j) {
      if (cancel.poll(16 * dim)) return cancelled_error();
      tree.find(points.data() + j * dim, NeighbourTree::NONE, 0.0);
      collected[tree.tie(0)] += pi[j];
    }
  } else {
    Cancellation& cancel = current_cancellation();
    for (std::size_t j = 0; j < n; ++j) {
      if (cancel.poll(m * dim)) return cancelled_error();
      collected[scan_nearest(j)] += pi[j];
    }
  }

  double sum = 0.0;
  for (double v : collected) {
    const double dev = v - 1.0;
    sum += dev * dev;
  }
  return sum / static_cast<double>(m);
}

}  // namespace

Result<double> spatial_balance(Span<double> coords, std::uint64_t d, Span<double> pi,
                               const std::vector<bool>& sampled) {
  return voronoi_balance(coords, d, pi, sampled, false);
}

Result<double> spatial_balance_split(Span<double> coords, std::uint64_t d, Span<double> pi,
                                     const std::vector<bool>& sampled) {
  return voronoi_balance(coords, d, pi, sampled, true);
}

}  // namespace larkspur
