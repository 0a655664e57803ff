/*
 * Plans routes under a time window per node and computes each route's timetable.
 * plan_routes_with_windows validates the problem through validate_route_problem with the
 * certificate time set to zero, then checks the windows. When windows_bind_nothing holds, it hands
 * the work to plan_routes. Otherwise it rejects any unit that no depot can serve alone and runs
 * windowed_genetic_search on a WindowedProblem. Either way, attach_times runs schedule_route on
 * every finished route to fill in arrivals, starts, waits and the plan's total time warp.
 */
#include "route_windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "cancel.hpp"
#include "certify.hpp"
#include "format.hpp"
#include "rng.hpp"
#include "route_search/windowed_search.hpp"
#include "vrp.hpp"

namespace larkspur {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Node numbers in messages count from 1, so index 0 prints as 1.
std::string node_text(std::size_t i) { return format_u64(static_cast<std::uint64_t>(i) + 1); }

// A time in a message: integers without decimals.
std::string time_text(double t) {
  if (std::isinf(t)) return t > 0 ? "Inf" : "-Inf";
  // Whole values below 1e15 print with no decimals, so 480.0 prints as 480; anything else, such as
  // 480.5, gets two decimals.
  if (t == std::floor(t) && std::fabs(t) < 1e15) return format_fixed(t, 0);
  return format_fixed(t, 2);
}

TimeWindowSegment visit_of(Span<double> earliest, Span<double> latest, Span<double> service, std::uint64_t node,
                           bool depot) {
  // A depot visit carries no service time, whatever the service array holds at the depot's index.
  return TimeWindowSegment::visit(node, depot ? 0.0 : service[node], earliest[node], latest[node]);
}

}  // namespace

Result<bool> check_windows(std::uint64_t n, Span<double> earliest, Span<double> latest) {
  if (earliest.size() != n)
    return engine_error("earliest must have one value per node of the matrix (" + format_u64(n) + "), not " +
                        format_u64(earliest.size()));
  if (latest.size() != n)
    return engine_error("latest must have one value per node of the matrix (" + format_u64(n) + "), not " +
                        format_u64(latest.size()));
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(earliest[i])) return engine_error("earliest of node " + node_text(i) + " must be finite");
    // Latest may be +Inf for an open-ended window, but NaN or -Inf is rejected; an earliest of
    // -Inf already failed the finiteness test above.
    if (std::isnan(latest[i]) || latest[i] == -INF)
      return engine_error("latest of node " + node_text(i) + " must be a number or Inf");
    if (earliest[i] > latest[i])
      return engine_error("the window of node " + node_text(i) + " closes (latest " + time_text(latest[i]) +
                          ") before it opens (earliest " + time_text(earliest[i]) + ")");
  }
  return true;
}

bool windows_bind_nothing(Span<double> earliest, Span<double> latest, Span<std::uint64_t> depots) {
  // With no depots, opens stays +Inf and no unit's earliest can exceed it.
  double opens = INF;
  for (std::uint64_t d : depots) opens = std::min(opens, earliest[d]);
  for (std::size_t i = 0; i < latest.size(); ++i) {
    // Any finite latest, a depot's included, makes the windows count.
    if (latest[i] != INF) return false;
  }
  std::vector<bool> is_depot(earliest.size(), false);
  for (std::uint64_t d : depots) is_depot[d] = true;
  for (std::size_t i = 0; i < earliest.size(); ++i) {
    // A unit that opens after the first depot opens makes the windows count too.
    if (!is_depot[i] && earliest[i] > opens) return false;
  }
  return true;
}

RouteTimes schedule_route(const TravelMatrix& matrix, Span<double> earliest, Span<double> latest,
                          Span<double> service, const std::vector<std::uint64_t>& route, std::uint64_t depot) {
  RouteTimes t;
  // The segment joined from depot, visits and depot again gives the start used as departure; an
  // empty route instead leaves when its depot opens.
  TimeWindowSegment s = visit_of(earliest, latest, service, depot, true);
  for (std::uint64_t u : route) {
    s = TimeWindowSegment::join(s, visit_of(earliest, latest, service, u, false), matrix.cost(s.last, u));
  }
  s = TimeWindowSegment::join(s, visit_of(earliest, latest, service, depot, true), matrix.cost(s.last, depot));
  t.leave = route.empty() ? earliest[depot] : s.earliest;
  double clock = t.leave;
  std::uint64_t at = depot;
  for (std::uint64_t u : route) {
    const double arrival = clock + matrix.cost(at, u);
    double start = std::max(arrival, earliest[u]);
    // A start past the window is clamped to latest and the excess is counted as time warp, so
    // later times follow as if the window were kept. For example, arriving at 130 with window [60,
    // 100] gives start 100 and warp 30.
    if (start > latest[u]) {
      t.time_warp += start - latest[u];
      start = latest[u];
    }
    t.arrival.push_back(arrival);
    t.start.push_back(start);
    t.waiting.push_back(start - arrival);
    clock = start + service[u];
    t.departure.push_back(clock);
    at = u;
  }
  t.back = route.empty() ? t.leave : clock + matrix.cost(at, depot);
  // A late return adds to the warp the same way; an empty route returns at its depot's opening,
  // which check_windows keeps within the depot's window.
  if (t.back > latest[depot]) t.time_warp += t.back - latest[depot];
  return t;
}

