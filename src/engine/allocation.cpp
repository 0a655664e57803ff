#include "allocation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "cancel.hpp"
#include "format.hpp"

namespace larkspur {

namespace {

constexpr double kTolerance = 1e-9;
constexpr double kLowerBoundedThreshold = 1.999999999;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// One stratum's share of the variance of the total, in the order of
// evaluation that fixes its bits: ((N*N)*S)*S / n, then times (1 - n/N).
double variance_term(const StratumSpec& s, std::uint64_t n) {
  const double big = static_cast<double>(s.size);
  const double small = static_cast<double>(n);
  return ((((big * big) * s.sd) * s.sd) / small) * (1.0 - small / big);
}

// The greedy phases compare the full variance of many trial allocations that
// differ from the current one in a single stratum. A full recomputation sums
// every term from zero in stratum order; here the terms and the running
// prefix sums of the current allocation are kept, so a trial starts from the
// prefix before the changed stratum and only re-adds the terms after it. The
// additions are the same, in the same order, so the sum has the same bits.
class VarianceTrials {
 public:
  VarianceTrials(Span<StratumSpec> strata, const std::vector<std::uint64_t>& n)
      : strata_(strata), terms_(strata.size()), prefix_(strata.size() + 1) {
    for (std::size_t h = 0; h < strata.size(); ++h) terms_[h] = variance_term(strata[h], n[h]);
    rebuild_from(0);
  }

  double current() const { return prefix_[terms_.size()]; }

  // Full variance with stratum h holding `n_h` units instead.
  double trial(std::size_t h, std::uint64_t n_h) const {
    const double term = variance_term(strata_[h], n_h);
    // Same terms, same additions: the same sum (a stratum without spread).
    if (term == terms_[h] && std::signbit(term) == std::signbit(terms_[h])) return current();
    double sum = prefix_[h] + term;
    for (std::size_t i = h + 1; i < terms_.size(); ++i) sum += terms_[i];
    return sum;
  }

  // An interval that holds trial(h, n_h), found without re-adding the other
  // terms. Both sequential sums (the current one and the trial) are within
  // (H - 1) unit roundoffs of their real values, relative to their sums of
  // non-negative terms; the slack below covers that, the rounding of the
  // changed term and of the interval's own arithmetic, many times over.
  void bound(std::size_t h, std::uint64_t n_h, double& low, double& high) const {
    const double delta = variance_term(strata_[h], n_h) - terms_[h];
    const double mid = current() + delta;
    const double err = slack_ * (current() + std::fabs(delta)) + 1e-300;
    low = mid - err;
    high = mid + err;
  }

  // The bounds assume finite, non-negative terms.
  bool finite() const { return finite_; }

  void set(std::size_t h, std::uint64_t n_h) {
    terms_[h] = variance_term(strata_[h], n_h);
    rebuild_from(h);
  }

 private:
  void rebuild_from(std::size_t h) {
    double sum = prefix_[h];
    for (std::size_t i = h; i < terms_.size(); ++i) {
      sum += terms_[i];
      prefix_[i + 1] = sum;
    }
    finite_ = std::isfinite(current());
  }

