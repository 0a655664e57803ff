// Size-proportional inclusion probabilities and sample selection designs.
#pragma once

#include <cstdint>
#include <vector>

#include "common.hpp"

namespace larkspur {

// Inclusion probabilities proportional to `size`, summing to n, each at most 1.
Result<std::vector<double>> inclusion_probabilities(Span<double> size, std::uint64_t n);

}  // namespace larkspur
