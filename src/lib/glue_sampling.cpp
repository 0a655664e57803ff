// Glue of the sampling-design routines.
#include "draw_routine.hpp"
#include "frame.hpp"
#include "rng.hpp"
#include "sampling.hpp"
#include "spatial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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
  return draw_routine("local_pivotal_rs", local_pivotal, false, coords, d, pi, seed);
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

// ---- R matrices as R stores them ----
//
// The routines below take an R matrix's values in R's own order (column by
// column), so the R side hands its matrix over without a row-major copy of
// its own; where the engine reads rows, the glue lays them out.

extern "C" SEXP wrap__column_ranges_rs(SEXP x, SEXP p) {
  return run_routine("column_ranges_rs", [&]() -> SEXP {
    const Span<double> values = as_double_vector(x);
    const int cols = as_integer_scalar(p);
    if (cols < 1 || values.size() % static_cast<std::size_t>(cols) != 0) {
      throw CallFailure{"x must hold n x p values"};
    }
    const std::size_t nc = static_cast<std::size_t>(cols), nr = values.size() / nc;
    SEXP out = guarded([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(1 + 2 * nc)); });
    double* to = REAL(out);
    // One pass: the missing values (NA or NaN) are counted, the others give
    // each column's smallest and largest value (the first of equal ones).
    std::size_t missing = 0;
    for (std::size_t j = 0; j < nc; ++j) {
      const double* column = values.data() + j * nr;
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (std::size_t i = 0; i < nr; ++i) {
        const double v = column[i];
        if (std::isnan(v)) {
          ++missing;
          continue;
        }
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
      to[1 + 2 * j] = lo;
      to[2 + 2 * j] = hi;
    }
    to[0] = static_cast<double>(missing);
    return out;
  });
}

extern "C" SEXP wrap__hilbert_order_matrix_rs(SEXP coords, SEXP bits) {
  return run_routine("hilbert_order_matrix_rs", [&]() -> SEXP {
    const Span<double> points = as_double_vector(coords);
    const int resolution = as_integer_scalar(bits);
    // An odd length makes no two columns: empty columns fail the shape check.
    const std::size_t n = points.size() % 2 == 0 ? points.size() / 2 : 0;
    const Span<double> x(points.data(), n), y(points.data() + n, n);
    // Reinterpreted as unsigned: a negative value fails the range check.
    auto res = hilbert_order_columns(x, y, static_cast<std::uint32_t>(resolution));
    check(res);
    const std::vector<std::uint64_t>& order = res.value();
    SEXP out = guarded([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(order.size())); });
    int* to = INTEGER(out);
    for (std::size_t k = 0; k < order.size(); ++k) to[k] = static_cast<int>(order[k] + 1);
    return out;
  });
}

extern "C" SEXP wrap__systematic_sample_rs(SEXP order, SEXP pi, SEXP replicates, SEXP seed) {
  return run_routine("systematic_sample_rs", [&]() -> SEXP {
    const Span<int> positions = as_integer_vector(order);
    const Span<double> probs = as_double_vector(pi);
    const int count = as_integer_scalar(replicates);
    const double seed_value = as_double_scalar(seed);
    // 1-based unit numbers to 0-based indices, widened first: NA and numbers
    // below 1 become indices far above N and fail the permutation check.
    std::vector<std::uint64_t> units(positions.size());
    for (std::size_t k = 0; k < positions.size(); ++k) {
      units[k] = static_cast<std::uint64_t>(static_cast<std::int64_t>(positions[k]) - 1);
    }
    auto res = systematic_replicates(units, probs, to_count(count), seed_from_double(seed_value));
    check(res);
    const std::vector<bool>& rows = res.value();
    const std::size_t n = probs.size(), r = static_cast<std::size_t>(to_count(count));
    SEXP out = guarded([&] { return Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(rows.size())); });
    int* to = LOGICAL(out);
    // Replicate j of unit k moves from row-major k * r + j to column-major j * n + k.
    for (std::size_t j = 0; j < r; ++j) {
      for (std::size_t k = 0; k < n; ++k) to[j * n + k] = rows[k * r + j] ? TRUE : FALSE;
    }
    return out;
  });
}

extern "C" SEXP wrap__local_pivotal_matrix_rs(SEXP coords, SEXP d, SEXP pi, SEXP seed) {
  // The engine reads the columns in place: no row-by-row copy of the points.
  return draw_routine("local_pivotal_matrix_rs", local_pivotal_columns, false, coords, d, pi, seed);
}

extern "C" SEXP wrap__stratum_units_rs(SEXP groups, SEXP h) {
  return run_routine("stratum_units_rs", [&]() -> SEXP {
    const Span<int> codes = as_integer_vector(groups);
    const int levels = as_integer_scalar(h);
    if (levels < 0) throw CallFailure{"h must not be negative"};
    const std::size_t nh = static_cast<std::size_t>(levels);
    // Two passes: the size of each stratum, then its units in increasing
    // order (1-based), each into its own integer vector.
    std::vector<std::size_t> size(nh, 0);
    for (int c : codes) {
      if (c < 1 || c > levels) throw CallFailure{"groups must hold codes from 1 to h"};
      ++size[static_cast<std::size_t>(c - 1)];
    }
    ListBuilder out(nh);
    std::vector<int*> next(nh, nullptr);
    for (std::size_t g = 0; g < nh; ++g) {
      SEXP units = guarded([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(size[g])); });
      out.set(g, units);
      next[g] = INTEGER(units);
    }
    for (std::size_t k = 0; k < codes.size(); ++k) *next[static_cast<std::size_t>(codes[k] - 1)]++ = static_cast<int>(k + 1);
    return out.get();
  });
}

