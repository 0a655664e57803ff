// Glue of the routing and call-back routines.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <R_ext/Print.h>

#include "format.hpp"
#include "frame.hpp"
#include "rng.hpp"
#include "route_windows.hpp"
#include "routing.hpp"
#include "vrp.hpp"

using namespace larkspur;
using namespace larkspur::r;

namespace {

// A call count below 1 means no call at all.
std::uint64_t call_count(int value) { return value < 1 ? 0 : static_cast<std::uint64_t>(value); }

// The sixteen common arguments of the route routines, converted in order.
RouteArguments route_arguments(SEXP matrix, SEXP n, SEXP depots, SEXP routes_available, SEXP fixed_cost,
                               SEXP units, SEXP service, SEXP demand, SEXP max_length, SEXP max_stops,
                               SEXP capacity, SEXP iterations, SEXP time_limit, SEXP certify_time, SEXP alpha,
                               SEXP seed) {
  RouteArguments a;
  a.matrix = as_double_vector(matrix);
  a.n = as_integer_scalar(n);
  a.depots = as_integer_vector(depots);
  a.routes_available = as_double_vector(routes_available);
  a.fixed_cost = as_double_scalar(fixed_cost);
  a.units = as_integer_vector(units);
  a.service = as_double_vector(service);
  a.demand = as_double_vector(demand);
  a.max_length = as_double_scalar(max_length);
  a.max_stops = as_double_scalar(max_stops);
  a.capacity = as_double_scalar(capacity);
  a.iterations = as_integer_scalar(iterations);
  a.time_limit = as_double_scalar(time_limit);
  a.certify_time = as_double_scalar(certify_time);
  a.alpha = as_double_scalar(alpha);
  a.seed = as_double_scalar(seed);
  return a;
}

// Lets a long route search be interrupted from R (Ctrl-C or Esc) and, when
// the R option larkspur.verbose is TRUE, reports its progress about once a
// second. Every loop of the search, the exact solver and the certificate
// polls the cancellation hook installed here; the search then stops with the
// best routes found so far, and no certificate starts. Unlike the other
// routines, the interrupt is consumed here: the routes are the answer. A
// progress line shows the iteration against its budget ("iteration
// 300/1000") or the time against the time limit, and, for the searches of
// successive calls, the call.
struct RSearchMonitor {
  bool verbose = false;
  bool interrupted = false;
  double next_check = 0.25;
  double next_report = 1.0;
  double last_elapsed = 0.0;
  bool polled = false;              // whether any search polled yet
  std::uint64_t last_iteration = 0;  // the iteration of the last poll
  bool per_call = false;
  std::uint64_t call = 0;        // the call whose search runs, 1-based (per_call only)
  std::string iteration_budget;  // "/1000", or empty under a time limit
  std::string time_budget;       // " of 10 s" under a time limit, else empty
  SearchMonitor hooks;
  Cancellation cancel{&RSearchMonitor::check_interrupt, this};
  CancelScope scope{cancel};

  // The budget shown in progress lines. Successive calls visit ever fewer
  // units, so once a call is small enough to be solved exactly (without
  // polls) every later call is too: counting the searches that start counts
  // the calls of the progress lines correctly.
  void describe(const SearchOptions& options, bool calls) {
    per_call = calls;
    if (options.time_limit < std::numeric_limits<double>::infinity()) {
      time_budget = " of " + format_fixed(options.time_limit, 1) + " s";
    } else {
      iteration_budget = "/" + format_u64(options.iterations);
    }
  }

  RSearchMonitor() {
    hooks.poll = &RSearchMonitor::poll;
    hooks.trace = &RSearchMonitor::trace;
    hooks.context = this;
    guarded([&] {
      SEXP option = Rf_GetOption1(Rf_install("larkspur.verbose"));
      verbose = TYPEOF(option) == LGLSXP && Rf_xlength(option) == 1 && LOGICAL(option)[0] == TRUE;
      return R_NilValue;
    });
  }

  static void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

  static bool check_interrupt(void* context) {
    auto* self = static_cast<RSearchMonitor*>(context);
    if (self->interrupted) return true;
    RLock lock;
    // R_ToplevelExec catches the interrupt's jump and clears it.
    if (!R_ToplevelExec(&RSearchMonitor::check_user_interrupt, nullptr)) self->interrupted = true;
    return self->interrupted;
  }

