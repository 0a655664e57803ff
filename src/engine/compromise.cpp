#include "compromise.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "cancel.hpp"
#include "format.hpp"

namespace larkspur {

namespace {

constexpr int kBisectionSteps = 200;
constexpr int kMinimaxSteps = 20000;
constexpr double kLowerBound = 2.0;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr double kUnitRoundoff = std::numeric_limits<double>::epsilon() * 0.5;

// ---- the continuous optimum under a budget ----

// Solves min sum a_h/x_h within the budget and the bounds. Keeps its buffers
// so that the minimax iteration, which solves one problem per step, does not
// allocate.
class BudgetSolver {
 public:
  void solve(const double* a, Span<double> c, Span<double> lo, Span<double> up, double budget,
             std::vector<double>& x) {
    const std::size_t count = c.size();
    x.resize(count);
    bool any_positive = false;
    double lambda_low = std::numeric_limits<double>::infinity();
    double lambda_high = 0.0;
    for (std::size_t h = 0; h < count; ++h) {
      if (!(a[h] > 0.0)) continue;
      any_positive = true;
      const double low = a[h] / ((c[h] * up[h]) * up[h]);
      const double high = a[h] / ((c[h] * lo[h]) * lo[h]);
      if (low < lambda_low) lambda_low = low;  // NaN terms are passed over
      if (high > lambda_high) lambda_high = high;
    }
    if (!any_positive) {
      for (std::size_t h = 0; h < count; ++h) x[h] = lo[h];
      return;
    }
    if (budget >= cost(a, c, lo, up, lambda_low)) {
      fill(a, c, lo, up, lambda_low, x);
      return;
    }
    // Bisection on log(lambda). The computed cost never increases with lambda
    // (every operation in it is monotone), so a lambda at or below one known
    // to overspend overspends too, and one at or above a lambda known to fit
    // fits: those need no evaluation. Once an iteration leaves (u, v)
    // unchanged, every later one does the same, so the loop may stop there.
    double u = std::log(lambda_low);
    double v = std::log(lambda_high);
    double over_max = -std::numeric_limits<double>::infinity();  // largest lambda known to overspend
    double fit_min = std::numeric_limits<double>::infinity();    // smallest lambda known to fit
    for (int step = 0; step < kBisectionSteps; ++step) {
      const double mid = (u + v) * 0.5;
      const double lambda = std::exp(mid);
      bool over;
      if (lambda <= over_max) {
        over = true;
      } else if (lambda >= fit_min) {
        over = false;
      } else {
        over = cost(a, c, lo, up, lambda) > budget;
        if (over) {
          over_max = lambda;
        } else {
          fit_min = lambda;
        }
      }
      const double new_u = over ? mid : u;
      const double new_v = over ? v : mid;
      const bool same = same_bits(new_u, u) && same_bits(new_v, v);
      u = new_u;
      v = new_v;
      if (same) break;
    }
    fill(a, c, lo, up, std::exp(v), x);
  }

 private:
  static bool same_bits(double p, double q) {
    return p == q && std::signbit(p) == std::signbit(q);
  }

  static double at(double a, double c, double lo, double up, double lambda) {
    if (!(a > 0.0)) return lo;
    double v = std::sqrt(a / (lambda * c));
    if (!(v >= lo)) v = lo;  // a NaN too
    if (v > up) v = up;
    return v;
  }

  static double cost(const double* a, Span<double> c, Span<double> lo, Span<double> up, double lambda) {
    double sum = 0.0;
    for (std::size_t h = 0; h < c.size(); ++h) sum += at(a[h], c[h], lo[h], up[h], lambda) * c[h];
    return sum;
  }

  static void fill(const double* a, Span<double> c, Span<double> lo, Span<double> up, double lambda,
                   std::vector<double>& x) {
    for (std::size_t h = 0; h < c.size(); ++h) x[h] = at(a[h], c[h], lo[h], up[h], lambda);
  }
};

// ---- the criterion of the integer phases ----

struct Problem {
  std::size_t strata = 0;
  std::size_t vars = 0;
  std::vector<double> coef;     // a_hj = (S S)(N N), H x J
  std::vector<double> correct;  // e_j
  std::vector<double> optimum;  // V*_j
  std::vector<double> weights;  // w_j
  std::vector<double> costs;
  std::vector<double> lo;
  std::vector<double> up;
  CompromiseCriterion criterion = CompromiseCriterion::weighted;

  // The criterion from the per-variable sums sum_h a_hj/n_h. Every step is
  // monotone non-decreasing in each sum (weights >= 0, V*_j > 0), which the
  // bounds of the integer phases rely on.
  double combine(const double* sums) const {
    if (criterion == CompromiseCriterion::minimax) {
      double worst = 0.0;
      double total = 0.0;
      for (std::size_t j = 0; j < vars; ++j) {
        const double r = (sums[j] - correct[j]) / optimum[j];
        if (r > worst) worst = r;
        total += r;
      }
      return worst + (total * 1e-6) / static_cast<double>(vars);
    }
    double total = 0.0;
    for (std::size_t j = 0; j < vars; ++j) total += ((sums[j] - correct[j]) / optimum[j]) * weights[j];
    return total;
  }
};

// Per-variable sums of a_hj/n_h for the current integer allocation, with
// their prefix sums, so that the sums of an allocation differing in one or
// two strata are found by re-adding only the terms after the first change,
// in the order of a full recomputation (so with the same bits).
class LossSums {
 public:
  LossSums(const Problem& p, const std::vector<double>& n)
      : p_(p), n_(n), terms_(p.strata * p.vars), prefix_((p.strata + 1) * p.vars, 0.0) {
    for (std::size_t h = 0; h < p.strata; ++h) set_terms(h);
    rebuild_from(0);
  }

