#include "allocation.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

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
    double sum = prefix_[h] + variance_term(strata_[h], n_h);
    for (std::size_t i = h + 1; i < terms_.size(); ++i) sum += terms_[i];
    return sum;
  }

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
  }

  Span<StratumSpec> strata_;
  std::vector<double> terms_;
  std::vector<double> prefix_;  // prefix_[h] = terms 0..h-1 summed from zero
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

Result<StratifiedAllocation> allocate_for_budget(Span<StratumSpec> strata, double budget) {
  if (Status st = validate_strata(strata)) return *st;
  if (!std::isfinite(budget) || !(budget > 0.0)) return engine_error("the budget must be positive");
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
    if (budget - taken <= 0.0 && !all_marked(marked)) {
      return engine_error("the budget does not cover the strata that must be taken completely");
    }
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
  while (spent > limit) {
    std::size_t best = kNone;
    double best_ratio = 0.0;
    for (std::size_t h = 0; h < count; ++h) {
      if (out.n[h] <= 2) continue;
      const double ratio = (trials.trial(h, out.n[h] - 1) - current) / strata[h].cost;
      if (best == kNone || ratio < best_ratio) {
        best = h;
        best_ratio = ratio;
      }
    }
    if (best == kNone) break;
    out.n[best] -= 1;
    trials.set(best, out.n[best]);
    current = trials.current();
    spent = spent - strata[best].cost;
  }

  // Spend what is left on the unit with the largest gain per unit of money;
  // units without gain still count, so the budget is used while it fits.
  for (;;) {
    std::size_t best = kNone;
    double best_gain = 0.0;
    for (std::size_t h = 0; h < count; ++h) {
      if (out.n[h] >= strata[h].size || !(spent + strata[h].cost <= limit)) continue;
      const double gain = (current - trials.trial(h, out.n[h] + 1)) / strata[h].cost;
      if (best == kNone || gain > best_gain) {
        best = h;
        best_gain = gain;
      }
    }
    if (best == kNone) break;
    out.n[best] += 1;
    trials.set(best, out.n[best]);
    current = trials.current();
    spent = spent + strata[best].cost;
  }

  out.cost = spent;
  out.variance = current;
  return out;
}

Result<StratifiedAllocation> allocate_for_variance(Span<StratumSpec> strata, double target) {
  if (Status st = validate_strata(strata)) return *st;
  if (!std::isfinite(target) || !(target > 0.0)) return engine_error("the target variance must be positive");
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

}  // namespace larkspur
