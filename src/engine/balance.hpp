// Balance in both senses: the cube method draws samples whose
// Horvitz-Thompson estimates of auxiliary totals match the population
// totals, and the Voronoi measure tells how evenly a sample is spread.
#pragma once

#include <cstdint>
#include <vector>

#include "common.hpp"

namespace larkspur {

// Cube sample balanced on the N x p row-major matrix `x` with inclusion
// probabilities `pi` (N = length of pi), drawn from a generator seeded with
// `seed`. Returns one selection flag per unit, in unit order.
Result<std::vector<bool>> cube_sample(Span<double> x, std::uint64_t p, Span<double> pi, std::uint64_t seed);

// Voronoi measure of spatial balance of the sample `sampled` over the N x d
// row-major coordinates: the mean over sample units of (collected pi - 1)^2,
// where every unit's pi goes to its nearest sample unit. 0 is perfect.
Result<double> spatial_balance(Span<double> coords, std::uint64_t d, Span<double> pi,
                               const std::vector<bool>& sampled);

// The same measure with tied distances shared: a unit's pi is split equally
// among all sample units at its smallest distance (squared distances equal
// up to a relative 1e-12, so the rule does not depend on the unit of the
// coordinates), as the published measure does, instead of going whole to
// the first of them.
Result<double> spatial_balance_split(Span<double> coords, std::uint64_t d, Span<double> pi,
                                     const std::vector<bool>& sampled);

}  // namespace larkspur
