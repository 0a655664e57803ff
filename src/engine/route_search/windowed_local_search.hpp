// The route search with a time window per visit: the problem's windows and
// neighbour lists, route measures under windows, and the local search whose
// moves are priced by joining prefix and suffix stretches of the routes.
//
// A route's time warp (how far the clock must be turned back to start every
// visit within its window, the return to the depot included) is penalised
// with a weight of its own, beside the load, duration and stop penalties of
// the search without windows. With windows a route's duration is its least
// duration: return minus departure, waiting included, leaving the depot as
// late as keeps every start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common.hpp"
#include "rng.hpp"
#include "route_search/instance.hpp"
#include "route_search/solution.hpp"
#include "route_search/time_windows.hpp"

namespace larkspur {

// A routing problem with a window per node. Borrows the instance.
struct WindowedProblem {
  const VrpInstance* instance = nullptr;
  TimeWindows windows;  // per node; depots carry no service
  // For each unit the units closest to it in space and time (at most 40,
  // closest first); empty for other nodes.
  std::vector<std::vector<std::uint64_t>> neighbours;

  // `earliest` and `latest` hold one value per node of the matrix.
  static WindowedProblem build(const VrpInstance& instance, Span<std::uint64_t> units, Span<double> earliest,
                               Span<double> latest);

  double c(std::uint64_t i, std::uint64_t j) const noexcept { return instance->c(i, j); }
};

// Penalty weights of the search with windows.
struct WindowedWeights {
  PenaltyWeights limits;
  double time_warp = 1.0;

  WindowedWeights scaled(double factor) const noexcept {
    return WindowedWeights{limits.scaled(factor), time_warp * factor};
  }
};

// One route measured under windows.
struct RouteMeasure {
  double travel = 0.0;
  double load = 0.0;
  double duration = 0.0;   // least duration, waiting included
  double time_warp = 0.0;
  std::uint64_t stops = 0;
};

RouteMeasure measure_route(const WindowedProblem& problem, const Route& route, std::uint64_t depot_node);

// Fixed cost + travel + weighted excess load, duration, stops and time
// warp; 0 for a route without stops.
double windowed_route_cost(const WindowedProblem& problem, const WindowedWeights& weights,
                           const RouteMeasure& route);

// Which limits a set of routes keeps.
struct WindowedStanding {
  bool load = true, duration = true, stops = true, depots = true, windows = true;
  bool all() const noexcept { return load && duration && stops && depots && windows; }
};

WindowedStanding windowed_standing(const WindowedProblem& problem, const std::vector<Route>& routes,
                                   const std::vector<std::size_t>& route_depot);

// Sum of the route costs plus the weighted excess routes of each depot.
double windowed_penalised_cost(const WindowedProblem& problem, const WindowedWeights& weights,
                               const std::vector<Route>& routes, const std::vector<std::size_t>& route_depot);

// The moves of the local search with windows, for observers.
enum class WindowedMove {
  relocate_after,     // u after v
  relocate_before,    // u before v
  relocate_pair,      // u and its successor after v
  relocate_reversed,  // the same two, reversed
  swap,               // u and v exchanged
  swap_pair_one,      // u and its successor exchanged with v
  swap_pair_pair,     // u and its successor exchanged with v and its successor
  tails_after,        // 2-opt*: u followed by v's successor
  tails_before,       // 2-opt*: u followed by v
  reverse,            // 2-opt inside a route
  new_route,          // u alone in a new route
  depot,              // a route moved to another depot
  kinds,
};

// Sees every applied move: its kind, the penalised change of the routes it
// touches as the move priced it, and the change measured on the routes
// afterwards from scratch. Tests use it.
struct WindowedMoveObserver {
  void (*seen)(void* context, WindowedMove kind, double predicted, double measured) = nullptr;
  void* context = nullptr;
};

// The local search with windows. Keeps its buffers between calls.
class WindowedLocalSearch {
 public:
  explicit WindowedLocalSearch(const WindowedProblem& problem);

  // Improves the routes to a local optimum of the penalised cost under
  // `weights`; drops empty routes. Stops between two moves when
  // `out_of_time` returns true.
  template <class Stop>
  void run(std::vector<Route>& routes, std::vector<std::size_t>& route_depot, const WindowedWeights& weights,
           EngineRng& rng, Stop out_of_time) {
    load(routes, route_depot, weights, rng);
    while (pass(out_of_time)) {
    }
    store(routes, route_depot);
  }

