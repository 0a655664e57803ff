// The hybrid genetic search with a time window per visit: the split of a
// giant tour under windows and the search that drives the split, the local
// search with windows and the population.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common.hpp"
#include "rng.hpp"
#include "route_search/genetic_search.hpp"
#include "route_search/population.hpp"
#include "route_search/split.hpp"
#include "route_search/windowed_local_search.hpp"

namespace larkspur {

// Buffers of the split with windows, reused between calls.
struct WindowedSplitBuffers {
  std::vector<std::size_t> arc_start;
  std::vector<std::uint32_t> arc_end;
  std::vector<double> arc_cost;
  std::vector<std::uint32_t> arc_depot;
  std::vector<double> before, now;
  std::vector<std::uint32_t> predecessor, chosen_depot;  // level-major
  std::vector<TimeWindowSegment> open;                   // one per depot
  std::vector<double> open_travel;
};

// The cut of a giant tour into at most max_routes routes of least penalised
// cost, each with the depot that serves it most cheaply; routes whose load,
// stops or duration pass 1.5 times their limit, or whose time warp passes
// the longest working day, are not considered. None when no cut remains.
std::optional<SplitResult> split_windowed(const WindowedProblem& problem, Span<std::uint64_t> tour,
                                          const WindowedWeights& weights, std::uint64_t max_routes,
                                          WindowedSplitBuffers& buffers);

// Hybrid genetic search for routes that keep every window, with the time
// warp penalised by an adaptive weight of its own. `time_limit` in seconds
// (+inf = none: exactly `iterations` iterations). Returns the best solution
// that keeps every limit and window, or none.
std::optional<BestSolution> windowed_genetic_search(const WindowedProblem& problem, Span<std::uint64_t> units,
                                                    std::uint64_t iterations, double alpha, double time_limit,
                                                    EngineRng& rng, const SearchMonitor* monitor = nullptr,
                                                    const WindowedMoveObserver* observer = nullptr);

}  // namespace larkspur
