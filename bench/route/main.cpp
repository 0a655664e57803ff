// Route search benchmark: maps each instance onto the engine's inputs, runs
// the hybrid genetic search, checks the result independently and prints one
// tab-separated line per instance.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cancel.hpp"
#include "checker.hpp"
#include "instances.hpp"
#include "routing.hpp"
#include "route_search/windowed_search.hpp"
#include "vrp.hpp"

namespace {

struct Options {
  double seconds = -1;
  double cpu_seconds = -1;  // a limit on this process's CPU time instead of the clock's
  long long iterations = -1;
  double seed = 1;
  double alpha = 0.5;
  bool digest = false;  // adds a column identifying the exact result
  std::string routes;   // a file that receives the best routes
  larkspur::SearchStyle search = larkspur::SearchStyle::standard;
  std::vector<std::string> files;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: route-bench (--seconds S | --cpu-seconds S | --iterations I) [--seed N] [--alpha A]\n"
               "                   [--digest] [--routes OUT]"
               " [--search standard|thorough] FILE...\n"
               "  FILE: a CVRPLIB .vrp, an LKH-3 .vrptw or a Cordeau MDVRP file, with bks.tsv beside it\n");
  std::exit(2);
}

// Follows the search from its monitor hook: iterations run and the time at
// which the final best was first seen.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Stops the search once the process has used its CPU seconds.
struct CpuBudget {
  double start = 0;
  double limit = 0;
};

bool cpu_spent(void* context) {
  const auto* b = static_cast<const CpuBudget*>(context);
  return cpu_now() - b->start >= b->limit;
}

struct Tracker {
  bool cpu = false;  // elapsed times in CPU seconds
  double cpu_start = 0;
  double cpu_limit = 0;
  std::uint64_t last_iteration = 0;
  double last_elapsed = 0;
  bool have_best = false;
  double best_cost = 0;
  double best_seen_at = 0;
};

bool track(void* context, const larkspur::SearchProgress& p) {
  auto* t = static_cast<Tracker*>(context);
  const double elapsed = t->cpu ? cpu_now() - t->cpu_start : p.elapsed_seconds;
  t->last_iteration = p.iteration;
  t->last_elapsed = elapsed;
  if (p.has_best && (!t->have_best || p.best_cost != t->best_cost)) {
    t->have_best = true;
    t->best_cost = p.best_cost;
    t->best_seen_at = elapsed;
  }
  if (t->cpu && elapsed >= t->cpu_limit) return true;
  return false;
}