  Span<StratumSpec> strata_;
  std::vector<double> terms_;
  std::vector<double> prefix_;  // prefix_[h] = terms 0..h-1 summed from zero
  double slack_ = 8.0 * (static_cast<double>(strata_.size()) + 4.0) * std::numeric_limits<double>::epsilon();
  bool finite_ = true;
};

bool any_marked(const std::vector<char>& marked) {
  for (char m : marked) {
    if (m) return true;
  }
  return false;
}

bool all_marked(const std::vector<char>& marked) {
  for (char m : marked) {
    if (!m) return false;
  }
  return true;
}

}  // namespace

double stratified_variance(Span<StratumSpec> strata, Span<std::uint64_t> n) {
  double sum = 0.0;
  for (std::size_t h = 0; h < strata.size(); ++h) sum += variance_term(strata[h], n[h]);
  return sum;
}

Status validate_strata(Span<StratumSpec> strata) {
  if (strata.empty()) return engine_error("at least one stratum is needed");
  for (std::size_t h = 0; h < strata.size(); ++h) {
    const StratumSpec& s = strata[h];
    const std::string index = format_u64(h);
    if (s.size < 2) return engine_error("stratum " + index + " has fewer than two units");
    if (!std::isfinite(s.sd) || s.sd < 0.0) {
      return engine_error("stratum " + index + " has an invalid standard deviation");
    }
    if (!std::isfinite(s.cost) || !(s.cost > 0.0)) {
      return engine_error("stratum " + index + " must have a positive cost");
    }
  }
  return std::nullopt;
}

StratifiedAllocation round_allocation(Span<StratumSpec> strata, Span<double> x) {
  LARKSPUR_CHECK(x.size() == strata.size(), "round_allocation: one value per stratum is needed");
  StratifiedAllocation out;
  out.n.resize(strata.size());
  for (std::size_t h = 0; h < strata.size(); ++h) {
    const double big = static_cast<double>(strata[h].size);
    double r = std::ceil(x[h] - kTolerance);
    if (!(r >= 2.0)) r = 2.0;  // a NaN also gives 2
    out.n[h] = r > big ? strata[h].size : static_cast<std::uint64_t>(r);
    if (x[h] > big + kTolerance || x[h] < kLowerBoundedThreshold) out.bounded = true;
  }
  double cost = 0.0;
  for (std::size_t h = 0; h < strata.size(); ++h) cost += static_cast<double>(out.n[h]) * strata[h].cost;
  out.cost = cost;
  out.variance = stratified_variance(strata, out.n);
  return out;
}

namespace {

// Standard deviations beyond this are divided by a power of two before the
// allocation is computed.
constexpr double kLargeSd = 0x1p300;

// When some standard deviation exceeds kLargeSd: copies of the strata with
// every S_h divided by 2^shift, the power of two that brings the largest
// below 1. The allocation is the same (every comparison and ratio of the
// algorithms is homogeneous in S, and the division is exact), and the
// variance is 4^shift times that of the copies. Returns 0 when no scaling
// is needed.
int scale_large_sds(Span<StratumSpec> strata, std::vector<StratumSpec>& scaled) {
  double largest = 0.0;
  for (const StratumSpec& s : strata) largest = std::max(largest, s.sd);
  if (!(largest > kLargeSd)) return 0;
  int shift = 0;
  std::frexp(largest, &shift);
  scaled = strata.to_vector();
  for (StratumSpec& s : scaled) s.sd = std::ldexp(s.sd, -shift);
  return shift;
}

// The variance of an allocation found on scaled strata, in the caller's units.
Result<StratifiedAllocation> unscale_variance(Result<StratifiedAllocation> res, int shift) {
  if (!res.ok()) return res;
  StratifiedAllocation out = std::move(res).value();
  out.variance = std::ldexp(out.variance, 2 * shift);
  if (!std::isfinite(out.variance)) {
    return engine_error(
        "the standard deviations are too large: the variance of the estimated total exceeds the largest double "
        "(about 1.8e308)");
  }
  return out;
}

Result<StratifiedAllocation> budget_allocation(Span<StratumSpec> strata, double budget);
Result<StratifiedAllocation> variance_allocation(Span<StratumSpec> strata, double target);

}  // namespace

Result<StratifiedAllocation> allocate_for_budget(Span<StratumSpec> strata, double budget) {
  if (Status st = validate_strata(strata)) return *st;
  if (!std::isfinite(budget) || !(budget > 0.0)) return engine_error("the budget must be positive");
  std::vector<StratumSpec> scaled;
  if (const int shift = scale_large_sds(strata, scaled)) return unscale_variance(budget_allocation(scaled, budget), shift);
  return budget_allocation(strata, budget);
}

Result<StratifiedAllocation> allocate_for_variance(Span<StratumSpec> strata, double target) {
  if (Status st = validate_strata(strata)) return *st;
  if (!std::isfinite(target) || !(target > 0.0)) return engine_error("the target variance must be positive");
  std::vector<StratumSpec> scaled;
  if (const int shift = scale_large_sds(strata, scaled)) {
    return unscale_variance(variance_allocation(scaled, std::ldexp(target, -2 * shift)), shift);
  }
  return variance_allocation(strata, target);
}

namespace {

Result<StratifiedAllocation> budget_allocation(Span<StratumSpec> strata, double budget) {
  const std::size_t count = strata.size();

  double minimum = 0.0;
  for (const StratumSpec& s : strata) minimum += 2.0 * s.cost;
  if (minimum > budget + kTolerance) {
    return engine_error("the budget " + format_double(budget) + " does not cover two units per stratum (cost " +
                        format_double(minimum) + ")");
  }

  std::vector<double> root_cost(count);
  double spread = 0.0;
  for (std::size_t h = 0; h < count; ++h) {
    root_cost[h] = std::sqrt(strata[h].cost);
    spread += root_cost[h] * (static_cast<double>(strata[h].size) * strata[h].sd);
  }
  if (!(spread > 0.0)) return engine_error("every stratum has zero standard deviation; nothing to allocate");

  // Optimum allocation with costs; strata whose share reaches their size are
  // taken completely and the rest of the budget is shared again.
  std::vector<double> x(count, 0.0);
  std::vector<char> marked(count, 0);
  for (bool changed = true; changed;) {
    changed = false;
    double taken = 0.0;
    for (std::size_t h = 0; h < count; ++h) {
      if (marked[h]) taken += static_cast<double>(strata[h].size) * strata[h].cost;
    }
    // Once every stratum is taken completely the census fits the budget (each
    // share reached its size), even when it spends the budget to the cent.
    // When the strata taken completely leave nothing for the others, their
    // two units each still fit (the budget covers two units per stratum):
    // the allocation so far is rounded and the reduction below gives back
    // units of the complete strata until it fits.
    if (budget - taken <= 0.0 && !all_marked(marked)) break;
    double free_spread = 0.0;
    for (std::size_t h = 0; h < count; ++h) {
      if (!marked[h]) free_spread += root_cost[h] * (static_cast<double>(strata[h].size) * strata[h].sd);
    }
    for (std::size_t h = 0; h < count; ++h) {
      const double big = static_cast<double>(strata[h].size);
      if (marked[h]) {
        x[h] = big;
      } else {
        x[h] = free_spread > 0.0 ? ((((budget - taken) * big) * strata[h].sd) / root_cost[h]) / free_spread : 2.0;
      }
      if (x[h] >= big && !marked[h]) {
        marked[h] = 1;
        changed = true;
      }
    }
  }

  StratifiedAllocation out = round_allocation(strata, x);
  out.bounded = out.bounded || any_marked(marked);
  const double limit = budget + kTolerance;
  double spent = out.cost;
  VarianceTrials trials(strata, out.n);
  double current = trials.current();

  // Rounding up may overspend: give back the unit whose loss costs the least
  // variance per unit of money.
  std::vector<double> low(count), high(count);
  std::vector<char> candidate(count);
  Cancellation& cancel = current_cancellation();
  while (spent > limit) {
    if (cancel.poll(count)) return cancelled_error();
    bool any = false;
    double best_high = std::numeric_limits<double>::infinity();
    for (std::size_t h = 0; h < count; ++h) {
      candidate[h] = out.n[h] > 2;
      if (!candidate[h]) continue;
      any = true;
      double lo, hi;
      trials.bound(h, out.n[h] - 1, lo, hi);
      low[h] = (lo - current) / strata[h].cost;
      high[h] = (hi - current) / strata[h].cost;
      if (high[h] < best_high) best_high = high[h];
    }
    if (!any) break;
    const bool exact_all = !std::isfinite(best_high) || !trials.finite();
    std::size_t best = kNone;
    double best_ratio = 0.0;
    for (std::size_t h = 0; h < count; ++h) {
      if (!candidate[h] || (!exact_all && low[h] > best_high)) continue;  // cannot be the smallest
      const double ratio = (trials.trial(h, out.n[h] - 1) - current) / strata[h].cost;
      if (best == kNone || ratio < best_ratio) {
        best = h;
        best_ratio = ratio;
      }
    }
    out.n[best] -= 1;
    trials.set(best, out.n[best]);
    current = trials.current();
    spent = spent - strata[best].cost;
  }

  // Spend what is left on the unit with the largest gain per unit of money;
  // units without gain still count, so the budget is used while it fits.
  for (;;) {
    if (cancel.poll(count)) return cancelled_error();
    bool any = false;
    double best_low = -std::numeric_limits<double>::infinity();
    for (std::size_t h = 0; h < count; ++h) {
      candidate[h] = out.n[h] < strata[h].size && spent + strata[h].cost <= limit;
      if (!candidate[h]) continue;
      any = true;
      double lo, hi;
      trials.bound(h, out.n[h] + 1, lo, hi);
      low[h] = (current - hi) / strata[h].cost;
      high[h] = (current - lo) / strata[h].cost;
      if (low[h] > best_low) best_low = low[h];
    }
    if (!any) break;
    const bool exact_all = !std::isfinite(best_low) || !trials.finite();
    std::size_t best = kNone;
    double best_gain = 0.0;
    for (std::size_t h = 0; h < count; ++h) {
      if (!candidate[h] || (!exact_all && high[h] < best_low)) continue;  // cannot be the largest
      const double gain = (current - trials.trial(h, out.n[h] + 1)) / strata[h].cost;
      if (best == kNone || gain > best_gain) {
        best = h;
        best_gain = gain;
      }
    }
    out.n[best] += 1;
    trials.set(best, out.n[best]);
    current = trials.current();
    spent = spent + strata[best].cost;
  }

  out.cost = spent;
  out.variance = current;
  return out;
}

Result<StratifiedAllocation> variance_allocation(Span<StratumSpec> strata, double target) {
  const std::size_t count = strata.size();

  std::vector<double> root_cost(count);
  for (std::size_t h = 0; h < count; ++h) root_cost[h] = std::sqrt(strata[h].cost);

  std::vector<double> x(count, 0.0);
  std::vector<char> marked(count, 0);
  for (bool changed = true; changed;) {
    changed = false;
    double spread = 0.0;
    double squares = 0.0;
    for (std::size_t h = 0; h < count; ++h) {
      if (marked[h]) continue;
      const double big = static_cast<double>(strata[h].size);
      spread += root_cost[h] * (big * strata[h].sd);
      squares += (big * strata[h].sd) * strata[h].sd;
    }
    const double denominator = squares + target;
    for (std::size_t h = 0; h < count; ++h) {
      const double big = static_cast<double>(strata[h].size);
      if (marked[h]) {
        x[h] = big;
      } else {
        x[h] = (((strata[h].sd * big) / root_cost[h]) * spread) / denominator;
      }
      if (x[h] >= big && !marked[h]) {
        marked[h] = 1;
        changed = true;
      }
    }
  }

  StratifiedAllocation out = round_allocation(strata, x);
  out.bounded = out.bounded || any_marked(marked);
  return out;
}

}  // namespace

}  // namespace larkspur

