// Sample allocation among strata and stages: the cost-aware optimum
// allocation for a budget or a target variance, the multivariate allocation
// with one target variance per variable, and the two-stage allocation of
// primary and secondary units.
#pragma once

#include <cstdint>
#include <vector>

#include "common.hpp"

namespace larkspur {

// ---- cost-aware stratified allocation ----

// One stratum: N_h units, standard deviation S_h, cost c_h per observed unit.
struct StratumSpec {
  std::uint64_t size = 0;
  double sd = 0.0;
  double cost = 0.0;
};

struct StratifiedAllocation {
  std::vector<std::uint64_t> n;  // 2 <= n_h <= N_h
  double cost = 0.0;
  double variance = 0.0;
  bool bounded = false;
};

// Variance of the estimated total under stratified SRS without replacement,
// sum over h of (1 - n_h/N_h) * N_h^2 S_h^2 / n_h in stratum order.
double stratified_variance(Span<StratumSpec> strata, Span<std::uint64_t> n);

Status validate_strata(Span<StratumSpec> strata);

// Whole units from a continuous allocation: ceil within 1e-9, at least two,
// at most N_h. `bounded` reports the rounding alone.
StratifiedAllocation round_allocation(Span<StratumSpec> strata, Span<double> x);

// Smallest variance of the total within `budget`.
Result<StratifiedAllocation> allocate_for_budget(Span<StratumSpec> strata, double budget);

// Least cost reaching `target`, a variance of the estimated total.
Result<StratifiedAllocation> allocate_for_variance(Span<StratumSpec> strata, double target);

// ---- multivariate allocation ----

struct MultivariateAllocation {
  std::vector<std::uint64_t> n;
  double cost = 0.0;
  std::vector<double> attained;  // variance of each variable's total
  bool bounded = false;
  std::vector<double> multipliers;
};

// Variance of each variable's estimated total for allocation n; `sd` is
// H x J row-major with J = sd.size() / H.
std::vector<double> attained_variances(Span<double> sizes, Span<double> sd, Span<std::uint64_t> n);

// Least-cost allocation meeting a target variance of the total for each of
// the J variables; `sd` is H x J row-major, `targets` has J entries.
Result<MultivariateAllocation> allocate_multivariate(Span<std::uint64_t> sizes, Span<double> costs, Span<double> sd,
                                                     Span<double> targets);

// ---- two-stage allocation ----

// The largest number of secondary units per primary unit a two-stage design
// may have.
constexpr double TWO_STAGE_MAX_SECONDARY = 1e7;

struct TwoStageDesign {
  std::uint64_t big_n = 0;   // primary units in the population
  double m_bar = 0.0;        // secondary units per primary unit
  double s2_between = 0.0;
  double s2_within = 0.0;
  double c1 = 0.0;           // cost per primary unit
  double c2 = 0.0;           // cost per secondary unit
};

struct TwoStageAllocation {
  std::uint64_t n = 0;
  std::uint64_t m = 0;
  double m_optimal = 0.0;
  double cost = 0.0;
  double variance_mean = 0.0;
  double variance_total = 0.0;
  bool bounded = false;
};

double two_stage_variance_mean(const TwoStageDesign& design, std::uint64_t n, std::uint64_t m);

Status validate_two_stage(const TwoStageDesign& design);

// Smallest variance of the mean that `budget` buys.
Result<TwoStageAllocation> allocate_two_stage_for_budget(const TwoStageDesign& design, double budget);

// Cheapest design whose variance of the mean reaches `target`.
Result<TwoStageAllocation> allocate_two_stage_for_variance(const TwoStageDesign& design, double target);

}  // namespace larkspur
