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

}  // namespace

bool LocalSearch::two_opt(std::size_t r) {
  Route& s = s_.routes[r];
  const std::uint64_t d = depot_node(r);
  const std::size_t len = s.size();
  bool changed = false;
  std::vector<double>& arcs = ws_.arcs;
  for (;;) {
    if (ws_.out_of_time()) return changed;
    bool reversed = false;
    route_arcs(in_, s, d, arcs);
    if (in_.symmetric) {
      // A reversal joins p to s[j] and s[i] to q; whether it is taken
      // depends on those four nodes alone. When both arcs it breaks were
      // arcs of one route whose scan found nothing, in the same order,
      // that scan tried it and failed.
      scan_arcs(s, d);
      const std::vector<std::uint64_t>& scan = ws_.arc_scan;
      const std::vector<std::uint32_t>& at = ws_.arc_scan_place;
      for (std::size_t i = 0; i + 1 < len; ++i) {
        const std::uint64_t p = i == 0 ? d : s[i - 1];
        const double* from_p = in_.matrix->row(static_cast<std::size_t>(p));
        const double* from_i = in_.matrix->row(static_cast<std::size_t>(s[i]));
        for (std::size_t j = i + 1; j < len; ++j) {
          if (scan[i] != 0 && scan[j + 1] == scan[i] && at[j + 1] > at[i]) continue;
          const std::uint64_t q = j == len - 1 ? d : s[j + 1];
          // c(p, s[i]) and c(s[j], q) are arcs of the route.
          const double delta = from_p[s[j]] + from_i[q] - arcs[i] - arcs[j + 1];
          if (delta < -1e-12 && beyond_rounding(-delta, from_p[s[j]] + from_i[q] + arcs[i] + arcs[j + 1])) {
            before(MoveKind::two_opt, delta, r, r);
            std::reverse(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(j) + 1);
            after();
            reversed = true;
            // The scan goes on over the reversed route.
            route_arcs(in_, s, d, arcs);
            scan_arcs(s, d);
            from_i = in_.matrix->row(static_cast<std::size_t>(s[i]));
          }
        }
      }
    } else {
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
    }
    if (!reversed) {
      if (in_.symmetric) record_scan(s, d);
      return changed;
    }
    changed = true;
  }
}

