/*
 * Implements the segment join and two uses of it for a whole route. route_segment folds depot,
 * stops and depot into one segment by repeated joins, and route_schedule walks the same route with
 * a running clock to report each visit's times. Both read travel from matrix.cost and windows and
 * service from TimeWindows.
 */
#include "time_windows.hpp"

#include <algorithm>

namespace larkspur {

TimeWindowSegment TimeWindowSegment::join(const TimeWindowSegment& a, const TimeWindowSegment& b,
                                          double arc) noexcept {
  // Time from the start of a's first visit to the arrival at b's first one,
  // once a's own time warp is turned back.
  const double delta = a.duration - a.time_warp + arc;
  // Example: a is one visit with service 2 and window [0, 10], b one with service 1 and window
  // [20, 30], and arc is 5. Then delta is 7, wait is 3 and warp is 0, giving duration 11, no time
  // warp and start window [10, 10].
  const double wait = std::max(0.0, b.earliest - delta - a.latest);
  const double warp = std::max(0.0, a.earliest + delta - b.latest);
  TimeWindowSegment out;
  out.first = a.first;
  out.last = b.last;
  out.duration = a.duration + b.duration + arc + wait;
  out.time_warp = a.time_warp + b.time_warp + warp;
  out.earliest = std::max(b.earliest - delta, a.earliest) - wait;
  out.latest = std::min(b.latest - delta, a.latest) + warp;
  return out;
}

TimeWindowSegment route_segment(const TravelMatrix& matrix, const TimeWindows& windows,
                                const std::vector<std::uint64_t>& route, std::uint64_t depot) {
  TimeWindowSegment s = windows.visit(depot);
  for (std::uint64_t u : route) s = TimeWindowSegment::join(s, windows.visit(u), matrix.cost(s.last, u));
  return TimeWindowSegment::join(s, windows.visit(depot), matrix.cost(s.last, depot));
}

std::vector<VisitTimes> route_schedule(const TravelMatrix& matrix, const TimeWindows& windows,
                                       const std::vector<std::uint64_t>& route, std::uint64_t depot) {
  std::vector<VisitTimes> out;
  out.reserve(route.size() + 1);
  double clock = windows.earliest[depot] + windows.service[depot];
  std::uint64_t at = depot;
  auto arrive = [&](std::uint64_t node) {
    VisitTimes v;
    v.arrival = clock + matrix.cost(at, node);
    v.start = v.arrival;
    if (v.start < windows.earliest[node]) {
      v.waiting = windows.earliest[node] - v.start;
      v.start = windows.earliest[node];
    }
    // A start past the window's close is clamped to it and the excess kept as time warp, so later
    // visits run on from the turned-back clock.
    if (v.start > windows.latest[node]) {
      v.time_warp = v.start - windows.latest[node];
      v.start = windows.latest[node];
    }
    v.departure = v.start + windows.service[node];
    clock = v.departure;
    at = node;
    out.push_back(v);
  };
  for (std::uint64_t u : route) arrive(u);
  arrive(depot);
  return out;
}

}  // namespace larkspur
