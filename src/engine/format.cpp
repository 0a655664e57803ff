#include "format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace larkspur {
namespace {

const char* non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

std::string to_chars_string(double value, std::chars_format fmt) {
  char buf[400];  // fixed notation of the largest double needs ~310 digits
  auto res = std::to_chars(buf, buf + sizeof buf, value, fmt);
  if (res.ec != std::errc()) return std::string();
  return std::string(buf, res.ptr);
}

}  // namespace

std::string format_double(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return to_chars_string(value, std::chars_format::fixed);
}

std::string format_double_debug(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    // to_chars writes "1e+20" / "1.5e-05"; the exponent is wanted bare.
    std::string s = to_chars_string(value, std::chars_format::scientific);
    std::size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = exponent[0] == '-';
    std::size_t digits = exponent.find_first_not_of("+-0");
    std::string out = mantissa + "e";
    if (negative) out += '-';
    out += digits == std::string::npos ? "0" : exponent.substr(digits);
    return out;
  }
  std::string s = to_chars_string(value, std::chars_format::fixed);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return non_finite(value);
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return std::string();
  return std::string(buf, res.ptr);
}

std::string format_u64(std::uint64_t value) { return std::to_string(value); }
std::string format_i64(std::int64_t value) { return std::to_string(value); }

}  // namespace larkspur
