// Time windows of visits, summarised over stretches of consecutive visits so
// that joining two stretches is priced in constant time.
//
// A stretch keeps the least total time it takes (travel, service and
// waiting), the least time warp it needs (how far the clock must be turned
// back to start every visit by its latest start), and the window of start
// times of its first visit within which both least values are reached. A
// route's time warp is that of the stretch depot, visits..., depot; a route
// keeps every window exactly when its time warp is zero. Joining follows the
// time-warp algebra of the hybrid genetic search for time windows.
#pragma once

#include <cstdint>
#include <vector>

#include "distance.hpp"

namespace larkspur {

struct TimeWindowSegment {
  std::uint64_t first = 0;  // node of the first visit
  std::uint64_t last = 0;   // node of the last visit
  double duration = 0.0;    // least travel + service + waiting
  double time_warp = 0.0;   // least time warp
  double earliest = 0.0;    // start window of the first visit that reaches both
  double latest = 0.0;

  // One visit of `service` time that must start within [earliest, latest].
  static TimeWindowSegment visit(std::uint64_t node, double service, double earliest, double latest) noexcept {
    return TimeWindowSegment{node, node, service, 0.0, earliest, latest};
  }

  // The stretch `a` followed by `b`, with travel `arc` from a's last visit
  // to b's first.
  static TimeWindowSegment join(const TimeWindowSegment& a, const TimeWindowSegment& b, double arc) noexcept;
};

// The times of one visit of a route that leaves its depot at the depot's
// earliest time: arrival, start (the later of arrival and the window's
// opening, and never after its closing, the excess being time warp),
// departure after the service, waiting before the start.
struct VisitTimes {
  double arrival = 0.0;
  double start = 0.0;
  double departure = 0.0;
  double waiting = 0.0;
  double time_warp = 0.0;  // turned back at this visit
};

// Windows and service per node (all of the matrix's nodes, depots
// included: a depot's window bounds the day).
struct TimeWindows {
  std::vector<double> earliest;
  std::vector<double> latest;
  std::vector<double> service;

  TimeWindowSegment visit(std::uint64_t node) const noexcept {
    return TimeWindowSegment::visit(node, service[node], earliest[node], latest[node]);
  }
};

// The stretch depot, route..., depot.
TimeWindowSegment route_segment(const TravelMatrix& matrix, const TimeWindows& windows,
                                const std::vector<std::uint64_t>& route, std::uint64_t depot);

// The times of every visit of `route` (and, last, of the return to the
// depot), visiting in order from the depot's earliest time.
std::vector<VisitTimes> route_schedule(const TravelMatrix& matrix, const TimeWindows& windows,
                                       const std::vector<std::uint64_t>& route, std::uint64_t depot);

}  // namespace larkspur
