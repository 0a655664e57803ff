// The build of a neighbour tree alone, straight on the engine: N uniform
// points in D coordinates (row by row, every unit a member, as the local
// pivotal method builds it), built REPS times. Prints the CPU seconds of a
// build (best and median) and a hash of the tree's points in tree order, to
// compare two builds; then, with a cancellation hook installed that never
// stops, how often the build asked its caller and the longest CPU time
// between two of those questions (from the start and to the end included):
// the time a stop can go unseen.
// Build: g++ -O2 -std=c++17 -ffp-contract=off -Isrc/engine bench/sampling/tree-build.cpp \
//          build/engine/liblarkspur_engine.a -o build/tree-build
// Usage: build/tree-build D N [REPS]
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "cancel.hpp"
#include "neighbour_tree.hpp"

namespace {

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Consultations of the hook: their number and the longest CPU time since
// the previous one.
struct Gaps {
  double last = 0.0;
  double longest = 0.0;
  std::uint64_t asked = 0;
};

bool record_gap(void* context) {
  Gaps& g = *static_cast<Gaps*>(context);
  const double now = cpu_seconds();
  g.longest = std::max(g.longest, now - g.last);
  g.last = now;
  ++g.asked;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s D N [REPS]\n", argv[0]);
    return 2;
  }
  const std::uint64_t d = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t n = static_cast<std::uint64_t>(std::atof(argv[2]));
  const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
  std::mt19937_64 gen(1);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::vector<double> xs(n * d);
  for (double& v : xs) v = unif(gen);
  std::vector<std::uint32_t> members(n);
  for (std::uint64_t i = 0; i < n; ++i) members[i] = static_cast<std::uint32_t>(i);
  const larkspur::PointSource source{xs.data(), n, d, false, 1.0};

  std::vector<double> times;
  std::uint64_t hash = 0;
  for (int r = 0; r < reps; ++r) {
    const double t0 = cpu_seconds();
    larkspur::NeighbourTree tree = larkspur::NeighbourTree::build(source, larkspur::Span<std::uint32_t>(members));
    times.push_back(cpu_seconds() - t0);
    hash = 0xcbf29ce484222325u;
    for (std::uint64_t p = 0; p < tree.point_count(); ++p) {
      for (std::uint32_t u : tree.point_members(p)) hash = (hash ^ u) * 0x100000001b3u;
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("build d=%" PRIu64 " N=%" PRIu64 " cpu %.4f best %.4f median %.4f hash %016" PRIx64 "\n", d, n,
              times[times.size() / 2], times.front(), times[times.size() / 2], hash);

  Gaps gaps;
  larkspur::Cancellation cancel(record_gap, &gaps);
  {
    larkspur::CancelScope scope(cancel);
    gaps.last = cpu_seconds();
    larkspur::NeighbourTree tree = larkspur::NeighbourTree::build(source, larkspur::Span<std::uint32_t>(members));
    record_gap(&gaps);
  }
  std::printf("hook asked %" PRIu64 " times, longest gap %.4f s\n", gaps.asked - 1, gaps.longest);
  return 0;
}
