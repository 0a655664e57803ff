// Glue of the allocation routines.
#include <cstdint>
#include <string>
#include <vector>

#include "allocation.hpp"
#include "frame.hpp"

using namespace larkspur;
using namespace larkspur::r;

namespace {

// Stratum and population sizes: an entry below 1 (NA included) is read as
// 0, which the engine then rejects with its own message.
std::uint64_t size_or_zero(int value) { return value < 1 ? 0 : static_cast<std::uint64_t>(value); }

std::vector<std::uint64_t> sizes_or_zero(Span<int> values) {
  std::vector<std::uint64_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = size_or_zero(values[i]);
  return out;
}

// Sample sizes never exceed the population sizes, which came from R integers.
std::vector<int> to_r_integers(const std::vector<std::uint64_t>& values) {
  std::vector<int> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    LARKSPUR_CHECK(values[i] <= 2147483647u, "sample size does not fit an R integer");
    out[i] = static_cast<int>(values[i]);
  }
  return out;
}

}  // namespace

extern "C" SEXP wrap__allocate_rs(SEXP size, SEXP sd, SEXP cost, SEXP target, SEXP mode) {
  return run_routine("allocate_rs", [&]() -> SEXP {
    const Span<int> sizes = as_integer_vector(size);
    const Span<double> sds = as_double_vector(sd);
    const Span<double> costs = as_double_vector(cost);
    const double goal = as_double_scalar(target);
    const std::string m = as_string_scalar(mode);
    if (sizes.size() != sds.size() || sizes.size() != costs.size()) {
      fail("size, sd and cost must have the same length");
    }
    std::vector<StratumSpec> strata(sizes.size());
    for (std::size_t h = 0; h < strata.size(); ++h) strata[h] = {size_or_zero(sizes[h]), sds[h], costs[h]};
    Result<StratifiedAllocation> res = engine_error("");
    if (m == "budget") {
      res = allocate_for_budget(strata, goal);
    } else if (m == "variance") {
      res = allocate_for_variance(strata, goal);
    } else {
      fail("unknown mode " + m);
    }
    check(res);
    const StratifiedAllocation& a = res.value();
    NamedList out({"n", "cost", "variance", "bounded"});
    out.set(0, make_integer_vector(to_r_integers(a.n)));
    out.set(1, make_double_scalar(a.cost));
    out.set(2, make_double_scalar(a.variance));
    out.set(3, make_logical_scalar(a.bounded));
    return out.finish();
  });
}
