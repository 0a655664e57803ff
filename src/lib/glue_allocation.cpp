// Glue of the allocation routines.
#include <cstdint>
#include <string>
#include <vector>

#include "allocation.hpp"
#include "compromise.hpp"
#include "dualframe.hpp"
#include "frame.hpp"

using namespace larkspur;
using namespace larkspur::r;

namespace {

// Stratum and population sizes: an entry below 1 (NA included) is read as
// 0, which the engine then rejects with its own message.
std::uint64_t size_or_zero(int value) { return value < 1 ? 0 : static_cast<std::uint64_t>(value); }

std::vector<std::uint64_t> sizes_or_zero(Span<int> values) {
  std::vector<std::uint64_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = size_or_zero(values[i]);
  return out;
}

// Sample sizes never exceed the population sizes, which came from R integers.
std::vector<int> to_r_integers(const std::vector<std::uint64_t>& values) {
  std::vector<int> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    LARKSPUR_CHECK(values[i] <= 2147483647u, "sample size does not fit an R integer");
    out[i] = static_cast<int>(values[i]);
  }
  return out;
}

}  // namespace

// Reads one size, sd and cost per stratum, plus a scalar target and a mode. The mode picks the
// engine: "budget" calls allocate_for_budget and "variance" calls allocate_for_variance. The
// result comes back as a list of n, cost, variance and bounded.
extern "C" SEXP wrap__allocate_rs(SEXP size, SEXP sd, SEXP cost, SEXP target, SEXP mode) {
  return run_routine("allocate_rs", [&]() -> SEXP {
    const Span<int> sizes = as_integer_vector(size);
    const Span<double> sds = as_double_vector(sd);
    const Span<double> costs = as_double_vector(cost);
    const double goal = as_double_scalar(target);
    const std::string m = as_string_scalar(mode);
    // The strata loop below indexes sds and costs by the positions of sizes, so all three lengths
    // must agree before any stratum is built.
    if (sizes.size() != sds.size() || sizes.size() != costs.size()) {
      fail("size, sd and cost must have the same length");
    }
    std::vector<StratumSpec> strata(sizes.size());
    // Each spec is {size, sd, cost} in that order. A size of 0 or NA becomes 0 here and is left
    // for the engine to reject.
    for (std::size_t h = 0; h < strata.size(); ++h) strata[h] = {size_or_zero(sizes[h]), sds[h], costs[h]};
    // res needs a starting value before the branches. Each accepted mode overwrites it, and an
    // unknown mode goes to fail instead, so this empty-message error is never the one the caller
    // sees.
    Result<StratifiedAllocation> res = engine_error("");
    if (m == "budget") {
      res = allocate_for_budget(strata, goal);
    } else if (m == "variance") {
      res = allocate_for_variance(strata, goal);
    } else {
      fail("unknown mode " + m);
    }
    // An engine error becomes an R error here, before res.value() is read.
    check(res);
    const StratifiedAllocation& a = res.value();
    NamedList out({"n", "cost", "variance", "bounded"});
    // The allocation's counts pass through to_r_integers, so a count above the R integer range
    // fails instead of wrapping.
    out.set(0, make_integer_vector(to_r_integers(a.n)));
    out.set(1, make_double_scalar(a.cost));
    out.set(2, make_double_scalar(a.variance));
    out.set(3, make_logical_scalar(a.bounded));
    return out.finish();
  });
}

