// Glue of the estimation routines, the spatial balance measure and the cube
// method.
#include "balance.hpp"
#include "draw_routine.hpp"
#include "estimation.hpp"
#include "frame.hpp"
#include "rng.hpp"

#include <cmath>

using namespace larkspur;
using namespace larkspur::r;

// Horvitz-Thompson total from the y values, the inclusion probabilities and a logical selection
// vector. The logical vector is turned into bools, and the engine returns a single double.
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

namespace {

// The local-mean variance from coordinates row by row or, with the columns
// estimator, as R stores a matrix; the arguments are read the same way.
template <typename Estimator>
SEXP local_mean_routine(const char* name, Estimator estimator, SEXP coords, SEXP d, SEXP y, SEXP pi, SEXP sampled,
                        SEXP k) {
  // Here estimator is either local_mean_variance or local_mean_variance_columns, and each wrapper
  // below fixes which one is used.
  return run_routine(name, [&]() -> SEXP {
    const Span<double> cv = as_double_vector(coords);
    const int dv = as_integer_scalar(d);
    const Span<double> yv = as_double_vector(y);
    const Span<double> piv = as_double_vector(pi);
    const Span<int> s = as_logical_vector(sampled);
    const int kv = as_integer_scalar(k);
    // A neighbourhood needs at least one neighbour: smaller k count as 1.
    const std::uint64_t neighbours = kv < 1 ? 1 : static_cast<std::uint64_t>(kv);
    auto res = estimator(cv, to_count(dv), yv, piv, to_bools(s), neighbours);
    check(res);
    return make_double_scalar(res.value());
  });
}

}  // namespace

extern "C" SEXP wrap__local_mean_variance_rs(SEXP coords, SEXP d, SEXP y, SEXP pi, SEXP sampled, SEXP k) {
  return local_mean_routine("local_mean_variance_rs", local_mean_variance, coords, d, y, pi, sampled, k);
}

// Unlike the sizes in the allocation glue, big_n is not clamped. A negative value or NA (INT_MIN)
// reaches srs_variance as a negative int64, and the engine must reject it.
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
    // rows stays empty unless the column layout is requested and rows_of_columns succeeds. In that
    // case points views rows, so rows must not be resized while points is in use.
    std::vector<double> rows;
    const Span<double> points =
        columns && rows_of_columns(cv, piv.size(), to_count(dv), rows) ? Span<double>(rows) : cv;
    auto res = measure(points, to_count(dv), piv, to_bools(s));
    check(res);
    return make_double_scalar(res.value());
  });
}

}  // namespace

// The false flag means coords already hold one point after another.
extern "C" SEXP wrap__spatial_balance_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled) {
  return balance_routine("spatial_balance_rs", spatial_balance, false, coords, d, pi, sampled);
}

extern "C" SEXP wrap__spatial_balance_split_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled) {
  return balance_routine("spatial_balance_split_rs", spatial_balance_split, false, coords, d, pi, sampled);
}

// draw_routine handles cube_sample. The false flag means the row-by-row layout, while the true
// flag of wrap__cube_matrix_rs means an R matrix.
extern "C" SEXP wrap__cube_rs(SEXP x, SEXP p, SEXP pi, SEXP seed) {
  return draw_routine("cube_rs", cube_sample, false, x, p, pi, seed);
}

extern "C" SEXP wrap__spatial_balance_matrix_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled) {
  return balance_routine("spatial_balance_matrix_rs", spatial_balance, true, coords, d, pi, sampled);
}

extern "C" SEXP wrap__spatial_balance_split_matrix_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled) {
  return balance_routine("spatial_balance_split_matrix_rs", spatial_balance_split, true, coords, d, pi, sampled);
}

extern "C" SEXP wrap__cube_matrix_rs(SEXP x, SEXP p, SEXP pi, SEXP seed) {
  return draw_routine("cube_matrix_rs", cube_sample, true, x, p, pi, seed);
}

extern "C" SEXP wrap__local_mean_variance_matrix_rs(SEXP coords, SEXP d, SEXP y, SEXP pi, SEXP sampled, SEXP k) {
  return local_mean_routine("local_mean_variance_matrix_rs", local_mean_variance_columns, coords, d, y, pi, sampled,
                            k);
}