  const double* sums() const { return &prefix_[p_.strata * p_.vars]; }
  const double* terms(std::size_t h) const { return &terms_[h * p_.vars]; }
  double n(std::size_t h) const { return n_[h]; }
  const std::vector<double>& allocation() const { return n_; }

  // Sums with stratum i at n_i and (if k != kNone) stratum k at n_k.
  void trial(std::size_t i, double n_i, std::size_t k, double n_k, double* out) const {
    const std::size_t vars = p_.vars;
    if (k != kNone && k < i) {
      std::swap(i, k);
      std::swap(n_i, n_k);
    }
    const double* base = &prefix_[i * vars];
    for (std::size_t j = 0; j < vars; ++j) out[j] = base[j] + p_.coef[i * vars + j] / n_i;
    const std::size_t stop = k == kNone ? p_.strata : k;
    for (std::size_t h = i + 1; h < stop; ++h) add_row(terms(h), out);
    if (k == kNone) return;
    for (std::size_t j = 0; j < vars; ++j) out[j] += p_.coef[k * vars + j] / n_k;
    for (std::size_t h = k + 1; h < p_.strata; ++h) add_row(terms(h), out);
  }

  void set(std::size_t h, double value) {
    n_[h] = value;
    set_terms(h);
    rebuild_from(h);
  }

  void set_pair(std::size_t i, double n_i, std::size_t k, double n_k) {
    n_[i] = n_i;
    n_[k] = n_k;
    set_terms(i);
    set_terms(k);
    rebuild_from(std::min(i, k));
  }

 private:
  void add_row(const double* row, double* out) const {
    for (std::size_t j = 0; j < p_.vars; ++j) out[j] += row[j];
  }

  void set_terms(std::size_t h) {
    for (std::size_t j = 0; j < p_.vars; ++j) terms_[h * p_.vars + j] = p_.coef[h * p_.vars + j] / n_[h];
  }

  void rebuild_from(std::size_t h) {
    const std::size_t vars = p_.vars;
    for (std::size_t i = h; i < p_.strata; ++i) {
      for (std::size_t j = 0; j < vars; ++j) prefix_[(i + 1) * vars + j] = prefix_[i * vars + j] + terms_[i * vars + j];
    }
  }

  const Problem& p_;
  std::vector<double> n_;
  std::vector<double> terms_;
  std::vector<double> prefix_;
};

// An interval [low, high] holding the criterion once the relative losses
// rel_j move by change_a_j (plus change_b_j when change_b is not null), each
// known to within slack_j; tiny covers the rounding of the criterion itself.
void criterion_interval(const Problem& p, const double* rel, const double* slack, const double* change_a,
                        const double* change_b, double tiny, double& low, double& high) {
  const std::size_t vars = p.vars;
  const bool minimax = p.criterion == CompromiseCriterion::minimax;
  double lo_max = 0.0, hi_max = 0.0, lo_sum = 0.0, hi_sum = 0.0;
  for (std::size_t j = 0; j < vars; ++j) {
    const double r = rel[j] + (change_a[j] + (change_b == nullptr ? 0.0 : change_b[j]));
    const double lo = r - slack[j];
    const double hi = r + slack[j];
    if (minimax) {
      lo_max = std::max(lo_max, lo);
      hi_max = std::max(hi_max, hi);
      lo_sum += lo;
      hi_sum += hi;
    } else {
      lo_sum += lo * p.weights[j];
      hi_sum += hi * p.weights[j];
    }
  }
  if (minimax) {
    const double n_j = static_cast<double>(vars);
    low = lo_max + (lo_sum * 1e-6) / n_j - tiny;
    high = hi_max + (hi_sum * 1e-6) / n_j + tiny;
  } else {
    low = lo_sum - tiny;
    high = hi_sum + tiny;
  }
}

// Bounds of the criterion from relative losses: r'_j lies within slack_j
// of rel_j + change_j, where change_j is a stratum's change of the sum
// divided by V*_j. The slacks cover the rounding of the two sequential sums
// over H non-negative terms (each change is at most the sum itself) and of
// the divisions many times over, so the exact criterion lies in
// [low, high]. No division is needed per candidate.
struct RelativeBounds {
  std::vector<double> rel, slack;
  double tiny = 0.0;
  bool usable = true;

