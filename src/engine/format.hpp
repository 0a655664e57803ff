// Number formats used in messages.
#pragma once

#include <cstdint>
#include <string>

namespace larkspur {

// Shortest decimal that reads back as the same double, never in exponent
// form, without a fractional part when whole: 100 -> "100", 2.5 -> "2.5",
// 1e-7 -> "0.0000001". Non-finite values print as "NaN", "inf" and "-inf".
std::string format_double(double value);

// Shortest round-trip decimal with at least one digit after the point,
// switching to exponent form (1e20, 1e-5) when |value| >= 1e16 or
// 0 < |value| < 1e-4: 2.5 -> "2.5", 3e9 -> "3000000000.0".
// Non-finite values print as "NaN", "inf" and "-inf".
std::string format_double_debug(double value);

// Fixed notation with the given number of decimals, rounded to nearest.
std::string format_fixed(double value, int decimals);

// Plain decimal integers.
std::string format_u64(std::uint64_t value);
std::string format_i64(std::int64_t value);

}  // namespace larkspur
