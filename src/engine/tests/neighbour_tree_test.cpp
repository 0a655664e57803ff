#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "neighbour_tree.hpp"
#include "rng.hpp"

namespace larkspur {
namespace {

// The ties the tree's last search found (`count` of them), in its order.
std::vector<std::uint64_t> ties_of(NeighbourTree& tree, std::uint64_t count) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t k = 0; k < count; ++k) out.push_back(tree.tie(k));
  return out;
}

// Reference: every member within `tolerance` of the smallest squared
// distance, by unit index, from a scan of all members.
std::vector<std::uint64_t> brute_ties(const std::vector<double>& c, std::size_t d, const std::vector<char>& member,
                                      const double* q, std::uint64_t exclude, double tolerance,
                                      bool relative = false) {
  const std::size_t n = member.size();
  std::vector<double> dist(n, std::numeric_limits<double>::infinity());
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t u = 0; u < n; ++u) {
    if (!member[u] || u == exclude) continue;
    double s = 0;
    for (std::size_t k = 0; k < d; ++k) {
      const double diff = q[k] - c[u * d + k];
      s += diff * diff;
    }
    dist[u] = s;
    best = std::min(best, s);
  }
  std::vector<std::uint64_t> out;
  for (std::size_t u = 0; u < n; ++u) {
    const double limit = relative ? best * (1.0 + tolerance) : best + tolerance;
    if (member[u] && u != exclude && dist[u] <= limit) out.push_back(u);
  }
  return out;
}

// Reference: the squared distances of the members other than `exclude`
// from `q`, smallest first.
std::vector<double> sorted_distances(const std::vector<double>& c, std::size_t d, const std::vector<char>& member,
                                     const double* q, std::uint64_t exclude) {
  std::vector<double> dist;
  for (std::size_t u = 0; u < member.size(); ++u) {
    if (!member[u] || u == exclude) continue;
    double sum = 0.0;
    for (std::size_t k = 0; k < d; ++k) sum += (q[k] - c[u * d + k]) * (q[k] - c[u * d + k]);
    dist.push_back(sum);
  }
  std::sort(dist.begin(), dist.end());
  return dist;
}

std::vector<double> layout(const std::string& kind, std::size_t n, std::size_t d, EngineRng& rng) {
  std::vector<double> c(n * d);
  for (double& v : c) v = rng.next_f64();
  if (kind == "outlier") {
    for (std::size_t k = 0; k < d; ++k) c[(n / 2) * d + k] = 1000.0;
  } else if (kind == "clustered") {
    for (std::size_t i = 0; i < n; ++i) {
      const double centre = static_cast<double>(rng.below(5));
      for (std::size_t k = 0; k < d; ++k) c[i * d + k] = centre + 1e-3 * c[i * d + k];
    }
  } else if (kind == "duplicates") {
    // Twenty addresses shared by all units.
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t a = rng.below(20);
      for (std::size_t k = 0; k < d; ++k) c[i * d + k] = c[a * d + k];
    }
  } else if (kind == "lattice") {
    for (double& v : c) v = std::floor(v * 4.0) / 4.0;
  }
  return c;
}

constexpr NeighbourTree::LeafScan BOTH_SCANS[] = {NeighbourTree::LeafScan::offsets, NeighbourTree::LeafScan::exact};

std::string scan_name(NeighbourTree::LeafScan scan) {
  return scan == NeighbourTree::LeafScan::exact ? "exact leaves" : "float offsets";
}

