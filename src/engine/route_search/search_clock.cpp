#include "route_search/search_clock.hpp"

#include <limits>

namespace larkspur {

SearchClock::SearchClock(double time_limit, std::uint64_t iterations, const SearchMonitor* monitor)
    : start_(std::chrono::steady_clock::now()),
      time_limit_(time_limit),
      iterations_(iterations),
      monitor_(monitor),
      timed_(!(time_limit == std::numeric_limits<double>::infinity())) {
  if (timed_) {
    const double seconds = time_limit < 86400.0 ? time_limit : 86400.0;
    deadline_ = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds > 0.0 ? seconds : 0.0));
  }
}

double SearchClock::elapsed_seconds() const {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
  const std::int64_t secs = ns / 1000000000;
  const std::int64_t nanos = ns % 1000000000;
  return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

bool SearchClock::stops_before(std::uint64_t it, const std::optional<BestSolution>& best) const {
  if (!timed_ && it > iterations_) return true;
  if (!timed_ && !has_monitor()) return false;
  const double elapsed = elapsed_seconds();
  if (timed_ && time_limit_ <= elapsed) return true;
  if (!has_monitor()) return false;
  SearchProgress progress;
  progress.iteration = it;
  progress.elapsed_seconds = elapsed;
  progress.has_best = best.has_value();
  if (best) {
    progress.best_cost = best->cost;
    progress.best_iteration = best->iteration;
  }
  return monitor_->poll(monitor_->context, progress);
}

bool SearchClock::stopped_while_starting(const std::optional<BestSolution>& best) const {
  if (!has_monitor()) return false;
  SearchProgress progress;
  progress.elapsed_seconds = elapsed_seconds();
  progress.has_best = best.has_value();
  if (best) progress.best_cost = best->cost;
  return monitor_->poll(monitor_->context, progress);
}

}  // namespace larkspur