  void prepare(const Problem& p, const double* sums, double current) {
    const std::size_t vars = p.vars;
    rel.resize(vars);
    slack.resize(vars);
    double largest = 0.0, widest = 0.0;
    usable = std::isfinite(current);
    for (std::size_t j = 0; j < vars; ++j) {
      rel[j] = (sums[j] - p.correct[j]) / p.optimum[j];
      const double reach = (sums[j] + std::fabs(p.correct[j])) / p.optimum[j];
      slack[j] = 64.0 * (static_cast<double>(p.strata) + 8.0) * kUnitRoundoff * (3.0 * reach) +
                 32.0 * kUnitRoundoff * (std::fabs(rel[j]) + 2.0 * reach) + 1e-300;
      if (!std::isfinite(rel[j]) || !std::isfinite(slack[j])) usable = false;
      largest = std::max(largest, std::fabs(rel[j]) + 2.0 * reach);
      widest = std::max(widest, slack[j]);
    }
    const double n_j = static_cast<double>(vars);
    tiny = 16.0 * (n_j + 8.0) * kUnitRoundoff * ((largest + widest) * (1.0 + n_j)) +
           8.0 * kUnitRoundoff * std::fabs(current) + 1e-300;
  }

  // change_b may be null.
  void bound(const Problem& p, const double* change_a, const double* change_b, double& low, double& high) const {
    criterion_interval(p, rel.data(), slack.data(), change_a, change_b, tiny, low, high);
  }
};

// Fill phase: add single units while one fits, the one with the largest
// gain per unit of money first (earliest stratum on equal gains).
double fill_units(const Problem& p, LossSums& state, double spent, double limit) {
  const std::size_t count = p.strata;
  const std::size_t vars = p.vars;
  RelativeBounds bounds;
  std::vector<double> trial(vars);
  std::vector<double> gain_low(count), gain_high(count);
  std::vector<double> change(count * vars);  // (a/(n+1) - a/n) / V*_j per stratum
  std::vector<char> candidate(count), full_bound(count);
  std::vector<double> change_sum(count);  // sum_j change_hj
  const bool minimax = p.criterion == CompromiseCriterion::minimax;
  auto prepare = [&](std::size_t h) {
    const double* t = state.terms(h);
    const double next = state.n(h) + 1.0;
    double total = 0.0;
    for (std::size_t j = 0; j < vars; ++j) {
      change[h * vars + j] = (p.coef[h * vars + j] / next - t[j]) / p.optimum[j];
      total += change[h * vars + j];
    }
    change_sum[h] = total;
  };
  for (std::size_t h = 0; h < count; ++h) prepare(h);
  Cancellation& cancel = current_cancellation();
  for (;;) {
    if (cancel.poll(count * vars)) break;
    const double current = p.combine(state.sums());
    bounds.prepare(p, state.sums(), current);
    bool any = false;
    bool exact_all = !bounds.usable;
    double best_low = -std::numeric_limits<double>::infinity();
    for (std::size_t h = 0; h < count; ++h) {
      candidate[h] = state.n(h) + 1.0 <= p.up[h] && spent + p.costs[h] <= limit;
      if (candidate[h]) any = true;
    }
    if (!any) break;
    // Minimax: a cheap upper end of each candidate's gain, O(1), from the
    // variable with the largest loss now (the worst loss after the unit is at
    // least its new value) and the change of the summed losses. Candidates
    // whose cheap end is below the lower end of the most promising one skip
    // the O(J) bound; their cheap end stands in for it below.
    std::vector<char>& full = full_bound;
    std::fill(full.begin(), full.end(), 1);
    if (minimax && !exact_all) {
      std::size_t top = 0;
      double slack_max = 0.0, rel_sum = 0.0, slack_sum = 0.0;
      for (std::size_t j = 0; j < vars; ++j) {
        if (bounds.rel[j] > bounds.rel[top]) top = j;
        slack_max = std::max(slack_max, bounds.slack[j]);
        rel_sum += bounds.rel[j];
        slack_sum += bounds.slack[j];
      }
      const double n_j = static_cast<double>(vars);
      double seed_gain = -std::numeric_limits<double>::infinity();
      std::size_t seed = kNone;
      for (std::size_t h = 0; h < count; ++h) {
        if (!candidate[h]) continue;
        const double worst = std::max(0.0, (bounds.rel[top] + change[h * vars + top]) - slack_max);
        const double low = worst + (((rel_sum - slack_sum) + change_sum[h]) * 1e-6) / n_j - 4.0 * bounds.tiny;
        gain_high[h] = (current - low) / p.costs[h];
        if (!std::isfinite(gain_high[h])) exact_all = true;
        if (gain_high[h] > seed_gain) {
          seed_gain = gain_high[h];
          seed = h;
        }
      }
      if (!exact_all && seed != kNone) {
        double low, high;
        bounds.bound(p, &change[seed * vars], nullptr, low, high);
        best_low = (current - high) / p.costs[seed];
        for (std::size_t h = 0; h < count; ++h) {
          if (candidate[h] && gain_high[h] < best_low) full[h] = 0;
        }
      }
    }
    for (std::size_t h = 0; h < count; ++h) {
      if (!candidate[h] || exact_all || !full[h]) continue;
      double low, high;
      bounds.bound(p, &change[h * vars], nullptr, low, high);
      gain_low[h] = (current - high) / p.costs[h];
      gain_high[h] = (current - low) / p.costs[h];
      if (!std::isfinite(gain_low[h]) || !std::isfinite(gain_high[h])) exact_all = true;
      if (gain_low[h] > best_low) best_low = gain_low[h];
    }
    std::size_t best = kNone;
    double best_gain = 0.0;
    for (std::size_t h = 0; h < count; ++h) {
      if (!candidate[h]) continue;
      if (!exact_all && gain_high[h] < best_low) continue;  // cannot reach the best
      state.trial(h, state.n(h) + 1.0, kNone, 0.0, trial.data());
      const double gain = (current - p.combine(trial.data())) / p.costs[h];
      if (best == kNone || gain > best_gain) {
        best = h;
        best_gain = gain;
      }
    }
    state.set(best, state.n(best) + 1.0);
    prepare(best);
    spent = spent + p.costs[best];
  }
  return spent;
}

// Exchange phase: move one unit from stratum i to stratum k while that
// improves the criterion by more than a relative 1e-12. The best pair of a
// pass is the first, in (i, k) order, with the largest improvement d.
//
// Pairs are screened before any is evaluated in full: an interval that holds
// d is found from the current sums and the two strata's own changes, and
// only pairs whose interval reaches the best lower end are summed exactly.
class Exchange {
  struct Top {
    double v1, v2;  // best and second-best gain among the takers so far
    std::size_t k1;  // the taker with the best gain
  };

