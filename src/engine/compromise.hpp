// Compromise allocation of one stratified sample among several study
// variables within a budget: each variable's own optimum first, then a
// compromise by the minimax, weighted or average criterion, turned into
// whole units by flooring, filling the budget and exchanging single units.
#pragma once

#include <cstdint>
#include <vector>

#include "common.hpp"

namespace larkspur {

enum class CompromiseCriterion { minimax, weighted, average };

struct CompromiseAllocation {
  std::vector<std::uint64_t> n;     // 2 <= n_h <= N_h
  std::vector<double> attained;     // max(V_j(n), 0)
  std::vector<double> optimum;      // V*_j, each variable's own optimum
  std::vector<double> loss;         // attained_j / optimum_j
  std::vector<double> weights;      // the weights the criterion used
  std::vector<double> individual;   // H x J row-major own optima
  double cost = 0.0;
  double gap = 0.0;                 // relative duality gap of minimax, else 0
  bool bounded = false;             // continuous compromise touches a bound
};

// The allocation x minimising sum a_h/x_h subject to sum x_h c_h <= budget
// and lo_h <= x_h <= up_h, by bisection on the log of the multiplier.
std::vector<double> optimum_under_budget(Span<double> a, Span<double> c, Span<double> lo, Span<double> up,
                                         double budget);

// `sd` is H x J row-major (J = sd.size() / H); `weights` has J entries or
// none for equal weights.
Result<CompromiseAllocation> allocate_compromise(Span<std::uint64_t> sizes, Span<double> costs, Span<double> sd,
                                                 double budget, Span<double> weights,
                                                 CompromiseCriterion criterion);

}  // namespace larkspur