// Two-stage design from scalars only. The primary count goes through size_or_zero, so 0, negative
// or NA becomes 0. The result list holds n, m, the real-valued m_optimal, the cost, both variances
// and bounded.
extern "C" SEXP wrap__two_stage_rs(SEXP n_primary, SEXP m_secondary, SEXP s2_between, SEXP s2_within, SEXP c1,
                                   SEXP c2, SEXP target, SEXP mode) {
  return run_routine("two_stage_rs", [&]() -> SEXP {
    TwoStageDesign design;
    // A negative or NA primary count becomes 0 here, and the engine then decides whether that
    // design is acceptable.
    design.big_n = size_or_zero(as_integer_scalar(n_primary));
    design.m_bar = as_double_scalar(m_secondary);
    design.s2_between = as_double_scalar(s2_between);
    design.s2_within = as_double_scalar(s2_within);
    design.c1 = as_double_scalar(c1);
    design.c2 = as_double_scalar(c2);
    const double goal = as_double_scalar(target);
    const std::string m = as_string_scalar(mode);
    Result<TwoStageAllocation> res = engine_error("");
    if (m == "budget") {
      res = allocate_two_stage_for_budget(design, goal);
    } else if (m == "variance") {
      res = allocate_two_stage_for_variance(design, goal);
    } else {
      fail("unknown mode " + m);
    }
    check(res);
    const TwoStageAllocation& a = res.value();
    // n and m are range-checked together. nm[0] is n and nm[1] is m, in the order of the
    // initializer.
    const std::vector<int> nm = to_r_integers({a.n, a.m});
    NamedList out({"n", "m", "m_optimal", "cost", "variance_mean", "variance_total", "bounded"});
    out.set(0, make_integer_scalar(nm[0]));
    out.set(1, make_integer_scalar(nm[1]));
    out.set(2, make_double_scalar(a.m_optimal));
    out.set(3, make_double_scalar(a.cost));
    out.set(4, make_double_scalar(a.variance_mean));
    out.set(5, make_double_scalar(a.variance_total));
    out.set(6, make_logical_scalar(a.bounded));
    return out.finish();
  });
}

// The argument order here is cost before sd, unlike wrap__allocate_rs. No length check happens in
// this routine, so the spans go to allocate_multivariate as R supplied them, with one target per
// variable in goals.
extern "C" SEXP wrap__allocate_multi_rs(SEXP size, SEXP cost, SEXP sd, SEXP targets) {
  return run_routine("allocate_multi_rs", [&]() -> SEXP {
    // The sizes are converted into an owned vector because the engine takes them as uint64 counts
    // and not as the R integer span.
    const std::vector<std::uint64_t> sizes = sizes_or_zero(as_integer_vector(size));
    const Span<double> costs = as_double_vector(cost);
    const Span<double> sds = as_double_vector(sd);
    const Span<double> goals = as_double_vector(targets);
    auto res = allocate_multivariate(sizes, costs, sds, goals);
    check(res);
    const MultivariateAllocation& a = res.value();
    NamedList out({"n", "cost", "attained", "bounded", "multipliers"});
    out.set(0, make_integer_vector(to_r_integers(a.n)));
    out.set(1, make_double_scalar(a.cost));
    out.set(2, make_double_vector(a.attained));
    out.set(3, make_logical_scalar(a.bounded));
    out.set(4, make_double_vector(a.multipliers));
    return out.finish();
  });
}

extern "C" SEXP wrap__allocate_compromise_rs(SEXP size, SEXP cost, SEXP sd, SEXP budget, SEXP weights,
                                             SEXP criterion) {
  return run_routine("allocate_compromise_rs", [&]() -> SEXP {
    const std::vector<std::uint64_t> sizes = sizes_or_zero(as_integer_vector(size));
    const Span<double> costs = as_double_vector(cost);
    const Span<double> sds = as_double_vector(sd);
    const double money = as_double_scalar(budget);
    const Span<double> w = as_double_vector(weights);
    const std::string name = as_string_scalar(criterion);
    // minimax is only a starting value for kind. Every accepted name sets kind again, and any
    // other name fails.
    CompromiseCriterion kind = CompromiseCriterion::minimax;
    if (name == "minimax") {
      kind = CompromiseCriterion::minimax;
    } else if (name == "weighted") {
      kind = CompromiseCriterion::weighted;
    } else if (name == "average") {
      kind = CompromiseCriterion::average;
    } else {
      fail("unknown criterion " + name);
    }
    auto res = allocate_compromise(sizes, costs, sds, money, w, kind);
    check(res);
    const CompromiseAllocation& a = res.value();
    // The names fix the positions used by set below. Adding an element means shifting every later
    // index.
    NamedList out({"n", "cost", "attained", "optimum", "loss", "weights", "individual", "gap", "bounded"});
    out.set(0, make_integer_vector(to_r_integers(a.n)));
    out.set(1, make_double_scalar(a.cost));
    out.set(2, make_double_vector(a.attained));
    out.set(3, make_double_vector(a.optimum));
    out.set(4, make_double_vector(a.loss));
    out.set(5, make_double_vector(a.weights));
    out.set(6, make_double_vector(a.individual));
    out.set(7, make_double_scalar(a.gap));
    out.set(8, make_logical_scalar(a.bounded));
    return out.finish();
  });
}