 public:
  Exchange(const Problem& p, LossSums& state, double limit)
      : p_(p), state_(state), limit_(limit), down_(p.strata * p.vars), up_(p.strata * p.vars),
        trial_(p.vars), loss_down_(p.strata), gain_up_(p.strata), by_cost_(p.strata) {
    for (std::size_t h = 0; h < p.strata; ++h) by_cost_[h] = h;
    std::stable_sort(by_cost_.begin(), by_cost_.end(),
                     [&](std::size_t x, std::size_t y) { return p.costs[x] < p.costs[y]; });
  }

  double run(double spent) {
    const std::size_t count = p_.strata;
    const double max_passes = 20.0 * static_cast<double>(count) * static_cast<double>(count);
    for (std::size_t h = 0; h < count; ++h) prepare_changes(h);
    Cancellation& cancel = current_cancellation();
    for (double pass = 0; pass < max_passes; pass += 1.0) {
      if (cancel.poll(count * p_.vars)) break;
      const double current = p_.combine(state_.sums());
      const double threshold = current * 1e-12;
      kept_.clear();
      const bool screened = std::isfinite(current) && (p_.criterion == CompromiseCriterion::minimax
                                                           ? screen_general(current, threshold, spent)
                                                           : screen_separable(current, threshold, spent));
      if (!screened) keep_every_pair(spent);
      std::size_t best_i = kNone, best_k = kNone;
      double best_d = 0.0;
      for (const auto& pair : kept_) {
        state_.trial(pair.first, state_.n(pair.first) - 1.0, pair.second, state_.n(pair.second) + 1.0,
                     trial_.data());
        const double d = current - p_.combine(trial_.data());
        if (d > threshold && (best_i == kNone || d > best_d)) {
          best_i = pair.first;
          best_k = pair.second;
          best_d = d;
        }
      }
      if (best_i == kNone) break;
      state_.set_pair(best_i, state_.n(best_i) - 1.0, best_k, state_.n(best_k) + 1.0);
      prepare_changes(best_i);
      prepare_changes(best_k);
      spent = spent + (p_.costs[best_k] - p_.costs[best_i]);
    }
    return spent;
  }

 private:
  bool can_give(std::size_t i) const { return state_.n(i) - 1.0 >= p_.lo[i]; }
  bool can_take(std::size_t k) const { return state_.n(k) + 1.0 <= p_.up[k]; }
  bool fits(double spent, std::size_t i, std::size_t k) const {
    return (spent - p_.costs[i]) + p_.costs[k] <= limit_;
  }

  // The change of each variable's sum when stratum h gives or takes a unit,
  // and for the summed criteria the resulting change of the criterion. They
  // depend on the stratum's own size only.
  void prepare_changes(std::size_t h) {
    const std::size_t vars = p_.vars;
    const double* t = state_.terms(h);
    double g = 0.0, k = 0.0;
    for (std::size_t j = 0; j < vars; ++j) {
      const double dn = p_.coef[h * vars + j] / (state_.n(h) - 1.0) - t[j];
      const double dp = p_.coef[h * vars + j] / (state_.n(h) + 1.0) - t[j];
      down_[h * vars + j] = dn;
      up_[h * vars + j] = dp;
      g += (dn * p_.weights[j]) / p_.optimum[j];
      k += (dp * p_.weights[j]) / p_.optimum[j];
    }
    loss_down_[h] = -g;
    gain_up_[h] = -k;
  }

  void keep_every_pair(double spent) {
    kept_.clear();
    for (std::size_t i = 0; i < p_.strata; ++i) {
      if (!can_give(i)) continue;
      for (std::size_t k = 0; k < p_.strata; ++k) {
        if (k != i && can_take(k) && fits(spent, i, k)) kept_.push_back({i, k});
      }
    }
  }

