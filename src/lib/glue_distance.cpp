// Glue of the travel-matrix routine.
#include <cstddef>

#include "distance.hpp"
#include "frame.hpp"

using namespace larkspur;
using namespace larkspur::r;

namespace {

// An R vector held from the garbage collector while the engine fills it, so
// that the matrix is written once, straight into R's memory.
class HeldVector {
 public:
  HeldVector(SEXPTYPE type, std::size_t length) {
    sexp_ = guarded([&] { return Rf_allocVector(type, static_cast<R_xlen_t>(length)); });
    RLock lock;
    R_PreserveObject(sexp_);
  }
  ~HeldVector() {
    RLock lock;
    R_ReleaseObject(sexp_);
  }
  HeldVector(const HeldVector&) = delete;
  HeldVector& operator=(const HeldVector&) = delete;
  SEXP get() const { return sexp_; }
  double* real() const {
    RLock lock;
    return REAL(sexp_);
  }

 private:
  SEXP sexp_;
};

}  // namespace

extern "C" SEXP wrap__travel_matrix_rs(SEXP a, SEXP b, SEXP method) {
  return run_routine("travel_matrix_rs", [&]() -> SEXP {
    const Span<double> av = as_double_vector(a);
    const Span<double> bv = as_double_vector(b);
    const std::string m = as_string_scalar(method);
    const bool haversine = m == "haversine";
    if (!haversine && m != "euclidean") fail("unknown method " + m);
    check(haversine ? check_haversine(av, bv) : check_euclidean(av, bv));
    const std::size_t n = av.size();
    HeldVector out(REALSXP, n * n);
    double* values = n == 0 ? nullptr : out.real();
    check(haversine ? fill_haversine(av, bv, values) : fill_euclidean(av, bv, values));
    return out.get();
  });
}
