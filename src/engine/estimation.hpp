// Estimators that go with the sampling designs: the Horvitz-Thompson total,
// the simple-random-sampling variance of a total and the local-mean variance
// for spatially balanced samples.
#pragma once

#include <cstdint>
#include <vector>

#include "common.hpp"

namespace larkspur {

// Shared check of (y, pi, sampled): equal lengths, then for each sampled unit
// in order a finite y and a pi in (0, 1]. Unsampled units are not examined.
Status check_sample_inputs(Span<double> y, Span<double> pi, const std::vector<bool>& sampled);

// Sum of y / pi over the sampled units, in unit order (0 for an empty sample).
Result<double> ht_total(Span<double> y, Span<double> pi, const std::vector<bool>& sampled);

// Variance of the estimated total under simple random sampling without
// replacement from a population of big_n units.
Result<double> srs_variance(Span<double> y, const std::vector<bool>& sampled, std::int64_t big_n);

// Local-mean variance estimator of the Horvitz-Thompson total. Each sampled
// unit is compared with the mean expanded value of its neighbourhood: itself
// and the sampled units within its k-th nearest distance (ties included),
// in increasing distance and then sample order.
Result<double> local_mean_variance(Span<double> coords, std::uint64_t d, Span<double> y, Span<double> pi,
                                   const std::vector<bool>& sampled, std::uint64_t k);

// The same estimate with `coords` column by column: coordinate c of unit i at
// c * n + i (n the length of y). Same checks and messages.
Result<double> local_mean_variance_columns(Span<double> coords, std::uint64_t d, Span<double> y, Span<double> pi,
                                           const std::vector<bool>& sampled, std::uint64_t k);

}  // namespace larkspur
