// Route planning with a time window per visit: checks of the windows, the
// search, and the schedule of every route (departure, arrival, start and
// departure at every visit, waiting, return).
#pragma once

#include <cstdint>
#include <vector>

#include "common.hpp"
#include "distance.hpp"
#include "routing.hpp"

namespace larkspur {

struct SearchMonitor;  // vrp.hpp

// The times of one route. It leaves its depot at the earliest time from
// which it needs no more than its least duration, and waits wherever it
// arrives before a window opens.
struct RouteTimes {
  double leave = 0.0;  // departure from the depot
  double back = 0.0;   // return to the depot
  std::vector<double> arrival, start, departure, waiting;  // one per visit
  double time_warp = 0.0;  // 0 when every window is kept
};

// A plan of routes with the schedule of each.
struct TimedRoutePlan {
  RoutePlan plan;  // durations: return minus departure, waiting included
  double time_warp = 0.0;
  std::vector<RouteTimes> times;  // one per route
};

// Checks the windows: one earliest and one latest start per node of the
// matrix (`n` nodes), earliest finite, latest not NaN (+inf allowed),
// earliest <= latest. Messages name the argument and the node, from 1.
Result<bool> check_windows(std::uint64_t n, Span<double> earliest, Span<double> latest);

// Whether the windows can make no difference to any plan: every latest
// start is +inf and no unit opens after the earliest depot does.
bool windows_bind_nothing(Span<double> earliest, Span<double> latest, Span<std::uint64_t> depots);

// The schedule of one route from `depot`, visiting `route` in order.
RouteTimes schedule_route(const TravelMatrix& matrix, Span<double> earliest, Span<double> latest,
                          Span<double> service, const std::vector<std::uint64_t>& route, std::uint64_t depot);

// Plans routes that start every visit within its window and return to the
// depot within the depot's window, under the limits and the fleet of
// plan_routes. When the windows bind nothing the plan is exactly
// plan_routes's (no certificate). Fails when no plan keeping every window
// is found.
Result<TimedRoutePlan> plan_routes_with_windows(const TravelMatrix& matrix, const Fleet& fleet,
                                                Span<std::uint64_t> units, Span<double> service,
                                                Span<double> demand, const RouteLimits& limits,
                                                const SearchOptions& options, Span<double> earliest,
                                                Span<double> latest, const SearchMonitor* monitor = nullptr);

}  // namespace larkspur