TEST(NeighbourTree, AgreesWithBruteForceThroughRemovals) {
  EngineRng rng = EngineRng::from_seed(3);
  for (NeighbourTree::LeafScan scan : BOTH_SCANS)
  for (const std::string kind : {"uniform", "outlier", "clustered", "duplicates", "lattice"}) {
    for (std::size_t d = 1; d <= 5; ++d) {
      const std::size_t n = 300;
      const std::vector<double> c = layout(kind, n, d, rng);
      std::vector<std::uint64_t> members;
      std::vector<char> member(n, 0);
      for (std::size_t u = 0; u < n; ++u) {
        if (u % 7 != 3) members.push_back(u), member[u] = 1;
      }
      std::reverse(members.begin(), members.end());
      NeighbourTree tree = NeighbourTree::build(c, d, members, scan);
      ASSERT_EQ(tree.exact_leaves(), scan == NeighbourTree::LeafScan::exact);
      for (int step = 0; step < 400 && tree.size() > 0; ++step) {
        // Query from a unit (member or not) or from a free point.
        std::vector<double> q(d);
        std::uint64_t exclude = NeighbourTree::NONE;
        if (step % 3 == 2) {
          for (double& v : q) v = rng.next_f64() * 2.0 - 0.5;
        } else {
          exclude = rng.below(n);
          std::copy(c.begin() + exclude * d, c.begin() + (exclude + 1) * d, q.begin());
        }
        for (double tolerance : {0.0, 1e-12}) {
          const std::vector<std::uint64_t> want = brute_ties(c, d, member, q.data(), exclude, tolerance);
          const std::uint64_t count = tree.find(q.data(), exclude, tolerance);
          std::vector<std::uint64_t> got = ties_of(tree, count);
          ASSERT_EQ(got, want) << scan_name(scan) << ", " << kind << ", d = " << d << ", step " << step;
          // Ties relative to the smallest distance.
          const std::vector<std::uint64_t> near = brute_ties(c, d, member, q.data(), exclude, tolerance, true);
          const std::uint64_t relative = tree.find(q.data(), exclude, tolerance, true);
          got = ties_of(tree, relative);
          ASSERT_EQ(got, near) << scan_name(scan) << ", " << kind << ", d = " << d << ", step " << step
                               << ", relative";
          if (tree.contains(exclude)) {
            // From the member's own leaf upwards: the same ties.
            const std::uint64_t again = tree.find_from(exclude, tolerance);
            got = ties_of(tree, again);
            ASSERT_EQ(got, want) << scan_name(scan) << ", " << kind << ", d = " << d << ", step " << step
                                 << ", from the member";
          }
        }
        // Remove one or two members.
        const std::uint64_t gone = members[rng.below(members.size())];
        tree.remove(gone);
        tree.remove(gone);  // a second removal is ignored
        member[gone] = 0;
        EXPECT_FALSE(tree.contains(gone));
        std::uint64_t left = 0;
        for (char x : member) left += x;
        ASSERT_EQ(tree.size(), left);
      }
    }
  }
}

TEST(NeighbourTree, BoxesKeptInFloatsHoldPointsOfAnyMagnitude) {
  // Coordinates beyond the range of floats, far below it, and doubles too
  // close together for floats to tell apart: the boxes, rounded outwards,
  // must still hold their points through removals, so that every search
  // (ties, the t-th distance, the points within a radius) matches a scan.
  EngineRng rng = EngineRng::from_seed(17);
  for (NeighbourTree::LeafScan scan : BOTH_SCANS)
  for (const std::string kind : {"huge", "tiny", "close", "mixed"}) {
    for (std::size_t d = 2; d <= 5; ++d) {
      const std::size_t n = 250;
      std::vector<double> c(n * d);
      for (std::size_t i = 0; i < n * d; ++i) {
        const double v = rng.next_f64();
        if (kind == "huge") c[i] = (v - 0.5) * 1e150;
        if (kind == "tiny") c[i] = (v - 0.5) * 1e-300;
        if (kind == "close") c[i] = 1.0 + std::ldexp(std::floor(v * 64.0), -50);
        if (kind == "mixed") c[i] = i % 3 == 0 ? (v - 0.5) * 1e45 : (i % 3 == 1 ? v * 1e-44 : -3.4028235e38 * v);
      }
      std::vector<std::uint64_t> members;
      std::vector<char> member(n, 1);
      for (std::size_t u = 0; u < n; ++u) members.push_back(u);
      NeighbourTree tree = NeighbourTree::build(c, d, members, scan);
      for (int step = 0; step < 200 && tree.size() > 1; ++step) {
        SCOPED_TRACE(scan_name(scan));
        const std::uint64_t from = members[rng.below(n)];
        const double* q = c.data() + from * d;
        const std::vector<std::uint64_t> want = brute_ties(c, d, member, q, from, 0.0);
        const std::uint64_t count = tree.find(q, from, 0.0);
        std::vector<std::uint64_t> got = ties_of(tree, count);
        ASSERT_EQ(got, want) << kind << ", d = " << d << ", step " << step;
        if (tree.contains(from)) {
          const std::uint64_t again = tree.find_from(from, 0.0);
          got = ties_of(tree, again);
          ASSERT_EQ(got, want) << kind << ", d = " << d << ", step " << step << ", from the member";
        }
        // The third smallest distance, and every member within it.
        const std::vector<double> dist = sorted_distances(c, d, member, q, from);
        std::vector<std::pair<double, std::uint64_t>> inside;
        const double third = dist.size() >= 3 ? dist[2] : std::numeric_limits<double>::infinity();
        ASSERT_EQ(tree.kth_distance(q, from, 3), third) << kind << ", d = " << d << ", step " << step;
        if (dist.size() >= 3) {
          std::vector<std::pair<double, std::uint64_t>> found;
          tree.within(q, from, third, found);
          for (std::size_t u = 0; u < n; ++u) {
            if (!member[u] || u == from) continue;
            double sum = 0.0;
            for (std::size_t k = 0; k < d; ++k) sum += (q[k] - c[u * d + k]) * (q[k] - c[u * d + k]);
            if (sum <= third) inside.emplace_back(sum, u);
          }
          std::sort(found.begin(), found.end());
          std::sort(inside.begin(), inside.end());
          ASSERT_EQ(found, inside) << kind << ", d = " << d << ", step " << step;
        }
        const std::uint64_t gone = rng.below(n);
        tree.remove(gone);
        member[gone] = 0;
      }
    }
  }
}