// ---- multivariate allocation ----

namespace larkspur {

namespace {

EngineError too_large_sds() {
  return engine_error(
      "the standard deviations are too large: a variance of an estimated total exceeds the largest double "
      "(about 1.8e308)");
}

constexpr int kMultivariateSteps = 20000;

}  // namespace

std::vector<double> attained_variances(Span<double> sizes, Span<double> sd, Span<std::uint64_t> n) {
  const std::size_t count = sizes.size();
  const std::size_t vars = count == 0 ? 0 : sd.size() / count;
  std::vector<double> out(vars, 0.0);
  for (std::size_t h = 0; h < count; ++h) {
    const double big = sizes[h];
    const double small = static_cast<double>(n[h]);
    for (std::size_t j = 0; j < vars; ++j) {
      const double s = sd[h * vars + j];
      out[j] += ((big * big) * (s * s)) / small - (s * s) * big;
    }
  }
  return out;
}

Result<MultivariateAllocation> allocate_multivariate(Span<std::uint64_t> sizes, Span<double> costs, Span<double> sd,
                                                     Span<double> targets) {
  const std::size_t count = sizes.size();
  const std::size_t vars = targets.size();
  if (count == 0 || vars == 0 || costs.size() != count || sd.size() / vars != count || sd.size() % vars != 0) {
    return engine_error("sizes and costs need one entry per stratum, sd one row per stratum and one column per target");
  }
  for (std::uint64_t size : sizes) {
    if (size < 2) return engine_error("every stratum needs at least two units");
  }
  for (double c : costs) {
    if (!std::isfinite(c) || !(c > 0.0)) return engine_error("costs must be positive");
  }
  for (double s : sd) {
    if (!std::isfinite(s) || s < 0.0) return engine_error("standard deviations must be finite and non-negative");
  }
  for (double v : targets) {
    if (!std::isfinite(v) || !(v > 0.0)) return engine_error("target variances must be positive");
  }

  std::vector<double> big(count);
  for (std::size_t h = 0; h < count; ++h) big[h] = static_cast<double>(sizes[h]);
  // a_hj = (S_hj S_hj)(N_h N_h), the numerator of every variance term.
  std::vector<double> coef(count * vars);
  for (std::size_t h = 0; h < count; ++h) {
    for (std::size_t j = 0; j < vars; ++j) {
      const double s = sd[h * vars + j];
      coef[h * vars + j] = (s * s) * (big[h] * big[h]);
    }
  }
  std::vector<double> corrected(vars, 0.0);  // D_j
  for (std::size_t h = 0; h < count; ++h) {
    for (std::size_t j = 0; j < vars; ++j) {
      const double s = sd[h * vars + j];
      corrected[j] += (s * s) * big[h];
    }
  }
  for (std::size_t j = 0; j < vars; ++j) corrected[j] = targets[j] + corrected[j];

  std::vector<double> lambda(vars, 1.0);
  std::vector<double> x(count, 0.0);
  std::vector<char> marked(count, 0);
  std::vector<double> residual(vars);
  std::vector<double> taken(vars);
  std::vector<double> ratio(vars);
  std::vector<double> acc(vars);
  std::vector<std::size_t> open;
  open.reserve(count);

  for (;;) {
    // Residual budget of each variance once the complete strata are counted.
    std::fill(taken.begin(), taken.end(), 0.0);
    for (std::size_t h = 0; h < count; ++h) {
      if (!marked[h]) continue;
      for (std::size_t j = 0; j < vars; ++j) taken[j] += coef[h * vars + j] / big[h];
    }
    for (std::size_t j = 0; j < vars; ++j) residual[j] = corrected[j] - taken[j];
    for (std::size_t j = 0; j < vars; ++j) {
      if (residual[j] <= 0.0) return engine_error("a target variance cannot be met even by observing every unit");
    }
    open.clear();
    for (std::size_t h = 0; h < count; ++h) {
      if (!marked[h]) open.push_back(h);
    }
    if (open.empty()) break;

    for (int step = 1;; ++step) {
      for (std::size_t h : open) {
        double weighted = 0.0;
        for (std::size_t j = 0; j < vars; ++j) weighted += coef[h * vars + j] * lambda[j];
        double size = std::sqrt(weighted / costs[h]);
        if (!(size >= 1e-9)) size = 1e-9;  // a NaN too
        x[h] = size;
      }
      std::fill(acc.begin(), acc.end(), 0.0);
      for (std::size_t h : open) {
        for (std::size_t j = 0; j < vars; ++j) acc[j] += coef[h * vars + j] / x[h];
      }
      bool converged = true;
      bool all_zero = true;
      for (std::size_t j = 0; j < vars; ++j) {
        ratio[j] = acc[j] / residual[j];
        if (ratio[j] > 1.000000001) {
          converged = false;
        } else if (ratio[j] < 0.999999999 && lambda[j] > 1e-12) {
          converged = false;
        }
        lambda[j] = std::sqrt(ratio[j]) * lambda[j];
        if (lambda[j] < 1e-14) lambda[j] = 0.0;
        if (lambda[j] != 0.0) all_zero = false;
      }
      if (all_zero) std::fill(lambda.begin(), lambda.end(), 1e-6);
      if (converged || step >= kMultivariateSteps) break;
    }

    // Scale up so that no variance exceeds its residual budget.
    double scale = 0.0;
    for (std::size_t j = 0; j < vars; ++j) {
      if (ratio[j] > scale) scale = ratio[j];
    }
    if (scale > 1.0) {
      for (std::size_t h : open) x[h] = x[h] * scale;
    }
    bool newly_marked = false;
    for (std::size_t h : open) {
      if (x[h] >= big[h] - 1e-9) {
        marked[h] = 1;
        x[h] = big[h];
        newly_marked = true;
      }
    }
    if (!newly_marked) break;
  }

  MultivariateAllocation out;
  out.n.resize(count);
  for (std::size_t h = 0; h < count; ++h) {
    const double up = std::ceil(x[h] - 1e-9);
    double r = up;
    if (!(r >= 2.0)) r = 2.0;
    out.n[h] = r > big[h] ? sizes[h] : static_cast<std::uint64_t>(r);
    if (up < 2.0 || marked[h]) out.bounded = true;
  }
  double cost = 0.0;
  for (std::size_t h = 0; h < count; ++h) cost += static_cast<double>(out.n[h]) * costs[h];
  out.cost = cost;
  out.attained = attained_variances(big, sd, out.n);
  out.multipliers = lambda;
  // Finite inputs whose allocation cannot be stated in doubles fail instead
  // of returning infinities or NaNs.
  if (!std::isfinite(out.cost)) {
    return engine_error("the cost of the allocation exceeds the largest double (about 1.8e308): costs are too large");
  }
  for (double v : out.attained) {
    if (!std::isfinite(v)) return too_large_sds();
  }
  for (double v : out.multipliers) {
    if (!std::isfinite(v)) return too_large_sds();
  }
  return out;
}

}  // namespace larkspur