  static bool poll(void* context, const SearchProgress& progress) {
    auto* self = static_cast<RSearchMonitor*>(context);
    if (self->cancel.stopped()) return true;
    // A new search (route_calls_rs runs one per call) starts its clock anew.
    // It starts at iteration 1, or at 0 while it builds its first solutions
    // (the thorough search), and then goes on from 0 to 1.
    const bool fresh = !self->polled || progress.iteration < self->last_iteration ||
                       (progress.iteration == 1 && self->last_iteration != 0) ||
                       progress.elapsed_seconds < self->last_elapsed;
    self->polled = true;
    self->last_iteration = progress.iteration;
    if (fresh) {
      self->next_check = 0.25;
      self->next_report = 1.0;
      ++self->call;
    }
    self->last_elapsed = progress.elapsed_seconds;
    if (progress.elapsed_seconds >= self->next_check) {
      self->next_check = progress.elapsed_seconds + 0.25;
      if (self->cancel.poll_now()) return true;
    }
    if (self->verbose && progress.elapsed_seconds >= self->next_report) {
      self->next_report = progress.elapsed_seconds + 1.0;
      const std::string best = progress.has_best ? format_fixed(progress.best_cost, 2) : std::string("none yet");
      const std::string line = (self->per_call ? "call " + format_u64(self->call) + ": " : std::string()) +
                               "route search: iteration " + format_u64(progress.iteration) +
                               self->iteration_budget + ", best cost " + best + ", " +
                               format_fixed(progress.elapsed_seconds, 1) + " s" + self->time_budget + "\n";
      RLock lock;
      REprintf("%s", line.c_str());
    }
    return false;
  }

  static void trace(void*, const char* line) {
    RLock lock;
    REprintf("%s", line);
  }

  // After the engine returns: a failure after an interrupt says so; a
  // result after an interrupt comes with a warning.
  template <class T>
  void finish(const Result<T>& res) const {
    if (!interrupted) return;
    if (!res.ok()) fail("route search was interrupted before any feasible routes were found");
    // With warnings turned into errors the routes are lost, and the message
    // must not promise them.
    bool warnings_are_errors = false;
    guarded([&] {
      SEXP option = Rf_GetOption1(Rf_install("warn"));
      if (Rf_isNumeric(option) && Rf_xlength(option) == 1) warnings_are_errors = Rf_asInteger(option) >= 2;
      return R_NilValue;
    });
    if (warnings_are_errors) fail("route search was interrupted; no routes are returned because warnings are errors");
    guarded([] {
      Rf_warningcall(R_NilValue, "%s", "route search was interrupted; returning the best routes found so far");
      return R_NilValue;
    });
  }
};

int low_bits(std::uint64_t value) { return static_cast<int>(static_cast<std::uint32_t>(value)); }

SEXP node_vector(const std::vector<std::uint64_t>& nodes) {
  std::vector<int> out(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) out[i] = low_bits(nodes[i]);
  return make_integer_vector(out);
}

// The nine elements of a route plan, stored from position `at` of `list`.
void store_plan(NamedList& list, std::size_t at, const RoutePlan& plan) {
  ListBuilder routes(plan.routes.size());
  list.set(at, routes.get());
  for (std::size_t r = 0; r < plan.routes.size(); ++r) routes.set(r, node_vector(plan.routes[r]));
  list.set(at + 1, node_vector(plan.route_depots));
  list.set(at + 2, make_double_vector(plan.lengths));
  list.set(at + 3, make_double_vector(plan.durations));
  list.set(at + 4, make_double_vector(plan.loads));
  list.set(at + 5, make_double_scalar(plan.total));
  list.set(at + 6, make_double_scalar(plan.lower_bound));
  list.set(at + 7, make_logical_scalar(plan.optimal));
  list.set(at + 8, make_integer_scalar(low_bits(plan.best_iteration)));
}

}  // namespace

namespace {

// Plans one problem with the progress monitor and converts the plan: the
// common end of route_rs and route_search_rs.
SEXP plan_one(const RouteProblem& p) {
    RSearchMonitor monitor;
    monitor.describe(p.options, false);
    Result<RoutePlan> res =
        plan_routes(p.matrix, p.fleet, p.units, p.service, p.demand, p.limits, p.options, &monitor.hooks);
    monitor.finish(res);
    check(res);
    NamedList out({"routes", "route_depots", "lengths", "durations", "loads", "total", "lower_bound", "optimal",
                   "best_iteration"});
    store_plan(out, 0, res.value());
    return out.finish();
}

}  // namespace