// Describes the three domains in the fixed order a, ab and b: units only in frame a, in both
// frames, and only in frame b. Per-frame costs, design effects and theta are scalars.
extern "C" SEXP wrap__dual_frame_rs(SEXP size, SEXP mean, SEXP sd, SEXP cost_a, SEXP cost_b, SEXP deff_a, SEXP deff_b,
                                    SEXP theta, SEXP target, SEXP mode) {
  return run_routine("dual_frame_rs", [&]() -> SEXP {
    const Span<int> sizes = as_integer_vector(size);
    const Span<double> means = as_double_vector(mean);
    const Span<double> sds = as_double_vector(sd);
    DualFrameDomains d;
    d.cost_a = as_double_scalar(cost_a);
    d.cost_b = as_double_scalar(cost_b);
    d.deff_a = as_double_scalar(deff_a);
    d.deff_b = as_double_scalar(deff_b);
    const double th = as_double_scalar(theta);
    const double goal = as_double_scalar(target);
    const std::string m = as_string_scalar(mode);
    // The domain fields below read indices 0, 1 and 2, so each vector must hold exactly three
    // entries. Longer input is rejected rather than truncated.
    if (sizes.size() != 3 || means.size() != 3 || sds.size() != 3) {
      fail("size, mean and sd must describe the three domains a, ab, b");
    }
    DualFrameMode kind = DualFrameMode::budget;
    if (m == "budget") {
      kind = DualFrameMode::budget;
    } else if (m == "variance") {
      kind = DualFrameMode::variance;
    } else {
      fail("unknown mode " + m);
    }
    // Index 0 is domain a, index 1 is ab and index 2 is b, matching the error message above.
    d.n_a = size_or_zero(sizes[0]);
    d.n_ab = size_or_zero(sizes[1]);
    d.n_b = size_or_zero(sizes[2]);
    d.mean_a = means[0];
    d.mean_ab = means[1];
    d.mean_b = means[2];
    d.sd_a = sds[0];
    d.sd_ab = sds[1];
    d.sd_b = sds[2];
    // A negative theta asks for the optimum; NaN is not below zero, so it is
    // a fixed theta and fails the range check.
    const bool fixed = !(th < 0.0);
    // th is passed even when fixed is false; a negative theta then only signals that the engine
    // should find the optimum. For example, theta = -1 gives fixed = false, while theta = 0.5
    // gives fixed = true with 0.5.
    auto res = allocate_dual_frame(d, fixed, th, kind, goal);
    check(res);
    const DualFrameAllocation& a = res.value();
    // Only the two frame sample sizes are integer counts. theta, the variances and the overlaps
    // stay doubles.
    const std::vector<int> n = to_r_integers({a.n_a, a.n_b});
    NamedList out({"n_a", "n_b", "theta", "cost", "variance", "variance_a", "variance_b", "overlap_a", "overlap_b",
                   "bounded"});
    out.set(0, make_integer_scalar(n[0]));
    out.set(1, make_integer_scalar(n[1]));
    out.set(2, make_double_scalar(a.theta));
    out.set(3, make_double_scalar(a.cost));
    out.set(4, make_double_scalar(a.variance));
    out.set(5, make_double_scalar(a.variance_a));
    out.set(6, make_double_scalar(a.variance_b));
    out.set(7, make_double_scalar(a.overlap_a));
    out.set(8, make_double_scalar(a.overlap_b));
    out.set(9, make_logical_scalar(a.bounded));
    return out.finish();
  });
}
