// Square travel-cost matrices between nodes, and their builders from coordinates.
#pragma once

#include <cstdint>
#include <vector>

#include "common.hpp"

namespace larkspur {

class TravelMatrix {
 public:
  // Validating constructor: n*n finite, non-negative values, row-major.
  static Result<TravelMatrix> from_values(std::uint64_t n, std::vector<double> values);

  // Cost of travelling from node i to node j. Callers validate node numbers;
  // an index outside the matrix is an internal failure.
  double cost(std::uint64_t i, std::uint64_t j) const {
    LARKSPUR_CHECK(i < n_ && j < n_, "travel matrix index out of range");
    return values_[i * n_ + j];
  }
  // Unchecked access for hot loops whose indices are already validated.
  double at(std::size_t i, std::size_t j) const noexcept { return values_[i * n_ + j]; }
  const double* row(std::size_t i) const noexcept { return values_.data() + i * n_; }

  // |cost(i, j) - cost(j, i)| <= 1e-12 for every pair; NaN differences fail.
  bool is_symmetric() const noexcept;

  std::uint64_t n() const noexcept { return n_; }
  const std::vector<double>& values() const noexcept { return values_; }
  std::vector<double> release() && { return std::move(values_); }

 private:
  friend Result<TravelMatrix> euclidean_matrix(Span<double>, Span<double>);
  friend Result<TravelMatrix> haversine_matrix(Span<double>, Span<double>);
  TravelMatrix(std::uint64_t n, std::vector<double> values) : values_(std::move(values)), n_(n) {}

  std::vector<double> values_;
  std::uint64_t n_ = 0;
};

// Planar distances; symmetric with a zero diagonal.
Result<TravelMatrix> euclidean_matrix(Span<double> x, Span<double> y);

// Great-circle distances in kilometres from latitudes and longitudes in degrees.
Result<TravelMatrix> haversine_matrix(Span<double> lat, Span<double> lon);

}  // namespace larkspur
