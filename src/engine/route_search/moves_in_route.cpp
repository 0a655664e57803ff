// Moves inside one route: 2-opt reversals and segment moves.
#include <algorithm>
#include <limits>

#include "route_search/local_search_core.hpp"

namespace larkspur {

namespace {

// A move inside one route is applied only when its computed gain exceeds
// what rounding can put into the sums that price it: `magnitude` is the sum
// of the absolute values of those sums' terms, and four units of roundoff
// per unit of magnitude bound the rounding of every grouping used here. At
// large cost scales (metres, seconds) the absolute tolerance alone lets a
// move that changes nothing, such as reversing a whole route of a symmetric
// matrix, pass for a gain forever. With this test every applied move lowers
// the route's exact travel, so no sequence of moves can return to a route.
constexpr double ROUNDING_SHARE = 2.0 * std::numeric_limits<double>::epsilon();

bool beyond_rounding(double gain, double magnitude) { return gain > ROUNDING_SHARE * magnitude; }

// Small lambdas of the hot scans are inlined into them.
#if defined(__GNUC__)
#define INLINED __attribute__((always_inline))
#else
#define INLINED
#endif

constexpr double INF_TRAVEL = std::numeric_limits<double>::infinity();
// The neighbour lists' length when not every other unit is in them.
constexpr std::size_t NEIGHBOUR_LIST = 20;

// arcs[p]: the travel from the stop before place p (the depot at 0) to the
// stop at p (the depot at len), read once so that the scans below take
// the route's own arcs from one short array.
void route_arcs(const VrpInstance& in, const Route& s, std::uint64_t d, std::vector<double>& arcs) {
  const std::size_t len = s.size();
  arcs.resize(len + 1);
  std::uint64_t prev = d;
  for (std::size_t p = 0; p < len; ++p) {
    arcs[p] = in.c(prev, s[p]);
    prev = s[p];
  }
  arcs[len] = in.c(prev, d);
}

// The same for places `from` to `to` alone, after a change among them.
void route_arcs(const VrpInstance& in, const Route& s, std::uint64_t d, std::vector<double>& arcs,
                std::size_t from, std::size_t to) {
  const std::size_t len = s.size();
  for (std::size_t p = from; p <= to; ++p) arcs[p] = in.c(p == 0 ? d : s[p - 1], p == len ? d : s[p]);
}

// Per node, the least travel either way to a unit outside its neighbour
// list (the list's last key; infinite for a short list): a unit that is no
// neighbour of v is at least that far from v. Taken once per instance (and
// again for another one built in its place, which has lists of its own).
const double* unit_reach(const VrpInstance& in, SearchWorkspace& ws) {
  const std::size_t nodes = in.node_count();
  if (ws.reach_instance != &in || ws.reach_lists != in.neighbours.data() || ws.unit_reach.size() != nodes) {
    ws.reach_instance = &in;
    ws.reach_lists = in.neighbours.data();
    ws.unit_reach.resize(nodes);
    for (std::size_t u = 0; u < nodes; ++u) {
      const std::vector<std::uint64_t>& near = in.neighbours[u];
      ws.unit_reach[u] = near.size() < NEIGHBOUR_LIST ? INF_TRAVEL : std::min(in.c(u, near.back()), in.c(near.back(), u));
    }
  }
  return ws.unit_reach.data();
}

}  // namespace

bool LocalSearch::two_opt(std::size_t r) {
  Route& s = s_.routes[r];
  const std::uint64_t d = depot_node(r);
  const std::size_t len = s.size();
  bool changed = false;
  std::vector<double>& arcs = ws_.arcs;
  if (in_.symmetric) {
    // Arc k of the route runs into s[k] (into the depot at len). Within this
    // call an arc keeps its place until a reversal breaks or turns it, which
    // makes it new: born[k] is the reversal count when it came, tried[k]
    // the count when its whole scan against the arcs after it found
    // nothing (0 = not yet). While both arcs of a pair live, neither a
    // reversal nor a unit came between them, so when the later one is no
    // younger than that scan, the scan priced this same pair and it failed.
    std::vector<std::uint64_t>& born = ws_.arc_born;
    std::vector<std::uint64_t>& tried = ws_.arc_tried;
    born.assign(len + 1, 1);
    tried.assign(len + 1, 0);
    std::uint64_t reversals = 1;
    route_arcs(in_, s, d, arcs);
    scan_arcs(s, d, 0, len);
    const std::vector<std::uint64_t>& scan = ws_.arc_scan;
    const std::vector<std::uint32_t>& at = ws_.arc_scan_place;
    // A reversal can only gain when c(p, s[j]) < c(p, s[i]) or
    // c(s[i], q) < c(s[j], q): were neither true, the rounded sum that
    // prices it could not fall below zero by the margin a move needs (the
    // costs are not negative). A unit outside the neighbour list of v is
    // at least reach[v] from v either way (the list's last key), so when
    // c(p, s[i]) <= reach[p], the first can hold only for a neighbour s[j]
    // of p; and the second only for a neighbour q of s[i] or an arc into q
    // longer than reach[s[i]]. Those arcs (longer than the least reach of
    // the route) are kept listed by place, and the ends j of a scan are
    // gathered from the lists, in order; otherwise the scan takes every j.
    const std::size_t nodes = in_.node_count();
    if (ws_.two_opt_place.size() < nodes) {
      ws_.two_opt_place.resize(nodes);
      ws_.two_opt_reach.resize(nodes);
    }
    std::uint32_t* place = ws_.two_opt_place.data();
    double* reach = ws_.two_opt_reach.data();
    // Short routes are scanned in full: gathering would cost them more.
    const bool narrow = len >= 32;
    double floor = INF_TRAVEL;
    for (std::size_t k = 0; k < len && narrow; ++k) {
      const std::uint64_t u = s[k];
      place[u] = static_cast<std::uint32_t>(k);
      const std::vector<std::uint64_t>& near = in_.neighbours[u];
      reach[u] = near.size() < NEIGHBOUR_LIST ? INF_TRAVEL : std::min(c(u, near.back()), c(near.back(), u));
      floor = std::min(floor, reach[u]);
    }
    std::vector<std::uint32_t>& long_arcs = ws_.long_arcs;  // places k < len, arcs[k] > floor, in order
    long_arcs.clear();
    for (std::size_t k = 1; k < len && narrow; ++k)
      if (arcs[k] > floor) long_arcs.push_back(static_cast<std::uint32_t>(k));
    // After a change of arcs `from` to `to`.
    auto relist = [&](std::size_t from, std::size_t to) {
      if (!narrow) return;
      const auto lo = std::lower_bound(long_arcs.begin(), long_arcs.end(), static_cast<std::uint32_t>(from));
      const auto hi = std::upper_bound(lo, long_arcs.end(), static_cast<std::uint32_t>(to));
      std::vector<std::uint32_t>& fresh = ws_.long_fresh;
      fresh.clear();
      for (std::size_t k = std::max<std::size_t>(from, 1); k <= to && k < len; ++k)
        if (arcs[k] > floor) fresh.push_back(static_cast<std::uint32_t>(k));
      const std::size_t keep = static_cast<std::size_t>(lo - long_arcs.begin());
      long_arcs.erase(lo, hi);
      long_arcs.insert(long_arcs.begin() + static_cast<std::ptrdiff_t>(keep), fresh.begin(), fresh.end());
    };
    // The ends j >= from of the scan of arc i that can gain, into
    // ws_.pair_ends in order; false when every end has to be priced.
    std::vector<std::uint32_t>& ends = ws_.pair_ends;
    auto gather = [&](std::size_t i, std::size_t from) {
      if (i == 0 || !narrow) return false;
      const std::uint64_t p = s[i - 1], a = s[i];
      if (!(arcs[i] <= reach[p])) return false;
      const auto lo = std::lower_bound(long_arcs.begin(), long_arcs.end(), static_cast<std::uint32_t>(from + 1));
      if (static_cast<std::size_t>(long_arcs.end() - lo) > len / 2) return false;
      const std::vector<std::uint64_t>& near_p = in_.neighbours[p];
      const std::vector<std::uint64_t>& near_a = in_.neighbours[a];
      ends.resize(1 + static_cast<std::size_t>(long_arcs.end() - lo) + near_p.size() + near_a.size());
      std::uint32_t* e = ends.data();
      *e++ = static_cast<std::uint32_t>(len - 1);  // q the depot
      const double far = reach[a];
      for (auto k = lo; k != long_arcs.end(); ++k)
        if (arcs[*k] > far) *e++ = *k - 1;
      for (std::uint64_t v : near_p) {
        const std::size_t k = place[v];
        if (k < len && s[k] == v && k >= from) *e++ = static_cast<std::uint32_t>(k);
      }
      for (std::uint64_t v : near_a) {
        const std::size_t k = place[v];
        if (k < len && s[k] == v && k >= from + 1) *e++ = static_cast<std::uint32_t>(k - 1);
      }
      ends.resize(static_cast<std::size_t>(e - ends.data()));
      std::sort(ends.begin(), ends.end());
      ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
      return true;
    };
    for (;;) {
      if (ws_.out_of_time()) return changed;
      bool reversed = false;
      // A reversal joins p to s[j] and s[i] to q; whether it is taken
      // depends on those four nodes alone. When both arcs it breaks were
      // arcs of one route whose scan found nothing, in the same order,
      // that scan tried it and failed.
      for (std::size_t i = 0; i + 1 < len; ++i) {
        const std::uint64_t p = i == 0 ? d : s[i - 1];
        const double* from_p = in_.matrix->row(static_cast<std::size_t>(p));
        const double* from_i = in_.matrix->row(static_cast<std::size_t>(s[i]));
        std::uint64_t since = tried[i];
        bool whole = true;  // no reversal yet in this arc's scan
        bool listed = gather(i, i + 1);
        std::size_t next = 0;  // in ws_.pair_ends
        for (std::size_t j = i + 1;; ++j) {
          if (listed) {
            while (next < ends.size() && ends[next] < j) ++next;
            if (next == ends.size()) break;
            j = ends[next];
          } else if (j >= len) {
            break;
          }
          if (born[j + 1] <= since) continue;
          // One jump for the three tests (arc j + 1 lies in the route).
          if ((scan[i] != 0) & (scan[j + 1] == scan[i]) & (at[j + 1] > at[i])) continue;
          const std::uint64_t q = j == len - 1 ? d : s[j + 1];
          // c(p, s[i]) and c(s[j], q) are arcs of the route.
          const double delta = from_p[s[j]] + from_i[q] - arcs[i] - arcs[j + 1];
          if (delta < -1e-12 && beyond_rounding(-delta, from_p[s[j]] + from_i[q] + arcs[i] + arcs[j + 1])) {
            before(MoveKind::two_opt, delta, r, r);
            std::reverse(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(j) + 1);
            after();
            reversed = true;
            whole = false;
            // The scan goes on over the reversed route, whose arcs i to
            // j + 1 are new.
            ++reversals;
            for (std::size_t k = i; k <= j + 1; ++k) {
              born[k] = reversals;
              tried[k] = 0;
            }
            since = 0;
            route_arcs(in_, s, d, arcs, i, j + 1);
            scan_arcs(s, d, i, j + 1);
            if (narrow)
              for (std::size_t k = i; k <= j; ++k) place[s[k]] = static_cast<std::uint32_t>(k);
            relist(i, j + 1);
            from_i = in_.matrix->row(static_cast<std::size_t>(s[i]));
            listed = gather(i, j + 1);
            next = 0;
          }
        }
        if (whole) tried[i] = reversals;
      }
      if (!reversed) {
        record_scan(s, d);
        return changed;
      }
      changed = true;
    }
  }
  for (;;) {
    if (ws_.out_of_time()) return changed;
    bool reversed = false;
    route_arcs(in_, s, d, arcs);
    // Forward and backward sums along the route, stale after a reversal:
    // the scan stops at its first one.
    std::vector<double>& F = ws_.forward;
    std::vector<double>& B = ws_.backward;
    F.resize(len);
    B.resize(len);
    F[0] = B[0] = 0.0;
    for (std::size_t k = 1; k < len; ++k) {
      F[k] = F[k - 1] + c(s[k - 1], s[k]);
      B[k] = B[k - 1] + c(s[k], s[k - 1]);
    }
    for (std::size_t i = 0; i + 1 < len && !reversed; ++i) {
      const std::uint64_t p = i == 0 ? d : s[i - 1];
      const double* from_p = in_.matrix->row(static_cast<std::size_t>(p));
      const double* from_i = in_.matrix->row(static_cast<std::size_t>(s[i]));
      for (std::size_t j = i + 1; j < len; ++j) {
        const std::uint64_t q = j == len - 1 ? d : s[j + 1];
        double delta = from_p[s[j]] + from_i[q] - arcs[i] - arcs[j + 1];
        delta += (B[j] - B[i]) - (F[j] - F[i]);
        // The prefix sums carry up to one rounding per arc of the route.
        const double magnitude = from_p[s[j]] + from_i[q] + arcs[i] + arcs[j + 1] +
                                 static_cast<double>(len) * (B[j] + F[j]);
        if (delta < -1e-12 && beyond_rounding(-delta, magnitude)) {
          before(MoveKind::two_opt, delta, r, r);
          std::reverse(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(j) + 1);
          after();
          reversed = true;
          break;
        }
      }
    }
    if (!reversed) return changed;
    changed = true;
  }
}

// The failed 2-opt scan each arc of route s belongs to, and its place
// there, for arcs `from` to `to`.
void LocalSearch::scan_arcs(const Route& s, std::uint64_t d, std::size_t from, std::size_t to) {
  const std::size_t len = s.size();
  std::vector<std::uint64_t>& scan = ws_.arc_scan;
  std::vector<std::uint32_t>& at = ws_.arc_scan_place;
  scan.resize(len + 1);
  at.resize(len + 1);
  if (from == 0) {
    scan[0] = ws_.scanned_depot[s[0]] == d ? ws_.scanned_first[s[0]] : 0;
    at[0] = 0;
  }
  for (std::size_t k = std::max<std::size_t>(from, 1); k <= to; ++k) {
    const std::uint64_t tail = s[k - 1], head = k == len ? d : s[k];
    scan[k] = ws_.scanned_next[tail] == head ? ws_.scanned[tail] : 0;
    at[k] = ws_.scanned_place[tail];
  }
}

// Route s came out of a full 2-opt scan without a reversal.
void LocalSearch::record_scan(const Route& s, std::uint64_t d) {
  const std::uint64_t scan = ++ws_.last_scan;
  const std::size_t len = s.size();
  for (std::size_t k = 0; k < len; ++k) {
    ws_.scanned[s[k]] = scan;
    ws_.scanned_next[s[k]] = k + 1 == len ? d : s[k + 1];
    ws_.scanned_place[s[k]] = static_cast<std::uint32_t>(k + 1);
  }
  ws_.scanned_first[s[0]] = scan;
  ws_.scanned_depot[s[0]] = d;
}

// The failed sweep each arc of route s belongs to (see SearchWorkspace);
// returns the sweep of most arcs (none: 0) and lists the arcs not in it.
std::uint64_t LocalSearch::arc_sweeps(const Route& s, std::uint64_t d) {
  const std::size_t len = s.size();
  std::vector<std::uint64_t>& sweep = ws_.arc_sweep;
  sweep.resize(len + 1);
  sweep[0] = ws_.swept_depot[s[0]] == d ? ws_.swept_first[s[0]] : 0;
  for (std::size_t k = 1; k <= len; ++k) {
    const std::uint64_t tail = s[k - 1], head = k == len ? d : s[k];
    sweep[k] = ws_.swept_next[tail] == head ? ws_.swept[tail] : 0;
  }
  // The sweep most arcs belong to, if one holds more than half of them.
  std::uint64_t common = 0;
  std::size_t votes = 0;
  for (std::size_t k = 0; k <= len; ++k) {
    if (votes == 0) common = sweep[k];
    votes += sweep[k] == common ? 1 : std::size_t(-1);
  }
  ws_.odd_arcs.clear();
  for (std::size_t k = 0; k <= len; ++k)
    if (sweep[k] != common) ws_.odd_arcs.push_back(static_cast<std::uint32_t>(k));
  return common;
}

// Route s came out of a full sweep without a move: its arcs now name it.
void LocalSearch::record_sweep(const Route& s, std::uint64_t d) {
  const std::uint64_t sweep = ++ws_.last_sweep;
  const std::size_t len = s.size();
  for (std::size_t k = 0; k < len; ++k) {
    ws_.swept[s[k]] = sweep;
    ws_.swept_next[s[k]] = k + 1 == len ? d : s[k + 1];
  }
  ws_.swept_first[s[0]] = sweep;
  ws_.swept_depot[s[0]] = d;
}

namespace {

constexpr std::size_t NO_PLACE = std::numeric_limits<std::size_t>::max();

// The record of route index r for its segment scans (see SearchWorkspace),
// brought up to route s at depot d: the arcs s gained since the last scan
// of that index left it are logged, and positions are taken. Starts the
// record again for a new local search (`run`), a new depot, a long log or a
// route mostly new.
SearchWorkspace::SegmentRecord& segment_record(const VrpInstance& in, SearchWorkspace& ws, std::size_t r,
                                               const Route& s, std::uint64_t d, std::uint64_t run) {
  const std::size_t nodes = in.node_count(), len = s.size();
  if (ws.segment_run != run) {
    // Records of another solution (perhaps of another problem) say
    // nothing of this one's routes.
    ws.segment_run = run;
    for (SearchWorkspace::SegmentRecord& k : ws.segment_record) k.number = 0;
  }
  if (ws.segment_position.size() < nodes) {
    ws.segment_position.resize(nodes);
    ws.segment_next.resize(nodes);
    ws.segment_mark.resize(nodes, 0);
    ws.segment_scan.resize(3 * nodes);
  }
  if (ws.segment_record.size() <= r) ws.segment_record.resize(r + 1);
  std::uint32_t* position = ws.segment_position.data();
  for (std::size_t k = 0; k < len; ++k) position[s[k]] = static_cast<std::uint32_t>(k);
  SearchWorkspace::SegmentRecord& record = ws.segment_record[r];
  const Route& last = record.last;
  bool again = record.number == 0 || record.depot != d || last.empty() || record.gained.size() > 8 * len;
  if (!again) {
    const std::uint64_t mark = ++ws.segment_marks;
    std::uint64_t* next = ws.segment_next.data();
    std::uint64_t* marked = ws.segment_mark.data();
    for (std::size_t k = 0; k < last.size(); ++k) {
      marked[last[k]] = mark;
      next[last[k]] = k + 1 < last.size() ? last[k + 1] : d;
    }
    // With a mirrored matrix an arc prices the same both ways round (the
    // forward and reversed places swap), so one that only turned is no
    // gain; a later scan takes it the way the route has it.
    const bool turns = in.mirrored && in.symmetric;
    const std::size_t before = record.gained.size();
    for (std::size_t k = 0; k <= len; ++k) {
      const std::uint64_t x = k == 0 ? d : s[k - 1], y = k == len ? d : s[k];
      bool kept = x == d ? y == last.front() : marked[x] == mark && next[x] == y;
      if (!kept && turns) kept = y == d ? x == last.front() : marked[y] == mark && next[y] == x;
      if (!kept) record.gained.push_back({x, y, in.c(x, y)});
    }
    again = record.gained.size() - before > len / 4;
  }
  if (again) {
    record.number = ++ws.segment_records;
    record.gained.clear();
  }
  return record;
}

}  // namespace

bool LocalSearch::segment_moves(std::size_t r) {
  Route& s = s_.routes[r];
  const std::uint64_t d = depot_node(r);
  const std::size_t len = s.size();
  const std::size_t longest = std::min<std::size_t>(len - 1, 3);
  const bool mirrored = in_.mirrored;
  const bool symmetric = in_.symmetric;
  const bool turns = mirrored && symmetric;
  std::vector<double>& arcs = ws_.arcs;
  const std::vector<std::uint64_t>& sweep = ws_.arc_sweep;
  const std::vector<std::uint32_t>& odd = ws_.odd_arcs;
  // On a long route most segments find no move sweep after sweep. What a
  // segment's scan tried is priced from the segment, its two neighbours and
  // one arc of the route without it, so while those neighbours and the
  // segment stay the same, only an arc the route gained since can give it
  // a move, and the first such place is the one a full scan would reach
  // first. Within one local search each route index keeps that record.
  SearchWorkspace::SegmentRecord* record = len >= 32 ? &segment_record(in_, ws_, r, s, d, call_start_) : nullptr;
  std::uint32_t* position = ws_.segment_position.data();
  // On a long route of a symmetric instance, a segment f .. l that gains G
  // by leaving can take the place between x and y (an arc of travel S)
  // forward only when c(x, f) + c(l, y) < S + G, and reversed only when
  // c(x, l) + c(f, y) < S + G; otherwise the rounded sums that price it
  // cannot show the margin a move needs (the costs are not negative). A
  // unit outside the neighbour list of v is at least reach[v] from it
  // either way, so a place can take the segment only when x or y is a
  // neighbour of f or l, or the depot, or S > reach[f] + reach[l] - G, or
  // it is the segment's own. Those places are gathered in order, from the
  // route's arcs sorted longest first, unless too many arcs are long.
  // The same test spares single places the matrix reads of pricing them.
  const bool narrow = record != nullptr && in_.symmetric;
  const double* reach = narrow ? unit_reach(in_, ws_) : nullptr;
  std::vector<SearchWorkspace::ArcByLength>& longest_first = ws_.arcs_by_length;
  if (narrow && ws_.arc_listed.size() < in_.node_count()) ws_.arc_listed.resize(in_.node_count());
  if (reach != nullptr && ws_.segment_mark.size() < in_.node_count()) ws_.segment_mark.resize(in_.node_count(), 0);
  std::uint64_t* near_marked = ws_.segment_mark.data();
  double* listed_travel = narrow ? ws_.arc_listed.data() : nullptr;
  // The arcs of the route by length, after route_arcs: by the node each
  // leaves, so that a move changes only the entries of the arcs it makes
  // (which `relist_arcs` takes again). Which arcs are longer than a bound
  // is all that is read (travel costs are finite), in whatever order equal
  // ones stand.
  auto sort_arcs = [&]() {
    if (!narrow) return;
    longest_first.resize(len + 1);
    for (std::size_t k = 0; k <= len; ++k) {
      const std::uint64_t tail = k == 0 ? d : s[k - 1];
      longest_first[k] = {arcs[k], tail};
      listed_travel[tail] = arcs[k];
    }
    std::sort(longest_first.begin(), longest_first.end(),
              [](const SearchWorkspace::ArcByLength& a, const SearchWorkspace::ArcByLength& b) {
                return a.travel > b.travel;
              });
  };
  // After a move, whose new arcs leave the nodes in `tails`: their entries
  // take their new travel (route_arcs and the positions are up to date).
  auto relist_arcs = [&](const std::uint64_t* tails, std::size_t count) {
    if (!narrow) return;
    auto longer = [](double travel) {
      return [travel](const SearchWorkspace::ArcByLength& e) { return e.travel > travel; };
    };
    for (std::size_t t = 0; t < count; ++t) {
      const std::uint64_t tail = tails[t];
      const double now = arcs[tail == d ? 0 : position[tail] + 1];
      const double was = listed_travel[tail];
      if (now == was) continue;
      auto it = std::partition_point(longest_first.begin(), longest_first.end(), longer(was));
      while (it->tail != tail) ++it;
      longest_first.erase(it);
      it = std::partition_point(longest_first.begin(), longest_first.end(), longer(now));
      longest_first.insert(it, {now, tail});
      listed_travel[tail] = now;
    }
  };
  // The places of the route without segment s[i .. i+g-1] that can take it,
  // into ws_.segment_places in order; false when there are too many.
  auto gather = [&](std::size_t i, std::size_t g, double gain, double gain_size) {
    const std::uint64_t f = s[i], l = s[i + g - 1];
    if (!(reach[f] < INF_TRAVEL && reach[l] < INF_TRAVEL)) return false;
    const std::size_t rest = len - g;
    // Far more than the rounding of the bound.
    const double bound = reach[f] + reach[l] - gain - 1e-9 * (reach[f] + reach[l] + gain_size);
    std::vector<std::uint32_t>& places = ws_.segment_places;
    const std::vector<std::uint64_t>& near_f = in_.neighbours[f];
    const std::vector<std::uint64_t>& near_l = in_.neighbours[l];
    const std::size_t most = len / 8;  // long arcs
    places.resize(3 + most + 2 * (near_f.size() + near_l.size()));
    std::uint32_t* e = places.data();
    *e++ = 0;
    *e++ = static_cast<std::uint32_t>(rest);
    *e++ = static_cast<std::uint32_t>(i);
    std::size_t taken = 0;
    auto take_arc = [&](std::size_t k) {
      if (k < i) {
        *e++ = static_cast<std::uint32_t>(k);
      } else if (k > i + g) {
        *e++ = static_cast<std::uint32_t>(k - g);
      }
    };
    for (const SearchWorkspace::ArcByLength& a : longest_first) {
      if (!(a.travel > bound)) break;
      if (++taken > most) return false;
      take_arc(a.tail == d ? 0 : position[a.tail] + 1);
    }
    for (const std::vector<std::uint64_t>* near : {&near_f, &near_l})
      for (std::uint64_t v : *near) {
        const std::size_t k = position[v];
        if (k >= len || s[k] != v || (k >= i && k < i + g)) continue;
        const std::size_t w = k < i ? k : k - g;
        *e++ = static_cast<std::uint32_t>(w);
        *e++ = static_cast<std::uint32_t>(w + 1);
      }
    places.resize(static_cast<std::size_t>(e - places.data()));
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    return true;
  };
  bool changed = false;
  std::uint64_t moved_tails[5] = {0, 0, 0, 0, 0};
  std::size_t moved_count = 0;
  // The route as this call leaves it, for the next call on its index.
  auto done = [&]() {
    if (record != nullptr) {
      record->last.assign(s.begin(), s.end());
      record->depot = d;
    }
    return changed;
  };
  // node[k]: the stop before place k, the depot at 0 and len + 1; so
  // arc k of the route runs from node[k] to node[k + 1].
  std::vector<std::uint64_t>& nodes = ws_.route_nodes;
  auto take_nodes = [&]() {
    nodes.resize(len + 2);
    nodes[0] = d;
    std::copy(s.begin(), s.end(), nodes.begin() + 1);
    nodes[len + 1] = d;
  };
  // The arcs and their order stay as the last move left them from one
  // sweep to the next.
  route_arcs(in_, s, d, arcs);
  take_nodes();
  sort_arcs();
  for (;;) {
    if (ws_.out_of_time()) return done();
    bool moved = false;
    std::uint64_t common = arc_sweeps(s, d);
    for (std::size_t g = 1; g <= longest; ++g) {
      const std::size_t rest = len - g;
      bool applied = false;
      const std::uint64_t* node = nodes.data();
      for (std::size_t i = 0; i <= rest && !applied; ++i) {
        const std::uint64_t f = node[i + 1], l = node[i + g];
        const std::uint64_t p = node[i];
        const std::uint64_t q = node[i + g + 1];
        SearchWorkspace::SegmentScan* memo = record != nullptr ? &ws_.segment_scan[3 * f + (g - 1)] : nullptr;
        const std::uint64_t second = memo != nullptr && g >= 2 ? node[i + 2] : 0;
        const std::uint64_t third = memo != nullptr && g >= 3 ? node[i + 3] : 0;
        // This segment, between p and q, found no move at any place.
        auto failed = [&]() {
          if (memo == nullptr) return;
          memo->record = record->number;
          memo->since = record->gained.size();
          memo->before = p;
          memo->after = q;
          memo->second = second;
          memo->third = third;
        };
        // The segment with its arcs in and out, when all of them were in
        // one failed sweep (and the segment was not that whole route, too
        // long to be moved there): only places new to that sweep can take
        // it. For the sweep most arcs belong to, those are listed apart.
        std::uint64_t known = sweep[i];
        bool one_sweep = true;  // all g + 1 arcs in it (the count g is the same for every i)
        for (std::size_t k = i + 1; k <= i + g; ++k) one_sweep &= sweep[k] == known;
        known = one_sweep ? known : 0;
        if (i == 0 && i + g == len) known = 0;
        const bool listed = known != 0 && known == common;
        if (listed) {
          // The odd arcs are listed in order.
          const bool any = !odd.empty() && (odd.front() < i || odd.back() > i + g);
          if (!any) {
            failed();
            continue;
          }
        }
        // c(p, f) and c(l, q) are arcs of the route; c(p, q) bridges the
        // gap. For the places logged since a segment's last scan it is read
        // when the first of them is priced: a segment whose logged places
        // all fail the tests below needs none of it.
        double bridge = 0.0, gain = 0.0, gain_size = 0.0;
        bool bridged = false;
        auto bridge_gap = [&]() {
          if (bridged) return;
          bridged = true;
          bridge = c(p, q);
          gain = arcs[i] + arcs[i + g] - bridge;
          gain_size = arcs[i] + arcs[i + g] + bridge;
        };
        double turn = 0.0;       // change of the segment's inner arcs when reversed
        double turn_size = 0.0;  // and the size of its terms
        if (!symmetric)
          for (std::size_t k = i; k + 1 < i + g; ++k) {
            turn += c(s[k + 1], s[k]) - arcs[k + 1];
            turn_size += c(s[k + 1], s[k]) + arcs[k + 1];
          }
        // A place between x and y, where the route without the segment has
        // an arc of travel S, that neither `gather` would list nor the
        // segment stands at cannot take it; told from the neighbour lists of
        // f and l, marked when first needed, without reading the matrix.
        // The gain is at most the two arcs that leave (costs are not
        // negative), so an arc no longer than `short_arc` is no longer than
        // the bound of `gather` either, with room to spare for rounding; only
        // a longer one needs the bridge to tell.
        const bool prunes = reach != nullptr && reach[f] < INF_TRAVEL && reach[l] < INF_TRAVEL;
        const double reach_sum = prunes ? reach[f] + reach[l] : 0.0;
        const double most_gain = prunes ? arcs[i] + arcs[i + g] : 0.0;
        const double short_arc = prunes ? reach_sum - most_gain - 2e-9 * (reach_sum + most_gain) : 0.0;
        std::uint64_t near_mark = 0;
        auto hopeless = [&](std::size_t t, std::uint64_t x, std::uint64_t y, double spanned) {
          if (!prunes || t == i || x == d || y == d) return false;
          if (!(spanned <= short_arc)) {
            bridge_gap();
            if (spanned > reach_sum - gain - 1e-9 * (reach_sum + gain_size)) return false;
          }
          if (near_mark == 0) {
            near_mark = ++ws_.segment_marks;
            for (std::uint64_t v : in_.neighbours[f]) near_marked[v] = near_mark;
            for (std::uint64_t v : in_.neighbours[l]) near_marked[v] = near_mark;
          }
          return near_marked[x] != near_mark && near_marked[y] != near_mark;
        };
        // From f and from l by their rows; into them by their rows too when
        // the matrix mirrors.
        const double* from_f = in_.matrix->row(static_cast<std::size_t>(f));
        const double* from_l = in_.matrix->row(static_cast<std::size_t>(l));
        // The segment between x and y of the route without it, where that
        // route's arc x -> y costs `spanned`: 1 moved forward, 2 reversed,
        // 0 no gain; `delta` the change of travel.
        double delta = 0.0;
        auto place_gain = [&](std::uint64_t x, std::uint64_t y, double spanned) INLINED -> int {
          const double into_f = mirrored ? from_f[x] : c(x, f);
          const double forward = into_f + from_l[y] - spanned;
          const double place_size = into_f + from_l[y] + spanned;
          if (gain - 1e-12 > forward && beyond_rounding(gain - forward, gain_size + place_size)) {
            delta = forward - gain;
            return 1;
          }
          const double into_l = mirrored ? from_l[x] : c(x, l);
          double backward = into_l + from_f[y] - spanned;
          if (!symmetric) backward += turn;
          if (gain - 1e-12 > backward &&
              beyond_rounding(gain - backward, gain_size + (into_l + from_f[y] + spanned) + turn_size)) {
            delta = backward - gain;
            return 2;
          }
          return 0;
        };
        // Place t of the route without the segment, taken by the first of
        // the places tried that gains.
        std::size_t place = NO_PLACE;
        int how = 0;
        double place_delta = 0.0;
        auto take = [&](std::size_t t, int found) {
          place = t;
          how = found;
          place_delta = delta;
        };
        if (memo != nullptr && memo->record == record->number && memo->before == p && memo->after == q &&
            memo->second == second && memo->third == third) {
          // Only the arcs logged since this segment's last failed scan can
          // take it: the places of those the route without it still has,
          // the earliest that gains.
          auto outside = [&](std::uint64_t v, std::size_t& w) {
            const std::size_t at = position[v];
            if (at >= len || s[at] != v || (at >= i && at < i + g)) return false;
            w = at < i ? at : at - g;
            return true;
          };
          auto kept_place = [&](std::uint64_t x, std::uint64_t y) -> std::size_t {
            std::size_t t = rest, w = 0;
            if (y != d && !outside(y, t)) return NO_PLACE;
            if (t == 0) return x == d ? 0 : NO_PLACE;
            if (x == d || !outside(x, w) || w + 1 != t) return NO_PLACE;
            return t;
          };
          const std::vector<SearchWorkspace::GainedArc>& log = record->gained;
          for (std::size_t k = static_cast<std::size_t>(memo->since); k < log.size(); ++k) {
            std::uint64_t x = log[k].from, y = log[k].to;
            std::size_t t = kept_place(x, y);
            if (t == NO_PLACE && turns) {
              std::swap(x, y);
              t = kept_place(x, y);
            }
            if (t == NO_PLACE || (place != NO_PLACE && t >= place)) continue;
            // A place whose arc was in the segment's failed sweep failed there.
            if (known != 0 && (t == i || sweep[t < i ? t : t + g] == known)) continue;
            if (hopeless(t, x, y, log[k].travel)) continue;
            bridge_gap();
            const int found = place_gain(x, y, log[k].travel);
            if (found != 0) take(t, found);
          }
        } else if (listed) {
          bridge_gap();
          // Arc k of the route, away from the segment, is the arc of place
          // t of the route without it.
          for (std::uint32_t k : odd) {
            if (k >= i && k <= i + g) continue;
            const std::size_t t = k < i ? k : k - g;
            const std::uint64_t x = node[k], y = node[k + 1];
            const double spanned = arcs[k];
            if (prunes && hopeless(t, x, y, spanned)) continue;
            const int found = place_gain(x, y, spanned);
            if (found != 0) {
              take(t, found);
              break;
            }
          }
        } else if (narrow && (bridge_gap(), gather(i, g, gain, gain_size))) {
          // The places that can gain, in order (see `gather`).
          for (std::uint32_t t : ws_.segment_places) {
            if (known != 0 && (t == i || sweep[t < i ? t : t + g] == known)) continue;
            const std::uint64_t x = t == 0 ? d : s[t - 1 < i ? t - 1 : t - 1 + g];
            const std::uint64_t y = t == rest ? d : s[t < i ? t : t + g];
            const double spanned = t < i ? arcs[t] : t == i ? bridge : arcs[t + g];
            const int found = place_gain(x, y, spanned);
            if (found != 0) {
              take(t, found);
              break;
            }
          }
        } else {
          // The route without the segment is s[0 .. i-1] followed by
          // s[i+g ..]; the arc spanned by its place t is one of the route's
          // or the bridge.
          bridge_gap();
          // Arcs k in [from, to) of the route, places k - shift.
          auto scan_range = [&](std::size_t from, std::size_t to, std::size_t shift) {
            for (std::size_t k = from; k < to; ++k) {
              if (known != 0 && sweep[k] == known) continue;
              const std::uint64_t x = node[k], y = node[k + 1];
              const double spanned = arcs[k];
              if (prunes && hopeless(k - shift, x, y, spanned)) continue;
              const int found = place_gain(x, y, spanned);
              if (found != 0) {
                take(k - shift, found);
                return true;
              }
            }
            return false;
          };
          // On a mirrored symmetric matrix, with every place to be tried
          // and none ruled out by the neighbour lists, the same prices in a
          // plainer loop.
          auto plain_range = [&](std::size_t from, std::size_t to, std::size_t shift) {
            const double bar = gain - 1e-12;
            for (std::size_t k = from; k < to; ++k) {
              const std::uint64_t x = node[k], y = node[k + 1];
              const double spanned = arcs[k];
              const double fx = from_f[x], ly = from_l[y];
              const double forward = fx + ly - spanned;
              if (bar > forward && beyond_rounding(gain - forward, gain_size + (fx + ly + spanned))) {
                delta = forward - gain;
                take(k - shift, 1);
                return true;
              }
              const double lx = from_l[x], fy = from_f[y];
              const double backward = lx + fy - spanned;
              if (bar > backward && beyond_rounding(gain - backward, gain_size + (lx + fy + spanned) + turn_size)) {
                delta = backward - gain;
                take(k - shift, 2);
                return true;
              }
            }
            return false;
          };
          if (known == 0 && !prunes && mirrored && symmetric) {
            if (!plain_range(0, i, 0)) {
              const int found = place_gain(p, q, bridge);
              if (found != 0) {
                take(i, found);
              } else {
                plain_range(i + g + 1, len + 1, g);
              }
            }
          } else if (!scan_range(0, i, 0)) {
            const int found = known != 0 ? 0 : place_gain(p, q, bridge);
            if (found != 0) {
              take(i, found);
            } else {
              scan_range(i + g + 1, len + 1, g);
            }
          }
        }
        if (place == NO_PLACE) {
          failed();
          continue;
        }
        before(MoveKind::segment, place_delta, r, r);
        place_segment(s, i, g, place, how == 2);
        after();
        applied = true;
        // The arcs that changed leave p, the segment's stops and the stop
        // before its new place.
        moved_tails[0] = p;
        moved_tails[1] = place == 0 ? d : s[place - 1];
        for (std::size_t k = 0; k < g; ++k) moved_tails[2 + k] = s[place + k];
        moved_count = 2 + g;
        if (record != nullptr) {
          // The bridge left behind and the arcs around the segment's new
          // place; positions from the first stop that moved.
          record->gained.push_back({p, q, bridge});
          for (std::size_t k = place; k <= place + g; ++k) {
            const std::uint64_t x = k == 0 ? d : s[k - 1], y = k == len ? d : s[k];
            record->gained.push_back({x, y, c(x, y)});
          }
          for (std::size_t k = std::min(i, place); k < len; ++k) position[s[k]] = static_cast<std::uint32_t>(k);
        }
      }
      if (applied) {
        moved = changed = true;
        route_arcs(in_, s, d, arcs);
        take_nodes();
        relist_arcs(moved_tails, moved_count);
        common = arc_sweeps(s, d);
      }
    }
    if (!moved) {
      record_sweep(s, d);
      return done();
    }
  }
}

void LocalSearch::place_segment(Route& s, std::size_t i, std::size_t g, std::size_t t, bool reversed) {
  Route& out = ws_.scratch;
  out.clear();
  const std::size_t rest = s.size() - g;
  for (std::size_t k = 0; k < t; ++k) out.push_back(s[k < i ? k : k + g]);
  if (reversed) {
    for (std::size_t k = i + g; k-- > i;) out.push_back(s[k]);
  } else {
    for (std::size_t k = i; k < i + g; ++k) out.push_back(s[k]);
  }
  for (std::size_t k = t; k < rest; ++k) out.push_back(s[k < i ? k : k + g]);
  std::copy(out.begin(), out.end(), s.begin());
}


}  // namespace larkspur
