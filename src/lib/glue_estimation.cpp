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
// With `columns`, `coords` holds an R matrix's values as R stores them
// (column by column), laid out row by row here for the engine.
template <typename Measure>
SEXP balance_routine(const char* name, Measure measure, bool columns, SEXP coords, SEXP d, SEXP pi, SEXP sampled) {
  return run_routine(name, [&]() -> SEXP {
    const Span<double> cv = as_double_vector(coords);
    const int dv = as_integer_scalar(d);
    const Span<double> piv = as_double_vector(pi);
    const Span<int> s = as_logical_vector(sampled);
    std::vector<double> rows;
    const Span<double> points =
        columns && rows_of_columns(cv, piv.size(), to_count(dv), rows) ? Span<double>(rows) : cv;
    auto res = measure(points, to_count(dv), piv, to_bools(s));
    check(res);
    return make_double_scalar(res.value());
  });
}

}  // namespace

extern "C" SEXP wrap__spatial_balance_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled) {
  return balance_routine("spatial_balance_rs", spatial_balance, false, coords, d, pi, sampled);
}

extern "C" SEXP wrap__spatial_balance_split_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled) {
  return balance_routine("spatial_balance_split_rs", spatial_balance_split, false, coords, d, pi, sampled);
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

extern "C" SEXP wrap__spatial_balance_matrix_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled) {
  return balance_routine("spatial_balance_matrix_rs", spatial_balance, true, coords, d, pi, sampled);
}

extern "C" SEXP wrap__spatial_balance_split_matrix_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled) {
  return balance_routine("spatial_balance_split_matrix_rs", spatial_balance_split, true, coords, d, pi, sampled);
}

extern "C" SEXP wrap__cube_matrix_rs(SEXP x, SEXP p, SEXP pi, SEXP seed) {
  return run_routine("cube_matrix_rs", [&]() -> SEXP {
    const Span<double> columns = as_double_vector(x);
    const int pv = as_integer_scalar(p);
    const Span<double> piv = as_double_vector(pi);
    const double sv = as_double_scalar(seed);
    std::vector<double> rows;
    const Span<double> xv = rows_of_columns(columns, piv.size(), to_count(pv), rows) ? Span<double>(rows) : columns;
    auto res = cube_sample(xv, to_count(pv), piv, seed_from_double(sv));
    check(res);
    return make_logical_vector(res.value());
  });
}

extern "C" SEXP wrap__local_mean_variance_matrix_rs(SEXP coords, SEXP d, SEXP y, SEXP pi, SEXP sampled, SEXP k) {
  return run_routine("local_mean_variance_matrix_rs", [&]() -> SEXP {
    const Span<double> cv = as_double_vector(coords);
    const int dv = as_integer_scalar(d);
    const Span<double> yv = as_double_vector(y);
    const Span<double> piv = as_double_vector(pi);
    const Span<int> s = as_logical_vector(sampled);
    const int kv = as_integer_scalar(k);
    // A neighbourhood needs at least one neighbour: smaller k count as 1.
    const std::uint64_t neighbours = kv < 1 ? 1 : static_cast<std::uint64_t>(kv);
    auto res = local_mean_variance_columns(cv, to_count(dv), yv, piv, to_bools(s), neighbours);
    check(res);
    return make_double_scalar(res.value());
  });
}