extern "C" SEXP wrap__inclusion_probabilities_strata_rs(SEXP size, SEXP groups, SEXP n) {
  return run_routine("inclusion_probabilities_strata_rs", [&]() -> SEXP {
    const Span<double> sizes = as_double_vector(size);
    const Span<int> codes = as_integer_vector(groups);
    const Span<int> counts = as_integer_vector(n);
    if (codes.size() != sizes.size()) throw CallFailure{"size and groups must have the same length"};
    const StratumUnits strata(codes, counts.size());
    SEXP out = guarded([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(sizes.size())); });
    double* to = REAL(out);
    // Each stratum on its own: its units' sizes in unit order, and their
    // probabilities written back to the same units.
    std::vector<double> part;
    for (std::size_t g = 0; g < counts.size(); ++g) {
      if (counts[g] < 1 || static_cast<std::size_t>(counts[g]) > strata.size(g)) {
        throw CallFailure{"the sample size of a stratum must lie between 1 and its number of units"};
      }
      const std::size_t* units = strata.begin(g);
      part.resize(strata.size(g));
      for (std::size_t i = 0; i < part.size(); ++i) part[i] = sizes[units[i]];
      auto res = inclusion_probabilities(part, to_count(counts[g]));
      check(res);
      const std::vector<double>& pi = res.value();
      for (std::size_t i = 0; i < part.size(); ++i) to[units[i]] = pi[i];
    }
    return out;
  });
}

extern "C" SEXP wrap__systematic_strata_rs(SEXP order, SEXP pi, SEXP groups, SEXP h, SEXP replicates, SEXP seed) {
  return run_routine("systematic_strata_rs", [&]() -> SEXP {
    const Span<int> positions = as_integer_vector(order);
    const Span<double> probs = as_double_vector(pi);
    const Span<int> codes = as_integer_vector(groups);
    const int levels = as_integer_scalar(h);
    const int count = as_integer_scalar(replicates);
    const double seed_value = as_double_scalar(seed);
    const std::size_t n = probs.size();
    if (positions.size() != n || codes.size() != n || levels < 0 || count < 1) {
      throw CallFailure{"order, pi and groups must have one entry per unit, h and replicates fit"};
    }
    const StratumUnits strata(codes, static_cast<std::size_t>(levels));
    // Each unit's place among the units of its stratum (0-based, in unit order).
    std::vector<std::uint64_t> local(n);
    for (std::size_t g = 0; g < static_cast<std::size_t>(levels); ++g) {
      for (std::size_t i = 0; i < strata.size(g); ++i) local[strata.begin(g)[i]] = i;
    }
    const std::size_t r = static_cast<std::size_t>(count);
    SEXP out = guarded([&] { return Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(n * r)); });
    int* to = LOGICAL(out);
    // The order cut into the strata: each unit's place within its stratum,
    // stratum by stratum, in the sequence of the order.
    std::vector<std::uint64_t> along(n);
    std::vector<std::size_t> next(strata.start.begin(), strata.start.end() - 1);
    for (int p : positions) {
      const std::int64_t k = static_cast<std::int64_t>(p) - 1;
      if (k < 0 || static_cast<std::uint64_t>(k) >= n) throw CallFailure{"order must be a permutation of 1..n"};
      const std::size_t g = static_cast<std::size_t>(codes[static_cast<std::size_t>(k)] - 1);
      if (next[g] == strata.start[g + 1]) throw CallFailure{"order must be a permutation of 1..n"};
      along[next[g]++] = local[static_cast<std::size_t>(k)];
    }
    // Stratum g (0-based) with seed seed + g, its replicates written to its
    // units' rows, column by column. A stratum whose probabilities sum to
    // about the number of replicates or less is left to the caller, who
    // judges that sum in its own arithmetic.
    std::vector<double> part;
    for (std::size_t g = 0; g < static_cast<std::size_t>(levels); ++g) {
      const std::size_t* units = strata.begin(g);
      part.resize(strata.size(g));
      long double total = 0.0L;
      for (std::size_t i = 0; i < part.size(); ++i) {
        part[i] = probs[units[i]];
        total += part[i];
      }
      if (!(static_cast<double>(total) >= static_cast<double>(count) + 1e-6 * std::max(1.0, static_cast<double>(total)))) {
        throw CallFailure{"the inclusion probabilities of a stratum sum to about the number of replicates or less"};
      }
      const Span<std::uint64_t> stratum_order(along.data() + strata.start[g], strata.size(g));
      const double stratum_seed = (seed_value + static_cast<double>(g + 1)) - 1.0;
      auto res = systematic_replicates(stratum_order, part, to_count(count), seed_from_double(stratum_seed));
      check(res);
      const std::vector<bool>& rows = res.value();
      for (std::size_t j = 0; j < r; ++j) {
        for (std::size_t i = 0; i < part.size(); ++i) to[j * n + units[i]] = rows[i * r + j] ? TRUE : FALSE;
      }
    }
    return out;
  });
}
