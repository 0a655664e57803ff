// The hybrid genetic search that drives the split, the local search and the
// population, with its time limit and its caller's monitor.
#pragma once

#include <cstdint>
#include <optional>

#include "common.hpp"
#include "rng.hpp"
#include "route_search/instance.hpp"
#include "route_search/population.hpp"

namespace larkspur {

// What the search reports to a monitor when it tests its time limit.
struct SearchProgress {
  std::uint64_t iteration = 0;  // the main iteration about to run
  double elapsed_seconds = 0.0;
  bool has_best = false;
  double best_cost = 0.0;
  std::uint64_t best_iteration = 0;
};

// Optional hooks of a caller (the R layer: interrupts, progress, the trace
// sink). `poll` is called once per main iteration, where the time limit is
// tested (and, by the thorough search, between its first individuals, as
// iteration 0); returning true stops the search, which then returns its
// best so far. `trace` receives each debug trace line; when null, the line goes to
// standard error.
struct SearchMonitor {
  bool (*poll)(void* context, const SearchProgress& progress) = nullptr;
  void (*trace)(void* context, const char* line) = nullptr;
  void* context = nullptr;
};

// Hybrid genetic search with penalised infeasibility. `time_limit` is in
// seconds (+inf = none, then exactly `iterations` iterations run). Returns
// the best feasible solution seen, or none.
std::optional<BestSolution> hybrid_genetic_search(const VrpInstance& instance, Span<std::uint64_t> units,
                                                  std::uint64_t iterations, double alpha, double time_limit,
                                                  EngineRng& rng, const SearchMonitor* monitor = nullptr,
                                                  SearchStyle style = SearchStyle::standard);

}  // namespace larkspur
