/*
 * Pins the text of the number formatters. format_double prints the shortest digits that read back
 * as the same double, in positional form even for 1e20. format_double_debug adds ".0" to whole
 * values and switches to exponents at large and small magnitudes. format_fixed rounds to the given
 * decimals, and the integer formatters print plain decimal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "format.hpp"

namespace larkspur {
namespace {

TEST(FormatDouble, ShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {100.0, "100"},         {2.5, "2.5"},       {0.1, "0.1"},   {1.0 / 3.0, "0.3333333333333333"},
      {1e-7, "0.0000001"},    {1e20, "100000000000000000000"},   {-4.25, "-4.25"},
      {3e9, "3000000000"},    {0.0, "0"},         {123456.789, "123456.789"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(FormatDouble, ReadsBackAsTheSameDouble) {
  for (double v : {0.1 + 0.2, 1e-300, 5e-324, 1.7976931348623157e308, 2.0 / 3.0}) {
    // The exact comparison after strtod covers a sum with rounding error, the smallest subnormal
    // and the largest finite double.
    EXPECT_EQ(std::strtod(format_double(v).c_str(), nullptr), v);
  }
}

TEST(FormatDoubleDebug, ConversionMessageFormat) {
  const double inf = std::numeric_limits<double>::infinity();
  // The cases put the switch to exponent form between 9999999999999998 and 1e16 and between 0.0001
  // and 1e-5.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.5, "2.5"},     {3e9, "3000000000.0"}, {1e20, "1e20"}, {1e-5, "1e-5"},   {1.5e-7, "1.5e-7"},
      {-2.5e17, "-2.5e17"}, {0.0001, "0.0001"}, {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},   {inf, "inf"},          {-inf, "-inf"}, {std::nan(""), "NaN"}, {-7.0, "-7.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_double_debug(c.value), c.text) << c.text;
}

TEST(FormatFixed, RoundsToTheGivenDecimals) {
  EXPECT_EQ(format_fixed(2.0, 2), "2.00");
  EXPECT_EQ(format_fixed(2.345678, 2), "2.35");
  EXPECT_EQ(format_fixed(-0.5, 1), "-0.5");
}

TEST(FormatIntegers, PlainDecimal) {
  EXPECT_EQ(format_u64(18446744073709551615ULL), "18446744073709551615");
  EXPECT_EQ(format_u64(0), "0");
  EXPECT_EQ(format_i64(-12), "-12");
}

}  // namespace
}  // namespace larkspur