TEST(NeighbourTree, OffsetsInFloatsNeverHideTheExactNearest) {
  // Leaves keep their points as float offsets and judge them by bounds
  // before any exact distance. Points that floats cannot tell apart (runs
  // spaced far below a float's resolution of the leaf's extent, a frame in
  // metres far from the origin, points straddling the corner of a leaf)
  // must still give the scan's ties, through removals (points change
  // places within their leaves) and rebuilds.
  // (The same with the doubles of exact leaves.)
  EngineRng rng = EngineRng::from_seed(41);
  for (NeighbourTree::LeafScan scan : BOTH_SCANS)
  for (const std::string kind : {"runs", "metres", "straddle"}) {
    for (std::size_t d : {2, 3, 5}) {
      const std::size_t n = 600;
      std::vector<double> c(n * d);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < d; ++k) {
          const double v = rng.next_f64();
          double& x = c[i * d + k];
          if (kind == "runs") {
            // Every third unit on a lattice near 0.5, 2^-30 apart: floats
            // hold offsets of about 1 to 2^-24, so neighbours on the
            // lattice round to one float or to floats a step apart.
            x = i % 3 == 0 ? 0.5 + std::ldexp(static_cast<double>(rng.below(256)), -30) : v;
          } else if (kind == "metres") {
            // Northings near 6e6 m spread over 2 m, on a 2^-30 m lattice.
            x = 6.0e6 + std::ldexp(std::floor(v * 0x1p31), -30);
          } else {
            // Tiny offsets around 0 among units spread over [-1, 1].
            x = i % 2 == 0 ? std::ldexp(v - 0.5, -60) : 2.0 * v - 1.0;
          }
        }
      }
      std::vector<std::uint64_t> members(n);
      std::iota(members.begin(), members.end(), std::uint64_t{0});
      std::vector<char> member(n, 1);
      const PointSource source{c.data(), n, d, false, 1.0};
      NeighbourTree tree = NeighbourTree::build(source, Span<std::uint64_t>(members), scan);
      for (int step = 0; step < 500 && tree.size() > 1; ++step) {
        SCOPED_TRACE(scan_name(scan));
        if (step % 150 == 149) tree.rebuild();
        const std::uint64_t from = rng.below(n);
        const double* q = c.data() + from * d;
        for (double tolerance : {0.0, 1e-12}) {
          const std::vector<std::uint64_t> want = brute_ties(c, d, member, q, from, tolerance);
          const std::uint64_t count = tree.find(q, from, tolerance);
          std::vector<std::uint64_t> got = ties_of(tree, count);
          ASSERT_EQ(got, want) << kind << ", d = " << d << ", step " << step << ", tolerance " << tolerance;
          if (tree.contains(from)) {
            const std::uint64_t again = tree.find_from(from, tolerance);
            got = ties_of(tree, again);
            ASSERT_EQ(got, want) << kind << ", d = " << d << ", step " << step << ", from the member";
          }
        }
        const std::uint64_t gone = rng.below(n);
        tree.remove(gone);
        member[gone] = 0;
      }
    }
  }
}

