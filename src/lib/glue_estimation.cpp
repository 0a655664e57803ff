// Glue of the estimation routines, the spatial balance measure and the cube
// method.
#include "balance.hpp"
#include "estimation.hpp"
#include "frame.hpp"
#include "rng.hpp"

using namespace larkspur;
using namespace larkspur::r;

extern "C" SEXP wrap__ht_total_rs(SEXP y, SEXP pi, SEXP sampled) {
  return run_routine("ht_total_rs", [&]() -> SEXP {
    const Span<double> yv = as_double_vector(y);
    const Span<double> piv = as_double_vector(pi);
    const Span<int> s = as_logical_vector(sampled);
    auto res = ht_total(yv, piv, to_bools(s));
    check(res);
    return make_double_scalar(res.value());
  });
}

extern "C" SEXP wrap__local_mean_variance_rs(SEXP coords, SEXP d, SEXP y, SEXP pi, SEXP sampled, SEXP k) {
  return run_routine("local_mean_variance_rs", [&]() -> SEXP {
    const Span<double> cv = as_double_vector(coords);
    const int dv = as_integer_scalar(d);
    const Span<double> yv = as_double_vector(y);
    const Span<double> piv = as_double_vector(pi);
    const Span<int> s = as_logical_vector(sampled);
    const int kv = as_integer_scalar(k);
    // A neighbourhood needs at least one neighbour: smaller k count as 1.
    const std::uint64_t neighbours = kv < 1 ? 1 : static_cast<std::uint64_t>(kv);
    auto res = local_mean_variance(cv, to_count(dv), yv, piv, to_bools(s), neighbours);
    check(res);
    return make_double_scalar(res.value());
  });
}

extern "C" SEXP wrap__srs_variance_rs(SEXP y, SEXP sampled, SEXP big_n) {
  return run_routine("srs_variance_rs", [&]() -> SEXP {
    const Span<double> yv = as_double_vector(y);
    const Span<int> s = as_logical_vector(sampled);
    const int nv = as_integer_scalar(big_n);
    auto res = srs_variance(yv, to_bools(s), static_cast<std::int64_t>(nv));
    check(res);
    return make_double_scalar(res.value());
  });
}

namespace {

// The two balance routines take the same arguments and differ only in how
// a unit equally near to several sample units is counted.
template <typename Measure>
SEXP balance_routine(const char* name, Measure measure, SEXP coords, SEXP d, SEXP pi, SEXP sampled) {
  return run_routine(name, [&]() -> SEXP {
    const Span<double> cv = as_double_vector(coords);
    const int dv = as_integer_scalar(d);
    const Span<double> piv = as_double_vector(pi);
    const Span<int> s = as_logical_vector(sampled);
    auto res = measure(cv, to_count(dv), piv, to_bools(s));
    check(res);
    return make_double_scalar(res.value());
  });
}

}  // namespace

extern "C" SEXP wrap__spatial_balance_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled) {
  return balance_routine("spatial_balance_rs", spatial_balance, coords, d, pi, sampled);
}

extern "C" SEXP wrap__spatial_balance_split_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled) {
  return balance_routine("spatial_balance_split_rs", spatial_balance_split, coords, d, pi, sampled);
}

extern "C" SEXP wrap__cube_rs(SEXP x, SEXP p, SEXP pi, SEXP seed) {
  return run_routine("cube_rs", [&]() -> SEXP {
    const Span<double> xv = as_double_vector(x);
    const int pv = as_integer_scalar(p);
    const Span<double> piv = as_double_vector(pi);
    const double sv = as_double_scalar(seed);
    auto res = cube_sample(xv, to_count(pv), piv, seed_from_double(sv));
    check(res);
    return make_logical_vector(res.value());
  });
}
