/*
 * Tests the dual-frame allocation, where frames A and B share the overlap domain ab and theta
 * splits the overlap between them. evaluate_dual_frame scores one given theta. allocate_dual_frame
 * uses the given theta when fixed is true and otherwise searches for one, minimising variance
 * under a budget or cost under a target variance. The tests cover the validation order, the frame
 * strata built at theta 0, the search against a 101-point grid, ties and variance mode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "allocation.hpp"
#include "dualframe.hpp"

namespace larkspur {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Frame A holds domains a and ab (5500 units), and frame B holds ab and b (10500 units).
DualFrameDomains example() {
  DualFrameDomains d;
  d.n_a = 4000;
  d.n_ab = 1500;
  d.n_b = 9000;
  d.mean_a = 50;
  d.mean_ab = 80;
  d.mean_b = 30;
  d.sd_a = 20;
  d.sd_ab = 35;
  d.sd_b = 15;
  d.cost_a = 10;
  d.cost_b = 4;
  d.deff_a = 1;
  d.deff_b = 1.5;
  return d;
}

std::string error_of(const DualFrameDomains& d, bool fixed, double theta, DualFrameMode mode, double target) {
  auto r = allocate_dual_frame(d, fixed, theta, mode, target);
  return r.ok() ? std::string("<ok>") : r.error().message;
}

// The quantity the search minimises: variance in budget mode and cost in variance mode.
double objective(const DualFrameAllocation& a, DualFrameMode mode) {
  return mode == DualFrameMode::budget ? a.variance : a.cost;
}

// Each case also breaks later checks, showing the order: domains a, ab and b, then frame sizes,
// costs, design effects, target and theta.
TEST(DualFrame, ValidationMessagesInOrder) {
  const auto B = DualFrameMode::budget;
  const auto V = DualFrameMode::variance;
  DualFrameDomains d = example();
  d.mean_ab = kInf;
  d.sd_a = -1;
  EXPECT_EQ(error_of(d, true, 0.5, B, 100), "domain a has an invalid mean or sd");
  d = example();
  d.sd_ab = kNaN;
  d.mean_b = kNaN;
  EXPECT_EQ(error_of(d, true, 0.5, B, 100), "domain ab has an invalid mean or sd");
  d = example();
  d.sd_b = kInf;
  EXPECT_EQ(error_of(d, true, 0.5, B, 100), "domain b has an invalid mean or sd");
  d = example();
  // Frame B holds n_ab + n_b units, here 1 + 0, which is fewer than two.
  d.n_ab = 1;
  d.n_b = 0;
  d.cost_a = 0;
  EXPECT_EQ(error_of(d, true, 0.5, B, 100), "each frame needs at least two units");
  d.n_b = 1;  // 1 + 1 = 2 units in frame B
  EXPECT_EQ(error_of(d, true, 0.5, B, 100), "costs per unit must be positive");
  d = example();
  d.cost_b = kInf;
  EXPECT_EQ(error_of(d, true, 0.5, B, 100), "costs per unit must be positive");
  d = example();
  d.deff_b = kNaN;
  EXPECT_EQ(error_of(d, true, 0.5, B, 100), "design effects must be positive");
  d.deff_b = 0;
  EXPECT_EQ(error_of(d, true, 0.5, B, 100), "design effects must be positive");
  d = example();
  EXPECT_EQ(error_of(d, true, 2, B, kInf), "the budget must be positive");
  EXPECT_EQ(error_of(d, true, 2, V, 0), "the target variance must be positive");
  EXPECT_EQ(error_of(d, true, 1.5, B, 1000), "theta must lie in [0, 1]");
  EXPECT_EQ(error_of(d, true, kNaN, B, 1000), "theta must lie in [0, 1]");
  // -0.0 compares equal to 0, so it lies within [0, 1].
  EXPECT_EQ(error_of(d, true, -0.0, B, 1000), "<ok>");
  EXPECT_EQ(error_of(d, false, 1.5, B, 1000), "<ok>");  // an optimised theta ignores the value
  // The frame allocation's own failures pass through unchanged.
  EXPECT_EQ(error_of(d, true, 0.5, B, 10), "the budget 10 does not cover two units per stratum (cost 28)");
  // An infinite design effect passes the positivity check here and is reported by the frame
  // allocation for stratum 0.
  d.deff_a = kInf;
  EXPECT_EQ(error_of(d, true, 0.5, B, 1000), "stratum 0 has an invalid standard deviation");
  d = example();
  d.sd_a = d.sd_ab = d.sd_b = 0;
  d.mean_a = d.mean_ab = d.mean_b = 0;
  EXPECT_EQ(error_of(d, false, -1, B, 1000), "every stratum has zero standard deviation; nothing to allocate");
}

TEST(DualFrame, FixedThetaBuildsTheTwoFrameStrata) {
  const DualFrameDomains d = example();
  auto r = evaluate_dual_frame(d, 0.0, DualFrameMode::budget, 5000);
  ASSERT_TRUE(r.ok());
  // theta = 0: the overlap belongs to frame B; frame A's variable is zero on
  // the overlap, so its spread comes from domain a and the jump to zero.
  const double na = 4000, nab = 1500, frame_a = 5500;
  // mu = 50 * 4000 / 5500, about 36.36. ss adds the within-domain spread (na - 1) * 20^2 to the
  // spread of the two domain means around mu, and s_a is the sample sd over frame A.
  const double mu = (50 * na) / frame_a;
  const double ss = (nab * (mu * mu) + na * ((50 - mu) * (50 - mu))) + ((na - 1) * 20) * 20;
  const double s_a = std::sqrt(ss / (frame_a - 1));
  EXPECT_NEAR(r.value().variance_a,
              (1 - r.value().n_a / frame_a) * frame_a * frame_a * s_a * s_a / r.value().n_a,
              1e-9 * r.value().variance_a);
  EXPECT_EQ(r.value().variance, r.value().variance_b + r.value().variance_a);
  // The expected number of overlap units in frame A's sample is n_a times the overlap's share of
  // frame A.
  EXPECT_EQ(r.value().overlap_a, (nab * static_cast<double>(r.value().n_a)) / frame_a);
  EXPECT_EQ(r.value().theta, 0.0);
  EXPECT_LE(r.value().cost, 5000 + 1e-9);
  auto fixed = allocate_dual_frame(d, true, 0.0, DualFrameMode::budget, 5000);
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed.value().n_a, r.value().n_a);
  EXPECT_EQ(fixed.value().variance, r.value().variance);
}

TEST(DualFrame, OptimisedThetaIsNeverWorseThanTheGrid) {
  std::mt19937_64 g(31);
  std::uniform_int_distribution<int> size(50, 20000);
  std::uniform_real_distribution<double> mean(0, 100), sd(0.5, 50), cost(1, 20), deff(0.8, 2.5), share(0.02, 0.3);
  for (int rep = 0; rep < 40; ++rep) {
    DualFrameDomains d;
    d.n_a = static_cast<std::uint64_t>(size(g));
    d.n_ab = static_cast<std::uint64_t>(size(g));
    d.n_b = static_cast<std::uint64_t>(size(g));
    d.mean_a = mean(g), d.mean_ab = mean(g), d.mean_b = mean(g);
    d.sd_a = sd(g), d.sd_ab = sd(g), d.sd_b = sd(g);
    d.cost_a = cost(g), d.cost_b = cost(g);
    d.deff_a = deff(g), d.deff_b = deff(g);
    const DualFrameMode mode = rep % 2 == 0 ? DualFrameMode::budget : DualFrameMode::variance;
    double target;
    if (mode == DualFrameMode::budget) {
      // The budget target is a random share of the cost of sampling both frames in full.
      target = share(g) * (static_cast<double>(d.n_a + d.n_ab) * d.cost_a + static_cast<double>(d.n_b + d.n_ab) * d.cost_b);
    } else {
      // The variance target is what theta 0.5 reaches under a budget of 2000 * (cost_a + cost_b),
      // so at least one allocation is known to reach it.
      auto probe = evaluate_dual_frame(d, 0.5, DualFrameMode::budget, 2000 * (d.cost_a + d.cost_b));
      ASSERT_TRUE(probe.ok());
      target = probe.value().variance;
    }
    auto best = allocate_dual_frame(d, false, -1, mode, target);
    ASSERT_TRUE(best.ok()) << best.error().message;
    EXPECT_GE(best.value().theta, 0.0);
    EXPECT_LE(best.value().theta, 1.0);
    // The optimised result must do at least as well as each theta 0, 0.01, ..., 1.
    for (int i = 0; i <= 100; ++i) {
      auto at = evaluate_dual_frame(d, i / 100.0, mode, target);
      ASSERT_TRUE(at.ok());
      EXPECT_LE(objective(best.value(), mode), objective(at.value(), mode)) << "theta " << i / 100.0;
    }
  }
}

TEST(DualFrame, TiesKeepTheGridBestAndTheMidpointWinsItsTie) {
  // With no mean and no spread on the overlap every theta gives the same
  // frames: every grid point ties, the first (theta 0) stays the grid best,
  // and the golden-section midpoint, equal to it, is the answer.
  DualFrameDomains d = example();
  d.mean_ab = 0;
  d.sd_ab = 0;
  auto r = allocate_dual_frame(d, false, -1, DualFrameMode::budget, 20000);
  ASSERT_TRUE(r.ok());
  auto zero = evaluate_dual_frame(d, 0.0, DualFrameMode::budget, 20000);
  EXPECT_GT(r.value().theta, 0.0);
  EXPECT_LT(r.value().theta, 0.01);
  EXPECT_EQ(r.value().variance, zero.value().variance);
}

TEST(DualFrame, VarianceModeReachesTheTarget) {
  const DualFrameDomains d = example();
  auto r = allocate_dual_frame(d, true, 0.5, DualFrameMode::variance, 4e9);
  ASSERT_TRUE(r.ok());
  // A fixed theta of 0.5 must meet the target within a relative 1e-9. Optimising theta can then
  // only lower the cost.
  EXPECT_LE(r.value().variance, 4e9 * (1 + 1e-9));
  auto opt = allocate_dual_frame(d, false, -1, DualFrameMode::variance, 4e9);
  ASSERT_TRUE(opt.ok());
  EXPECT_LE(opt.value().cost, r.value().cost);
}

}  // namespace
}  // namespace larkspur