TEST(NeighbourTree, ColumnsWithAScaleAndRebuildsGiveTheSameTies) {
  // A tree read from columns multiplied by a power of two, built again over
  // its live members now and then, against a scan of the scaled rows.
  EngineRng rng = EngineRng::from_seed(29);
  for (NeighbourTree::LeafScan scan : BOTH_SCANS)
  for (const std::string kind : {"uniform", "duplicates", "outlier"}) {
    for (std::size_t d = 1; d <= 5; ++d) {
      const std::size_t n = 400;
      const std::vector<double> rows = layout(kind, n, d, rng);
      const double scale = 0.125;
      std::vector<double> columns(n * d), scaled(n * d);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < d; ++k) {
          columns[k * n + i] = rows[i * d + k];
          scaled[i * d + k] = rows[i * d + k] * scale;
        }
      }
      const PointSource source{columns.data(), n, d, true, scale};
      std::vector<std::uint32_t> members;
      std::vector<char> member(n, 0);
      for (std::uint32_t u = 0; u < n; ++u) {
        if (u % 5 != 1) members.push_back(u), member[u] = 1;
      }
      NeighbourTree tree = NeighbourTree::build(source, Span<std::uint32_t>(members), scan);
      for (int step = 0; step < 300 && tree.size() > 1; ++step) {
        SCOPED_TRACE(scan_name(scan));
        if (step % 60 == 59) tree.rebuild();
        const std::uint64_t from = members[rng.below(members.size())];
        if (tree.contains(from)) {
          const std::vector<std::uint64_t> want = brute_ties(scaled, d, member, &scaled[from * d], from, 1e-12);
          const std::uint64_t count = tree.find_from(from, 1e-12);
          std::vector<std::uint64_t> got = ties_of(tree, count);
          ASSERT_EQ(got, want) << kind << ", d = " << d << ", step " << step;
          const std::uint64_t again = tree.find(&scaled[from * d], from, 1e-12);
          got = ties_of(tree, again);
          ASSERT_EQ(got, want) << kind << ", d = " << d << ", step " << step << ", from its point";
        }
        tree.remove(from);
        member[from] = 0;
        std::uint64_t left = 0;
        for (char x : member) left += x;
        ASSERT_EQ(tree.size(), left) << kind << ", d = " << d << ", step " << step;
      }
    }
  }
}

TEST(NeighbourTree, ExactLeavesAnswerAsOffsetsAndAScanDoThroughRemovals) {
  // Three trees over one frame (leaves scanned in doubles, by float offsets,
  // and as the tree's size chooses) lose the same members one by one and are
  // built again now and then. Units share addresses and stand on a lattice,
  // so distances tie exactly away from zero; a point that loses its last
  // member changes places with another one of its leaf, and a leaf that
  // kept the coordinates of the old places would measure the wrong points.
  // Every search (ties, the search from a member, the t-th distance, the
  // members within a radius) must give the scan's answer in all three.
  EngineRng rng = EngineRng::from_seed(61);
  using Scan = NeighbourTree::LeafScan;
  for (const std::string kind : {"duplicates", "lattice"}) {
    for (std::size_t d = 1; d <= 5; ++d) {
      const std::size_t n = 500;
      const std::vector<double> c = layout(kind, n, d, rng);
      std::vector<std::uint64_t> members(n);
      std::iota(members.begin(), members.end(), std::uint64_t{0});
      std::vector<char> member(n, 1);
      std::vector<NeighbourTree> trees;
      for (Scan scan : {Scan::exact, Scan::offsets, Scan::automatic}) {
        trees.push_back(NeighbourTree::build(c, d, members, scan));
      }
      ASSERT_TRUE(trees[0].exact_leaves());
      ASSERT_FALSE(trees[1].exact_leaves());
      ASSERT_TRUE(trees[2].exact_leaves());  // a small tree
      for (int step = 0; step < 480; ++step) {
        if (step % 120 == 119) {
          for (NeighbourTree& tree : trees) tree.rebuild();
        }
        const std::uint64_t from = rng.below(n);
        const double* q = c.data() + from * d;
        const std::vector<double> dist = sorted_distances(c, d, member, q, from);
        const std::vector<std::uint64_t> want = brute_ties(c, d, member, q, from, 0.0);
        const std::vector<std::uint64_t> near = brute_ties(c, d, member, q, from, 1e-12, true);
        const double third = dist.size() >= 3 ? dist[2] : std::numeric_limits<double>::infinity();
        std::vector<std::pair<double, std::uint64_t>> inside;
        for (std::size_t u = 0; u < n; ++u) {
          if (!member[u] || u == from) continue;
          double sum = 0.0;
          for (std::size_t k = 0; k < d; ++k) sum += (q[k] - c[u * d + k]) * (q[k] - c[u * d + k]);
          if (sum <= third) inside.emplace_back(sum, u);
        }
        for (std::size_t t = 0; t < trees.size(); ++t) {
          NeighbourTree& tree = trees[t];
          const std::string where = kind + ", d = " + std::to_string(d) + ", step " + std::to_string(step) +
                                    ", tree " + std::to_string(t);
          const std::uint64_t count = tree.find(q, from, 0.0);
          std::vector<std::uint64_t> got = ties_of(tree, count);
          ASSERT_EQ(got, want) << where;
          const std::uint64_t relative = tree.find(q, from, 1e-12, true);
          got = ties_of(tree, relative);
          ASSERT_EQ(got, near) << where << ", relative";
          if (tree.contains(from)) {
            const std::uint64_t again = tree.find_from(from, 0.0);
            got = ties_of(tree, again);
            ASSERT_EQ(got, want) << where << ", from the member";
          }
          ASSERT_EQ(tree.kth_distance(q, from, 1), dist.empty() ? std::numeric_limits<double>::infinity() : dist[0])
              << where;
          ASSERT_EQ(tree.kth_distance(q, from, 3), third) << where;
          if (dist.size() >= 3) {
            std::vector<std::pair<double, std::uint64_t>> found;
            tree.within(q, from, third, found);
            std::sort(found.begin(), found.end());
            std::sort(inside.begin(), inside.end());
            ASSERT_EQ(found, inside) << where;
          }
        }
        // Mostly members that are still live, so that points empty out.
        const std::uint64_t gone = step % 4 == 3 ? rng.below(n) : members[rng.below(n)];
        for (NeighbourTree& tree : trees) tree.remove(gone);
        member[gone] = 0;
        if (trees[0].size() == 0) break;
      }
    }
  }
}