namespace {

// Unit u alone on a route from some depot keeps its window, the depot's
// window and the duration limit.
bool reachable_alone(const TravelMatrix& matrix, const Fleet& fleet, Span<double> earliest, Span<double> latest,
                     Span<double> service, const RouteLimits& limits, std::uint64_t u) {
  for (std::uint64_t d : fleet.depots) {
    TimeWindowSegment s = visit_of(earliest, latest, service, d, true);
    s = TimeWindowSegment::join(s, visit_of(earliest, latest, service, u, false), matrix.cost(d, u));
    s = TimeWindowSegment::join(s, visit_of(earliest, latest, service, d, true), matrix.cost(u, d));
    // The 1e-9 slack absorbs rounding; one depot that meets both conditions is enough.
    if (s.time_warp <= 1e-9 && s.duration <= limits.max_length + 1e-9) return true;
  }
  return false;
}

void attach_times(TimedRoutePlan& out, const TravelMatrix& matrix, Span<double> earliest, Span<double> latest,
                  Span<double> service) {
  const RoutePlan& plan = out.plan;
  // Cleared first, so a second call on the same plan does not append a second set of schedules.
  out.times.clear();
  out.time_warp = 0.0;
  for (std::size_t r = 0; r < plan.routes.size(); ++r) {
    out.times.push_back(schedule_route(matrix, earliest, latest, service, plan.routes[r], plan.route_depots[r]));
    out.time_warp += out.times.back().time_warp;
  }
  // Rounding in the last bits of long sums is not a broken window.
  if (out.time_warp <= 1e-9) out.time_warp = 0.0;
}

}  // namespace

Result<TimedRoutePlan> plan_routes_with_windows(const TravelMatrix& matrix, const Fleet& fleet,
                                                Span<std::uint64_t> units, Span<double> service,
                                                Span<double> demand, const RouteLimits& limits,
                                                const SearchOptions& options, Span<double> earliest,
                                                Span<double> latest, const SearchMonitor* monitor) {
  SearchOptions plain = options;
  // The certificate time is zero on both paths below, so the bound comes without a certificate
  // search.
  plain.certify_time = 0.0;
  Result<VrpInstance> built = validate_route_problem(matrix, fleet, units, service, demand, limits, plain);
  if (!built.ok()) return built.error();
  const VrpInstance& instance = built.value();
  Result<bool> windows_ok = check_windows(matrix.n(), earliest, latest);
  if (!windows_ok.ok()) return windows_ok.error();

  TimedRoutePlan out;
  // With windows that cannot bind, the plain planner solves the same problem; the schedule is
  // still attached, so callers get times either way.
  if (windows_bind_nothing(earliest, latest, fleet.depots)) {
    Result<RoutePlan> plan = plan_routes(matrix, fleet, units, service, demand, limits, plain, monitor);
    if (!plan.ok()) return plan.error();
    out.plan = std::move(plan.value());
    attach_times(out, matrix, earliest, latest, instance.service);
    return out;
  }

  // A unit no depot can serve alone within its window fails the call before any search; the
  // message numbers it from 1.
  for (std::uint64_t u : units) {
    if (!reachable_alone(matrix, fleet, earliest, latest, instance.service, limits, u))
      return engine_error("unit " + format_u64(u + 1) +
                          " cannot be visited within its window from any depot within the depot's working day"
                          " and the route limits");
  }
  const WindowedProblem problem = WindowedProblem::build(instance, units, earliest, latest);
  EngineRng rng = EngineRng::from_seed(options.seed);
  std::optional<BestSolution> best =
      windowed_genetic_search(problem, units, options.iterations, options.alpha, options.time_limit, rng, monitor);
  if (!best)
    return engine_error(
        "no plan found keeps every appointment window together with the route limits and the routes available"
        " per depot");

  RoutePlan& plan = out.plan;
  plan.routes = std::move(best->routes);
  // The search reports depots as positions in fleet.depots; this maps them back to node indices.
  for (std::size_t d : best->route_depot) plan.route_depots.push_back(fleet.depots[d]);
  double total = 0.0;
  for (std::size_t r = 0; r < plan.routes.size(); ++r) {
    // Lengths, durations and loads come from measure_route on the windowed problem, not from plain
    // travel sums.
    const RouteMeasure m = measure_route(problem, plan.routes[r], plan.route_depots[r]);
    plan.lengths.push_back(m.travel);
    plan.durations.push_back(m.duration);
    plan.loads.push_back(m.load);
    total += m.travel;
  }
  plan.total = total;
  plan.best_iteration = best->iteration;
  // Without windows every plan is allowed that is allowed with them, so a
  // bound on the plans without windows holds here too.
  const PlanBound bound = bound_plan(instance, units, plan.routes, total, false, 0.0);
  plan.lower_bound = bound.lower_bound;
  plan.optimal = bound.optimal;
  attach_times(out, matrix, earliest, latest, instance.service);
  return out;
}

}  // namespace larkspur
