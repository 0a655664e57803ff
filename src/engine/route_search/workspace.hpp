// Reusable buffers shared by the split and the local search.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cancel.hpp"

#include "route_search/solution.hpp"

namespace larkspur {

struct MoveObserver;

// Reusable buffers of the split and the local search (position map, scan
// order, scratch routes, split tables), so that repeated calls allocate
// nothing once warmed up.
struct SearchWorkspace {
  std::vector<std::uint32_t> route_of;     // per node: route index in the current pass
  std::vector<std::uint32_t> position_of;  // per node: position in its route
  std::vector<std::uint64_t> order;        // scan order of one pass
  // What the moves between routes read of each route, packed together and
  // taken at the start of a pass (which ends at its first applied move).
  struct RouteSummary {
    double cost = 0, travel = 0, load = 0, service = 0;
    double depot_first = 0;  // c(depot, first stop)
    std::uint64_t first = 0, depot = 0, stops = 0;
  };
  std::vector<RouteSummary> summary;
  // Per route: the version its stops' entries in route_of and position_of
  // and its summary were taken at; 0 = to be taken again (a new route, a
  // route that moved to another index, or a new call).
  std::vector<std::uint64_t> mapped;
  std::vector<double> forward;             // 2-opt sums on asymmetric instances
  std::vector<double> arcs;                // moves inside a route: travel into each place (len + 1)
  std::vector<double> backward;
  Route scratch;
  // split: the giant tour's own arcs and depot legs, the least cost of
  // finishing the tour from each cut, candidate routes per start position
  // (when the fleet is bounded) and the level tables
  std::vector<double> tour_step;           // c(t_{j-1}, t_j)
  std::vector<double> tour_load, tour_service;
  std::vector<double> leg_out, leg_back;   // per stop and depot: depot to stop, stop to depot
  std::vector<double> leg_nearest;         // per stop: the cheapest depot to it
  std::vector<double> finish;              // per cut: least cost of routes over the rest
  std::vector<std::size_t> arc_start;      // routes from t_i: ends i+1, i+2, ... in order
  std::vector<double> arc_cost;            // infinite for a route over the duration cap
  std::vector<std::uint32_t> arc_depot;    // with several depots only
  std::vector<double> potential_before, potential_now;
  std::vector<std::uint32_t> predecessor;   // level-major, (levels + 1) x (n + 1)
  std::vector<std::uint32_t> chosen_depot;  // same layout
  const MoveObserver* observer = nullptr;   // none in the search itself
  // Whether a pass of moves between routes goes on after an applied move
  // (the routes it changed are mapped again) instead of ending there.
  bool keep_scanning = false;
  // Whether the moves between routes include the wider neighbourhood: two
  // consecutive units relocated or swapped, and the reversing tail exchange.
  bool wide_moves = false;
  // Swap-star over neighbouring routes: the version when its last sweep
  // began (a pair is tried again once a route changed after it), and marks.
  std::uint64_t star_since = 0;
  std::vector<char> near_route;
  std::vector<std::uint32_t> near_list;
  // Swap-star over one pair of routes on a mirrored matrix: the travel
  // between every stop of one and every stop of the other, and per stop its
  // removal gain, the span that bridges its gap and its three cheapest
  // places in the other route.
  struct Places {
    double added[3] = {0, 0, 0};
    std::uint32_t position[3] = {0, 0, 0};
    std::uint32_t count = 0;
  };
  std::vector<double> star_cross;
  std::vector<double> star_depot_a, star_depot_b, star_gain_a, star_gain_b, star_span_a, star_span_b;
  std::vector<Places> star_places_a, star_places_b;
  // The end of a timed search. Past it the split keeps the best cut found so
  // far and the local search stops between two moves, so that a call ends
  // near its time limit even while its first solutions are being built.
  // The search also ends early when its caller stops it (an interrupt):
  // each test counts as a stretch of work for the cancellation hook.
  bool timed = false;
  std::chrono::steady_clock::time_point deadline{};
  Cancellation* cancel = &current_cancellation();
  bool out_of_time() const {
    return (timed && std::chrono::steady_clock::now() >= deadline) || cancel->poll(1024);
  }
  std::vector<std::uint32_t> changed;       // routes changed since they were last mapped
  // Routes on which a sweep of segment moves found nothing. Such a sweep
  // tried every segment at every place, and whether a move is taken
  // depends only on the nodes it joins. So a segment whose arcs, and a
  // place whose arc, all belong to one such route were tried together and
  // failed, wherever they stand now. Per node: the last of those routes it
  // was in (a number, 0 = none), the node after it there (its depot when
  // last), and, for a first stop, the depot before it. Valid for one
  // instance, the one named here.
  const VrpInstance* swept_instance = nullptr;
  std::uint64_t last_sweep = 0;
  std::vector<std::uint64_t> swept, swept_next, swept_first, swept_depot;
  std::vector<std::uint64_t> arc_sweep;  // per arc of the route at hand: its sweep, 0 = none
  std::vector<std::uint32_t> odd_arcs;   // the arcs not in the sweep most arcs are in
  // The same for the 2-opt scans of a symmetric instance that reversed
  // nothing, with each arc's place in its scan's route (an arc from a
  // node: the node's place + 1; from the depot: 0).
  std::uint64_t last_scan = 0;
  std::vector<std::uint64_t> scanned, scanned_next, scanned_first, scanned_depot;
  std::vector<std::uint32_t> scanned_place;
  std::vector<std::uint64_t> arc_scan;
  std::vector<std::uint32_t> arc_scan_place;
  // Within one 2-opt call of a symmetric instance, per arc of the route:
  // when it came and when its scan against the later arcs found nothing.
  std::vector<std::uint64_t> arc_born, arc_tried;
  // And per node its place in the route and the least travel to a unit
  // outside its neighbour list; the places of the route's long arcs, and
  // the ends of one arc's scan that can gain.
  std::vector<std::uint32_t> two_opt_place;
  std::vector<double> two_opt_reach;
  std::vector<std::uint32_t> long_arcs, long_fresh, pair_ends;
  // Segment moves on a long route: its arcs longest first (by the node
  // each leaves, the depot for the first), kept up to date move by move,
  // with the travel each node's entry holds; and the places one segment is
  // priced at.
  struct ArcByLength {
    double travel = 0;
    std::uint64_t tail = 0;
  };
  std::vector<ArcByLength> arcs_by_length;
  std::vector<double> arc_listed;
  std::vector<std::uint32_t> segment_places;
  std::vector<std::uint64_t> route_nodes;  // the depot, the route's stops, the depot
  // Per node of the instance named here: the least travel either way to a
  // unit outside its neighbour list.
  const VrpInstance* reach_instance = nullptr;
  const std::vector<std::uint64_t>* reach_lists = nullptr;  // its neighbour lists
  std::vector<double> unit_reach;
  // Segment moves inside long routes, within one local search: per segment
  // (its first node and length, 1 to 3) what its last scan without a move
  // saw (its neighbours and inner nodes, and how far its route's log of
  // gained arcs then ran), so that a later scan tries only the arcs logged
  // since. Per route index: that log, under a number that changes when the
  // log starts again, and the route as the last segment scan left it.
  struct SegmentScan {
    std::uint64_t record = 0;  // the log the scan belongs to; 0 = none
    std::uint64_t since = 0;   // entries logged before the scan
    std::uint64_t before = 0, second = 0, third = 0, after = 0;
  };
  struct GainedArc {
    std::uint64_t from = 0, to = 0;
    double travel = 0;  // c(from, to)
  };
  struct SegmentRecord {
    std::uint64_t number = 0;
    std::uint64_t depot = 0;
    std::vector<GainedArc> gained;
    Route last;
  };
  std::vector<std::uint32_t> segment_position;  // per node: its place in the route at hand (checked)
  std::vector<std::uint64_t> segment_next;      // per node: its successor in a route's last state
  std::vector<std::uint64_t> segment_mark;      // per node: the comparison it was last marked for
  std::uint64_t segment_marks = 0;
  std::vector<SegmentScan> segment_scan;        // node-major, three per node
  std::vector<SegmentRecord> segment_record;
  std::uint64_t segment_records = 0;            // log numbers handed out
  std::uint64_t segment_run = 0;                // the local search the logs belong to
  // Per route of the solution being improved: whether polishing it alone
  // last found nothing (it is then a fixed point until it changes), and a
  // version that changes with every change of the route.
  std::vector<char> settled;
  std::vector<std::uint64_t> version;
  std::uint64_t last_version = 0;
  // Per node: the last version at which the unit found no move between
  // routes (valid within one call).
  std::vector<std::uint64_t> clean_since;
  // The three cheapest insertion places of a node into a long route, valid
  // while the route keeps the version they were computed for (its low 32
  // bits). A pool of slots (one per twelve units), each holding one entry
  // per node, lent to long routes in turn. An entry fills half a cache
  // line: the places, best first, are packed 10 bits each, so routes of
  // more than MOST_STOPS stops are scanned instead.
  struct alignas(32) Insertions {
    static constexpr unsigned BITS = 10;
    static constexpr std::uint32_t MASK = (1u << BITS) - 1;
    static constexpr std::size_t MOST_STOPS = MASK - 1;  // places 0 .. stops
    std::uint32_t version = 0;
    std::uint32_t places = 0;
    double added[3] = {0, 0, 0};
  };
  std::vector<Insertions> insertions;   // slot-major
  // The least added travel of any insertion on the instance named here:
  // the least (c(p, x) + c(x, q)) - c(p, q) over all nodes, summed as an
  // insertion is priced, so that no priced insertion adds less. Taken once
  // the search has priced enough swap-stars to repay the n^3 reads
  // (`floor_ready`); until then `swaps_priced` counts them.
  const VrpInstance* floor_instance = nullptr;
  bool floor_ready = false;
  double least_added = 0;
  std::uint64_t swaps_priced = 0;
  std::vector<double> insertion_added;  // one scan's added travel per place
  std::vector<std::uint32_t> slot_of;   // per route: its slot + 1, 0 = none
  std::vector<std::uint32_t> slot_owner;  // per slot: its route + 1, 0 = free
  std::size_t next_slot = 0;              // the slot lent next
};

}  // namespace larkspur
