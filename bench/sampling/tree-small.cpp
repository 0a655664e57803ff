// The estimators that search small sample trees, straight on the engine:
// the tie-sharing balance measure of a local pivotal sample (the tree over
// the sample, one search per frame unit) and the local-mean variance (the
// tree over the sample, one t-th distance and one range search per sampled
// unit), on uniform points in d coordinates. CPU seconds of each part (best
// and median of REPS) and the results' bits, to compare two builds.
// Build: g++ -O2 -std=c++17 -ffp-contract=off -Isrc/engine bench/sampling/tree-small.cpp \
//          build/engine/liblarkspur_engine.a -o build/tree-small
// Usage: build/tree-small balance D N SAMPLE [REPS] [RUNS]
//          one local pivotal sample of about SAMPLE units out of N, then RUNS
//          (default 30) balance measures of it, timed together REPS times
//        build/tree-small lmv D M K [REPS]
//          the local-mean variance of M sampled units (of M) with K neighbours
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu-clock.hpp"

#include "balance.hpp"
#include "estimation.hpp"
#include "sampling.hpp"

namespace {

std::vector<double> uniform_points(std::uint64_t n, std::uint64_t d) {
  std::mt19937_64 gen(1);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::vector<double> xs(n * d);
  for (double& v : xs) v = unif(gen);
  return xs;
}

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-8s best %.3f s  median %.3f s  (%zu runs)\n", what, times.front(), times[times.size() / 2],
              times.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s balance D N SAMPLE [REPS] [RUNS] | lmv D M K [REPS]\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  const std::uint64_t d = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t n = static_cast<std::uint64_t>(std::atof(argv[3]));
  const std::vector<double> xs = uniform_points(n, d);
  if (what == "balance") {
    const double size = std::atof(argv[4]);
    const int reps = argc > 5 ? std::atoi(argv[5]) : 1;
    const int runs = argc > 6 ? std::atoi(argv[6]) : 30;
    const std::vector<double> pi(n, size / static_cast<double>(n));
    std::vector<double> lpm_times, balance_times;
    double value = 0.0;
    std::uint64_t m = 0;
    for (int r = 0; r < reps; ++r) {
      const double t0 = cpu_seconds();
      auto sample = larkspur::local_pivotal(larkspur::Span<double>(xs), d, larkspur::Span<double>(pi), 1);
      const double t1 = cpu_seconds();
      if (!sample.ok()) return 1;
      const std::vector<bool>& s = sample.value();
      m = static_cast<std::uint64_t>(std::count(s.begin(), s.end(), true));
      for (int k = 0; k < runs; ++k) {
        auto b = larkspur::spatial_balance_split(larkspur::Span<double>(xs), d, larkspur::Span<double>(pi), s);
        if (!b.ok()) return 1;
        value = b.value();
      }
      const double t2 = cpu_seconds();
      lpm_times.push_back(t1 - t0);
      balance_times.push_back(t2 - t1);
    }
    std::printf("balance d=%" PRIu64 " N=%" PRIu64 " sample %" PRIu64 " runs %d  value %.17g (%016" PRIx64 ")\n", d,
                n, m, runs, value, bits(value));
    report("lpm", lpm_times);
    report("balance", balance_times);
  } else if (what == "lmv") {
    const std::uint64_t k = std::strtoull(argv[4], nullptr, 10);
    const int reps = argc > 5 ? std::atoi(argv[5]) : 1;
    std::mt19937_64 gen(2);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    std::vector<double> y(n), pi(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      y[i] = unif(gen);
      pi[i] = 0.05 + 0.9 * unif(gen);
    }
    const std::vector<bool> all(n, true);
    std::vector<double> times;
    double value = 0.0;
    for (int r = 0; r < reps; ++r) {
      const double t0 = cpu_seconds();
      auto v = larkspur::local_mean_variance(larkspur::Span<double>(xs), d, larkspur::Span<double>(y),
                                             larkspur::Span<double>(pi), all, k);
      times.push_back(cpu_seconds() - t0);
      if (!v.ok()) return 1;
      value = v.value();
    }
    std::printf("lmv d=%" PRIu64 " M=%" PRIu64 " k=%" PRIu64 "  value %.17g (%016" PRIx64 ")\n", d, n, k, value,
                bits(value));
    report("lmv", times);
  } else {
    std::fprintf(stderr, "unknown case %s\n", what.c_str());
    return 2;
  }
  return 0;
}
