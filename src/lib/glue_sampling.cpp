// Glue of the sampling-design routines.
#include "frame.hpp"
#include "sampling.hpp"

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
