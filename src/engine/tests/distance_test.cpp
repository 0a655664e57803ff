/*
 * Tests travel-cost matrices. from_values checks the size before the values, rejects node counts
 * whose square overflows, stores costs row-major, throws InternalFailure on out-of-range lookups
 * and checks symmetry against an absolute tolerance. The tests also cover the values and input
 * checks of the Euclidean and haversine builders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "distance.hpp"

namespace larkspur {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns a braced list into a vector so the builders receive the vector type they expect.
std::vector<double> v(std::initializer_list<double> x) { return std::vector<double>(x); }

TEST(TravelMatrix, FromValuesChecksSizeThenValues) {
  auto short_vec = TravelMatrix::from_values(3, std::vector<double>(8, 1.0));
  ASSERT_FALSE(short_vec.ok());
  EXPECT_EQ(short_vec.error().message, "expected 9 values for an 3 x 3 matrix, got 8");

  // Size comes first even when a value is also bad.
  auto both = TravelMatrix::from_values(2, v({-1, 0, 0}));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message, "expected 4 values for an 2 x 2 matrix, got 3");

  // Even a tiny negative such as -1e-300 is rejected, while -0.0 below compares equal to zero and
  // passes.
  for (double bad : {-1e-300, kInf, kNaN, -kInf}) {
    auto res = TravelMatrix::from_values(2, v({0, 1, bad, 0}));
    ASSERT_FALSE(res.ok()) << bad;
    EXPECT_EQ(res.error().message, "travel costs must be finite and non-negative");
  }
  auto neg_zero = TravelMatrix::from_values(2, v({0, -0.0, 1, 0}));
  ASSERT_TRUE(neg_zero.ok());
  EXPECT_EQ(neg_zero.value().cost(0, 1), 0.0);
}

TEST(TravelMatrix, HugeNodeCountDoesNotWrapIntoASmallSquare) {
  // 2^32 squared wraps to 0 in 64 bits; it must not pass with an empty vector.
  auto res = TravelMatrix::from_values(4294967296ULL, {});
  EXPECT_FALSE(res.ok());
}

TEST(TravelMatrix, CostIsRowMajorAndOutOfRangeIsInternal) {
  auto m = TravelMatrix::from_values(2, v({0, 5, 7, 0})).value();
  EXPECT_EQ(m.cost(0, 1), 5.0);
  EXPECT_EQ(m.cost(1, 0), 7.0);
  EXPECT_THROW(m.cost(2, 0), InternalFailure);
}

TEST(TravelMatrix, SymmetryToleranceIsAbsolute) {
  EXPECT_TRUE(TravelMatrix::from_values(2, v({0, 1, 1 + 0.5e-12, 0})).value().is_symmetric());
  // A difference of 0.5e-12 passes and 3e-12 fails. At 1e6 a difference of 1e-9 fails although it
  // is relatively tiny, so the tolerance does not scale with the values.
  EXPECT_FALSE(TravelMatrix::from_values(2, v({0, 1, 1 + 3e-12, 0})).value().is_symmetric());
  EXPECT_FALSE(TravelMatrix::from_values(2, v({0, 1e6, 1e6 + 1e-9, 0})).value().is_symmetric());
  EXPECT_TRUE(TravelMatrix::from_values(1, v({4})).value().is_symmetric());
  EXPECT_TRUE(TravelMatrix::from_values(0, {}).value().is_symmetric());
}

TEST(EuclideanMatrix, ValuesAndChecks) {
  auto m = euclidean_matrix(v({0, 0}), v({0, 1}));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().values().to_vector(), v({0, 1, 1, 0}));

  // The points are (0,0), (3,4), (0,0), giving the 3-4-5 triangle.
  auto pyth = euclidean_matrix(v({0, 3, 0}), v({0, 4, 0})).value();
  EXPECT_EQ(pyth.cost(0, 1), 5.0);
  EXPECT_EQ(pyth.cost(1, 2), 5.0);
  EXPECT_EQ(pyth.cost(0, 2), 0.0);
  EXPECT_TRUE(pyth.is_symmetric());

  EXPECT_EQ(euclidean_matrix({}, {}).value().values().size(), 0u);
  EXPECT_EQ(euclidean_matrix(v({2}), v({3})).value().values().to_vector(), v({0}));
  // Lengths are checked before values, so the NaN goes unreported.
  EXPECT_EQ(euclidean_matrix(v({0, 1, kNaN}), v({0, 1})).error().message, "x and y must have the same length");
  EXPECT_EQ(euclidean_matrix(v({0, 1}), v({kInf, 1})).error().message, "coordinates must be finite");
}

TEST(HaversineMatrix, OneDegreeOfLatitude) {
  auto m = haversine_matrix(v({0, 1}), v({0, 0})).value();
  // The expected value uses the same half-angle arcsine form as the builder, so the result must
  // match it exactly.
  const double expected = 12742.0176 * std::asin(std::sin(0.017453292519943295 * 0.5));
  EXPECT_EQ(m.cost(0, 1), expected);
  EXPECT_EQ(m.cost(1, 0), expected);
  EXPECT_NEAR(expected, 111.195, 1e-3);
  EXPECT_EQ(m.cost(0, 0), 0.0);
}

TEST(HaversineMatrix, RangeChecks) {
  const char* range = "latitude must be in [-90, 90] and longitude in [-180, 180] degrees";
  // Both range ends are inclusive, and the next double above 90 is rejected.
  EXPECT_TRUE(haversine_matrix(v({90, -90}), v({180, -180})).ok());
  EXPECT_EQ(haversine_matrix(v({std::nextafter(90.0, 100.0)}), v({0})).error().message, range);
  EXPECT_EQ(haversine_matrix(v({kNaN}), v({0})).error().message, range);
  EXPECT_EQ(haversine_matrix(v({0}), v({-180.5})).error().message, range);
  EXPECT_EQ(haversine_matrix(v({0, 1, 2}), v({0, 1})).error().message,
            "latitude and longitude must have the same length");
  // Longitudes either side of the antimeridian are close, not half the world apart.
  auto m = haversine_matrix(v({0, 0}), v({179.5, -179.5})).value();
  EXPECT_NEAR(m.cost(0, 1), 111.195, 1e-3);
}

}  // namespace
}  // namespace larkspur
