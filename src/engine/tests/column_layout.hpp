// Points as callers hold them in columns (R's matrices), for the tests that
// give the engine the same points both ways.
#pragma once

#include <cstdint>
#include <vector>

namespace larkspur {

// The N x d row-major matrix column by column.
inline std::vector<double> columns_of(const std::vector<double>& rows, std::uint64_t d) {
  const std::uint64_t n = rows.size() / d;
  std::vector<double> out(rows.size());
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t c = 0; c < d; ++c) out[c * n + i] = rows[i * d + c];
  }
  return out;
}

}  // namespace larkspur
