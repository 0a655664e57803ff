// Glue of the routing and call-back routines.
#include <cstdint>
#include <vector>

#include "frame.hpp"
#include "rng.hpp"
#include "routing.hpp"

using namespace larkspur;
using namespace larkspur::r;

namespace {

// A call count below 1 means no call at all.
std::uint64_t call_count(int value) { return value < 1 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

extern "C" SEXP wrap__simulate_calls_rs(SEXP contact, SEXP max_calls, SEXP seed) {
  return run_routine("simulate_calls_rs", [&]() -> SEXP {
    const Span<double> p = as_double_vector(contact);
    const int calls = as_integer_scalar(max_calls);
    const double s = as_double_scalar(seed);
    auto res = simulate_calls(p, call_count(calls), seed_from_double(s));
    check(res);
    std::vector<int> out(res.value().size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int>(static_cast<std::uint32_t>(res.value()[i]));
    return make_integer_vector(out);
  });
}

extern "C" SEXP wrap__callback_factors_rs(SEXP contact, SEXP max_calls) {
  return run_routine("callback_factors_rs", [&]() -> SEXP {
    const double p = as_double_scalar(contact);
    const int calls = as_integer_scalar(max_calls);
    auto res = callback_factors(p, call_count(calls));
    check(res);
    NamedList out({"visits", "travel", "completed"});
    out.set(0, make_double_scalar(res.value().visits));
    out.set(1, make_double_scalar(res.value().travel));
    out.set(2, make_double_scalar(res.value().completed));
    return out.finish();
  });
}