// Runs the cube method separately in each stratum. It gathers a stratum's rows from the
// column-major matrix x, draws that stratum with its own seed, and writes the chosen flags back at
// the units' original positions in one logical vector of length n.
extern "C" SEXP wrap__cube_strata_rs(SEXP x, SEXP p, SEXP pi, SEXP groups, SEXP h, SEXP seed) {
  return run_routine("cube_strata_rs", [&]() -> SEXP {
    const Span<double> columns = as_double_vector(x);
    const int pv = as_integer_scalar(p);
    const Span<double> piv = as_double_vector(pi);
    const Span<int> codes = as_integer_vector(groups);
    const int levels = as_integer_scalar(h);
    const double sv = as_double_scalar(seed);
    const std::size_t n = piv.size();
    // pv < 1 is tested first, so the divisions that follow never divide by zero. For example, with
    // n = 4 and p = 2, x must hold 8 values. With 9 values, 9 / 2 = 4 passes the first test, but 9
    // % 2 = 1 fails the second.
    if (pv < 1 || levels < 0 || codes.size() != n || columns.size() / static_cast<std::size_t>(pv) != n ||
        columns.size() % static_cast<std::size_t>(pv) != 0) {
      throw CallFailure{"x must be n x p, groups of length n"};
    }
    const std::size_t nc = static_cast<std::size_t>(pv);
    const StratumUnits strata(codes, static_cast<std::size_t>(levels));
    SEXP out = guarded([&] { return Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(n)); });
    int* to = LOGICAL(out);
    // Stratum g (0-based) with seed seed + g: its rows laid out row by row.
    std::vector<double> rows, part;
    for (std::size_t g = 0; g < static_cast<std::size_t>(levels); ++g) {
      const std::size_t* units = strata.begin(g);
      const std::size_t m = strata.size(g);
      rows.resize(m * nc);
      part.resize(m);
      for (std::size_t i = 0; i < m; ++i) {
        part[i] = piv[units[i]];
        // Column-major indexing: with n = 4, unit 2's value in column 1 is columns[1 * 4 + 2] =
        // columns[6].
        for (std::size_t c = 0; c < nc; ++c) rows[i * nc + c] = columns[c * n + units[i]];
      }
      // With seed 10, stratum 0 gets seed 10 and stratum 2 gets seed 12, so every stratum draws
      // from a different stream.
      const double stratum_seed = (sv + static_cast<double>(g + 1)) - 1.0;
      auto res = cube_sample(rows, to_count(pv), part, seed_from_double(stratum_seed));
      check(res);
      const std::vector<bool>& chosen = res.value();
      // Each stratum writes only its own units, each at the unit's original row.
      for (std::size_t i = 0; i < m; ++i) to[units[i]] = chosen[i] ? TRUE : FALSE;
    }
    return out;
  });
}

// Sums the local-mean variance over strata. Each stratum's variance is computed from its sampled
// units alone, with every one of them marked as selected.
extern "C" SEXP wrap__local_mean_variance_strata_rs(SEXP coords, SEXP d, SEXP y, SEXP pi, SEXP sampled, SEXP groups,
                                                    SEXP h, SEXP k) {
  return run_routine("local_mean_variance_strata_rs", [&]() -> SEXP {
    const Span<double> cv = as_double_vector(coords);
    const int dv = as_integer_scalar(d);
    const Span<double> yv = as_double_vector(y);
    const Span<double> piv = as_double_vector(pi);
    const Span<int> s = as_logical_vector(sampled);
    const Span<int> codes = as_integer_vector(groups);
    const int levels = as_integer_scalar(h);
    const int kv = as_integer_scalar(k);
    // A neighbourhood needs at least one neighbour: smaller k count as 1.
    const std::uint64_t neighbours = kv < 1 ? 1 : static_cast<std::uint64_t>(kv);
    const std::vector<bool> chosen = to_bools(s);
    // The checks of the estimator over the whole frame, then each stratum's
    // sampled units alone.
    check(check_sample_inputs(yv, piv, chosen));
    const std::size_t n = yv.size();
    // dv < 1 is tested before the divisions. coords is read as an n x d matrix in R's column-major
    // order, as in cube_strata_rs.
    if (dv < 1 || cv.size() % static_cast<std::size_t>(dv) != 0 || cv.size() / static_cast<std::size_t>(dv) != n ||
        codes.size() != n || levels < 0) {
      throw CallFailure{"coords must be n x d, groups of length n"};
    }
    // Coordinates are checked for the whole frame here because the loop passes only sampled rows
    // to the estimator.
    for (double c : cv) {
      if (!std::isfinite(c)) throw CallFailure{"coordinates must be finite"};
    }
    const std::size_t nd = static_cast<std::size_t>(dv);
    const StratumUnits strata(codes, static_cast<std::size_t>(levels));
    double total = 0.0;
    std::vector<double> rows, ys, ps;
    for (std::size_t g = 0; g < static_cast<std::size_t>(levels); ++g) {
      rows.clear();
      ys.clear();
      ps.clear();
      const std::size_t* units = strata.begin(g);
      for (std::size_t i = 0; i < strata.size(g); ++i) {
        const std::size_t u = units[i];
        // Unsampled units are left out, so rows, ys and ps hold only the stratum's sample.
        if (!chosen[u]) continue;
        for (std::size_t c = 0; c < nd; ++c) rows.push_back(cv[c * n + u]);
        ys.push_back(yv[u]);
        ps.push_back(piv[u]);
      }
      // A stratum with no sampled units or with a single one fails the whole call instead of being
      // skipped.
      if (ys.size() < 2) throw CallFailure{"a stratum holds fewer than two sampled units"};
      // ys already holds only sampled units, so the selection passed is all true, with one entry
      // per kept unit.
      auto res = local_mean_variance(rows, to_count(dv), ys, ps, std::vector<bool>(ys.size(), true), neighbours);
      check(res);
      // The strata are independent, so the total is the plain sum of their variances. With levels
      // = 0 the loop does not run, and the result is 0.
      total = total + res.value();
    }
    return make_double_scalar(total);
  });
}
