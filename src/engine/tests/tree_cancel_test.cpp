// Stopping the neighbour tree's build, and every routine that builds one,
// from the cancellation hook: at whichever of its questions the caller says
// stop, the build gives up an empty tree, the routine returns as
// interrupted, and no work is reported after the stop. A hook that never
// stops changes no result.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "balance.hpp"
#include "cancel.hpp"
#include "column_layout.hpp"
#include "estimation.hpp"
#include "neighbour_tree.hpp"
#include "rng.hpp"
#include "sampling.hpp"

namespace larkspur {
namespace {

// The caller of a computation: says stop at its `stop_at`-th question
// (never when 0).
struct Caller {
  std::uint64_t stop_at = 0;
  std::uint64_t asked = 0;
};

bool ask(void* context) {
  Caller& caller = *static_cast<Caller*>(context);
  ++caller.asked;
  return caller.stop_at != 0 && caller.asked >= caller.stop_at;
}

// Points in d coordinates, row by row: uniform, or with `spread` > 0 on
// that many distinct points only (many units per point).
std::vector<double> points(std::size_t n, std::size_t d, std::uint64_t seed, std::uint64_t spread = 0) {
  EngineRng rng = EngineRng::from_seed(seed);
  std::vector<double> xs(n * d);
  std::vector<double> sites(spread * d);
  for (double& v : sites) v = rng.next_f64();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t site = spread > 0 ? static_cast<std::size_t>(rng.below(spread)) : 0;
    for (std::size_t c = 0; c < d; ++c) xs[i * d + c] = spread > 0 ? sites[site * d + c] : rng.next_f64();
  }
  return xs;
}

// Everything a search sees of a tree: its points' members in tree order,
// then the ties and the nearest distance of a few queries.
std::vector<double> fingerprint(NeighbourTree& tree, std::size_t d) {
  std::vector<double> out;
  for (std::uint64_t p = 0; p < tree.point_count(); ++p) {
    for (std::uint32_t u : tree.point_members(p)) out.push_back(u);
  }
  std::vector<double> q(d);
  for (int k = 0; k < 16; ++k) {
    for (std::size_t c = 0; c < d; ++c) q[c] = (k + 0.5 + static_cast<double>(c)) / 17.0;
    const std::uint64_t found = tree.find(q.data(), NeighbourTree::NONE, 1e-12);
    out.push_back(tree.best_distance());
    for (std::uint64_t t = 0; t < found; ++t) out.push_back(tree.tie(t));
  }
  return out;
}

struct TreeCase {
  const char* what;
  std::size_t n, d;
  std::uint64_t spread;
  NeighbourTree::LeafScan scan;
};

const TreeCase TREE_CASES[] = {
    {"three coordinates", 20000, 3, 0, NeighbourTree::LeafScan::offsets},
    {"five coordinates, exact leaves", 12000, 5, 0, NeighbourTree::LeafScan::exact},
    {"a line", 20000, 1, 0, NeighbourTree::LeafScan::automatic},
    {"many units at each of 300 points", 20000, 3, 300, NeighbourTree::LeafScan::automatic},
};

// Members: every unit but every seventh.
std::vector<std::uint64_t> members_of(std::size_t n) {
  std::vector<std::uint64_t> members;
  for (std::size_t u = 0; u < n; ++u) {
    if (u % 7 != 3) members.push_back(u);
  }
  return members;
}

TEST(TreeCancel, BuildStopsAtEveryQuestionAndLeavesNothing) {
  for (const TreeCase& tc : TREE_CASES) {
    SCOPED_TRACE(tc.what);
    const std::vector<double> xs = points(tc.n, tc.d, 7, tc.spread);
    const std::vector<std::uint64_t> members = members_of(tc.n);
    NeighbourTree plain = NeighbourTree::build(xs, tc.d, members, tc.scan);
    const std::vector<double> expected = fingerprint(plain, tc.d);

    Caller patient;
    Cancellation never(ask, &patient);
    std::uint64_t questions = 0;
    {
      CancelScope scope(never);
      NeighbourTree asked = NeighbourTree::build(xs, tc.d, members, tc.scan);
      questions = patient.asked;
      ASSERT_FALSE(asked.interrupted());
      EXPECT_EQ(fingerprint(asked, tc.d), expected);
    }
    // Its work reported: at least a step per member for the hashes and one
    // per split level (on a line the leaves are half as large).
    const std::uint64_t levels = 6;
    EXPECT_GE(questions * Cancellation::INTERVAL, members.size() * (tc.d + levels));
    for (std::uint64_t k = 1; k <= questions; ++k) {
      Caller caller{k};
      Cancellation cancel(ask, &caller);
      CancelScope scope(cancel);
      NeighbourTree tree = NeighbourTree::build(xs, tc.d, members, tc.scan);
      ASSERT_TRUE(tree.interrupted()) << "stopped at question " << k;
      EXPECT_EQ(tree.size(), 0u);
      EXPECT_EQ(tree.point_count(), 0u);
      EXPECT_EQ(tree.live_points(), 0u);
      // Nothing counted after the question that said stop.
      EXPECT_EQ(cancel.intervals(), k);
    }
  }
}

TEST(TreeCancel, RebuildStopsAtEveryQuestionAndLeavesNothing) {
  for (const TreeCase& tc : TREE_CASES) {
    SCOPED_TRACE(tc.what);
    const std::vector<double> xs = points(tc.n, tc.d, 11, tc.spread);
    const std::vector<std::uint64_t> members = members_of(tc.n);
    // Half of the members taken out, then built again.
    auto thinned = [&]() {
      NeighbourTree tree = NeighbourTree::build(xs, tc.d, members, tc.scan);
      for (std::size_t k = 0; k < members.size(); k += 2) tree.remove(members[k]);
      return tree;
    };
    NeighbourTree plain = thinned();
    plain.rebuild();
    const std::vector<double> expected = fingerprint(plain, tc.d);

    Caller patient;
    Cancellation never(ask, &patient);
    NeighbourTree asked = thinned();
    {
      CancelScope scope(never);
      asked.rebuild();
    }
    const std::uint64_t questions = patient.asked;
    ASSERT_FALSE(asked.interrupted());
    EXPECT_EQ(fingerprint(asked, tc.d), expected);
    EXPECT_GE(questions * Cancellation::INTERVAL, members.size() / 2);
    for (std::uint64_t k = 1; k <= questions; ++k) {
      NeighbourTree tree = thinned();
      Caller caller{k};
      Cancellation cancel(ask, &caller);
      CancelScope scope(cancel);
      tree.rebuild();
      ASSERT_TRUE(tree.interrupted()) << "stopped at question " << k;
      EXPECT_EQ(tree.size(), 0u);
      EXPECT_EQ(tree.point_count(), 0u);
      EXPECT_EQ(cancel.intervals(), k);
    }
  }
}

// A routine that builds a tree, run on fixed data: its result as bits, or
// its error's message.
struct RoutineCase {
  const char* what;
  std::function<std::string()> run;
};

std::string bits_of(const Result<double>& r) {
  if (!r.ok()) return r.error().message;
  std::uint64_t bits;
  std::memcpy(&bits, &r.value(), sizeof bits);
  return std::to_string(bits);
}

std::string bits_of(const Result<std::vector<bool>>& r) {
  if (!r.ok()) return r.error().message;
  std::string out;
  for (bool b : r.value()) out.push_back(b ? '1' : '0');
  return out;
}

// Every other unit sampled.
std::vector<bool> alternate(std::size_t n) {
  std::vector<bool> s(n);
  for (std::size_t i = 0; i < n; i += 2) s[i] = true;
  return s;
}

std::vector<RoutineCase> routine_cases() {
  // Kept small enough that every question can be the one that stops.
  const std::size_t n = 5000;
  auto x3 = std::make_shared<std::vector<double>>(points(n, 3, 21));
  auto x5 = std::make_shared<std::vector<double>>(columns_of(points(n, 5, 22), 5));
  auto line = std::make_shared<std::vector<double>>(points(n, 1, 23, 40));
  auto plane = std::make_shared<std::vector<double>>(points(n, 2, 24, 30));
  auto half = std::make_shared<std::vector<double>>(n, 0.5);
  auto y = std::make_shared<std::vector<double>>(points(n, 1, 25));
  auto s = std::make_shared<std::vector<bool>>(alternate(n));
  return {
      {"local pivotal, three coordinates", [=] { return bits_of(local_pivotal(*x3, 3, *half, 5)); }},
      {"local pivotal, five coordinates by columns",
       [=] { return bits_of(local_pivotal_columns(*x5, 5, *half, 5)); }},
      {"local pivotal on a line of 40 points", [=] { return bits_of(local_pivotal(*line, 1, *half, 5)); }},
      {"spatial balance, three coordinates", [=] { return bits_of(spatial_balance(*x3, 3, *half, *s)); }},
      {"spatial balance with shared ties", [=] { return bits_of(spatial_balance_split(*x3, 3, *half, *s)); }},
      {"spatial balance on 30 crowded points of the plane",
       [=] { return bits_of(spatial_balance(*plane, 2, *half, *s)); }},
      {"local-mean variance, three coordinates",
       [=] { return bits_of(local_mean_variance(*x3, 3, *y, *half, *s, 4)); }},
      {"local-mean variance, five coordinates by columns",
       [=] { return bits_of(local_mean_variance_columns(*x5, 5, *y, *half, *s, 4)); }},
      {"local-mean variance on 30 crowded points of the plane",
       [=] { return bits_of(local_mean_variance(*plane, 2, *y, *half, *s, 4)); }},
  };
}

TEST(TreeCancel, RoutinesThatBuildTreesReturnInterruptedAtEveryQuestion) {
  const std::string interrupted = cancelled_error().message;
  for (const RoutineCase& rc : routine_cases()) {
    SCOPED_TRACE(rc.what);
    const std::string expected = rc.run();
    ASSERT_NE(expected, interrupted);
    Caller patient;
    Cancellation never(ask, &patient);
    {
      CancelScope scope(never);
      EXPECT_EQ(rc.run(), expected);
    }
    const std::uint64_t questions = patient.asked;
    ASSERT_GE(questions, 2u);
    for (std::uint64_t k = 1; k <= questions; ++k) {
      Caller caller{k};
      Cancellation cancel(ask, &caller);
      CancelScope scope(cancel);
      EXPECT_EQ(rc.run(), interrupted) << "stopped at question " << k;
      // At most the interval under way when it stopped is counted after it.
      EXPECT_LE(cancel.intervals(), k + 1) << "stopped at question " << k;
    }
  }
}

}  // namespace
}  // namespace larkspur
