// Glue of the sampling-design routines.
#include "frame.hpp"
#include "rng.hpp"
#include "sampling.hpp"
#include "spatial.hpp"

using namespace larkspur;
using namespace larkspur::r;

extern "C" SEXP wrap__inclusion_probabilities_rs(SEXP size, SEXP n) {
  return run_routine("inclusion_probabilities_rs", [&]() -> SEXP {
    const Span<double> sizes = as_double_vector(size);
    const int count = as_integer_scalar(n);
    auto res = inclusion_probabilities(sizes, to_count(count));
    check(res);
    return make_double_vector(res.value());
  });
}

extern "C" SEXP wrap__local_pivotal_rs(SEXP coords, SEXP d, SEXP pi, SEXP seed) {
  return run_routine("local_pivotal_rs", [&]() -> SEXP {
    const Span<double> points = as_double_vector(coords);
    const int dims = as_integer_scalar(d);
    const Span<double> probs = as_double_vector(pi);
    const double seed_value = as_double_scalar(seed);
    auto res = local_pivotal(points, to_count(dims), probs, seed_from_double(seed_value));
    check(res);
    return make_logical_vector(res.value());
  });
}

extern "C" SEXP wrap__hilbert_order_rs(SEXP coords, SEXP bits) {
  return run_routine("hilbert_order_rs", [&]() -> SEXP {
    const Span<double> points = as_double_vector(coords);
    const int resolution = as_integer_scalar(bits);
    // Reinterpreted as unsigned: a negative value fails the range check.
    auto res = hilbert_order(points, static_cast<std::uint32_t>(resolution));
    check(res);
    const std::vector<std::uint64_t>& order = res.value();
    std::vector<int> out(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) out[k] = static_cast<int>(order[k]);
    return make_integer_vector(out);
  });
}

extern "C" SEXP wrap__systematic_replicates_rs(SEXP order, SEXP pi, SEXP replicates, SEXP seed) {
  return run_routine("systematic_replicates_rs", [&]() -> SEXP {
    const Span<int> positions = as_integer_vector(order);
    const Span<double> probs = as_double_vector(pi);
    const int count = as_integer_scalar(replicates);
    const double seed_value = as_double_scalar(seed);
    const std::vector<std::uint64_t> units = to_counts(positions);
    auto res = systematic_replicates(units, probs, to_count(count), seed_from_double(seed_value));
    check(res);
    return make_logical_vector(res.value());
  });
}

extern "C" SEXP wrap__row_major_rs(SEXP x, SEXP n, SEXP p) {
  return run_routine("row_major_rs", [&]() -> SEXP {
    const Span<double> values = as_double_vector(x);
    const int rows = as_integer_scalar(n);
    const int cols = as_integer_scalar(p);
    if (rows < 0 || cols < 0 || static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) != values.size()) {
      throw CallFailure{"x must hold n x p values"};
    }
    const std::size_t nr = static_cast<std::size_t>(rows), nc = static_cast<std::size_t>(cols);
    SEXP out = guarded([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size())); });
    double* to = REAL(out);
    // Column by column: each read runs along memory, each write strides by p.
    for (std::size_t j = 0; j < nc; ++j) {
      const double* from = values.data() + j * nr;
      for (std::size_t i = 0; i < nr; ++i) to[i * nc + j] = from[i];
    }
    return out;
  });
}