TEST(NeighbourTree, LargeTreesScanOffsetsUntilARebuildMakesThemSmall) {
  // A tree of EXACT_POINTS points or more keeps float offsets only; built again
  // over fewer live points it keeps doubles, and the answers stay a scan's.
  EngineRng rng = EngineRng::from_seed(67);
  const std::size_t d = 3, n = static_cast<std::size_t>(NeighbourTree::EXACT_POINTS) + 100;
  std::vector<double> c(n * d);
  for (double& v : c) v = std::floor(rng.next_f64() * 64.0) / 64.0 + rng.next_f64() * 1e-3;
  std::vector<std::uint64_t> members(n);
  std::iota(members.begin(), members.end(), std::uint64_t{0});
  std::vector<char> member(n, 1);
  NeighbourTree tree = NeighbourTree::build(c, d, members);
  EXPECT_FALSE(tree.exact_leaves());
  auto agree = [&](const char* when) {
    for (int k = 0; k < 20; ++k) {
      const std::uint64_t from = rng.below(n);
      const double* q = c.data() + from * d;
      const std::vector<std::uint64_t> want = brute_ties(c, d, member, q, from, 1e-12);
      const std::uint64_t count = tree.find(q, from, 1e-12);
      std::vector<std::uint64_t> got = ties_of(tree, count);
      ASSERT_EQ(got, want) << when << ", query " << k;
      ASSERT_EQ(tree.kth_distance(q, from, 4), sorted_distances(c, d, member, q, from)[3]) << when << ", query " << k;
    }
  };
  agree("large");
  for (std::uint64_t u = 0; u < 1000; ++u) {
    tree.remove(u);
    member[u] = 0;
  }
  tree.rebuild();
  EXPECT_TRUE(tree.exact_leaves());
  agree("rebuilt small");
  for (std::uint64_t u = 1000; u < 2000; u += 3) {
    tree.remove(u);
    member[u] = 0;
  }
  agree("rebuilt small, after removals");
}

