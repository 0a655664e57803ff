// Time-window stretches: joining two stretches in constant time agrees with
// visiting the route in order, whichever way the route is cut.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "distance.hpp"
#include "rng.hpp"
#include "route_search/time_windows.hpp"

namespace larkspur {
namespace {

TravelMatrix line_matrix(const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::vector<double> v(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) v[i * n + j] = std::fabs(x[i] - x[j]);
  return TravelMatrix::from_values(n, std::move(v)).value();
}

TEST(TimeWindows, HandWorkedRoute) {
  // depot at 0 open [0, 100]; u1 at 5 opens at 10, closes 20, 2 of service;
  // u2 at 9 closes at 15, 3 of service.
  const TravelMatrix m = line_matrix({0, 5, 9});
  TimeWindows w{{0, 10, 0}, {100, 20, 15}, {0, 2, 3}};
  const std::vector<std::uint64_t> route{1, 2};
  const auto times = route_schedule(m, w, route, 0);
  ASSERT_EQ(times.size(), 3u);
  // u1: arrive 5, wait 5, start 10, leave 12
  EXPECT_EQ(times[0].arrival, 5);
  EXPECT_EQ(times[0].waiting, 5);
  EXPECT_EQ(times[0].start, 10);
  EXPECT_EQ(times[0].departure, 12);
  // u2: arrive 16, one too late: start turned back to 15, leave 18
  EXPECT_EQ(times[1].arrival, 16);
  EXPECT_EQ(times[1].time_warp, 1);
  EXPECT_EQ(times[1].start, 15);
  EXPECT_EQ(times[1].departure, 18);
  // back at the depot at 27
  EXPECT_EQ(times[2].arrival, 27);
  const TimeWindowSegment s = route_segment(m, w, route, 0);
  EXPECT_EQ(s.time_warp, 1);
  // leaving at 5 instead of 0 saves the wait: travel 18 and service 5, back
  // at 27 after 22 on the clock (the warp of 1 turned back)
  EXPECT_EQ(s.duration, 23);
  EXPECT_EQ(s.earliest, 5);
  // the same route reversed keeps every window: u2 at 9 (start 9), u1 at 13
  const auto back = route_segment(m, w, {2, 1}, 0);
  EXPECT_EQ(back.time_warp, 0);
}

TEST(TimeWindows, JoiningAgreesWithVisitingInOrder) {
  EngineRng rng = EngineRng::from_seed(7);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 2 + rng.below(9);  // depot + 1..9 units
    std::vector<double> v(n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) v[i * n + j] = i == j ? 0.0 : 1.0 + 20.0 * rng.next_f64();
    const TravelMatrix m = TravelMatrix::from_values(n, std::move(v)).value();
    TimeWindows w;
    w.earliest.assign(n, 0.0);
    w.latest.assign(n, 0.0);
    w.service.assign(n, 0.0);
    w.latest[0] = 400.0;
    for (std::size_t i = 1; i < n; ++i) {
      const double open = 150.0 * rng.next_f64();
      w.earliest[i] = open;
      w.latest[i] = open + (trial % 3 == 0 ? 400.0 : 40.0 * rng.next_f64());
      w.service[i] = 10.0 * rng.next_f64();
    }
    std::vector<std::uint64_t> route;
    for (std::uint64_t u = 1; u < n; ++u) route.push_back(u);
    rng.shuffle(route);
    const auto times = route_schedule(m, w, route, 0);
    double warp = 0.0;
    for (const auto& t : times) warp += t.time_warp;
    const TimeWindowSegment whole = route_segment(m, w, route, 0);
    EXPECT_NEAR(whole.time_warp, warp, 1e-9) << "trial " << trial;
    // the clock time it takes (its duration less the time turned back) is
    // never longer than when leaving at the depot's opening
    EXPECT_LE(whole.duration - whole.time_warp, times.back().arrival - w.earliest[0] + 1e-9);
    // cut anywhere: prefix and suffix stretches joined over the cut's arc
    for (std::size_t cut = 0; cut <= route.size(); ++cut) {
      TimeWindowSegment head = w.visit(0);
      for (std::size_t i = 0; i < cut; ++i)
        head = TimeWindowSegment::join(head, w.visit(route[i]), m.cost(head.last, route[i]));
      TimeWindowSegment tail = w.visit(0);
      for (std::size_t i = route.size(); i-- > cut;)
        tail = TimeWindowSegment::join(w.visit(route[i]), tail, m.cost(route[i], tail.first));
      const TimeWindowSegment joined = TimeWindowSegment::join(head, tail, m.cost(head.last, tail.first));
      EXPECT_NEAR(joined.time_warp, whole.time_warp, 1e-9) << "trial " << trial << " cut " << cut;
      EXPECT_NEAR(joined.duration, whole.duration, 1e-9) << "trial " << trial << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace larkspur