extern "C" SEXP wrap__route_rs(SEXP matrix, SEXP n, SEXP depots, SEXP routes_available, SEXP fixed_cost,
                               SEXP units, SEXP service, SEXP demand, SEXP max_length, SEXP max_stops,
                               SEXP capacity, SEXP iterations, SEXP time_limit, SEXP certify_time, SEXP alpha,
                               SEXP seed) {
  return run_routine("route_rs", [&]() -> SEXP {
    const RouteArguments args =
        route_arguments(matrix, n, depots, routes_available, fixed_cost, units, service, demand, max_length,
                        max_stops, capacity, iterations, time_limit, certify_time, alpha, seed);
    Result<RouteProblem> problem = read_route_arguments(args);
    check(problem);
    return plan_one(problem.value());
  });
}

namespace {

// The routes of every call, for route_calls_rs and route_calls_search_rs.
SEXP call_plans(const RouteProblem& p, Span<int> outcomes, int calls) {
  // An entry below 1 (NA included) means never completed.
  std::vector<std::uint64_t> completed(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    completed[i] = outcomes[i] < 1 ? 0 : static_cast<std::uint64_t>(outcomes[i]);
  }
  RSearchMonitor monitor;
  monitor.describe(p.options, true);
  Result<CallSchedule> res = route_calls(p.matrix, p.fleet, p.units, p.service, p.demand, p.limits, p.options,
                                         completed, call_count(calls), &monitor.hooks);
  monitor.finish(res);
  check(res);
  const CallSchedule& schedule = res.value();
  NamedList out({"calls", "total", "visits"});
  ListBuilder list(schedule.calls.size());
  out.set(0, list.get());
  for (std::size_t k = 0; k < schedule.calls.size(); ++k) {
    const CallRoutes& call = schedule.calls[k];
    NamedList one({"visited", "completed", "routes", "route_depots", "lengths", "durations", "loads", "total",
                   "lower_bound", "optimal", "best_iteration"});
    one.set(0, node_vector(call.visited));
    one.set(1, node_vector(call.completed));
    store_plan(one, 2, call.plan);
    list.set(k, one.finish());
  }
  out.set(1, make_double_scalar(schedule.total));
  out.set(2, make_integer_scalar(low_bits(schedule.visits)));
  SEXP result = out.finish();
  // A schedule cut short by an interrupt says so in an attribute, so that
  // complete schedules keep their three elements and nothing else.
  if (schedule.partial) {
    guarded([&] {
      Rf_setAttrib(result, Rf_install("partial"), Rf_ScalarLogical(TRUE));
      return R_NilValue;
    });
  }
  return result;
}

// The search named by a routine's `search` argument.
SearchStyle search_style(SEXP search) {
  const std::string style = as_string_scalar(search);
  if (style == "thorough") return SearchStyle::thorough;
  if (style != "standard") fail("search must be \"standard\" or \"thorough\", not \"" + style + "\"");
  return SearchStyle::standard;
}

}  // namespace

extern "C" SEXP wrap__route_calls_rs(SEXP matrix, SEXP n, SEXP depots, SEXP routes_available, SEXP fixed_cost,
                                     SEXP units, SEXP service, SEXP demand, SEXP max_length, SEXP max_stops,
                                     SEXP capacity, SEXP iterations, SEXP time_limit, SEXP certify_time,
                                     SEXP alpha, SEXP seed, SEXP completed_at, SEXP max_calls) {
  return run_routine("route_calls_rs", [&]() -> SEXP {
    const RouteArguments args =
        route_arguments(matrix, n, depots, routes_available, fixed_cost, units, service, demand, max_length,
                        max_stops, capacity, iterations, time_limit, certify_time, alpha, seed);
    const Span<int> outcomes = as_integer_vector(completed_at);
    const int calls = as_integer_scalar(max_calls);
    Result<RouteProblem> problem = read_route_arguments(args);
    check(problem);
    return call_plans(problem.value(), outcomes, calls);
  });
}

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

// route_rs with a choice of search: "standard" is route_rs itself,
// "thorough" the search with rarer restarts and local search passes that go
// on after each move.
extern "C" SEXP wrap__route_search_rs(SEXP matrix, SEXP n, SEXP depots, SEXP routes_available, SEXP fixed_cost,
                                      SEXP units, SEXP service, SEXP demand, SEXP max_length, SEXP max_stops,
                                      SEXP capacity, SEXP iterations, SEXP time_limit, SEXP certify_time,
                                      SEXP alpha, SEXP seed, SEXP search) {
  return run_routine("route_search_rs", [&]() -> SEXP {
    const RouteArguments args =
        route_arguments(matrix, n, depots, routes_available, fixed_cost, units, service, demand, max_length,
                        max_stops, capacity, iterations, time_limit, certify_time, alpha, seed);
    const SearchStyle chosen = search_style(search);
    Result<RouteProblem> problem = read_route_arguments(args);
    check(problem);
    problem.value().options.search = chosen;
    return plan_one(problem.value());
  });
}

