#include "routing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "format.hpp"
#include "rng.hpp"
#include "vrp.hpp"

namespace larkspur {

// ---- problem validation and argument reading (route search) ----

Result<std::vector<double>> check_node_values(std::uint64_t n, Span<double> values, const char* name) {
  if (values.empty()) return std::vector<double>(static_cast<std::size_t>(n), 0.0);
  if (values.size() != n) return engine_error(std::string(name) + " must have one entry per node of the matrix");
  for (double v : values) {
    if (!std::isfinite(v) || v < 0) return engine_error(std::string(name) + " must be finite and non-negative");
  }
  return values.to_vector();
}

Result<VrpInstance> validate_route_problem(const TravelMatrix& matrix, const Fleet& fleet,
                                           Span<std::uint64_t> units, Span<double> service,
                                           Span<double> demand, const RouteLimits& limits,
                                           const SearchOptions& options) {
  const std::uint64_t n = matrix.n();
  if (fleet.depots.empty() || fleet.routes_available.size() != fleet.depots.size())
    return engine_error("the fleet needs at least one depot, with a number of routes available for each");
  if (!std::isfinite(fleet.fixed_cost) || fleet.fixed_cost < 0)
    return engine_error("the fixed cost per route must be finite and non-negative");

  // One pass over the units per depot, each with a fresh set of seen units:
  // a stamp per node marks the pass that last saw it.
  std::vector<std::size_t> seen_in_pass(static_cast<std::size_t>(n), 0);
  for (std::size_t k = 0; k < fleet.depots.size(); ++k) {
    const std::uint64_t d = fleet.depots[k];
    if (d >= n) return engine_error("depot index " + format_u64(d) + " is out of range for " + format_u64(n) + " units");
    if (units.empty()) return engine_error("no units to route");
    const std::size_t pass = k + 1;
    for (std::uint64_t u : units) {
      if (u >= n) return engine_error("unit index " + format_u64(u) + " is out of range for " + format_u64(n) + " units");
      if (u == d) return engine_error("the depot cannot be one of the units to visit");
      std::size_t& stamp = seen_in_pass[static_cast<std::size_t>(u)];
      if (stamp == pass) return engine_error("unit " + format_u64(u) + " appears twice");
      stamp = pass;
    }
  }
  {
    std::vector<bool> is_depot(static_cast<std::size_t>(n), false);
    for (std::uint64_t d : fleet.depots) {
      if (is_depot[static_cast<std::size_t>(d)]) return engine_error("depots must be distinct");
      is_depot[static_cast<std::size_t>(d)] = true;
    }
  }
  for (std::uint64_t r : fleet.routes_available) {
    if (r < 1) return engine_error("every depot needs at least one route available");
  }
  if (!(options.alpha >= 0 && options.alpha <= 1)) return engine_error("alpha must be in [0, 1]");
  if (options.iterations == 0 && !std::isfinite(options.time_limit))
    return engine_error("iterations must be at least 1");
  if (!(options.time_limit > 0)) return engine_error("time_limit must be positive");
  if (!(limits.max_stops >= 1 && limits.max_length > 0 && limits.capacity >= 0))
    return engine_error("route limits must allow at least one stop");
  auto service_values = check_node_values(n, service, "service times");
  if (!service_values.ok()) return service_values.error();
  auto demand_values = check_node_values(n, demand, "demands");
  if (!demand_values.ok()) return demand_values.error();

  const bool symmetric = matrix.is_symmetric();
  VrpInstance instance = VrpInstance::build(matrix, fleet.depots, fleet.routes_available, fleet.fixed_cost, units,
                                            service_values.value(), demand_values.value(), limits, symmetric);
  for (std::uint64_t u : units) {
    bool servable = false;
    for (std::uint64_t d : fleet.depots) {
      if (matrix.cost(d, u) + matrix.cost(u, d) + instance.service[u] <= limits.max_length + 1e-9 &&
          instance.demand[u] <= limits.capacity + 1e-9) {
        servable = true;
        break;
      }
    }
    if (!servable) return engine_error("some unit cannot be served within the route limits");
  }
  return instance;
}

namespace {

// An R integer node number widened with its sign: -1 becomes 2^64 - 1.
std::uint64_t widen(int value) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)); }

// A count given as a double, truncated toward zero and saturating.
std::uint64_t truncated_count(double value) {
  if (value >= 18446744073709551616.0) return NO_LIMIT;
  return static_cast<std::uint64_t>(value);
}

double limit_or_none(double value) {
  return std::isfinite(value) ? value : std::numeric_limits<double>::infinity();
}

}  // namespace

Result<RouteProblem> read_route_arguments(const RouteArguments& args) {
  if (args.n < 0) return engine_error("the number of nodes n must not be negative");
  auto matrix = TravelMatrix::from_values(static_cast<std::uint64_t>(args.n), args.matrix.to_vector());
  if (!matrix.ok()) return matrix.error();

  Fleet fleet;
  fleet.depots.reserve(args.depots.size());
  for (int d : args.depots) fleet.depots.push_back(widen(d));
  fleet.routes_available.reserve(args.routes_available.size());
  for (double r : args.routes_available) {
    fleet.routes_available.push_back(!std::isfinite(r) || r < 0 ? NO_LIMIT : truncated_count(r));
  }
  fleet.fixed_cost = args.fixed_cost;

  std::vector<std::uint64_t> units;
  units.reserve(args.units.size());
  for (int u : args.units) units.push_back(widen(u));

  RouteLimits limits;
  limits.max_length = limit_or_none(args.max_length);
  if (!std::isfinite(args.max_stops)) {
    limits.max_stops = NO_LIMIT;
  } else if (args.max_stops < 0) {
    limits.max_stops = 0;
  } else {
    limits.max_stops = truncated_count(args.max_stops);
  }
  limits.capacity = limit_or_none(args.capacity);

  SearchOptions options;
  options.iterations = widen(args.iterations);
  options.time_limit = limit_or_none(args.time_limit);
  options.certify_time = std::isfinite(args.certify_time) && args.certify_time > 0 ? args.certify_time : 0.0;
  options.alpha = args.alpha;
  options.seed = seed_from_double(args.seed);

  return RouteProblem{std::move(matrix).value(), std::move(fleet), std::move(units), args.service.to_vector(),
                      args.demand.to_vector(),   limits,           options};
}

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

