/*
 * Chooses how many units to draw from each of two overlapping frames, A (domains a and ab) and B
 * (domains b and ab). `evaluate_dual_frame` fixes theta, the share of each overlap value credited
 * to frame A. From that it derives each frame's standard deviation, inflated by the square root of
 * its design effect, and passes the two frames as strata to the budget or variance allocation. It
 * then computes each frame's variance and the expected overlap units in each sample.
 * `allocate_dual_frame` validates the inputs, then either evaluates the given theta or searches
 * for it. The search uses a grid in steps of 0.01, then a golden-section refinement near the best
 * grid point.
 */
#include "dualframe.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "allocation.hpp"

namespace larkspur {

namespace {

// The grid runs i = 0..100 and divides by 100 at the call site, so it makes 101 evaluations at
// thetas 0, 0.01, …, 1.
constexpr int kGridPoints = 100;
constexpr int kGoldenSteps = 40;
constexpr double kGoldenRatio = 0.6180339887498949;

double frame_sd(double sum_squares, double frame_size) {
  double v = std::max(sum_squares / (frame_size - 1.0), 0.0);
  // `std::max` returns its NaN first argument unchanged, so NaN is mapped to 0 here explicitly.
  if (std::isnan(v)) v = 0.0;
  return std::sqrt(v);
}

double frame_variance(std::uint64_t n, double frame_size, double sd) {
  const double small = static_cast<double>(n);
  // (1 - n/N) N^2 sd^2 / n. For n = 10, N = 100, sd = 2: 0.9 * 40000 / 10 = 3600.
  return ((1.0 - small / frame_size) * (((frame_size * frame_size) * sd) * sd)) / small;
}

double objective(const DualFrameAllocation& a, DualFrameMode mode) {
  return mode == DualFrameMode::budget ? a.variance : a.cost;
}

}  // namespace

Result<DualFrameAllocation> evaluate_dual_frame(const DualFrameDomains& d, double theta, DualFrameMode mode,
                                                double target) {
  const double na = static_cast<double>(d.n_a);
  const double nab = static_cast<double>(d.n_ab);
  const double nb = static_cast<double>(d.n_b);
  const double frame_a = nab + na;
  const double frame_b = nab + nb;
  const double rest = 1.0 - theta;

  // In frame A each overlap unit counts theta times its value, so with theta = 0.5 an overlap mean
  // of 10 enters as 5.
  const double mu_a = (d.mean_a * na + (d.mean_ab * theta) * nab) / frame_a;
  const double mu_b = (d.mean_b * nb + (d.mean_ab * rest) * nab) / frame_b;
  const double dev_ab_a = theta * d.mean_ab - mu_a;
  const double dev_a = d.mean_a - mu_a;
  // Between-domain deviations from the frame mean, plus the within-domain sums of squares. Overlap
  // values scaled by theta scale their sum of squares by theta squared.
  const double ss_a = (nab * (dev_ab_a * dev_ab_a) + na * (dev_a * dev_a)) +
                      (((na - 1.0) * d.sd_a) * d.sd_a + ((((theta * (nab - 1.0)) * theta) * d.sd_ab) * d.sd_ab));
  const double dev_ab_b = rest * d.mean_ab - mu_b;
  const double dev_b = d.mean_b - mu_b;
  const double ss_b = (nab * (dev_ab_b * dev_ab_b) + nb * (dev_b * dev_b)) +
                      (((((nab - 1.0) * rest) * rest) * d.sd_ab) * d.sd_ab + ((nb - 1.0) * d.sd_b) * d.sd_b);
  const double sd_a = std::sqrt(d.deff_a) * frame_sd(ss_a, frame_a);
  const double sd_b = std::sqrt(d.deff_b) * frame_sd(ss_b, frame_b);

  // Frame A is the first stratum, which is why `alloc.n[0]` is read as `n_a`.
  const std::vector<StratumSpec> strata = {{d.n_ab + d.n_a, sd_a, d.cost_a}, {d.n_ab + d.n_b, sd_b, d.cost_b}};
  Result<StratifiedAllocation> res =
      mode == DualFrameMode::budget ? allocate_for_budget(strata, target) : allocate_for_variance(strata, target);
  if (!res.ok()) return res.error();
  const StratifiedAllocation& alloc = res.value();

  DualFrameAllocation out;
  out.n_a = alloc.n[0];
  out.n_b = alloc.n[1];
  out.theta = theta;
  out.cost = alloc.cost;
  out.bounded = alloc.bounded;
  out.variance_a = frame_variance(out.n_a, frame_a, sd_a);
  out.variance_b = frame_variance(out.n_b, frame_b, sd_b);
  out.variance = out.variance_b + out.variance_a;
  // The expected overlap units in A's sample is n_a times the overlap's share of frame A. For nab
  // = 200, frame_a = 1000, n_a = 50, that gives 10.
  out.overlap_a = (nab * static_cast<double>(out.n_a)) / frame_a;
  out.overlap_b = (nab * static_cast<double>(out.n_b)) / frame_b;
  return out;
}

Result<DualFrameAllocation> allocate_dual_frame(const DualFrameDomains& d, bool fixed_theta, double theta,
                                                DualFrameMode mode, double target) {
  const struct {
    const char* name;
    double mean;
    double sd;
  } domains[] = {{"a", d.mean_a, d.sd_a}, {"ab", d.mean_ab, d.sd_ab}, {"b", d.mean_b, d.sd_b}};
  for (const auto& dom : domains) {
    if (!std::isfinite(dom.mean) || !std::isfinite(dom.sd) || dom.sd < 0.0) {
      return engine_error(std::string("domain ") + dom.name + " has an invalid mean or sd");
    }
  }
  // Two units per frame keep the N - 1 divisor in `frame_sd` positive.
  if (d.n_a + d.n_ab < 2 || d.n_b + d.n_ab < 2) return engine_error("each frame needs at least two units");
  if (!std::isfinite(d.cost_a) || !(d.cost_a > 0.0) || !std::isfinite(d.cost_b) || !(d.cost_b > 0.0)) {
    return engine_error("costs per unit must be positive");
  }
  if (!(d.deff_a > 0.0) || !(d.deff_b > 0.0)) return engine_error("design effects must be positive");
  if (!std::isfinite(target) || !(target > 0.0)) {
    return engine_error(mode == DualFrameMode::budget ? "the budget must be positive"
                                                      : "the target variance must be positive");
  }
  if (fixed_theta) {
    if (!(theta >= 0.0 && theta <= 1.0)) return engine_error("theta must lie in [0, 1]");
    return evaluate_dual_frame(d, theta, mode, target);
  }

  // This placeholder is replaced at i == 0. Any failed evaluation returns at once, so `best` holds
  // a value after the loop.
  Result<DualFrameAllocation> best = engine_error("");
  for (int i = 0; i <= kGridPoints; ++i) {
    Result<DualFrameAllocation> r = evaluate_dual_frame(d, static_cast<double>(i) / 100.0, mode, target);
    if (!r.ok()) return r;
    // The strict `<` keeps the smallest theta among equal objectives.
    if (i == 0 || objective(r.value(), mode) < objective(best.value(), mode)) best = std::move(r);
  }
  const double centre = best.value().theta;
  // The bracket is clipped to [0, 1]; a grid best of 0 gives [0, 0.01].
  double u = std::max(centre - 0.01, 0.0);
  double w = std::min(centre + 0.01, 1.0);
  for (int step = 0; step < kGoldenSteps; ++step) {
    const double m = (w - u) * kGoldenRatio;
    const double x1 = w - m;
    const double x2 = u + m;
    Result<DualFrameAllocation> f1 = evaluate_dual_frame(d, x1, mode, target);
    if (!f1.ok()) return f1;
    Result<DualFrameAllocation> f2 = evaluate_dual_frame(d, x2, mode, target);
    if (!f2.ok()) return f2;
    // On ties the bracket shrinks toward its lower end.
    if (objective(f1.value(), mode) <= objective(f2.value(), mode)) {
      w = x2;
    } else {
      u = x1;
    }
  }
  Result<DualFrameAllocation> final_eval = evaluate_dual_frame(d, (w + u) * 0.5, mode, target);
  if (!final_eval.ok()) return final_eval;
  // The refined midpoint replaces the grid best only when it is no worse; otherwise the grid
  // result stands.
  if (objective(final_eval.value(), mode) <= objective(best.value(), mode)) return final_eval;
  return best;
}

}  // namespace larkspur
