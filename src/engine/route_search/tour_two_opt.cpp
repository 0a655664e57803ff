#include "route_search/tour_two_opt.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace larkspur {

namespace {

// A move must gain more than this share of the travel it prices, so that
// rounding can never make a sequence of moves return to a cycle.
constexpr double ROUNDING_SHARE = 8.0 * std::numeric_limits<double>::epsilon();

}  // namespace

void two_opt_tour(const VrpInstance& in, std::vector<std::uint64_t>& tour, TourTwoOptBuffers& b) {
  const std::size_t n = tour.size();
  if (!in.mirrored || n < 4) return;
  const std::size_t size = n + 1;  // places in the cycle
  b.cycle.resize(size);
  b.cycle[0] = in.first_depot;
  std::copy(tour.begin(), tour.end(), b.cycle.begin() + 1);
  b.place.resize(in.node_count());
  for (std::size_t k = 0; k < size; ++k) b.place[b.cycle[k]] = static_cast<std::uint32_t>(k);
  b.queued.assign(in.node_count(), 0);
  b.queue.assign(tour.begin(), tour.end());
  for (std::uint64_t u : tour) b.queued[u] = 1;

  auto at = [&](std::size_t k) { return b.cycle[k % size]; };
  auto next_of = [&](std::uint64_t x) { return at(b.place[x] + 1); };
  auto prev_of = [&](std::uint64_t x) { return at(b.place[x] + size - 1); };
  // Reverses the places from i to j (cyclically, inclusive), or the rest of
  // the cycle when that is shorter: either gives the same cycle.
  auto reverse = [&](std::size_t i, std::size_t j) {
    std::size_t len = (j + size - i) % size + 1;
    if (2 * len > size) {
      const std::size_t from = (j + 1) % size;
      j = (i + size - 1) % size;
      i = from;
      len = size - len;
    }
    for (std::size_t k = 0; k < len / 2; ++k) {
      const std::size_t p = (i + k) % size, q = (j + size - k) % size;
      std::swap(b.cycle[p], b.cycle[q]);
      b.place[b.cycle[p]] = static_cast<std::uint32_t>(p);
      b.place[b.cycle[q]] = static_cast<std::uint32_t>(q);
    }
  };
  auto wake = [&](std::uint64_t x) {
    if (x == in.first_depot || b.queued[x]) return;
    b.queued[x] = 1;
    b.queue.push_back(x);
  };

  // Every applied move shortens the cycle; the cap only bounds the work on
  // a pathological matrix.
  std::size_t moves_left = 50 * size;
  std::size_t head = 0;
  while (head < b.queue.size() && moves_left > 0) {
    const std::uint64_t a = b.queue[head++];
    b.queued[a] = 0;
    if (head > size && 2 * head > b.queue.size()) {
      b.queue.erase(b.queue.begin(), b.queue.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    const double* row_a = in.matrix->row(static_cast<std::size_t>(a));
    bool moved = false;
    for (int side = 0; side < 2 && !moved; ++side) {
      // side 0: a's successor b; side 1: its predecessor.
      const std::uint64_t nb = side == 0 ? next_of(a) : prev_of(a);
      const double ab = row_a[nb];
      for (std::uint64_t c : in.neighbours[a]) {
        const double ac = row_a[c];
        if (!(ac < ab)) break;  // the lists run nearest first
        const std::uint64_t d = side == 0 ? next_of(c) : prev_of(c);
        if (c == nb || d == a) continue;
        const double* row_d = in.matrix->row(static_cast<std::size_t>(d));
        const double cd = row_d[c], bd = row_d[nb];
        const double gain = (ab + cd) - (ac + bd);
        if (!(gain > ROUNDING_SHARE * (ab + cd + ac + bd))) continue;
        if (side == 0) {
          reverse(b.place[nb], b.place[c]);  // a, b .. c, d  ->  a, c .. b, d
        } else {
          reverse(b.place[c], b.place[nb]);  // d, c .. b, a  ->  d, b .. c, a
        }
        wake(a);
        wake(nb);
        wake(c);
        wake(d);
        --moves_left;
        moved = true;
        break;
      }
    }
  }
  // Back to a tour that starts after the depot.
  const std::size_t start = b.place[in.first_depot];
  for (std::size_t k = 0; k < n; ++k) tour[k] = at(start + 1 + k);
}

}  // namespace larkspur