  const WindowedMoveObserver* observer = nullptr;

 private:
  struct LsRoute {
    std::size_t depot = 0;
    std::uint64_t depot_node = 0;
    std::vector<std::uint64_t> nodes;           // depot, stops..., depot
    std::vector<TimeWindowSegment> pre;         // nodes[0 .. p]
    std::vector<TimeWindowSegment> suf;         // nodes[p .. end]
    std::vector<TimeWindowSegment> stops_from;  // nodes[p .. end - 1] (stops only)
    std::vector<double> travel_to;              // travel from the start to nodes[p]
    std::vector<double> back_travel_to;         // the same stretch travelled backwards
    std::vector<double> load_to;                // demand of nodes[1 .. p]
    double travel = 0.0;
    double load = 0.0;
    double cost = 0.0;
    std::uint64_t changed = 0;  // step of its last change
    std::size_t stops() const noexcept { return nodes.size() - 2; }
  };

  // A route's new shape as a move prices it.
  struct Shape {
    TimeWindowSegment segment;
    double travel = 0.0;
    double load = 0.0;
    std::uint64_t stops = 0;
  };

  void load(const std::vector<Route>& routes, const std::vector<std::size_t>& route_depot,
            const WindowedWeights& weights, EngineRng& rng);
  void store(std::vector<Route>& routes, std::vector<std::size_t>& route_depot);
  template <class Stop>
  bool pass(Stop& out_of_time) {
    bool improved = false;
    for (std::uint64_t u : order_) {
      if (out_of_time()) return false;
      improved |= moves_of(u);
    }
    if (depots_ > 1) {
      for (std::size_t r = 0; r < routes_.size(); ++r) improved |= change_depot(r);
    }
    return improved && ++passes_ < 1000;
  }

  bool moves_of(std::uint64_t u);
  bool between(std::size_t a, std::size_t pu, std::size_t b, std::size_t pv);
  bool within(std::size_t a, std::size_t pu, std::size_t pv);
  bool into_new_route(std::size_t a, std::size_t pu);
  bool change_depot(std::size_t r);

  void refresh(std::size_t r);
  std::size_t empty_route_of(std::size_t depot);

  // The stretch of stops nodes[i .. j] of route x, forwards and backwards,
  // joined visit by visit. Moves inside a route bound their new travel in
  // constant time and join only the stretches of those that pass the bound:
  // cheaper, measured, than a table of every stretch of every route rebuilt
  // after each move.
  TimeWindowSegment stretch(const LsRoute& x, std::size_t i, std::size_t j) const;
  TimeWindowSegment reversed(const LsRoute& x, std::size_t i, std::size_t j) const;

  TimeWindowSegment visit(std::uint64_t node) const { return p_.windows.visit(node); }
  TimeWindowSegment join(const TimeWindowSegment& a, const TimeWindowSegment& b) const {
    return TimeWindowSegment::join(a, b, p_.c(a.last, b.first));
  }
  // The stops of route x from position p to its end, then depot node d.
  TimeWindowSegment tail_to(const LsRoute& x, std::size_t p, std::uint64_t d) const;
  double tail_travel(const LsRoute& x, std::size_t p, std::uint64_t d) const;

  // Cost without the window terms (fixed cost, travel, load and stops), a
  // lower bound on the full cost; and the full cost.
  double base_cost(double travel, double load, std::uint64_t stops) const;
  double full_cost(const Shape& s) const;
  double excess(std::size_t depot, std::uint64_t routes) const;

  // Prices and, when it improves, applies the move that reshapes routes a
  // and b (b == a for one route) into the given stop sequences.
  bool improves(double change) const { return change < -1e-9; }
  void apply(WindowedMove kind, double change, std::size_t a, std::size_t b);

  const WindowedProblem& p_;
  const VrpInstance& in_;
  WindowedWeights w_;
  std::size_t depots_ = 0;
  std::vector<LsRoute> routes_;
  std::vector<std::uint64_t> used_;  // non-empty routes per depot
  std::vector<std::uint32_t> route_of_, position_of_;
  std::vector<std::uint64_t> tested_;  // per unit: step of its last full scan
  std::vector<std::uint64_t> order_;
  std::vector<std::vector<std::uint64_t>> neighbours_;  // shuffled copies
  std::vector<std::uint64_t> next_a_, next_b_;           // the new stop sequences of a move
  std::uint64_t step_ = 0;
  std::uint64_t passes_ = 0;
};

}  // namespace larkspur
