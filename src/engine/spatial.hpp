// Designs laid along a line through the plane: the Hilbert-curve order of
// points, and systematic PPS samples drawn along a given order.
#pragma once

#include <cstdint>
#include <vector>

#include "common.hpp"

namespace larkspur {

// `replicates` independent systematic PPS samples along `order` (a
// permutation of the unit indices), sharing the sampling interval r =
// `replicates`, each with its own random start. Returns the N x r indicator
// matrix, row-major, rows in unit order: entry k * r + j is true when unit k
// is in replicate j.
Result<std::vector<bool>> systematic_replicates(Span<std::uint64_t> order, Span<double> pi,
                                                std::uint64_t replicates, std::uint64_t seed);

// Unit indices of the N x 2 row-major points `coords` sorted by their index
// on a Hilbert curve over a 2^bits x 2^bits grid laid on the bounding square,
// ties by unit index.
Result<std::vector<std::uint64_t>> hilbert_order(Span<double> coords, std::uint32_t bits);

// The same order for points given as two columns: x[k] and y[k] are the
// coordinates of unit k. Same checks and messages as hilbert_order().
Result<std::vector<std::uint64_t>> hilbert_order_columns(Span<double> x, Span<double> y, std::uint32_t bits);

}  // namespace larkspur
