// Glue of the travel-matrix routine.
#include "distance.hpp"
#include "frame.hpp"

using namespace larkspur;
using namespace larkspur::r;

extern "C" SEXP wrap__travel_matrix_rs(SEXP a, SEXP b, SEXP method) {
  return run_routine("travel_matrix_rs", [&]() -> SEXP {
    const Span<double> av = as_double_vector(a);
    const Span<double> bv = as_double_vector(b);
    const std::string m = as_string_scalar(method);
    Result<TravelMatrix> res = engine_error("");
    if (m == "haversine") {
      res = haversine_matrix(av, bv);
    } else if (m == "euclidean") {
      res = euclidean_matrix(av, bv);
    } else {
      fail("unknown method " + m);
    }
    check(res);
    return make_double_vector(res.value().values());
  });
}