  // Any criterion (minimax in practice): bound each pair's criterion from
  // the two strata's own changes, O(J) additions per pair and no division.
  // The bound works on the relative losses: r'_j is within E_j of
  // r_j + down_ij / V*_j + up_kj / V*_j, where E_j covers the rounding of
  // the two sequential sums over H terms (each change is at most the sum
  // S_j itself) and of the divisions, many times over.
  bool screen_general(double current, double threshold, double spent) {
    const std::size_t count = p_.strata;
    const std::size_t vars = p_.vars;
    const double* sums = state_.sums();
    rel_.resize(vars);
    slack_.resize(vars);
    rel_down_.resize(count * vars);
    rel_up_.resize(count * vars);
    double largest = 0.0, widest = 0.0;
    for (std::size_t j = 0; j < vars; ++j) {
      rel_[j] = (sums[j] - p_.correct[j]) / p_.optimum[j];
      const double reach = (sums[j] + std::fabs(p_.correct[j])) / p_.optimum[j];
      slack_[j] = 64.0 * (static_cast<double>(count) + 8.0) * kUnitRoundoff * (3.0 * reach) +
                  32.0 * kUnitRoundoff * (std::fabs(rel_[j]) + 2.0 * reach) + 1e-300;
      if (!std::isfinite(rel_[j]) || !std::isfinite(slack_[j])) return false;
      largest = std::max(largest, std::fabs(rel_[j]) + 2.0 * reach);
      widest = std::max(widest, slack_[j]);
    }
    for (std::size_t h = 0; h < count; ++h) {
      for (std::size_t j = 0; j < vars; ++j) {
        rel_down_[h * vars + j] = down_[h * vars + j] / p_.optimum[j];
        rel_up_[h * vars + j] = up_[h * vars + j] / p_.optimum[j];
      }
    }
    const double n_j = static_cast<double>(vars);
    const double tiny = 16.0 * (n_j + 8.0) * kUnitRoundoff * ((largest + widest) * (1.0 + n_j)) +
                        8.0 * kUnitRoundoff * std::fabs(current) + 1e-300;
    const bool minimax = p_.criterion == CompromiseCriterion::minimax;
    auto full_bound = [&](std::size_t i, std::size_t k, double& d_low, double& d_high) {
      double low, high;
      criterion_interval(p_, rel_.data(), slack_.data(), &rel_down_[i * vars], &rel_up_[k * vars], tiny, low,
                         high);
      d_low = current - high;
      d_high = current - low;
    };
    // A cheaper, looser upper end of d for the minimax criterion, O(1) per
    // pair: taking a unit from i never lowers a loss (its changes are >= 0)
    // and giving one to k never raises one, so the worst loss after the move
    // is at least max(max_j(rel_j + down_ij) + min_j up_kj, max_j(rel_j + up_kj)).
    give_max_.assign(count, 0.0);
    give_sum_.assign(count, 0.0);
    take_max_.assign(count, 0.0);
    take_min_.assign(count, 0.0);
    take_sum_.assign(count, 0.0);
    double rel_sum = 0.0, slack_sum = 0.0, slack_max = 0.0;
    for (std::size_t j = 0; j < vars; ++j) {
      rel_sum += rel_[j];
      slack_sum += slack_[j];
      slack_max = std::max(slack_max, slack_[j]);
    }
    for (std::size_t h = 0; h < count; ++h) {
      double gm = -std::numeric_limits<double>::infinity(), gs = 0.0;
      double tm = -std::numeric_limits<double>::infinity(), tn = std::numeric_limits<double>::infinity(), ts = 0.0;
      for (std::size_t j = 0; j < vars; ++j) {
        gm = std::max(gm, rel_[j] + rel_down_[h * vars + j]);
        gs += rel_down_[h * vars + j];
        tm = std::max(tm, rel_[j] + rel_up_[h * vars + j]);
        tn = std::min(tn, rel_up_[h * vars + j]);
        ts += rel_up_[h * vars + j];
      }
      give_max_[h] = gm;
      give_sum_[h] = gs;
      take_max_[h] = tm;
      take_min_[h] = tn;
      take_sum_[h] = ts;
    }
    auto cheap_high = [&](std::size_t i, std::size_t k) {
      const double worst = std::max(0.0, std::max(give_max_[i] + take_min_[k], take_max_[k]) - slack_max);
      const double low = worst + ((((rel_sum + give_sum_[i]) + take_sum_[k]) - slack_sum) * 1e-6) / n_j - 4.0 * tiny;
      return current - low;
    };
    double best_low = -std::numeric_limits<double>::infinity();
    if (minimax) {
      // Seed the lower end with the pair that looks best.
      double top = -std::numeric_limits<double>::infinity();
      std::size_t ti = kNone, tk = kNone;
      for (std::size_t i = 0; i < count; ++i) {
        if (!can_give(i)) continue;
        for (std::size_t k = 0; k < count; ++k) {
          if (k == i || !can_take(k) || !fits(spent, i, k)) continue;
          const double c = cheap_high(i, k);
          if (c > top) {
            top = c;
            ti = i;
            tk = k;
          }
        }
      }
      if (ti == kNone) return true;  // no pair at all
      if (!std::isfinite(top)) return false;
      double d_low, d_high;
      full_bound(ti, tk, d_low, d_high);
      if (!std::isfinite(d_low) || !std::isfinite(d_high)) return false;
      best_low = d_low;
    }
    std::vector<double>& highs = pair_high_;
    highs.clear();
    for (std::size_t i = 0; i < count; ++i) {
      if (!can_give(i)) continue;
      for (std::size_t k = 0; k < count; ++k) {
        if (k == i || !can_take(k) || !fits(spent, i, k)) continue;
        if (minimax) {
          const double c = cheap_high(i, k);
          if (c < best_low || !(c > threshold)) continue;
        }
        double d_low, d_high;
        full_bound(i, k, d_low, d_high);
        if (!std::isfinite(d_low) || !std::isfinite(d_high)) return false;
        if (d_low > best_low) best_low = d_low;
        if (d_high > threshold && d_high >= best_low) {
          kept_.push_back({i, k});
          highs.push_back(d_high);
        }
      }
    }
    std::size_t w = 0;
    for (std::size_t q = 0; q < kept_.size(); ++q) {
      if (highs[q] >= best_low) kept_[w++] = kept_[q];
    }
    kept_.resize(w);
    return true;
  }

