// Split and first-population benchmark.
//   split_bench split INSTANCE...   CPU milliseconds per split of giant tours
//   split_bench first INSTANCE...   CPU seconds from the call to the first
//                                   iteration of the route search, and a hash
//                                   of the best plan then and of the
//                                   generator's state
// INSTANCE is a benchmark file (bench/route's formats) or random:N[:STOPS]
// (N units and one depot on the unit square, Euclidean, no capacity,
// optionally a stop limit). Options: --search standard|thorough, --seed S,
// --tours T (split: giant tours per instance), --repeat R.
// The cut column of `split` is a hash of every cut, so that two builds can
// be compared on the same tours.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "instances.hpp"
#include "routing.hpp"
#include "route_search/genetic_search.hpp"
#include "route_search/split.hpp"
#include "vrp.hpp"

namespace {

using namespace larkspur;

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Problem {
  std::string name;
  TravelMatrix matrix;
  std::vector<std::uint64_t> units;
  VrpInstance inst;
};

bool load(const std::string& spec, Problem& p) {
  Fleet fleet;
  RouteLimits limits;
  std::vector<double> service, demand, values;
  std::size_t n = 0;
  if (spec.rfind("random:", 0) == 0) {
    const std::string rest = spec.substr(7);
    const std::size_t colon = rest.find(':');
    const std::size_t units = std::stoul(rest.substr(0, colon));
    if (colon != std::string::npos) limits.max_stops = std::stoull(rest.substr(colon + 1));
    n = units + 1;
    EngineRng g = EngineRng::from_seed(12345);
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = g.next_f64();
      y[i] = g.next_f64();
    }
    values.resize(n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) values[i * n + j] = std::hypot(x[i] - x[j], y[i] - y[j]);
    fleet.depots = {0};
    fleet.routes_available = {NO_LIMIT};
    for (std::size_t u = 1; u < n; ++u) p.units.push_back(u);
    service.assign(n, 0.0);
    demand.assign(n, 0.0);
    p.name = spec;
  } else {
    bench::Instance in;
    try {
      in = bench::load_instance(spec);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return false;
    }
    n = in.x.size();
    values.resize(n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) values[i * n + j] = in.distance(i, j);
    fleet.depots = in.depots;
    for (auto v : in.vehicles) fleet.routes_available.push_back(v < 0 ? NO_LIMIT : static_cast<std::uint64_t>(v));
    limits.capacity = in.capacity;
    limits.max_length = in.max_length;
    p.units = in.units;
    service = in.service;
    demand = in.demand;
    p.name = in.name;
  }
  auto m = TravelMatrix::from_values(n, std::move(values));
  if (!m.ok()) return false;
  p.matrix = std::move(m).value();
  SearchOptions options;
  options.iterations = 1;
  auto built = validate_route_problem(p.matrix, fleet, p.units, service, demand, limits, options);
  if (!built.ok()) {
    std::fprintf(stderr, "%s: %s\n", spec.c_str(), built.error().message.c_str());
    return false;
  }
  p.inst = std::move(built).value();
  return true;
}

struct First {
  double start = 0, at = -1;
};

bool first_poll(void* context, const SearchProgress& progress) {
  auto* f = static_cast<First*>(context);
  if (progress.iteration >= 1) {
    f->at = cpu_now() - f->start;
    return true;  // stop there
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: split_bench split|first [--search S] [--seed S] [--tours T] [--repeat R] INSTANCE...\n");
    return 2;
  }
  const std::string mode = argv[1];
  SearchStyle style = SearchStyle::standard;
  double seed = 1;
  int tours = 20, repeat = 1;
  std::vector<std::string> specs;
  for (int k = 2; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--search" && k + 1 < argc) {
      style = std::string(argv[++k]) == "thorough" ? SearchStyle::thorough : SearchStyle::standard;
    } else if (a == "--seed" && k + 1 < argc) {
      seed = std::stod(argv[++k]);
    } else if (a == "--tours" && k + 1 < argc) {
      tours = std::stoi(argv[++k]);
    } else if (a == "--repeat" && k + 1 < argc) {
      repeat = std::stoi(argv[++k]);
    } else {
      specs.push_back(a);
    }
  }
  if (mode == "split") std::printf("instance\ttours\tms_per_split_cpu\tcuts\n");
  if (mode == "first") std::printf("instance\tsearch\tcpu_s_to_first_iteration\tresult\n");
  for (const std::string& spec : specs) {
    Problem p;
    if (!load(spec, p)) return 1;
    if (mode == "split") {
      // Giant tours as the search meets them: the nearest-neighbour walk
      // and shuffled ones, priced with ordinary and with raised weights.
      EngineRng g = EngineRng::from_seed(seed_from_double(seed));
      std::vector<std::vector<std::uint64_t>> giant;
      for (int t = 0; t < tours; ++t) {
        if (t % 2 == 0) {
          giant.push_back(randomized_nearest_tour(p.inst, p.units, t == 0 ? 0.0 : 0.3, g));
        } else {
          std::vector<std::uint64_t> tour = p.units;
          g.shuffle(tour);
          giant.push_back(tour);
        }
      }
      SearchWorkspace ws;
      std::uint64_t h = 1469598103934665603ULL;
      const double start = cpu_now();
      for (int r = 0; r < repeat; ++r) {
        for (std::size_t t = 0; t < giant.size(); ++t) {
          PenaltyWeights w{t % 3 == 0 ? 1e9 : 3.7, 1.0, 1.0, 1.0};
          const auto cut = split_giant_tour(p.inst, giant[t], w, NO_LIMIT, ws);
          if (r > 0 || !cut) continue;
          auto mix = [&h](std::uint64_t v) {
            h ^= v + 0x9e3779b97f4a7c15ULL;
            h *= 1099511628211ULL;
          };
          for (std::size_t r = 0; r < cut->routes.size(); ++r) {
            mix(cut->route_depot[r]);
            for (std::uint64_t u : cut->routes[r]) mix(u);
            mix(~0ULL);
          }
        }
      }
      const double ms = 1000.0 * (cpu_now() - start) / (static_cast<double>(giant.size()) * repeat);
      std::printf("%s\t%zu\t%.3f\t%016llx\n", p.name.c_str(), giant.size(), ms, static_cast<unsigned long long>(h));
    } else {
      EngineRng rng = EngineRng::from_seed(seed_from_double(seed));
      First f;
      SearchMonitor monitor;
      monitor.poll = first_poll;
      monitor.context = &f;
      f.start = cpu_now();
      const auto best =
          hybrid_genetic_search(p.inst, p.units, 1000, 0.5, std::numeric_limits<double>::infinity(), rng, &monitor, style);
      // The best plan's routes and the generator's state afterwards, which
      // every draw of the first individuals' searches moved.
      std::uint64_t h = 1469598103934665603ULL;
      auto mix = [&h](std::uint64_t v) {
        h ^= v + 0x9e3779b97f4a7c15ULL;
        h *= 1099511628211ULL;
      };
      if (best) {
        for (std::size_t r = 0; r < best->routes.size(); ++r) {
          mix(best->route_depot[r]);
          for (std::uint64_t u : best->routes[r]) mix(u);
          mix(~0ULL);
        }
      }
      for (std::uint64_t w : {rng.s0, rng.s1, rng.s2, rng.s3}) mix(w);
      std::printf("%s\t%s\t%.3f\t%016llx\n", p.name.c_str(), style == SearchStyle::thorough ? "thorough" : "standard",
                  f.at, static_cast<unsigned long long>(h));
    }
    std::fflush(stdout);
  }
  return 0;
}