TEST(NeighbourTree, PointsWhoseHashesCollideStayApart) {
  // Members are grouped by a hash of their point. Two points with one hash
  // (found among random points), each shared by several units listed in
  // turn, with -0 beside 0 at a third point: every point keeps its own
  // units, in unit order, and the searches follow a scan.
  EngineRng rng = EngineRng::from_seed(71);
  const std::size_t d = 2;
  std::vector<double> pool;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
  std::uint64_t first = 0, second = 0;
  for (std::uint64_t u = 0;; ++u) {
    pool.push_back(rng.next_f64());
    pool.push_back(rng.next_f64());
    const PointSource one{pool.data() + u * d, 1, d, false, 1.0};
    seen.emplace_back(NeighbourTree::point_hash(one, 0), u);
    if (seen.size() % 4096 == 0 || u > 2000000) {
      std::sort(seen.begin(), seen.end());
      const auto twin = std::adjacent_find(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
        return a.first == b.first;
      });
      if (twin != seen.end()) {
        first = twin->second;
        second = (twin + 1)->second;
        break;
      }
    }
    ASSERT_LT(u, 2000000u) << "no two hashes alike";
  }
  // Units 0..11: the two points in turn (0, 2, 4, ... at the first), then
  // -0 and 0 at (0, 0.5), then one more point.
  std::vector<double> c;
  for (int k = 0; k < 12; ++k) {
    const std::uint64_t from = k % 2 == 0 ? first : second;
    c.insert(c.end(), pool.begin() + from * d, pool.begin() + (from + 1) * d);
  }
  for (double zero : {-0.0, 0.0, -0.0}) c.insert(c.end(), {zero, 0.5});
  c.insert(c.end(), {0.9, 0.1});
  const std::size_t n = c.size() / d;
  ASSERT_EQ(NeighbourTree::point_hash(PointSource{c.data(), n, d, false, 1.0}, 0),
            NeighbourTree::point_hash(PointSource{c.data(), n, d, false, 1.0}, 1));
  ASSERT_EQ(NeighbourTree::point_hash(PointSource{c.data(), n, d, false, 1.0}, 12),
            NeighbourTree::point_hash(PointSource{c.data(), n, d, false, 1.0}, 13));
  std::vector<std::uint64_t> members(n);
  std::iota(members.begin(), members.end(), std::uint64_t{0});
  std::reverse(members.begin(), members.end());
  std::vector<char> member(n, 1);
  for (NeighbourTree::LeafScan scan : BOTH_SCANS) {
    NeighbourTree tree = NeighbourTree::build(c, d, members, scan);
    ASSERT_EQ(tree.point_count(), 4u);
    std::vector<std::vector<std::uint32_t>> groups;
    for (std::uint64_t p = 0; p < tree.point_count(); ++p) {
      const Span<std::uint32_t> at = tree.point_members(p);
      groups.emplace_back(at.begin(), at.end());
    }
    std::sort(groups.begin(), groups.end());
    const std::vector<std::vector<std::uint32_t>> want_groups = {
        {0, 2, 4, 6, 8, 10}, {1, 3, 5, 7, 9, 11}, {12, 13, 14}, {15}};
    ASSERT_EQ(groups, want_groups) << scan_name(scan);
    for (std::uint64_t from = 0; from < n; ++from) {
      const std::vector<std::uint64_t> want = brute_ties(c, d, member, &c[from * d], from, 0.0);
      const std::uint64_t count = tree.find_from(from, 0.0);
      std::vector<std::uint64_t> got = ties_of(tree, count);
      ASSERT_EQ(got, want) << scan_name(scan) << ", from " << from;
    }
  }
}

TEST(NeighbourTree, ManyUnitsAtOnePointAreDrawnInUnitOrder) {
  // 1000 units at one address and one elsewhere: the ties of a unit at the
  // address are the other 999, in unit order, however many were removed.
  const std::size_t n = 1001;
  std::vector<double> c(2 * n, 5.0);
  c[2 * 1000] = 9.0;
  std::vector<std::uint64_t> members(n);
  std::iota(members.begin(), members.end(), std::uint64_t{0});
  NeighbourTree tree = NeighbourTree::build(c, 2, members);
  const double here[2] = {5.0, 5.0};
  EXPECT_EQ(tree.find(here, 10, 0.0), 999u);
  EXPECT_EQ(tree.best_distance(), 0.0);
  EXPECT_EQ(tree.tie(0), 0u);
  EXPECT_EQ(tree.tie(9), 9u);
  EXPECT_EQ(tree.tie(10), 11u);
  EXPECT_EQ(tree.tie(998), 999u);
  for (std::uint64_t u = 0; u < 1000; u += 2) tree.remove(u);
  EXPECT_EQ(tree.find(here, 11, 0.0), 499u);
  EXPECT_EQ(tree.tie(0), 1u);
  EXPECT_EQ(tree.tie(4), 9u);
  EXPECT_EQ(tree.tie(5), 13u);
  // Once the address is empty, the unit elsewhere is the nearest.
  for (std::uint64_t u = 1; u < 1000; u += 2) tree.remove(u);
  EXPECT_EQ(tree.find(here, NeighbourTree::NONE, 0.0), 1u);
  EXPECT_EQ(tree.tie(0), 1000u);
  EXPECT_EQ(tree.best_distance(), 16.0);
  tree.remove(1000);
  EXPECT_EQ(tree.find(here, NeighbourTree::NONE, 0.0), 0u);
  EXPECT_EQ(tree.size(), 0u);
}