  // Weighted and average criteria are sums over the variables, so a pair's
  // improvement is, up to rounding, the loss of taking a unit from i plus the
  // gain of giving one to k. The best pair is then found per i among the
  // strata k that the budget allows, which form a prefix of the strata in
  // order of cost.
  bool screen_separable(double current, double threshold, double spent) {
    const std::size_t count = p_.strata;
    const std::size_t vars = p_.vars;
    // Error bound of the screen. Every change of a term is at most the
    // term itself (a/(n-1) - a/n <= a/n for n >= 2), so at most S_j; the
    // changes of the criterion are at most sum_j w_j S_j / V*_j likewise.
    const double* sums = state_.sums();
    double spread = 0.0;  // sum_j w_j S_j / V*_j
    double scale = 0.0;   // sum_j w_j |r_j|
    for (std::size_t j = 0; j < vars; ++j) {
      spread += (p_.weights[j] * sums[j]) / p_.optimum[j];
      scale += p_.weights[j] * std::fabs((sums[j] - p_.correct[j]) / p_.optimum[j]);
    }
    const double n_h = static_cast<double>(count);
    const double n_j = static_cast<double>(vars);
    const double err = 4.0 * (16.0 * (n_h + 4.0) * kUnitRoundoff * (3.0 * spread) +
                              8.0 * (n_j + 4.0) * kUnitRoundoff * ((scale + 2.0 * spread) + std::fabs(current))) +
                       1e-300;
    if (!std::isfinite(err)) return false;
    for (std::size_t h = 0; h < count; ++h) {
      if (!std::isfinite(loss_down_[h]) || !std::isfinite(gain_up_[h])) return false;
    }

    // Strata that can take a unit, in order of cost, with the running best
    // and second best gain (from different strata).
    takers_.clear();
    top_.clear();
    Top run{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), kNone};
    for (std::size_t k : by_cost_) {
      if (!can_take(k)) continue;
      const double v = gain_up_[k];
      if (v > run.v1) {
        run.v2 = run.v1;
        run.v1 = v;
        run.k1 = k;
      } else if (v > run.v2) {
        run.v2 = v;
      }
      takers_.push_back(k);
      top_.push_back(run);
    }
    if (takers_.empty()) return true;
    // For each giver, the number of takers the budget allows. Whether a pair
    // fits grows with the giver's cost and shrinks with the taker's, so the
    // givers are visited in order of cost and the count only moves up.
    reach_.assign(count, 0);
    double best = -std::numeric_limits<double>::infinity();
    std::size_t allowed = 0;
    for (std::size_t i : by_cost_) {
      if (!can_give(i)) continue;
      while (allowed < takers_.size() && fits(spent, i, takers_[allowed])) ++allowed;
      reach_[i] = allowed;
      if (allowed == 0) continue;
      const Top& t = top_[allowed - 1];
      const double other = t.k1 == i ? t.v2 : t.v1;
      if (!(other > -std::numeric_limits<double>::infinity())) continue;
      best = std::max(best, loss_down_[i] + other);
    }
    if (!(best > -std::numeric_limits<double>::infinity())) return true;  // no pair at all
    const double floor = best - 2.0 * err;
    for (std::size_t i = 0; i < count; ++i) {
      if (!can_give(i) || reach_[i] == 0) continue;
      const Top& t = top_[reach_[i] - 1];
      if (loss_down_[i] + t.v1 < floor) continue;
      for (std::size_t q = 0; q < reach_[i]; ++q) {
        const std::size_t k = takers_[q];
        if (k == i) continue;
        const double v = loss_down_[i] + gain_up_[k];
        if (v >= floor && v + err > threshold) kept_.push_back({i, k});
      }
    }
    std::sort(kept_.begin(), kept_.end());
    return true;
  }

