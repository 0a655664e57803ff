// Glue shared by the seeded sampling designs that take points (or balancing
// columns) and inclusion probabilities and return the selection: the local
// pivotal method and the cube method, each from a row-major vector or from
// an R matrix as R stores it.
#pragma once

#include <vector>

#include "frame.hpp"
#include "rng.hpp"

namespace larkspur {
namespace r {

// `draw(points, d, pi, seed)` gives the selection. With `columns`, `coords`
// holds an R matrix column by column, laid out row by row here for an
// engine operation that reads rows (an operation that reads the columns in
// place is given them as they are, with `columns` false).
template <typename Draw>
SEXP draw_routine(const char* name, Draw draw, bool columns, SEXP coords, SEXP d, SEXP pi, SEXP seed) {
  return run_routine(name, [&]() -> SEXP {
    const Span<double> given = as_double_vector(coords);
    const int dims = as_integer_scalar(d);
    const Span<double> probs = as_double_vector(pi);
    const double seed_value = as_double_scalar(seed);
    std::vector<double> rows;
    const Span<double> points =
        columns && rows_of_columns(given, probs.size(), to_count(dims), rows) ? Span<double>(rows) : given;
    auto res = draw(points, to_count(dims), probs, seed_from_double(seed_value));
    check(res);
    return make_logical_vector(res.value());
  });
}

}  // namespace r
}  // namespace larkspur
