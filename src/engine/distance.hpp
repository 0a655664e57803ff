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
  // The same checks on values held by the caller, which the matrix reads in
  // place: they must stay alive and unchanged while the matrix is used.
  static Result<TravelMatrix> view_of(std::uint64_t n, Span<double> values);

  TravelMatrix() = default;
  TravelMatrix(const TravelMatrix& other)
      : values_(other.values_), data_(other.owned() ? values_.data() : other.data_), n_(other.n_) {}
  TravelMatrix(TravelMatrix&& other) noexcept
      : values_(std::move(other.values_)), data_(other.data_), n_(other.n_) {
    other.data_ = nullptr;
    other.n_ = 0;
  }
  TravelMatrix& operator=(const TravelMatrix& other) {
    if (this != &other) {
      values_ = other.values_;
      data_ = other.owned() ? values_.data() : other.data_;
      n_ = other.n_;
    }
    return *this;
  }
  TravelMatrix& operator=(TravelMatrix&& other) noexcept {
    if (this != &other) {
      values_ = std::move(other.values_);
      data_ = other.data_;
      n_ = other.n_;
      other.data_ = nullptr;
      other.n_ = 0;
    }
    return *this;
  }

  // Cost of travelling from node i to node j. Callers validate node numbers;
  // an index outside the matrix is an internal failure.
  double cost(std::uint64_t i, std::uint64_t j) const {
    LARKSPUR_CHECK(i < n_ && j < n_, "travel matrix index out of range");
    return data_[i * n_ + j];
  }
  // Unchecked access for hot loops whose indices are already validated.
  double at(std::size_t i, std::size_t j) const noexcept { return data_[i * n_ + j]; }
  const double* row(std::size_t i) const noexcept { return data_ + i * n_; }

  // |cost(i, j) - cost(j, i)| <= 1e-12 for every pair; NaN differences fail.
  bool is_symmetric() const noexcept;

  std::uint64_t n() const noexcept { return n_; }
  // The n*n values, row-major.
  Span<double> values() const noexcept { return Span<double>(data_, static_cast<std::size_t>(n_ * n_)); }

 private:
  friend Result<TravelMatrix> euclidean_matrix(Span<double>, Span<double>);
  friend Result<TravelMatrix> haversine_matrix(Span<double>, Span<double>);
  TravelMatrix(std::uint64_t n, std::vector<double> values)
      : values_(std::move(values)), data_(values_.data()), n_(n) {}
  TravelMatrix(std::uint64_t n, const double* values) : data_(values), n_(n) {}
  // Whether the values are the matrix's own (a moved vector keeps its buffer).
  bool owned() const noexcept { return data_ == values_.data(); }

  std::vector<double> values_;  // empty for a view
  const double* data_ = nullptr;
  std::uint64_t n_ = 0;
};

// Planar distances; symmetric with a zero diagonal.
Result<TravelMatrix> euclidean_matrix(Span<double> x, Span<double> y);

// Great-circle distances in kilometres from latitudes and longitudes in degrees.
Result<TravelMatrix> haversine_matrix(Span<double> lat, Span<double> lon);

// The two builders in two steps, for callers that hold the matrix's memory
// themselves: the checks of the coordinates (nothing when they pass), then
// the n*n row-major values written into `values` (the distances beyond any
// double and a cancelled call fail here). The builders above are these two.
Status check_euclidean(Span<double> x, Span<double> y);
Status fill_euclidean(Span<double> x, Span<double> y, double* values);
Status check_haversine(Span<double> lat, Span<double> lon);
Status fill_haversine(Span<double> lat, Span<double> lon, double* values);

}  // namespace larkspur