  const Problem& p_;
  LossSums& state_;
  double limit_;
  std::vector<double> down_, up_, trial_;
  std::vector<double> loss_down_, gain_up_;
  std::vector<std::size_t> by_cost_, takers_, reach_;
  std::vector<std::pair<std::size_t, std::size_t>> kept_;
  std::vector<double> pair_high_;
  std::vector<Top> top_;
  std::vector<double> rel_, slack_, rel_down_, rel_up_;
  std::vector<double> give_max_, give_sum_, take_max_, take_min_, take_sum_;
};

// sum_h a_hj / x_h for every j, in stratum order.
void loss_sums(const Problem& p, const std::vector<double>& x, std::vector<double>& out) {
  std::fill(out.begin(), out.end(), 0.0);
  for (std::size_t h = 0; h < p.strata; ++h) {
    for (std::size_t j = 0; j < p.vars; ++j) out[j] += p.coef[h * p.vars + j] / x[h];
  }
}

}  // namespace

std::vector<double> optimum_under_budget(Span<double> a, Span<double> c, Span<double> lo, Span<double> up,
                                         double budget) {
  LARKSPUR_CHECK(a.size() == c.size() && lo.size() == c.size() && up.size() == c.size(),
                 "optimum_under_budget: one value per stratum is needed");
  std::vector<double> x;
  BudgetSolver().solve(a.data(), c, lo, up, budget, x);
  return x;
}