// ---- two-stage allocation ----

namespace larkspur {

namespace {

struct TwoStageShape {
  double m_opt = 0.0;  // continuous optimum of m
  double m_max = 1.0;  // largest whole m to try
  double nearest = 1.0;  // m_opt rounded, at least 1
};

TwoStageShape two_stage_shape(const TwoStageDesign& d) {
  TwoStageShape s;
  const double s2_unit = d.s2_between - d.s2_within / d.m_bar;
  s.m_opt = s2_unit <= 0.0 ? d.m_bar : std::sqrt((d.s2_within * d.c1) / (s2_unit * d.c2));
  s.m_max = std::floor(d.m_bar + 1e-9);
  if (s.m_max < 1.0) s.m_max = 1.0;
  s.nearest = std::round(s.m_opt);
  if (s.nearest < 1.0) s.nearest = 1.0;
  return s;
}

double two_stage_cost(const TwoStageDesign& d, std::uint64_t n, std::uint64_t m) {
  return d.c1 * static_cast<double>(n) + d.c2 * static_cast<double>(n * m);
}

Result<TwoStageAllocation> finish_two_stage(const TwoStageDesign& d, std::uint64_t n, std::uint64_t m,
                                            double m_opt, bool bounded) {
  TwoStageAllocation out;
  out.n = n;
  out.m = m;
  out.m_optimal = m_opt;
  out.cost = two_stage_cost(d, n, m);
  out.variance_mean = two_stage_variance_mean(d, n, m);
  const double total = d.m_bar * static_cast<double>(d.big_n);
  out.variance_total = (total * total) * out.variance_mean;
  out.bounded = bounded;
  // Finite inputs whose design cannot be stated in doubles fail instead of
  // returning infinities or NaNs.
  if (!std::isfinite(out.variance_mean) || !std::isfinite(out.variance_total) || !std::isfinite(out.m_optimal)) {
    return engine_error(
        "the variance components are too large: the variance of the estimated total exceeds the largest double "
        "(about 1.8e308)");
  }
  if (!std::isfinite(out.cost)) {
    return engine_error("the cost of the design exceeds the largest double (about 1.8e308): costs are too large");
  }
  return out;
}

}  // namespace

double two_stage_variance_mean(const TwoStageDesign& d, std::uint64_t n, std::uint64_t m) {
  const double nn = static_cast<double>(n);
  const double mm = static_cast<double>(m);
  const double big = static_cast<double>(d.big_n);
  return ((1.0 - nn / big) * d.s2_between) / nn + (std::max(1.0 - mm / d.m_bar, 0.0) * d.s2_within) / (mm * nn);
}

Status validate_two_stage(const TwoStageDesign& d) {
  if (d.big_n < 2 || !(d.m_bar >= 1.0) || !std::isfinite(d.m_bar)) {
    return engine_error("the population needs at least two primary units and one secondary unit");
  }
  if (!std::isfinite(d.s2_between) || d.s2_between < 0.0 || !std::isfinite(d.s2_within) || d.s2_within < 0.0) {
    return engine_error("variance components must be finite and non-negative");
  }
  if (!std::isfinite(d.c1) || !(d.c1 > 0.0) || !std::isfinite(d.c2) || !(d.c2 > 0.0)) {
    return engine_error("costs must be positive");
  }
  // Both modes try every whole m up to the number of secondary units, so
  // that number bounds the work of a call.
  if (d.m_bar > TWO_STAGE_MAX_SECONDARY) {
    return engine_error("the number of secondary units per primary unit must be at most " +
                        format_double(TWO_STAGE_MAX_SECONDARY));
  }
  return std::nullopt;
}

Result<TwoStageAllocation> allocate_two_stage_for_budget(const TwoStageDesign& d, double budget) {
  if (Status st = validate_two_stage(d)) return *st;
  if (!std::isfinite(budget) || !(budget > 0.0)) return engine_error("the budget must be positive");
  const TwoStageShape shape = two_stage_shape(d);
  const double big = static_cast<double>(d.big_n);

  bool found = false;
  std::uint64_t best_n = 0;
  std::uint64_t best_m = 0;
  double best_variance = 0.0;
  double best_cost = 0.0;
  Cancellation& cancel = current_cancellation();
  for (double mm = 1.0; mm <= shape.m_max; mm += 1.0) {
    if (cancel.poll()) return cancelled_error();
    const double k = std::floor(budget / (d.c2 * mm + d.c1) + 1e-9);
    // k never grows with m: once fewer than two primary units fit, no
    // larger m can buy two either.
    if (k < 2.0) break;
    const std::uint64_t n = k >= big ? d.big_n : static_cast<std::uint64_t>(k);
    const std::uint64_t m = static_cast<std::uint64_t>(mm);
    const double variance = two_stage_variance_mean(d, n, m);
    const double cost = two_stage_cost(d, n, m);
    if (!found || variance < best_variance - 1e-15 ||
        (std::fabs(variance - best_variance) <= 1e-15 && cost < best_cost)) {
      found = true;
      best_n = n;
      best_m = m;
      best_variance = variance;
      best_cost = cost;
    }
  }
  if (!found) return engine_error("the budget covers fewer than two primary units with one secondary unit each");

  bool bounded = shape.nearest > d.m_bar + 1e-9;
  const double m_r = std::min(d.m_bar, shape.nearest);
  const double affordable = std::floor(budget / (m_r * d.c2 + d.c1));
  if (affordable > big || affordable < 2.0) bounded = true;
  return finish_two_stage(d, best_n, best_m, shape.m_opt, bounded);
}

Result<TwoStageAllocation> allocate_two_stage_for_variance(const TwoStageDesign& d, double target) {
  if (Status st = validate_two_stage(d)) return *st;
  if (!std::isfinite(target) || !(target > 0.0)) return engine_error("the target variance must be positive");
  const TwoStageShape shape = two_stage_shape(d);
  const double big = static_cast<double>(d.big_n);
  const double denominator = d.s2_between / big + target;
  auto within = [&](double mm) { return std::max(1.0 - mm / d.m_bar, 0.0) * d.s2_within; };

  bool found = false;
  std::uint64_t best_n = 0;
  std::uint64_t best_m = 0;
  double best_variance = 0.0;
  double best_cost = 0.0;
  Cancellation& cancel = current_cancellation();
  for (double mm = 1.0; mm <= shape.m_max; mm += 1.0) {
    if (cancel.poll()) return cancelled_error();
    double need = std::ceil((within(mm) / mm + d.s2_between) / denominator - 1e-9);
    if (!(need >= 2.0)) need = 2.0;
    if (need > big) continue;
    const std::uint64_t n = static_cast<std::uint64_t>(need);
    const std::uint64_t m = static_cast<std::uint64_t>(mm);
    const double variance = two_stage_variance_mean(d, n, m);
    const double cost = two_stage_cost(d, n, m);
    if (!found || cost < best_cost - 1e-9 || (std::fabs(cost - best_cost) <= 1e-9 && variance < best_variance)) {
      found = true;
      best_n = n;
      best_m = m;
      best_variance = variance;
      best_cost = cost;
    }
  }
  if (!found) return engine_error("the target variance cannot be reached even by observing every unit");

  bool bounded = false;
  if (shape.nearest > d.m_bar + 1e-9) {
    bounded = true;
  } else {
    const double m_r = std::trunc(std::min(d.m_bar, shape.nearest));
    double n_r = std::ceil((d.s2_between + within(m_r) / m_r) / denominator - 1e-9);
    if (!(n_r >= 2.0)) n_r = 2.0;
    if (n_r > big) {
      bounded = true;
    } else if (n_r == 2.0 && (within(shape.nearest) / shape.nearest + d.s2_between) / denominator < 1.999999999) {
      bounded = true;
    }
  }
  return finish_two_stage(d, best_n, best_m, shape.m_opt, bounded);
}

}  // namespace larkspur