// route_calls_rs with a choice of search, as route_search_rs.
extern "C" SEXP wrap__route_calls_search_rs(SEXP matrix, SEXP n, SEXP depots, SEXP routes_available,
                                            SEXP fixed_cost, SEXP units, SEXP service, SEXP demand,
                                            SEXP max_length, SEXP max_stops, SEXP capacity, SEXP iterations,
                                            SEXP time_limit, SEXP certify_time, SEXP alpha, SEXP seed,
                                            SEXP completed_at, SEXP max_calls, SEXP search) {
  return run_routine("route_calls_search_rs", [&]() -> SEXP {
    const RouteArguments args =
        route_arguments(matrix, n, depots, routes_available, fixed_cost, units, service, demand, max_length,
                        max_stops, capacity, iterations, time_limit, certify_time, alpha, seed);
    const Span<int> outcomes = as_integer_vector(completed_at);
    const int calls = as_integer_scalar(max_calls);
    const SearchStyle chosen = search_style(search);
    Result<RouteProblem> problem = read_route_arguments(args);
    check(problem);
    RouteProblem& p = problem.value();
    p.options.search = chosen;
    return call_plans(p, outcomes, calls);
  });
}

// Routing with a start window per node (depots included: a depot's window is
// the working day), with the schedule of every route.
extern "C" SEXP wrap__route_windows_rs(SEXP matrix, SEXP n, SEXP depots, SEXP routes_available, SEXP fixed_cost,
                                       SEXP units, SEXP service, SEXP demand, SEXP max_length, SEXP max_stops,
                                       SEXP capacity, SEXP earliest, SEXP latest, SEXP iterations,
                                       SEXP time_limit, SEXP alpha, SEXP seed, SEXP search) {
  return run_routine("route_windows_rs", [&]() -> SEXP {
    RouteArguments args;
    args.matrix = as_double_vector(matrix);
    args.n = as_integer_scalar(n);
    args.depots = as_integer_vector(depots);
    args.routes_available = as_double_vector(routes_available);
    args.fixed_cost = as_double_scalar(fixed_cost);
    args.units = as_integer_vector(units);
    args.service = as_double_vector(service);
    args.demand = as_double_vector(demand);
    args.max_length = as_double_scalar(max_length);
    args.max_stops = as_double_scalar(max_stops);
    args.capacity = as_double_scalar(capacity);
    const Span<double> opens = as_double_vector(earliest);
    const Span<double> closes = as_double_vector(latest);
    args.iterations = as_integer_scalar(iterations);
    args.time_limit = as_double_scalar(time_limit);
    args.certify_time = 0.0;
    args.alpha = as_double_scalar(alpha);
    args.seed = as_double_scalar(seed);
    const SearchStyle chosen = search_style(search);
    Result<RouteProblem> problem = read_route_arguments(args);
    check(problem);
    RouteProblem& p = problem.value();
    p.options.search = chosen;
    RSearchMonitor monitor;
    monitor.describe(p.options, false);
    Result<TimedRoutePlan> res = plan_routes_with_windows(p.matrix, p.fleet, p.units, p.service, p.demand, p.limits,
                                                          p.options, opens, closes, &monitor.hooks);
    monitor.finish(res);
    check(res);
    const TimedRoutePlan& timed = res.value();
    NamedList out({"routes", "route_depots", "lengths", "durations", "loads", "total", "lower_bound", "optimal",
                   "best_iteration", "time_warp", "leave", "back", "arrival", "start", "departure", "waiting"});
    store_plan(out, 0, timed.plan);
    out.set(9, make_double_scalar(timed.time_warp));
    std::vector<double> leave, back;
    for (const RouteTimes& t : timed.times) {
      leave.push_back(t.leave);
      back.push_back(t.back);
    }
    out.set(10, make_double_vector(leave));
    out.set(11, make_double_vector(back));
    const std::vector<double> RouteTimes::*per_visit[4] = {&RouteTimes::arrival, &RouteTimes::start,
                                                           &RouteTimes::departure, &RouteTimes::waiting};
    for (std::size_t k = 0; k < 4; ++k) {
      ListBuilder list(timed.times.size());
      out.set(12 + k, list.get());
      for (std::size_t r = 0; r < timed.times.size(); ++r) list.set(r, make_double_vector(timed.times[r].*per_visit[k]));
    }
    return out.finish();
  });
}
