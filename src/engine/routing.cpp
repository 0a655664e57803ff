#include "routing.hpp"

#include <cmath>

#include "format.hpp"
#include "rng.hpp"

namespace larkspur {

// ---- problem validation and argument reading (route search) ----

// ---- route planning, successive calls, call-back modelling ----

Result<std::vector<std::uint64_t>> simulate_calls(Span<double> contact, std::uint64_t max_calls,
                                                  std::uint64_t seed) {
  for (double p : contact) {
    if (!(p >= 0.0 && p <= 1.0)) return engine_error("contact probabilities must be in [0, 1]");
  }
  if (max_calls == 0) return engine_error("at least one call is needed");
  std::vector<std::uint64_t> first_call(contact.size(), 0);
  if (contact.empty()) return first_call;
  EngineRng rng = EngineRng::from_seed(seed);
  for (std::size_t i = 0; i < contact.size(); ++i) {
    const double p = contact[i];
    std::uint64_t first = 0;
    // Draws continue after completion so that a unit's outcome depends on its
    // position only, not on the probabilities of the units before it.
    for (std::uint64_t call = 1; call <= max_calls; ++call) {
      const double u = rng.next_f64();
      if (first == 0 && p > u) first = call;
      if (call == max_calls) break;  // max_calls may be the largest count
    }
    first_call[i] = first;
  }
  return first_call;
}

Result<CallbackFactors> callback_factors(double contact, std::uint64_t max_calls) {
  if (!(contact >= 0.0 && contact <= 1.0)) return engine_error("the contact probability must be in [0, 1]");
  if (max_calls == 0) return engine_error("at least one call is needed");
  const double q = 1.0 - contact;
  CallbackFactors f;
  for (std::uint64_t k = 0; k < max_calls; ++k) {
    const double w = std::pow(q, static_cast<double>(k));
    f.visits += w;
    f.travel += std::sqrt(w);
  }
  f.completed = 1.0 - std::pow(q, static_cast<double>(max_calls));
  return f;
}

}  // namespace larkspur