TEST(NeighbourTree, PointsOfFewAndOfManyUnitsCountTheirLiveMembers) {
  // Addresses shared by 1 to 130 units (small blocks are counted member by
  // member, large ones by a Fenwick tree), members removed at random: the
  // ties, their count, the t-th distance and the search from a member
  // follow a scan, and an emptied address leaves the searches.
  EngineRng rng = EngineRng::from_seed(53);
  const std::vector<std::size_t> sizes = {1, 2, 63, 64, 65, 130, 1, 3};
  for (NeighbourTree::LeafScan scan : BOTH_SCANS)
  for (std::size_t d : {2, 3}) {
    std::vector<double> c;
    for (std::size_t a = 0; a < sizes.size(); ++a) {
      std::vector<double> at(d);
      for (double& v : at) v = rng.next_f64();
      for (std::size_t k = 0; k < sizes[a]; ++k) c.insert(c.end(), at.begin(), at.end());
    }
    const std::size_t n = c.size() / d;
    // Members listed in a shuffled order.
    std::vector<std::uint64_t> members(n);
    std::iota(members.begin(), members.end(), std::uint64_t{0});
    for (std::size_t k = n; k > 1; --k) std::swap(members[k - 1], members[rng.below(k)]);
    std::vector<char> member(n, 1);
    NeighbourTree tree = NeighbourTree::build(c, d, members, scan);
    for (int step = 0; step < 600 && tree.size() > 0; ++step) {
      SCOPED_TRACE(scan_name(scan));
      const std::uint64_t from = rng.below(n);
      const double* q = c.data() + from * d;
      const std::vector<std::uint64_t> want = brute_ties(c, d, member, q, from, 1e-12);
      const std::uint64_t count = tree.find(q, from, 1e-12);
      std::vector<std::uint64_t> got = ties_of(tree, count);
      ASSERT_EQ(got, want) << "d = " << d << ", step " << step;
      if (tree.contains(from)) {
        const std::uint64_t again = tree.find_from(from, 1e-12);
        got = ties_of(tree, again);
        ASSERT_EQ(got, want) << "d = " << d << ", step " << step << ", from the member";
      }
      const std::vector<double> dist = sorted_distances(c, d, member, q, from);
      for (std::uint64_t t : {1, 5, 70}) {
        const double want_t = dist.size() >= t ? dist[t - 1] : std::numeric_limits<double>::infinity();
        ASSERT_EQ(tree.kth_distance(q, from, t), want_t) << "d = " << d << ", step " << step << ", t = " << t;
      }
      const std::uint64_t gone = rng.below(n);
      tree.remove(gone);
      member[gone] = 0;
    }
  }
}

TEST(NeighbourTree, EmptyAndSingleMemberTrees) {
  const std::vector<double> c = {1, 2, 3, 4};
  NeighbourTree empty = NeighbourTree::build(c, 2, std::vector<std::uint64_t>{});
  const double q[2] = {0, 0};
  EXPECT_EQ(empty.find(q, NeighbourTree::NONE, 1e-12), 0u);
  NeighbourTree one = NeighbourTree::build(c, 2, std::vector<std::uint64_t>{1});
  EXPECT_EQ(one.find(q, 1, 1e-12), 0u);  // only the excluded unit
  EXPECT_EQ(one.find(q, 0, 1e-12), 1u);  // unit 0 is no member
  EXPECT_EQ(one.tie(0), 1u);
  EXPECT_EQ(one.best_distance(), 25.0);
}

}  // namespace
}  // namespace larkspur
