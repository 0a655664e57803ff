// The cheapest insertion places of a unit into a route with one stop taken
// out, from the route's cached three cheapest places.
#include <limits>
#include <vector>

#include "route_search/insertion_places.hpp"
#include "route_search/local_search_core.hpp"

namespace larkspur {

namespace {

// Routes up to this length are scanned at every call: their scan costs less
// than a trip to the kept places in memory. Routes longer than the packed
// places can name are scanned as well.
constexpr std::size_t SCANNED = 1;
constexpr std::size_t PACKED = SearchWorkspace::Insertions::MOST_STOPS;

// The added travel of x at places begin..end-1 of a route, place p lying
// before stop[p + shift] on the route's arc arc[p + shift]; `into_x` is the
// travel into x from the stop before the first place and comes back as the
// travel from the last stop read. One row of the matrix serves both ends of
// a place when the matrix mirrors; otherwise the arc into x is read apart.
// The added travel of every place is written to `a` first and the best
// places picked from it after: the matrix reads then overlap instead of
// waiting on each comparison.
double price_places(const VrpInstance& in, double* a, const double* from_x, const std::uint64_t* stop,
                    const double* arc, std::size_t begin, std::size_t end, std::size_t shift, std::uint64_t x,
                    double into_x) {
  if (in.mirrored) {
    for (std::size_t p = begin; p < end; ++p) {
      const double out_of_x = from_x[stop[p + shift]];
      a[p] = into_x + out_of_x - arc[p + shift];
      into_x = out_of_x;
    }
  } else {
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint64_t y = stop[p + shift];
      a[p] = into_x + from_x[y] - arc[p + shift];
      into_x = in.c(y, x);
    }
  }
  return into_x;
}

// The least of rp[x] + rq[x] over x in [begin, end), +inf for none; four
// running minima, so that the sums overlap.
double least_sum(const double* rp, const double* rq, std::size_t begin, std::size_t end) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double m0 = inf, m1 = inf, m2 = inf, m3 = inf;
  std::size_t x = begin;
  for (; x + 4 <= end; x += 4) {
    const double s0 = rp[x] + rq[x], s1 = rp[x + 1] + rq[x + 1];
    const double s2 = rp[x + 2] + rq[x + 2], s3 = rp[x + 3] + rq[x + 3];
    m0 = s0 < m0 ? s0 : m0;
    m1 = s1 < m1 ? s1 : m1;
    m2 = s2 < m2 ? s2 : m2;
    m3 = s3 < m3 ? s3 : m3;
  }
  for (; x < end; ++x) {
    const double s0 = rp[x] + rq[x];
    m0 = s0 < m0 ? s0 : m0;
  }
  m0 = m1 < m0 ? m1 : m0;
  m2 = m3 < m2 ? m3 : m2;
  return m2 < m0 ? m2 : m0;
}

// Instances up to this many nodes have their insertion floor taken: its
// n^3 reads stay under a second.
constexpr std::size_t FLOOR_NODES_MIRRORED = 1500;
constexpr std::size_t FLOOR_NODES = 1000;

}  // namespace

bool LocalSearch::take_insertion_floor() {
  if (ws_.floor_instance != &in_) {
    ws_.floor_instance = &in_;
    ws_.floor_ready = false;
    ws_.swaps_priced = 0;
  }
  if (ws_.floor_ready) return true;
  const std::size_t n = in_.node_count();
  // Taken after n^2 pricings, about what the reads cost.
  if (++ws_.swaps_priced < static_cast<std::uint64_t>(n) * n) return false;
  if (n > (in_.mirrored ? FLOOR_NODES_MIRRORED : FLOOR_NODES)) return false;
  // An insertion of x between p and q adds (c(p, x) + c(x, q)) - c(p, q),
  // with x neither p nor q (p = q: a depot on both sides of a lone stop).
  // Rounding is monotone, so the least sum less c(p, q) is the least of
  // these values.
  double least = std::numeric_limits<double>::infinity();
  std::vector<double>& sums = ws_.insertion_added;
  for (std::size_t p = 0; p < n; ++p) {
    if (ws_.out_of_time()) {
      ws_.swaps_priced = 0;
      return false;
    }
    const double* rp = in_.matrix->row(p);
    if (in_.mirrored) {
      // c(x, q) = c(q, x): row q serves as column q, and the pair (q, p)
      // sums the same values as (p, q).
      for (std::size_t q = p; q < n; ++q) {
        const double* rq = in_.matrix->row(q);
        double m = least_sum(rp, rq, 0, p);
        const double m1 = least_sum(rp, rq, p + 1, q);
        const double m2 = least_sum(rp, rq, q == p ? p + 1 : q + 1, n);
        m = m1 < m ? m1 : m;
        m = m2 < m ? m2 : m;
        const double a = m - rp[q];
        least = a < least ? a : least;
      }
    } else {
      if (sums.size() < n) sums.resize(n);
      double* s = sums.data();
      for (std::size_t q = 0; q < n; ++q) s[q] = std::numeric_limits<double>::infinity();
      for (std::size_t x = 0; x < n; ++x) {
        if (x == p) continue;
        const double into_x = rp[x];
        const double* rx = in_.matrix->row(x);
        for (std::size_t q = 0; q < n; ++q) {
          const double t = into_x + rx[q];
          s[q] = t < s[q] && q != x ? t : s[q];
        }
      }
      for (std::size_t q = 0; q < n; ++q) {
        const double a = s[q] - rp[q];
        least = a < least ? a : least;
      }
    }
  }
  ws_.least_added = least;
  ws_.floor_ready = true;
  return true;
}