std::string fmt(double v, int decimals) {
  if (std::isnan(v)) return "NA";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

int run_one(const std::string& path, const Options& opt) {
  using namespace larkspur;
  bench::Instance inst;
  try {
    inst = bench::load_instance(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const std::size_t n = inst.x.size();
  std::vector<double> values(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) values[i * n + j] = inst.distance(i, j);
  auto matrix = TravelMatrix::from_values(n, std::move(values));
  if (!matrix.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), matrix.error().message.c_str());
    return 1;
  }
  Fleet fleet;
  fleet.depots = inst.depots;
  for (auto v : inst.vehicles) fleet.routes_available.push_back(v < 0 ? NO_LIMIT : static_cast<std::uint64_t>(v));
  fleet.fixed_cost = 0;
  RouteLimits limits;
  limits.capacity = inst.capacity;
  limits.max_length = inst.max_length;
  limits.max_stops = NO_LIMIT;
  SearchOptions options;
  options.alpha = opt.alpha;
  options.seed = seed_from_double(opt.seed);
  options.search = opt.search;
  if (opt.seconds > 0) {
    options.iterations = 0;
    options.time_limit = opt.seconds;
  } else if (opt.cpu_seconds > 0) {
    // A clock limit far beyond the CPU limit keeps the timed search's
    // restart rule; the monitor and the cancellation hook stop it.
    options.iterations = 0;
    options.time_limit = 1e9;
  } else {
    options.iterations = static_cast<std::uint64_t>(opt.iterations);
    options.time_limit = std::numeric_limits<double>::infinity();
  }
  auto problem = validate_route_problem(matrix.value(), fleet, inst.units, inst.service, inst.demand, limits, options);
  if (!problem.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), problem.error().message.c_str());
    return 1;
  }
  EngineRng rng = EngineRng::from_seed(options.seed);
  Tracker tracker;
  tracker.cpu = opt.cpu_seconds > 0;
  tracker.cpu_start = cpu_now();
  tracker.cpu_limit = opt.cpu_seconds;
  CpuBudget budget{tracker.cpu_start, opt.cpu_seconds};
  Cancellation cancel = tracker.cpu ? Cancellation(cpu_spent, &budget) : Cancellation();
  CancelScope scope(cancel);
  SearchMonitor monitor;
  monitor.poll = track;
  monitor.context = &tracker;
  // With windows, the search that keeps them (the style does not apply).
  std::optional<BestSolution> best;
  if (inst.earliest.empty()) {
    best = hybrid_genetic_search(problem.value(), inst.units, options.iterations, options.alpha, options.time_limit,
                                 rng, &monitor, options.search);
  } else {
    const WindowedProblem windowed = WindowedProblem::build(problem.value(), inst.units, inst.earliest, inst.latest);
    best = windowed_genetic_search(windowed, inst.units, options.iterations, options.alpha, options.time_limit, rng,
                                   &monitor);
  }
  const double elapsed = tracker.last_elapsed;
  bench::CheckResult check;
  if (best) {
    std::vector<std::uint64_t> depots;
    for (auto d : best->route_depot) depots.push_back(inst.depots[d]);
    check = bench::check_solution(inst, best->routes, depots);
    if (!check.feasible) std::fprintf(stderr, "%s: %s\n", inst.name.c_str(), check.problem.c_str());
  } else {
    check.problem = "no feasible solution";
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const double rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // Every distance of a .vrptw instance is a whole number of tenths, so
  // the total is too, up to the rounding of the sum.
  const double cost = !best ? std::nan("") : inst.floor_tenth ? std::round(10.0 * check.cost) / 10.0 : check.cost;
  const int decimals = inst.nint ? 0 : inst.floor_tenth ? 1 : 2;
  const double gap = 100.0 * (cost - inst.bks) / inst.bks;
  const std::uint64_t iterations = tracker.last_iteration;
  // FNV-1a over the routes, their depots and the best iteration.
  std::uint64_t h = 1469598103934665603ULL;
  auto mixin = [&](std::uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xff;
      h *= 1099511628211ULL;
    }
  };
  if (best) {
    for (std::size_t r = 0; r < best->routes.size(); ++r) {
      mixin(best->route_depot[r]);
      for (auto u : best->routes[r]) mixin(u);
      mixin(~0ULL);
    }
    mixin(best->iteration);
  }
  if (best && !opt.routes.empty()) {
    // One line per route: its depot's node, then its stops (node numbers,
    // 0-based), then the instance and the checked cost on the last line.
    // With several instances the lines follow one another in the file.
    if (FILE* out = std::fopen(opt.routes.c_str(), "a")) {
      for (std::size_t r = 0; r < best->routes.size(); ++r) {
        std::fprintf(out, "%llu:", static_cast<unsigned long long>(inst.depots[best->route_depot[r]]));
        for (auto u : best->routes[r]) std::fprintf(out, " %llu", static_cast<unsigned long long>(u));
        std::fprintf(out, "\n");
      }
      std::fprintf(out, "# %s %s\n", inst.name.c_str(), fmt(cost, decimals).c_str());
      std::fclose(out);
    }
  }
  char digest[40] = "";
  if (opt.digest) std::snprintf(digest, sizeof digest, "\t%016llx", static_cast<unsigned long long>(h));
  std::printf("%s\t%s\t%s\t%s\t%s\t%llu\t%s\t%s\t%s%s\n", inst.name.c_str(), fmt(cost, decimals).c_str(),
              fmt(inst.bks, decimals).c_str(), fmt(gap, 2).c_str(), check.feasible ? "TRUE" : "FALSE",
              static_cast<unsigned long long>(iterations),
              fmt(elapsed > 0 ? static_cast<double>(iterations) / elapsed : std::nan(""), 1).c_str(),
              fmt(best ? tracker.best_seen_at : std::nan(""), 2).c_str(), fmt(rss_mb, 1).c_str(), digest);
  std::fflush(stdout);
  return check.feasible ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    auto value = [&]() -> std::string {
      if (k + 1 >= argc) usage();
      return argv[++k];
    };
    if (a == "--seconds") {
      opt.seconds = std::stod(value());
    } else if (a == "--cpu-seconds") {
      opt.cpu_seconds = std::stod(value());
    } else if (a == "--iterations") {
      opt.iterations = std::stoll(value());
    } else if (a == "--seed") {
      opt.seed = std::stod(value());
    } else if (a == "--alpha") {
      opt.alpha = std::stod(value());
    } else if (a == "--digest") {
      opt.digest = true;
    } else if (a == "--routes") {
      opt.routes = value();
    } else if (a == "--search") {
      const std::string style = value();
      if (style == "standard") {
        opt.search = larkspur::SearchStyle::standard;
      } else if (style == "thorough") {
        opt.search = larkspur::SearchStyle::thorough;
      } else {
        usage();
      }
    } else if (a == "--help" || a == "-h") {
      usage();
    } else if (!a.empty() && a[0] == '-') {
      usage();
    } else {
      opt.files.push_back(a);
    }
  }
  const int limits = (opt.seconds > 0) + (opt.cpu_seconds > 0) + (opt.iterations >= 1);
  if (opt.files.empty() || limits != 1) usage();
  std::printf("name\tcost\tbks\tgap_pct\tfeasible\titerations\titer_per_s\tseconds_to_best\tpeak_rss_mb%s\n",
              opt.digest ? "\tdigest" : "");
  std::fflush(stdout);
  int status = 0;
  for (const auto& f : opt.files) {
    // One process per instance, so that the peak memory is that instance's.
    const pid_t pid = fork();
    if (pid == 0) std::_Exit(run_one(f, opt));
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
  }
  return status;
}
