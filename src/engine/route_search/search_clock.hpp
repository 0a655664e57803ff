// The clock of a route search's main loop: the time limit, which covers the
// whole call from the search's start (first solutions included), the
// iteration budget of an untimed search, and the caller's monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "route_search/genetic_search.hpp"
#include "route_search/population.hpp"

namespace larkspur {

class SearchClock {
 public:
  // `time_limit` in seconds, +inf for none; then `iterations` main
  // iterations run. The clock starts now.
  SearchClock(double time_limit, std::uint64_t iterations, const SearchMonitor* monitor);

  bool timed() const { return timed_; }
  // The instant the limit falls due (only meaningful when timed); a limit
  // beyond a day is no limit for the clock's arithmetic.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  double elapsed_seconds() const;

  // Whether the main loop ends before its iteration `it`: past the
  // iteration budget of an untimed search, past the time limit, or stopped
  // by the monitor, which hears the progress so far.
  bool stops_before(std::uint64_t it, const std::optional<BestSolution>& best) const;

  // Between two first individuals: whether the monitor, told of the best so
  // far as iteration 0, stops the search.
  bool stopped_while_starting(const std::optional<BestSolution>& best) const;

 private:
  bool has_monitor() const { return monitor_ != nullptr && monitor_->poll != nullptr; }

  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_{};
  double time_limit_;
  std::uint64_t iterations_;
  const SearchMonitor* monitor_;
  bool timed_;
};

}  // namespace larkspur