InsertionPoint LocalSearch::cheapest_without(std::size_t r, std::size_t skip, std::uint64_t x, std::uint64_t prev,
                                             std::uint64_t next, double span) {
  const Route& route = s_.routes[r];
  const std::size_t len = route.size();
  if (len <= SCANNED || len > PACKED) return scan_without(r, skip, x, prev, next, span);
  std::uint32_t slot = ws_.slot_of[r];
  if (slot == 0) slot = lend_slot(r);
  // Entries left by an earlier owner carry its versions, never this route's.
  SearchWorkspace::Insertions& e = ws_.insertions[(slot - 1) * in_.node_count() + static_cast<std::size_t>(x)];
  const std::uint32_t version = static_cast<std::uint32_t>(ws_.version[r]);
  if (e.version != version) keep_insertions(e, r, x, version);
  // The place that bridges the gap, then the best kept place away from it.
  const double* from_x = in_.matrix->row(static_cast<std::size_t>(x));
  const double bridge = into(from_x, x, prev) + from_x[next] - span;
  // A route of more than one stop has at least three places, and the
  // three kept are distinct: when the first two lie next to the gap the
  // third does not. Which of them is taken, and whether the bridge beats
  // it, follow no pattern: both are picked by arithmetic, not jumps.
  constexpr unsigned BITS = SearchWorkspace::Insertions::BITS;
  constexpr std::uint32_t MASK = SearchWorkspace::Insertions::MASK;
  const std::uint32_t places = e.places;
  const std::size_t p0 = places & MASK, p1 = (places >> BITS) & MASK;
  // p next to the gap: p == skip or p == skip + 1.
  const bool near0 = p0 - skip <= 1, near1 = p1 - skip <= 1;
  const unsigned k = static_cast<unsigned>(near0) + static_cast<unsigned>(near0 & near1);
  const std::size_t p = (places >> (BITS * k)) & MASK;
  const std::size_t position = p - static_cast<std::size_t>(p > skip);
  const double added = e.added[k];
  const bool bridged = (bridge < added) | ((bridge == added) & (skip < position));
  InsertionPoint best;
  best.position = bridged ? skip : position;
  best.added = either(bridged, bridge, added);
  return best;
}

std::uint32_t LocalSearch::lend_slot(std::size_t r) {
  // Slots are lent in turn, and each one's entries are allocated the first
  // time it is lent: a plan of a few long routes uses a few slots.
  const std::size_t lent = ws_.next_slot;
  const std::size_t needed = (lent + 1) * in_.node_count();
  if (ws_.insertions.size() < needed) ws_.insertions.resize(needed);
  ws_.next_slot = (lent + 1) % ws_.slot_owner.size();
  if (ws_.slot_owner[lent] != 0) ws_.slot_of[ws_.slot_owner[lent] - 1] = 0;
  ws_.slot_owner[lent] = static_cast<std::uint32_t>(r + 1);
  const std::uint32_t slot = static_cast<std::uint32_t>(lent + 1);
  ws_.slot_of[r] = slot;
  return slot;
}

void LocalSearch::keep_insertions(SearchWorkspace::Insertions& e, std::size_t r, std::uint64_t x,
                                  std::uint32_t version) {
  const Route& route = s_.routes[r];
  const std::size_t len = route.size();
  const std::uint64_t d = depot_node(r);
  // The route's own arcs are cached; every sum is formed as in a plain scan
  // of the places.
  const double* arc = s_.caches[r].arc.data();
  const double* from_x = in_.matrix->row(static_cast<std::size_t>(x));
  std::vector<double>& added = ws_.insertion_added;
  if (added.size() < len + 1) added.resize(len + 1);
  double* a = added.data();
  const double into_x = price_places(in_, a, from_x, route.data(), arc, 0, len, 0, x, c(d, x));
  a[len] = into_x + from_x[d] - arc[len];
  SearchWorkspace::Places best;
  keep_places(best, a, len + 1);
  e.version = version;
  e.places = static_cast<std::uint32_t>(best.position[0]) |
             static_cast<std::uint32_t>(best.position[1]) << SearchWorkspace::Insertions::BITS |
             static_cast<std::uint32_t>(best.position[2]) << (2 * SearchWorkspace::Insertions::BITS);
  e.added[0] = best.added[0];
  e.added[1] = best.added[1];
  e.added[2] = best.added[2];
}

InsertionPoint LocalSearch::scan_without(std::size_t r, std::size_t skip, std::uint64_t x, std::uint64_t,
                                         std::uint64_t next, double span) {
  const Route& route = s_.routes[r];
  const std::size_t len = route.size();
  const std::uint64_t d = depot_node(r);
  const double* arc = s_.caches[r].arc.data();
  const double* from_x = in_.matrix->row(static_cast<std::size_t>(x));
  std::vector<double>& added = ws_.insertion_added;
  if (added.size() < len + 1) added.resize(len + 1);
  double* a = added.data();
  const std::uint64_t* stop = route.data();
  // Places before the gap and after it lie on arcs of the route as it
  // stands; only the bridge spans a new one.
  double into_x = price_places(in_, a, from_x, stop, arc, 0, skip, 0, x, c(d, x));
  const double beyond = from_x[next];
  a[skip] = into_x + beyond - span;
  into_x = price_places(in_, a, from_x, stop, arc, skip + 1, len - 1, 1, x, in_.mirrored ? beyond : c(next, x));
  if (skip + 1 < len) a[len - 1] = into_x + from_x[d] - arc[len];
  InsertionPoint best;
  best.added = a[0];
  for (std::size_t p = 1; p < len; ++p) {
    if (a[p] < best.added) {
      best.position = p;
      best.added = a[p];
    }
  }
  return best;
}

}  // namespace larkspur
