// The cheapest insertion places of a unit into a route with one stop taken
// out, from the route's cached three cheapest places.
#include <vector>

#include "route_search/insertion_places.hpp"
#include "route_search/local_search_core.hpp"

namespace larkspur {

InsertionPoint LocalSearch::cheapest_without(std::size_t r, std::size_t skip, std::uint64_t x) {
  const Route& route = s_.routes[r];
  const std::size_t len = route.size();
  const std::uint64_t d = depot_node(r);
  // The route's own arcs are cached; from x one row of the matrix serves
  // both ends of a place when the matrix mirrors, else the arc into x is
  // read apart. Every sum is formed as in a plain scan of the places.
  const double* arc = s_.caches[r].arc.data();
  const double* from_x = in_.matrix->row(static_cast<std::size_t>(x));
  const bool mirrored = in_.mirrored;
  // The added travel of every place is read first, into a short buffer, and
  // the best places are picked from it after: the matrix reads of one scan
  // then overlap instead of waiting on each comparison.
  std::vector<double>& added = ws_.insertion_added;
  if (added.size() < len + 1) added.resize(len + 1);
  if (len <= 12) {
    // Short routes: scanning the shortened route costs less than a trip
    // to the cache in memory. Places before the gap and after it lie on
    // arcs of the route as it stands; only the bridge is read apart.
    if (mirrored) {
      // One row serves both ends of every place: the added travel of a
      // place is the row's values at its two ends less the arc it spans.
      const std::uint64_t* stop = route.data();
      double* a = added.data();
      double into_x = c(d, x);
      for (std::size_t p = 0; p < skip; ++p) {
        const double out_of_x = from_x[stop[p]];
        a[p] = into_x + out_of_x - arc[p];
        into_x = out_of_x;
      }
      const std::uint64_t prev = skip == 0 ? d : stop[skip - 1];
      const std::uint64_t next = skip + 1 == len ? d : stop[skip + 1];
      const double beyond = from_x[next];
      a[skip] = into_x + beyond - c(prev, next);
      into_x = beyond;
      for (std::size_t p = skip + 1; p + 1 < len; ++p) {
        const double out_of_x = from_x[stop[p + 1]];
        a[p] = into_x + out_of_x - arc[p + 1];
        into_x = out_of_x;
      }
      if (skip + 1 < len) a[len - 1] = into_x + from_x[d] - arc[len];
    } else {
      std::uint64_t prev = d;
      double into_x = c(d, x);
      for (std::size_t p = 0; p < len; ++p) {
        const std::uint64_t next = p + 1 == len ? d : route[p < skip ? p : p + 1];
        const double out_of_x = from_x[next];
        const double spanned = p < skip ? arc[p] : p == skip ? c(prev, next) : arc[p + 1];
        added[p] = into_x + out_of_x - spanned;
        into_x = c(next, x);
        prev = next;
      }
    }
    InsertionPoint best;
    best.added = added[0];
    for (std::size_t p = 1; p < len; ++p) {
      if (added[p] < best.added) {
        best.position = p;
        best.added = added[p];
      }
    }
    return best;
  }
  std::uint32_t slot = ws_.slot_of[r];
  if (slot == 0) {
    // Slots are lent in turn, and each one's entries are allocated the
    // first time it is lent: a plan of a few long routes uses a few slots.
    const std::size_t lent = ws_.next_slot;
    const std::size_t needed = (lent + 1) * in_.node_count();
    if (ws_.insertions.size() < needed) ws_.insertions.resize(needed);
    ws_.next_slot = (lent + 1) % ws_.slot_owner.size();
    if (ws_.slot_owner[lent] != 0) ws_.slot_of[ws_.slot_owner[lent] - 1] = 0;
    ws_.slot_owner[lent] = static_cast<std::uint32_t>(r + 1);
    slot = static_cast<std::uint32_t>(lent + 1);
    ws_.slot_of[r] = slot;
  }
  // Entries left by an earlier owner carry its versions, never this route's.
  SearchWorkspace::Insertions& e = ws_.insertions[(slot - 1) * in_.node_count() + static_cast<std::size_t>(x)];
  if (e.version != ws_.version[r]) {
    e.version = ws_.version[r];
    e.count = 0;
    double into_x = c(d, x);
    for (std::size_t p = 0; p <= len; ++p) {
      const std::uint64_t next = p == len ? d : route[p];
      const double out_of_x = from_x[next];
      added[p] = into_x + out_of_x - arc[p];
      into_x = mirrored ? out_of_x : c(next, x);
    }
    keep_places(e, added.data(), len + 1);
  }
  const std::uint64_t prev = skip == 0 ? d : route[skip - 1];
  const std::uint64_t next = skip + 1 == len ? d : route[skip + 1];
  const double bridge = c(prev, x) + c(x, next) - c(prev, next);
  return place_without(e, skip, bridge);
}

}  // namespace larkspur