// The failed 2-opt scan each arc of route s belongs to, and its place there.
void LocalSearch::scan_arcs(const Route& s, std::uint64_t d) {
  const std::size_t len = s.size();
  std::vector<std::uint64_t>& scan = ws_.arc_scan;
  std::vector<std::uint32_t>& at = ws_.arc_scan_place;
  scan.resize(len + 1);
  at.resize(len + 1);
  scan[0] = ws_.scanned_depot[s[0]] == d ? ws_.scanned_first[s[0]] : 0;
  at[0] = 0;
  for (std::size_t k = 1; k <= len; ++k) {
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

bool LocalSearch::segment_moves(std::size_t r) {
  Route& s = s_.routes[r];
  const std::uint64_t d = depot_node(r);
  const std::size_t len = s.size();
  const std::size_t longest = std::min<std::size_t>(len - 1, 3);
  const bool mirrored = in_.mirrored;
  std::vector<double>& arcs = ws_.arcs;
  const std::vector<std::uint64_t>& sweep = ws_.arc_sweep;
  const std::vector<std::uint32_t>& odd = ws_.odd_arcs;
  bool changed = false;
  for (;;) {
    if (ws_.out_of_time()) return changed;
    bool moved = false;
    route_arcs(in_, s, d, arcs);
    std::uint64_t common = arc_sweeps(s, d);
    for (std::size_t g = 1; g <= longest; ++g) {
      const std::size_t rest = len - g;
      bool applied = false;
      for (std::size_t i = 0; i <= rest && !applied; ++i) {
        // The segment with its arcs in and out, when all of them were in
        // one failed sweep (and the segment was not that whole route, too
        // long to be moved there): only places new to that sweep can take
        // it. For the sweep most arcs belong to, those are listed apart.
        std::uint64_t known = sweep[i];
        for (std::size_t k = i + 1; k <= i + g && known != 0; ++k)
          if (sweep[k] != known) known = 0;
        if (i == 0 && i + g == len) known = 0;
        const bool listed = known != 0 && known == common;
        if (listed) {
          bool any = false;
          for (std::uint32_t k : odd) any |= k < i || k > i + g;
          if (!any) continue;
        }
        const std::uint64_t f = s[i], l = s[i + g - 1];
        const std::uint64_t p = i == 0 ? d : s[i - 1];
        const std::uint64_t q = i + g == len ? d : s[i + g];
        // c(p, f) and c(l, q) are arcs of the route; c(p, q) bridges the gap.
        const double bridge = c(p, q);
        const double gain = arcs[i] + arcs[i + g] - bridge;
        const double gain_size = arcs[i] + arcs[i + g] + bridge;
        double turn = 0.0;       // change of the segment's inner arcs when reversed
        double turn_size = 0.0;  // and the size of its terms
        if (!in_.symmetric)
          for (std::size_t k = i; k + 1 < i + g; ++k) {
            turn += c(s[k + 1], s[k]) - arcs[k + 1];
            turn_size += c(s[k + 1], s[k]) + arcs[k + 1];
          }
        // From f and from l by their rows; into them by their rows too when
        // the matrix mirrors.
        const double* from_f = in_.matrix->row(static_cast<std::size_t>(f));
        const double* from_l = in_.matrix->row(static_cast<std::size_t>(l));
        // The route without the segment is s[0 .. i-1] followed by s[i+g ..];
        // the arc spanned by its place t is one of the route's or the bridge.
        // Tries place t, between x and y; true when it took the segment.
        auto try_place = [&](std::size_t t, std::uint64_t x, std::uint64_t y) {
          const double spanned = t < i ? arcs[t] : t == i ? bridge : arcs[t + g];
          const double into_f = mirrored ? from_f[x] : c(x, f);
          const double forward = into_f + from_l[y] - spanned;
          const double place_size = into_f + from_l[y] + spanned;
          if (gain - 1e-12 > forward && beyond_rounding(gain - forward, gain_size + place_size)) {
            before(MoveKind::segment, forward - gain, r, r);
            place_segment(s, i, g, t, false);
            after();
            return true;
          }
          const double into_l = mirrored ? from_l[x] : c(x, l);
          double backward = into_l + from_f[y] - spanned;
          if (!in_.symmetric) backward += turn;
          if (gain - 1e-12 > backward &&
              beyond_rounding(gain - backward, gain_size + (into_l + from_f[y] + spanned) + turn_size)) {
            before(MoveKind::segment, backward - gain, r, r);
            place_segment(s, i, g, t, true);
            after();
            return true;
          }
          return false;
        };
        if (listed) {
          for (std::uint32_t k : odd) {
            if (k >= i && k <= i + g) continue;
            const std::size_t t = k < i ? k : k - g;
            const std::uint64_t x = t == 0 ? d : s[t - 1 < i ? t - 1 : t - 1 + g];
            const std::uint64_t y = t == rest ? d : s[t < i ? t : t + g];
            if (try_place(t, x, y)) {
              applied = true;
              break;
            }
          }
          continue;
        }
        std::uint64_t x = d;
        for (std::size_t t = 0; t <= rest; ++t) {
          const std::uint64_t y = t == rest ? d : s[t < i ? t : t + g];
          if (known != 0 && (t == i || sweep[t < i ? t : t + g] == known)) {
            x = y;
            continue;
          }
          if (try_place(t, x, y)) {
            applied = true;
            break;
          }
          x = y;
        }
      }
      if (applied) {
        moved = changed = true;
        route_arcs(in_, s, d, arcs);
        common = arc_sweeps(s, d);
      }
    }
    if (!moved) {
      record_sweep(s, d);
      return changed;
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
