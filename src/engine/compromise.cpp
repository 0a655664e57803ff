#include "compromise.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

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

// Bounds of the criterion after changing the terms of one or two strata by
// `delta` (one entry per variable), computed without re-adding the other
// terms. The exact sums of the changed allocation differ from
// sums + delta by at most the rounding of two sequential sums of H
// non-negative terms plus the rounding of delta itself; `slack` is a generous
// multiple of that bound, so the exact criterion lies within [low, high].
class CriterionBounds {
 public:
  explicit CriterionBounds(const Problem& p)
      : p_(p), low_(p.vars), high_(p.vars),
        slack_(8.0 * (static_cast<double>(p.strata) + 4.0) * kUnitRoundoff) {}

  void bound(const double* sums, const double* delta_a, const double* delta_b, double& low, double& high) {
    for (std::size_t j = 0; j < p_.vars; ++j) {
      const double db = delta_b == nullptr ? 0.0 : delta_b[j];
      const double mid = sums[j] + (delta_a[j] + db);
      const double err = slack_ * ((sums[j] + std::fabs(delta_a[j])) + std::fabs(db)) + 1e-300;
      low_[j] = mid - err;
      high_[j] = mid + err;
    }
    low = p_.combine(low_.data());
    high = p_.combine(high_.data());
  }

 private:
  const Problem& p_;
  std::vector<double> low_;
  std::vector<double> high_;
  double slack_;
};

struct PairCandidate {
  std::size_t i;
  std::size_t k;
  double high;
};

// Fill phase: add single units while one fits, the one with the largest
// gain per unit of money first (earliest stratum on equal gains).
double fill_units(const Problem& p, LossSums& state, double spent, double limit) {
  const std::size_t count = p.strata;
  const std::size_t vars = p.vars;
  CriterionBounds bounds(p);
  std::vector<double> delta(vars), trial(vars);
  std::vector<double> gain_low(count), gain_high(count);
  std::vector<char> candidate(count);
  for (;;) {
    const double current = p.combine(state.sums());
    bool any = false;
    bool exact_all = !std::isfinite(current);
    double best_low = -std::numeric_limits<double>::infinity();
    for (std::size_t h = 0; h < count; ++h) {
      candidate[h] = state.n(h) + 1.0 <= p.up[h] && spent + p.costs[h] <= limit;
      if (!candidate[h]) continue;
      any = true;
      const double* t = state.terms(h);
      const double next = state.n(h) + 1.0;
      for (std::size_t j = 0; j < vars; ++j) delta[j] = p.coef[h * vars + j] / next - t[j];
      double low, high;
      bounds.bound(state.sums(), delta.data(), nullptr, low, high);
      gain_low[h] = (current - high) / p.costs[h];
      gain_high[h] = (current - low) / p.costs[h];
      if (!std::isfinite(gain_low[h]) || !std::isfinite(gain_high[h])) exact_all = true;
      if (gain_low[h] > best_low) best_low = gain_low[h];
    }
    if (!any) break;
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
    spent = spent + p.costs[best];
  }
  return spent;
}

// Exchange phase: move one unit from stratum i to stratum k while that
// improves the criterion by more than a relative 1e-12.
double exchange_units(const Problem& p, LossSums& state, double spent, double limit) {
  const std::size_t count = p.strata;
  const std::size_t vars = p.vars;
  const double max_passes = 20.0 * static_cast<double>(count) * static_cast<double>(count);
  CriterionBounds bounds(p);
  std::vector<double> down(count * vars), up(count * vars), trial(vars);
  std::vector<PairCandidate> kept;
  for (double pass = 0; pass < max_passes; pass += 1.0) {
    const double current = p.combine(state.sums());
    const double threshold = current * 1e-12;
    for (std::size_t h = 0; h < count; ++h) {
      const double* t = state.terms(h);
      for (std::size_t j = 0; j < vars; ++j) {
        down[h * vars + j] = p.coef[h * vars + j] / (state.n(h) - 1.0) - t[j];
        up[h * vars + j] = p.coef[h * vars + j] / (state.n(h) + 1.0) - t[j];
      }
    }
    bool exact_all = !std::isfinite(current);
    double best_low = -std::numeric_limits<double>::infinity();
    kept.clear();
    for (std::size_t i = 0; i < count; ++i) {
      if (!(state.n(i) - 1.0 >= p.lo[i])) continue;
      for (std::size_t k = 0; k < count; ++k) {
        if (k == i || !(state.n(k) + 1.0 <= p.up[k]) || !((spent - p.costs[i]) + p.costs[k] <= limit)) continue;
        double low, high;
        bounds.bound(state.sums(), &down[i * vars], &up[k * vars], low, high);
        const double d_low = current - high;
        const double d_high = current - low;
        if (!std::isfinite(d_low) || !std::isfinite(d_high)) exact_all = true;
        if (d_low > best_low) best_low = d_low;
        if (exact_all || (d_high > threshold && d_high >= best_low)) kept.push_back({i, k, d_high});
      }
    }
    std::size_t best_i = kNone, best_k = kNone;
    double best_d = 0.0;
    for (const PairCandidate& c : kept) {
      if (!exact_all && c.high < best_low) continue;
      state.trial(c.i, state.n(c.i) - 1.0, c.k, state.n(c.k) + 1.0, trial.data());
      const double d = current - p.combine(trial.data());
      if (d > threshold && (best_i == kNone || d > best_d)) {
        best_i = c.i;
        best_k = c.k;
        best_d = d;
      }
    }
    if (best_i == kNone) break;
    state.set_pair(best_i, state.n(best_i) - 1.0, best_k, state.n(best_k) + 1.0);
    spent = spent + (p.costs[best_k] - p.costs[best_i]);
  }
  return spent;
}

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
    for (int k = 0; k < kMinimaxSteps; ++k) {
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
  spent = exchange_units(p, state, spent, limit);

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
