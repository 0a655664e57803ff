// The local pivotal method straight on the engine, without R: one layout at
// one size, its CPU time and a hash of the sample (to compare two builds
// draw for draw). For profiling with perf or callgrind.
// Build: g++ -O2 -std=c++17 -ffp-contract=off -Isrc/engine bench/sampling/lpm-engine.cpp \
//          build/engine/liblarkspur_engine.a -o build/lpm-engine
// Usage: build/lpm-engine LAYOUT N [SEED] [REPS]
//   LAYOUT: uniform, outlier, d1, d3, d5, one_point, centroids20, clustered
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu-clock.hpp"

#include "sampling.hpp"

namespace {

std::vector<double> layout(const std::string& kind, std::uint64_t n, std::uint64_t& d) {
  std::mt19937_64 gen(1);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1e-3);
  d = 2;
  if (kind == "d1") d = 1;
  if (kind == "d3") d = 3;
  if (kind == "d5") d = 5;
  std::vector<double> xs(n * d);
  if (kind == "uniform" || kind == "d1" || kind == "d3" || kind == "d5") {
    for (double& v : xs) v = unif(gen);
  } else if (kind == "outlier") {
    for (double& v : xs) v = unif(gen);
    xs[2 * (n - 1)] = 1000.0;
    xs[2 * (n - 1) + 1] = 1000.0;
  } else if (kind == "one_point") {
    for (double& v : xs) v = 0.5;
  } else if (kind == "centroids20" || kind == "clustered") {
    double centres[40];
    for (double& c : centres) c = unif(gen);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t k = gen() % 20;
      xs[2 * i] = centres[2 * k];
      xs[2 * i + 1] = centres[2 * k + 1];
      if (kind == "clustered") {
        xs[2 * i] += normal(gen);
        xs[2 * i + 1] += normal(gen);
      }
    }
  } else {
    std::fprintf(stderr, "unknown layout %s\n", kind.c_str());
    std::exit(2);
  }
  return xs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LAYOUT N [SEED] [REPS]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const std::uint64_t n = static_cast<std::uint64_t>(std::atof(argv[2]));
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const int reps = argc > 4 ? std::atoi(argv[4]) : 1;
  std::uint64_t d = 2;
  const std::vector<double> xs = layout(kind, n, d);
  const std::vector<double> pi(n, 0.01);
  double best = 1e300;
  std::uint64_t hash = 1469598103934665603ull;
  std::uint64_t selected = 0;
  for (int r = 0; r < reps; ++r) {
    const double t0 = cpu_seconds();
    auto out = larkspur::local_pivotal(larkspur::Span<double>(xs), d, larkspur::Span<double>(pi), seed);
    const double t = cpu_seconds() - t0;
    if (!out.ok()) {
      std::fprintf(stderr, "failed\n");
      return 1;
    }
    best = std::min(best, t);
    hash = 1469598103934665603ull;
    selected = 0;
    const std::vector<bool>& s = out.value();
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!s[i]) continue;
      ++selected;
      hash = (hash ^ i) * 1099511628211ull;
    }
  }
  std::printf("%-12s N=%-9llu d=%llu seed=%llu cpu %.3f s  selected %llu  hash %016llx\n", kind.c_str(),
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(d),
              static_cast<unsigned long long>(seed), best, static_cast<unsigned long long>(selected),
              static_cast<unsigned long long>(hash));
  return 0;
}
