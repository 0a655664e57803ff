// Allocation between two overlapping frames for Hartley's dual-frame
// estimator: each frame becomes one stratum of the cost-aware allocation,
// with the overlap domain weighted by theta in frame A and 1 - theta in B.
#pragma once

#include <cstdint>

#include "common.hpp"

namespace larkspur {

struct DualFrameDomains {
  std::uint64_t n_a = 0, n_ab = 0, n_b = 0;  // domain sizes
  double mean_a = 0, mean_ab = 0, mean_b = 0;
  double sd_a = 0, sd_ab = 0, sd_b = 0;
  double cost_a = 0, cost_b = 0;  // cost per unit drawn from each frame
  double deff_a = 0, deff_b = 0;  // design effects of the frames
};

enum class DualFrameMode { budget, variance };

struct DualFrameAllocation {
  std::uint64_t n_a = 0;
  std::uint64_t n_b = 0;
  double theta = 0.0;
  double cost = 0.0;
  double variance = 0.0;
  double variance_a = 0.0;
  double variance_b = 0.0;
  double overlap_a = 0.0;
  double overlap_b = 0.0;
  bool bounded = false;
};

// Allocation at one theta (no validation of the domains).
Result<DualFrameAllocation> evaluate_dual_frame(const DualFrameDomains& d, double theta, DualFrameMode mode,
                                                double target);

// With `fixed_theta` false, theta is chosen by a grid and a golden-section
// search: the smallest variance ("budget") or the least cost ("variance").
Result<DualFrameAllocation> allocate_dual_frame(const DualFrameDomains& d, bool fixed_theta, double theta,
                                                DualFrameMode mode, double target);

}  // namespace larkspur