// ---- exact solver for small instances ----

std::optional<ExactSolution> solve_small_exactly(const VrpInstance& instance, Span<std::uint64_t> units) {
  const std::size_t m = units.size();
  if (m == 0 || m > EXACT_MAX_UNITS) return std::nullopt;
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr std::uint8_t none = 0xff;
  const std::size_t masks = std::size_t{1} << m;
  const std::size_t depot_count = instance.depots.size();

  // Shortest paths from each depot through every subset, ending at each unit;
  // one path table at a time, every depot's predecessors kept for the rebuild.
  std::vector<double> path(masks * m);
  std::vector<std::uint8_t> before(depot_count * masks * m, none);
  std::vector<double> route_travel(masks, inf);
  std::vector<std::size_t> route_depot_of(masks, 0);
  std::vector<std::uint8_t> route_last(masks, none);
  for (std::size_t d = 0; d < depot_count; ++d) {
    const std::uint64_t g = instance.depots[d];
    std::uint8_t* prev = before.data() + d * masks * m;
    std::fill(path.begin(), path.end(), inf);
    for (std::size_t k = 0; k < m; ++k) path[(std::size_t{1} << k) * m + k] = instance.c(g, units[k]);
    for (std::size_t s = 1; s < masks; ++s) {
      for (std::size_t k = 0; k < m; ++k) {
        if (!(s >> k & 1)) continue;
        const double here = path[s * m + k];
        if (!(here < inf)) continue;
        for (std::size_t l = 0; l < m; ++l) {
          if (s >> l & 1) continue;
          const double candidate = here + instance.c(units[k], units[l]);
          const std::size_t t = (s | std::size_t{1} << l) * m + l;
          if (path[t] > candidate) {
            path[t] = candidate;
            prev[t] = static_cast<std::uint8_t>(k);
          }
        }
      }
    }
    for (std::size_t s = 1; s < masks; ++s) {
      for (std::size_t k = 0; k < m; ++k) {
        if (!(s >> k & 1)) continue;
        const double t = path[s * m + k] + instance.c(units[k], g);
        if (route_travel[s] > t) {
          route_travel[s] = t;
          route_depot_of[s] = d;
          route_last[s] = static_cast<std::uint8_t>(k);
        }
      }
    }
  }

  // Which of those best routes keep the limits.
  std::vector<char> allowed(masks, 0);
  for (std::size_t s = 1; s < masks; ++s) {
    std::uint64_t stops = 0;
    double load = 0.0, service = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
      if (!(s >> k & 1)) continue;
      ++stops;
      load += instance.demand[units[k]];
      service += instance.service[units[k]];
    }
    allowed[s] = stops <= instance.max_stops && instance.capacity + 1e-9 >= load &&
                 instance.max_length + 1e-9 >= service + route_travel[s];
  }

  // Cheapest partition: the route holding the lowest unit of E, tried from
  // the largest submask down, so on equal cost the larger mask wins.
  std::vector<double> best(masks, inf);
  std::vector<std::size_t> first_route(masks, 0);
  best[0] = 0.0;
  for (std::size_t e = 1; e < masks; ++e) {
    const std::size_t low = e & (~e + 1);
    const std::size_t rest = e ^ low;
    for (std::size_t sub = rest;; sub = (sub - 1) & rest) {
      const std::size_t f = sub | low;
      const double remaining = best[e ^ f];
      if (allowed[f] && remaining < inf) {
        const double candidate = (remaining + route_travel[f]) + instance.fixed_cost;
        if (best[e] > candidate) {
          best[e] = candidate;
          first_route[e] = f;
        }
      }
      if (sub == 0) break;
    }
  }
  const std::size_t all = masks - 1;
  if (!(best[all] < inf)) return std::nullopt;

  ExactSolution out;
  out.cost = best[all];
  std::size_t rest = all;
  for (;;) {
    const std::size_t f = first_route[rest];
    const std::size_t d = route_depot_of[f];
    const std::uint8_t* prev = before.data() + d * masks * m;
    std::vector<std::uint64_t> route;
    std::size_t mask = f;
    std::uint8_t k = route_last[f];
    while (k != none) {
      route.push_back(units[k]);
      const std::uint8_t p = prev[mask * m + k];
      mask &= ~(std::size_t{1} << k);
      k = p;
    }
    LARKSPUR_CHECK(mask == 0, "exact route rebuild lost a unit");
    std::reverse(route.begin(), route.end());
    out.routes.push_back(std::move(route));
    out.route_depot.push_back(d);
    if (f == rest) break;
    rest ^= f;
  }
  return out;
}

}  // namespace larkspur
