/*
 * Validates and reads route-planning input, plans routes, and models repeated call-backs to units.
 * validate_route_problem turns raw arguments into a VrpInstance, which plan_routes and the exact
 * solver share. plan_routes uses solve_small_exactly for few units when some depot is unlimited,
 * hybrid_genetic_search otherwise, and then asks bound_plan for a lower bound. simulate_calls
 * draws the call on which each unit is first reached. route_calls then plans one set of routes per
 * call over the units still open, so a unit completed at call k is visited on calls 1 to k.
 */
#include "routing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "cancel.hpp"
#include "certify.hpp"
#include "format.hpp"
#include "rng.hpp"
#include "vrp.hpp"

namespace larkspur {

// ---- problem validation and argument reading (route search) ----

Result<std::vector<double>> check_node_values(std::uint64_t n, Span<double> values, const char* name) {
  // An empty input means zero at every node; otherwise there must be exactly one finite,
  // non-negative value per node.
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
    // The depot index is range-checked here, before any unit is compared with it.
    if (d >= n) return engine_error("depot index " + format_u64(d) + " is out of range for " + format_u64(n) + " units");
    // Tested inside the loop, which runs at least once because fleet.depots is non-empty by now.
    if (units.empty()) return engine_error("no units to route");
    // Passes count from 1, so a stamp of 0 means never seen and the stamps need no clearing
    // between depots.
    const std::size_t pass = k + 1;
    for (std::uint64_t u : units) {
      if (u >= n) return engine_error("unit index " + format_u64(u) + " is out of range for " + format_u64(n) + " units");
      // Every unit is compared with every depot, so no depot can also be a unit.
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
  // The tests are written as negated ranges so that NaN fails each one; a NaN alpha or time_limit
  // is rejected.
  if (!(options.alpha >= 0 && options.alpha <= 1)) return engine_error("alpha must be in [0, 1]");
  // Zero iterations is accepted only when a finite time limit ends the search instead.
  if (options.iterations == 0 && !std::isfinite(options.time_limit))
    return engine_error("iterations must be at least 1");
  if (!(options.time_limit > 0)) return engine_error("time_limit must be positive");
  // NaN in max_length or capacity fails here too, since every comparison with NaN is false.
  if (!(limits.max_stops >= 1 && limits.max_length > 0 && limits.capacity >= 0))
    return engine_error("route limits must allow at least one stop");
  auto service_values = check_node_values(n, service, "service times");
  if (!service_values.ok()) return service_values.error();
  auto demand_values = check_node_values(n, demand, "demands");
  if (!demand_values.ok()) return demand_values.error();

  const bool symmetric = matrix.is_symmetric();
  VrpInstance instance = VrpInstance::build(matrix, fleet.depots, fleet.routes_available, fleet.fixed_cost, units,
                                            service_values.value(), demand_values.value(), limits, symmetric);
  // Each unit must fit on a route from some depot alone: the round trip plus its service within
  // max_length, and its demand within capacity, with 1e-9 slack. For example, 40 out, 45 back and
  // 20 of service make 105, which fails a max_length of 100.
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
  // Values of 2^64 and above cannot be cast; below that, the cast drops the fraction, so 2.9
  // becomes 2.
  if (value >= 18446744073709551616.0) return NO_LIMIT;
  return static_cast<std::uint64_t>(value);
}

double limit_or_none(double value) {
  // NaN, +Inf and -Inf all become +Inf, meaning no limit.
  return std::isfinite(value) ? value : std::numeric_limits<double>::infinity();
}

}  // namespace

Result<RouteProblem> read_route_arguments(const RouteArguments& args) {
  if (args.n < 0) return engine_error("the number of nodes n must not be negative");
  auto matrix = TravelMatrix::view_of(static_cast<std::uint64_t>(args.n), args.matrix);
  if (!matrix.ok()) return matrix.error();

  Fleet fleet;
  fleet.depots.reserve(args.depots.size());
  for (int d : args.depots) fleet.depots.push_back(widen(d));
  fleet.routes_available.reserve(args.routes_available.size());
  for (double r : args.routes_available) {
    // Infinite, NaN or negative counts mean unlimited routes; a value below 1 truncates to 0,
    // which validate_route_problem then rejects.
    fleet.routes_available.push_back(!std::isfinite(r) || r < 0 ? NO_LIMIT : truncated_count(r));
  }
  fleet.fixed_cost = args.fixed_cost;

  std::vector<std::uint64_t> units;
  units.reserve(args.units.size());
  for (int u : args.units) units.push_back(widen(u));

  RouteLimits limits;
  limits.max_length = limit_or_none(args.max_length);
  // Non-finite means no stop limit; a negative value becomes 0, which validation rejects;
  // otherwise the value is truncated.
  if (!std::isfinite(args.max_stops)) {
    limits.max_stops = NO_LIMIT;
  } else if (args.max_stops < 0) {
    limits.max_stops = 0;
  } else {
    limits.max_stops = truncated_count(args.max_stops);
  }
  limits.capacity = limit_or_none(args.capacity);

  SearchOptions options;
  // A negative iteration count widens to a huge count.
  options.iterations = widen(args.iterations);
  options.time_limit = limit_or_none(args.time_limit);
  // An infinite certificate time is no time limit (an interrupt still stops
  // the certificate); zero, negative or NaN is no certificate.
  options.certify_time = args.certify_time > 0 ? args.certify_time : 0.0;
  options.alpha = args.alpha;
  options.seed = seed_from_double(args.seed);

  return RouteProblem{std::move(matrix).value(), std::move(fleet), std::move(units), args.service.to_vector(),
                      args.demand.to_vector(),   limits,           options};
}

// ---- route planning, successive calls, call-back modelling ----

namespace {

EngineError too_many_calls() {
  return engine_error("at most " + format_u64(MAX_CALLS) + " calls can be simulated");
}

// The gap between a positive finite x and the next larger double.
double ulp(double x) { return std::nextafter(x, std::numeric_limits<double>::infinity()) - x; }

}  // namespace

Result<std::vector<std::uint64_t>> simulate_calls(Span<double> contact, std::uint64_t max_calls,
                                                  std::uint64_t seed) {
  for (double p : contact) {
    // NaN fails this test as well.
    if (!(p >= 0.0 && p <= 1.0)) return engine_error("contact probabilities must be in [0, 1]");
  }
  if (max_calls == 0) return engine_error("at least one call is needed");
  if (max_calls > MAX_CALLS) return too_many_calls();
  std::vector<std::uint64_t> first_call(contact.size(), 0);
  // With no units, an empty result returns before the generator is created.
  if (contact.empty()) return first_call;
  EngineRng rng = EngineRng::from_seed(seed);
  Cancellation& cancel = current_cancellation();
  for (std::size_t i = 0; i < contact.size(); ++i) {
    const double p = contact[i];
    std::uint64_t first = 0;
    // Polled once per unit, weighted by the draws that unit will take.
    if (cancel.poll(max_calls)) return cancelled_error();
    // Draws continue after completion so that a unit's outcome depends on its
    // position only, not on the probabilities of the units before it.
    for (std::uint64_t call = 1; call <= max_calls; ++call) {
      const double u = rng.next_f64();
      // Only the first draw below p counts; first stays 0 when no call succeeds, and 0 marks the
      // unit as never completed.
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
  if (max_calls > MAX_CALLS) return too_many_calls();
  // visits sums q^k for k below max_calls, travel sums the square roots of those terms, and
  // completed is 1 - q^max_calls. For example, contact 0.5 with 3 calls gives visits 1 + 0.5 +
  // 0.25 = 1.75, travel 1 + 0.707 + 0.5 = 2.207 and completed 0.875.
  const double q = 1.0 - contact;
  CallbackFactors f;
  Cancellation& cancel = current_cancellation();
  for (std::uint64_t k = 0; k < max_calls; ++k) {
    if (cancel.poll(8)) return cancelled_error();
    const double w = std::pow(q, static_cast<double>(k));
    // The terms shrink with k: once both are below half a unit in the last
    // place of their sums, no later term changes either sum.
    if (k > 0 && w < 0.5 * ulp(f.visits) && std::sqrt(w) < 0.5 * ulp(f.travel)) break;
    f.visits += w;
    f.travel += std::sqrt(w);
  }
  f.completed = 1.0 - std::pow(q, static_cast<double>(max_calls));
  return f;
}

// ---- exact solver for small instances ----

std::optional<ExactSolution> solve_small_exactly(const VrpInstance& instance, Span<std::uint64_t> units) {
  const std::size_t m = units.size();
  // No units, or too many for 2^m masks, returns nothing, just as a failed or cancelled solve
  // does.
  if (m == 0 || m > EXACT_MAX_UNITS) return std::nullopt;
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Unit positions are stored in bytes with 0xff meaning none, so a position must stay below 255;
  // a route's first unit keeps none as its predecessor, which ends the rebuild walk.
  constexpr std::uint8_t none = 0xff;
  const std::size_t masks = std::size_t{1} << m;
  const std::size_t depot_count = instance.depots.size();
  Cancellation& cancel = current_cancellation();

  // Shortest paths from each depot through every subset, ending at each unit;
  // one path table at a time, every depot's predecessors kept for the rebuild.
  std::vector<double> path(masks * m);
  // Predecessors are kept per depot because the rebuild follows the table of whichever depot won
  // each mask; path itself is refilled for each depot.
  std::vector<std::uint8_t> before(depot_count * masks * m, none);
  // For each mask s: the cheapest closed route over exactly the units of s from any depot, that
  // depot, and the route's last unit.
  std::vector<double> route_travel(masks, inf);
  std::vector<std::size_t> route_depot_of(masks, 0);
  std::vector<std::uint8_t> route_last(masks, none);
  for (std::size_t d = 0; d < depot_count; ++d) {
    const std::uint64_t g = instance.depots[d];
    std::uint8_t* prev = before.data() + d * masks * m;
    std::fill(path.begin(), path.end(), inf);
    // Singletons: one unit visited straight from the depot.
    for (std::size_t k = 0; k < m; ++k) path[(std::size_t{1} << k) * m + k] = instance.c(g, units[k]);
    // Masks go up in numeric order and every step adds a bit, so each path entry is final before
    // it is extended.
    for (std::size_t s = 1; s < masks; ++s) {
      if (cancel.poll(m * m)) return std::nullopt;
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
    // Closes each path back at this depot; a later depot replaces an earlier one only when
    // strictly cheaper.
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
  // Service and load are the same for every order of a mask, so the cheapest travel is also the
  // shortest duration, and checking that route alone loses no allowed mask.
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
    // low is the lowest set bit of e; for example, e = 0b0110 gives low 0b0010 and rest 0b0100.
    const std::size_t low = e & (~e + 1);
    const std::size_t rest = e ^ low;
    // Walks all submasks of rest down to 0, then stops at the break, since (0 - 1) & rest would
    // restart at rest; forcing low into f counts each partition once.
    for (std::size_t sub = rest;; sub = (sub - 1) & rest) {
      if (cancel.poll()) return std::nullopt;
      const std::size_t f = sub | low;
      const double remaining = best[e ^ f];
      if (allowed[f] && remaining < inf) {
        // Each route adds its travel plus the fixed cost, so merging routes wins when the fixed
        // cost outweighs the travel saved.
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
  // No partition of all units into allowed routes exists.
  if (!(best[all] < inf)) return std::nullopt;

  ExactSolution out;
  out.cost = best[all];
  std::size_t rest = all;
  // Peels routes off in the order the partition chose them; each is read backwards from its last
  // unit through its depot's predecessor table, then reversed.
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

// ---- route planning ----

namespace {

// Travel of a route from its depot, added from the depot outward.
double route_length(const TravelMatrix& matrix, std::uint64_t depot, const std::vector<std::uint64_t>& route) {
  // An empty route travels nothing, not even depot to depot.
  if (route.empty()) return 0.0;
  double len = matrix.cost(depot, route[0]);
  for (std::size_t i = 1; i < route.size(); ++i) len += matrix.cost(route[i - 1], route[i]);
  return len + matrix.cost(route.back(), depot);
}

// Whether no limited depot serves more routes than it has available.
bool keeps_depot_limits(const VrpInstance& instance, const std::vector<std::size_t>& route_depot) {
  std::vector<std::uint64_t> used(instance.depots.size(), 0);
  for (std::size_t d : route_depot) ++used[d];
  for (std::size_t d = 0; d < used.size(); ++d) {
    // Depots with NO_LIMIT never count as over.
    if (instance.routes_available[d] != NO_LIMIT && used[d] > instance.routes_available[d]) return false;
  }
  return true;
}

}  // namespace

Result<RoutePlan> plan_routes(const TravelMatrix& matrix, const Fleet& fleet, Span<std::uint64_t> units,
                              Span<double> service, Span<double> demand, const RouteLimits& limits,
                              const SearchOptions& options, const SearchMonitor* monitor) {
  // A time limit covers the whole call: what runs after the search (the
  // plan's bound) stops at the same end.
  const auto call_start = std::chrono::steady_clock::now();
  CallDeadline deadline;
  if (std::isfinite(options.time_limit) && options.time_limit > 0) {
    // A finite limit above one day is capped at one day for the deadline; an infinite limit sets
    // no deadline.
    const double seconds = options.time_limit < 86400.0 ? options.time_limit : 86400.0;
    deadline = call_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds));
  }
  Result<VrpInstance> built = validate_route_problem(matrix, fleet, units, service, demand, limits, options);
  if (!built.ok()) return built.error();
  const VrpInstance& instance = built.value();

  double available = 0.0;
  for (std::uint64_t r : fleet.routes_available) {
    // Any unlimited depot makes the sum infinite, which the exact path below requires.
    available += r == NO_LIMIT ? std::numeric_limits<double>::infinity() : static_cast<double>(r);
  }
  EngineRng rng = EngineRng::from_seed(options.seed);

  std::vector<std::vector<std::uint64_t>> routes;
  std::vector<std::size_t> route_depot;
  std::uint64_t best_iteration = 0;
  bool exact = false;
  // The exact solver ignores routes per depot, so it is tried only with some unlimited depot and
  // few units.
  if (units.size() <= EXACT_MAX_UNITS && std::isinf(available)) {
    std::optional<ExactSolution> solved = solve_small_exactly(instance, units);
    // An empty result after a stop is reported as a cancellation, not as an unservable unit.
    if (current_cancellation().stopped()) return cancelled_error();
    if (!solved) return engine_error("some unit cannot be served within the route limits");
    // The exact solver picks depots freely. With a mix of limited and
    // unlimited depots its plan may use a limited depot too often; such a
    // plan is not acceptable and the search, which counts routes per depot,
    // decides instead. A plan that keeps every limit is optimal and stays.
    if (keeps_depot_limits(instance, solved->route_depot)) {
      routes = std::move(solved->routes);
      route_depot = std::move(solved->route_depot);
      exact = true;
    }
  }
  if (!exact) {
    std::optional<BestSolution> best = hybrid_genetic_search(instance, units, options.iterations, options.alpha,
                                                             options.time_limit, rng, monitor, options.search);
    if (!best) return engine_error("no solution respects the route limits and the routes available per depot");
    routes = std::move(best->routes);
    route_depot = std::move(best->route_depot);
    best_iteration = best->iteration;
  }

  RoutePlan plan;
  plan.route_depots.reserve(routes.size());
  for (std::size_t d : route_depot) plan.route_depots.push_back(fleet.depots[d]);
  plan.lengths.reserve(routes.size());
  for (std::size_t r = 0; r < routes.size(); ++r) {
    plan.lengths.push_back(route_length(matrix, plan.route_depots[r], routes[r]));
  }
  double total = 0.0;
  for (double len : plan.lengths) total += len;

  // No certificate starts after the caller stopped the search.
  const double certify_time = current_cancellation().stopped() ? 0.0 : options.certify_time;
  PlanBound bound = bound_plan(instance, units, routes, total, exact, certify_time, deadline);
  plan.lower_bound = bound.lower_bound;
  plan.optimal = bound.optimal;
  // A better single tour from the bound replaces all routes on the first route's depot, and the
  // bound is capped at its length so it never exceeds the plan's total.
  if (bound.better_tour) {
    routes.assign(1, std::move(*bound.better_tour));
    plan.lengths.assign(1, route_length(matrix, plan.route_depots[0], routes[0]));
    total = plan.lengths[0];
    plan.lower_bound = std::min(plan.lower_bound, total);
  }
  plan.total = total;
  plan.best_iteration = best_iteration;

  plan.durations.reserve(routes.size());
  plan.loads.reserve(routes.size());
  for (std::size_t r = 0; r < routes.size(); ++r) {
    double served = 0.0, load = 0.0;
    for (std::uint64_t u : routes[r]) {
      served += instance.service[u];
      load += instance.demand[u];
    }
    // A route's duration is its travel plus service at each unit; an empty route lasts 0.
    plan.durations.push_back(routes[r].empty() ? 0.0 : plan.lengths[r] + served);
    plan.loads.push_back(load);
  }
  plan.routes = std::move(routes);
  return plan;
}

namespace {

// One depot with unlimited routes and no fixed cost, for the single-depot overloads below.
Fleet single_depot_fleet(std::uint64_t depot) {
  Fleet fleet;
  fleet.depots = {depot};
  fleet.routes_available = {NO_LIMIT};
  fleet.fixed_cost = 0.0;
  return fleet;
}

}  // namespace

Result<RoutePlan> plan_routes(const TravelMatrix& matrix, std::uint64_t depot, Span<std::uint64_t> units,
                              const RouteLimits& limits, const SearchOptions& options) {
  return plan_routes(matrix, single_depot_fleet(depot), units, Span<double>(), Span<double>(), limits, options);
}

Result<RoutePlan> plan_routes(const TravelMatrix& matrix, std::uint64_t depot, Span<std::uint64_t> units,
                              Span<double> service, const RouteLimits& limits, const SearchOptions& options) {
  return plan_routes(matrix, single_depot_fleet(depot), units, service, Span<double>(), limits, options);
}

Result<RoutePlan> plan_routes(const TravelMatrix& matrix, std::uint64_t depot, Span<std::uint64_t> units,
                              Span<double> service, Span<double> demand, const RouteLimits& limits,
                              const SearchOptions& options) {
  return plan_routes(matrix, single_depot_fleet(depot), units, service, demand, limits, options);
}

// ---- successive calls ----

Result<CallSchedule> route_calls(const TravelMatrix& matrix, const Fleet& fleet, Span<std::uint64_t> units,
                                 Span<double> service, Span<double> demand, const RouteLimits& limits,
                                 const SearchOptions& options, Span<std::uint64_t> completed_at,
                                 std::uint64_t max_calls, const SearchMonitor* monitor) {
  if (completed_at.size() != units.size()) return engine_error("one outcome per unit is needed");
  if (max_calls == 0) return engine_error("at least one call is needed");
  // Outcome 0 means never completed; any other value is the call that completed the unit.
  for (std::uint64_t c : completed_at) {
    if (c > max_calls) return engine_error("a unit cannot be completed after the last call");
  }
  if (units.empty()) return engine_error("at least one unit is needed");
  // Calls go on while a unit is left to visit: up to the last completing
  // call, or to max_calls when some unit is never completed.
  std::uint64_t routed = 0;
  // routed is the last call needed: max_calls when some outcome is 0, otherwise the largest
  // outcome. For example, outcomes {2, 3} route 3 calls, and {2, 0} with max_calls 5 route 5.
  for (std::uint64_t c : completed_at) routed = c == 0 ? max_calls : std::max(routed, c);
  if (routed > MAX_ROUTED_CALLS) {
    return engine_error("at most " + format_u64(MAX_ROUTED_CALLS) + " calls can be routed; these outcomes need " +
                        format_u64(routed));
  }

  CallSchedule schedule;
  Cancellation& cancel = current_cancellation();
  for (std::uint64_t k = 1;; ++k) {
    if (cancel.stopped()) {
      schedule.partial = true;
      break;
    }
    CallRoutes call;
    for (std::size_t i = 0; i < units.size(); ++i) {
      // A unit is visited on each call up to and including the one that completes it; units never
      // completed are visited on every call.
      if (completed_at[i] == 0 || completed_at[i] >= k) call.visited.push_back(units[i]);
      if (completed_at[i] == k) call.completed.push_back(units[i]);
    }
    // Once every unit is completed, later calls have nothing to visit and the schedule ends.
    if (call.visited.empty()) break;
    SearchOptions this_call = options;
    // Each call gets its own seed derived from options.seed, so equal inputs give equal schedules
    // call by call.
    this_call.seed = options.seed + (k - 1);  // wraps modulo 2^64
    Result<RoutePlan> plan = plan_routes(matrix, fleet, call.visited, service, demand, limits, this_call, monitor);
    if (!plan.ok()) {
      // A call stopped before it had routes ends the schedule with the calls
      // finished before it.
      if (cancel.stopped() && !schedule.calls.empty()) {
        schedule.partial = true;
        break;
      }
      return plan.error();
    }
    call.plan = std::move(plan).value();
    schedule.visits += call.visited.size();
    schedule.total += call.plan.total;
    schedule.calls.push_back(std::move(call));
    // Stopping here keeps k from going past max_calls.
    if (k == max_calls) break;
  }
  schedule.completed_at = completed_at.to_vector();
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (completed_at[i] == 0) schedule.never_completed.push_back(units[i]);
  }
  return schedule;
}

Result<CallSchedule> simulate_and_route_calls(const TravelMatrix& matrix, const Fleet& fleet,
                                              Span<std::uint64_t> units, Span<double> service,
                                              Span<double> demand, const RouteLimits& limits,
                                              const SearchOptions& options, Span<double> contact,
                                              std::uint64_t max_calls, std::uint64_t seed) {
  // The outcomes are drawn with their own seed, separate from options.seed, which drives the route
  // searches.
  if (contact.size() != units.size()) return engine_error("one contact probability per unit is needed");
  Result<std::vector<std::uint64_t>> drawn = simulate_calls(contact, max_calls, seed);
  if (!drawn.ok()) return drawn.error();
  return route_calls(matrix, fleet, units, service, demand, limits, options, drawn.value(), max_calls);
}

}  // namespace larkspur
