// Size-proportional inclusion probabilities and sample selection designs.
#pragma once

#include <cstdint>
#include <vector>

#include "common.hpp"

namespace larkspur {

// Inclusion probabilities proportional to `size`, summing to n, each at most 1.
Result<std::vector<double>> inclusion_probabilities(Span<double> size, std::uint64_t n);

// Spatially balanced sample by the local pivotal method 2: an undecided unit
// drawn at random competes with its nearest undecided neighbour until one of
// the two is decided. `coords` is the N x d row-major coordinate matrix, `pi`
// the N inclusion probabilities. Returns the N selection indicators.
Result<std::vector<bool>> local_pivotal(Span<double> coords, std::uint64_t d, Span<double> pi, std::uint64_t seed);

// The same sample from the matrix held column by column (coordinate c of
// unit i at c * N + i), as R stores it, read in place.
Result<std::vector<bool>> local_pivotal_columns(Span<double> coords, std::uint64_t d, Span<double> pi,
                                                std::uint64_t seed);

// The planar method as frames of 2^32 units or more run it, with 64-bit
// unit indices throughout; the same sample as local_pivotal with d = 2.
// Lets smaller frames check that path.
Result<std::vector<bool>> local_pivotal_wide_indices(Span<double> coords, Span<double> pi, std::uint64_t seed);

}  // namespace larkspur
