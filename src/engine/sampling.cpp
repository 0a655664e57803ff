#include "sampling.hpp"

#include <cmath>

#include "format.hpp"

namespace larkspur {

Result<std::vector<double>> inclusion_probabilities(Span<double> size, std::uint64_t n) {
  const std::uint64_t big_n = size.size();
  if (n - 1 >= big_n) {
    return engine_error("sample size " + format_u64(n) + " must be between 1 and the population size " +
                        format_u64(big_n));
  }
  std::uint64_t positive = 0;
  for (double s : size) {
    if (!std::isfinite(s) || s < 0) return engine_error("sizes must be finite and non-negative");
  }
  for (double s : size) {
    if (s > 0) ++positive;
  }
  if (positive < n) {
    return engine_error("only " + format_u64(positive) + " units have a positive size, fewer than the sample size " +
                        format_u64(n));
  }

  std::vector<double> pi(size.size(), 0.0);
  std::vector<char> certain(size.size(), 0);
  double remaining = static_cast<double>(n);
  auto zero_uncertain = [&] {
    for (std::size_t k = 0; k < pi.size(); ++k) {
      if (!certain[k]) pi[k] = 0.0;
    }
  };
  for (;;) {
    double h = -0.0;
    for (std::size_t k = 0; k < pi.size(); ++k) {
      if (!certain[k]) h += size[k];
    }
    if (!(h > 0)) {
      zero_uncertain();
      break;
    }
    bool capped = false;
    for (std::size_t k = 0; k < pi.size(); ++k) {
      if (certain[k]) continue;
      double p = size[k] * remaining / h;
      if (p >= 1) {
        p = 1;
        certain[k] = 1;
        capped = true;
        remaining -= 1;
      }
      pi[k] = p;
    }
    if (!capped) break;
    if (!(remaining > 0)) {
      zero_uncertain();
      break;
    }
  }
  return pi;
}

}  // namespace larkspur
