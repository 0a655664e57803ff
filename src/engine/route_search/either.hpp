// Choices between two doubles made by masks rather than a jump, for tests
// whose outcome follows no pattern a branch predictor could learn. The
// value chosen keeps its bits.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace larkspur {

// `first` when `take_first`, else `second`.
inline double either(bool take_first, double first, double second) noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, &first, sizeof a);
  std::memcpy(&b, &second, sizeof b);
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(take_first);
  const std::uint64_t bits = (a & mask) | (b & ~mask);
  double out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// `if_less` when x < y (false for NaN, as the operator), else `otherwise`;
// with SSE2 the comparison's own mask picks, in the vector registers.
inline double either_less(double x, double y, double if_less, double otherwise) noexcept {
#if defined(__SSE2__)
  const __m128d mask = _mm_cmplt_sd(_mm_set_sd(x), _mm_set_sd(y));
  return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(mask, _mm_set_sd(if_less)), _mm_andnot_pd(mask, _mm_set_sd(otherwise))));
#else
  return either(x < y, if_less, otherwise);
#endif
}

}  // namespace larkspur