Result<CompromiseAllocation> allocate_compromise(Span<std::uint64_t> sizes, Span<double> costs, Span<double> sd,
                                                 double budget, Span<double> weights,
                                                 CompromiseCriterion criterion) {
  const std::size_t count = sizes.size();
  if (count == 0 || costs.size() != count || sd.empty() || sd.size() % count != 0) {
    return engine_error(
        "sizes and costs need one entry per stratum, sd one row per stratum and one column per variable");
  }
  const std::size_t vars = sd.size() / count;
  for (std::uint64_t size : sizes) {
    if (size < 2) return engine_error("every stratum needs at least two units");
  }
  for (double c : costs) {
    if (!std::isfinite(c) || !(c > 0.0)) return engine_error("costs must be positive");
  }
  for (double s : sd) {
    if (!std::isfinite(s) || s < 0.0) return engine_error("standard deviations must be finite and non-negative");
  }
  if (!std::isfinite(budget) || !(budget > 0.0)) return engine_error("the budget must be positive");
  if (!weights.empty() && weights.size() != vars) return engine_error("weights need one entry per variable");
  for (double w : weights) {
    if (!std::isfinite(w) || w < 0.0) return engine_error("weights must be finite and non-negative");
  }

  Problem p;
  p.strata = count;
  p.vars = vars;
  p.criterion = criterion;
  p.weights.assign(vars, 1.0 / static_cast<double>(vars));
  if (!weights.empty()) {
    double total = 0.0;
    for (double w : weights) total += w;
    if (!(total > 0.0)) return engine_error("at least one weight must be positive");
    for (std::size_t j = 0; j < vars; ++j) p.weights[j] = weights[j] / total;
  }

  double minimum = 0.0;
  for (double c : costs) minimum += c + c;
  const double limit = budget * 1.000000000001;
  if (minimum > limit) {
    return engine_error("the budget " + format_double(budget) + " does not cover two units per stratum (cost " +
                        format_double(minimum) + ")");
  }

  p.costs = costs.to_vector();
  p.lo.assign(count, kLowerBound);
  p.up.resize(count);
  for (std::size_t h = 0; h < count; ++h) p.up[h] = static_cast<double>(sizes[h]);
  p.coef.resize(count * vars);
  p.correct.assign(vars, 0.0);
  for (std::size_t h = 0; h < count; ++h) {
    const double big = p.up[h];
    for (std::size_t j = 0; j < vars; ++j) {
      const double s = sd[h * vars + j];
      p.coef[h * vars + j] = (s * s) * (big * big);
      p.correct[j] += (s * s) * big;
    }
  }

  // A budget that pays for every unit buys the census: each variable's own
  // optimum and the compromise alike, every variance zero and every
  // variable at its optimum (a relative loss of 1).
  double census = 0.0;
  for (std::size_t h = 0; h < count; ++h) census += p.up[h] * p.costs[h];
  if (census <= limit) {
    CompromiseAllocation out;
    out.n = sizes.to_vector();
    out.cost = census;
    out.attained.assign(vars, 0.0);
    out.optimum.assign(vars, 0.0);
    out.loss.assign(vars, 1.0);
    out.weights = p.weights;
    out.individual.resize(count * vars);
    for (std::size_t h = 0; h < count; ++h) {
      for (std::size_t j = 0; j < vars; ++j) out.individual[h * vars + j] = p.up[h];
    }
    out.bounded = true;
    return out;
  }

  CompromiseAllocation out;
  out.individual.assign(count * vars, 0.0);
  p.optimum.assign(vars, 0.0);
  BudgetSolver solver;
  std::vector<double> column(count), x, sums(vars);
  std::vector<std::vector<double>> own(vars);
  for (std::size_t j = 0; j < vars; ++j) {
    for (std::size_t h = 0; h < count; ++h) column[h] = p.coef[h * vars + j];
    solver.solve(column.data(), p.costs, p.lo, p.up, budget, own[j]);
    double total = 0.0;
    for (std::size_t h = 0; h < count; ++h) total += column[h] / own[j][h];
    const double best = total - p.correct[j];
    p.optimum[j] = best;
    for (std::size_t h = 0; h < count; ++h) out.individual[h * vars + j] = own[j][h];
    double at_lower = 0.0;
    for (std::size_t h = 0; h < count; ++h) at_lower += column[h] / p.lo[h];
    if (at_lower * 1e-12 >= best) {
      return engine_error("variable " + format_u64(j) +
                          " has no variance under its own optimum for this budget; its relative loss is undefined");
    }
  }

  // The continuous compromise.
  std::vector<double> b(count);
  if (criterion == CompromiseCriterion::weighted) {
    for (std::size_t h = 0; h < count; ++h) {
      double total = 0.0;
      for (std::size_t j = 0; j < vars; ++j) total += (p.coef[h * vars + j] * p.weights[j]) / p.optimum[j];
      b[h] = total;
    }
    solver.solve(b.data(), p.costs, p.lo, p.up, budget, x);
    out.weights = p.weights;
    out.gap = 0.0;
  } else if (criterion == CompromiseCriterion::average) {
    x.assign(count, 0.0);
    for (std::size_t h = 0; h < count; ++h) {
      double total = 0.0;
      for (std::size_t j = 0; j < vars; ++j) total += p.weights[j] * own[j][h];
      x[h] = total;
    }
    out.weights = p.weights;
    out.gap = 0.0;
  } else {
    // Multiplicative weights over the variables: each step solves the
    // weighted problem for the current weights (a lower bound on the best
    // worst loss) and moves weight towards the variables that lose most.
    std::vector<double> u(vars, 1.0 / static_cast<double>(vars));
    std::vector<double> r(vars);
    std::vector<double> best_x, best_u;
    double best_m = 0.0;
    bool have_best = false;
    double lower = 0.0;
    double gap = 0.0;
    Cancellation& cancel = current_cancellation();
    for (int k = 0; k < kMinimaxSteps; ++k) {
      if (cancel.poll(count * vars)) return cancelled_error();
      for (std::size_t h = 0; h < count; ++h) {
        double total = 0.0;
        for (std::size_t j = 0; j < vars; ++j) total += (p.coef[h * vars + j] * u[j]) / p.optimum[j];
        b[h] = total;
      }
      solver.solve(b.data(), p.costs, p.lo, p.up, budget, x);
      loss_sums(p, x, sums);
      double worst = 0.0;
      double average = 0.0;
      for (std::size_t j = 0; j < vars; ++j) {
        r[j] = (sums[j] - p.correct[j]) / p.optimum[j];
        if (r[j] > worst) worst = r[j];
        average += u[j] * r[j];
      }
      if (!have_best || worst < best_m) {
        have_best = true;
        best_x = x;
        best_u = u;
        best_m = worst;
      }
      if (average > lower) lower = average;  // a NaN is passed over
      gap = (best_m - lower) / best_m;
      if (!(gap > 0.0)) gap = 0.0;
      if (gap <= 1e-10) break;
      const double s = std::min(1.0, std::max(0.001, worst - 1.0));
      const double eta = (4.0 / s) / std::sqrt(static_cast<double>(k) / 200.0 + 1.0);
      double total = 0.0;
      for (std::size_t j = 0; j < vars; ++j) {
        double next = std::pow(r[j] / worst, eta) * u[j];
        if (!(next >= 1e-300)) next = 1e-300;  // a NaN too
        u[j] = next;
        total += next;
      }
      for (std::size_t j = 0; j < vars; ++j) u[j] = u[j] / total;
    }
    x = best_x;
    out.weights = best_u;
    for (double& w : out.weights) {
      if (w < 1e-9) w = 0.0;
    }
    out.gap = gap;
  }

  for (std::size_t h = 0; h < count; ++h) {
    if (x[h] <= p.lo[h] + 1e-9 || x[h] >= p.up[h] - 1e-9) out.bounded = true;
  }

  // Whole units: floor, then fill the budget, then exchange single units.
  std::vector<double> n(count);
  for (std::size_t h = 0; h < count; ++h) {
    double v = std::floor(x[h] + 1e-9);
    if (!(v >= p.lo[h])) v = p.lo[h];
    if (v > p.up[h]) v = p.up[h];
    n[h] = v;
  }
  double spent = 0.0;
  for (std::size_t h = 0; h < count; ++h) spent += n[h] * p.costs[h];
  LossSums state(p, n);
  spent = fill_units(p, state, spent, limit);
  spent = Exchange(p, state, limit).run(spent);
  if (current_cancellation().stopped()) return cancelled_error();

  const std::vector<double>& final_n = state.allocation();
  out.n.resize(count);
  for (std::size_t h = 0; h < count; ++h) out.n[h] = static_cast<std::uint64_t>(final_n[h]);
  out.cost = spent;
  out.optimum = p.optimum;
  out.attained.resize(vars);
  out.loss.resize(vars);
  const double* final_sums = state.sums();
  for (std::size_t j = 0; j < vars; ++j) {
    double v = final_sums[j] - p.correct[j];
    if (!(v >= 0.0)) v = 0.0;  // a NaN too
    out.attained[j] = v;
    out.loss[j] = v / p.optimum[j];
  }
  return out;
}

}  // namespace larkspur
