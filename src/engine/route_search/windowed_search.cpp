/*
 * Cuts a giant tour into depot routes under time windows, and runs a hybrid genetic search around
 * that cut. split_windowed first lists, for each start position, the candidate routes it may form,
 * each with its cheapest depot and penalised cost. It then finds a least-cost path through those
 * candidates, in one pass or level by level when the fleet limits the number of routes.
 * WindowedGenetic keeps a feasible and an infeasible subpopulation. Each iteration crosses two
 * tournament-picked giant tours, splits and improves the child, and inserts it. Every 100
 * iterations the penalty weights adapt and all individuals are repriced, and a long stretch
 * without a new best triggers a restart.
 */
#include "route_search/windowed_search.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "cancel.hpp"
#include "route_search/search_clock.hpp"

namespace larkspur {

namespace {

// Marks unreachable positions and absent caps; tests are written as !(x < INF) so such entries are
// skipped.
constexpr double INF = std::numeric_limits<double>::infinity();

// The penalised cost of one candidate route of the split.
double split_route_cost(const WindowedProblem& p, const WindowedWeights& w, double travel, double load,
                        std::uint64_t stops, const TimeWindowSegment& s) {
  // Cost is the fixed cost plus travel, plus each weighted excess over its limit: with capacity
  // 10, load 13 and load weight 2, the route pays 6 extra.
  const VrpInstance& in = *p.instance;
  double cost = in.fixed_cost + travel;
  if (in.capacity < load) cost += w.limits.load * (load - in.capacity);
  // A stop limit of NO_LIMIT adds no penalty at all.
  if (in.max_stops != NO_LIMIT) {
    const double cap = static_cast<double>(in.max_stops), k = static_cast<double>(stops);
    if (cap < k) cost += w.limits.stops * (k - cap);
  }
  if (in.max_length < s.duration) cost += w.limits.duration * (s.duration - in.max_length);
  return cost + w.time_warp * s.time_warp;
}

}  // namespace

std::optional<SplitResult> split_windowed(const WindowedProblem& p, Span<std::uint64_t> tour,
                                          const WindowedWeights& weights, std::uint64_t max_routes,
                                          WindowedSplitBuffers& b) {
  const VrpInstance& in = *p.instance;
  const std::size_t n = tour.size();
  const std::size_t m = in.depots.size();
  // Candidate routes are only generated up to 1.5 times each limit, and the 1e-9 lets a route
  // exactly at that bound pass despite rounding: capacity 10 gives a cap of 15.000000001. An
  // infinite limit gives an infinite cap.
  const double load_cap = std::isfinite(in.capacity) ? 1.5 * in.capacity + 1e-9 : INF;
  const double duration_cap = std::isfinite(in.max_length) ? 1.5 * in.max_length + 1e-9 : INF;
  double stop_cap = INF;
  // Stop counts are whole numbers, so no tolerance is added here: a limit of 4 stops allows
  // candidates of up to 6.
  if (in.max_stops != NO_LIMIT) stop_cap = 1.5 * static_cast<double>(in.max_stops);
  double day = 0.0;
  // The widest depot window bounds how much time warp an open route may carry before extending it
  // stops.
  for (std::uint64_t d : in.depots) day = std::max(day, p.windows.latest[d] - p.windows.earliest[d]);
  const double* dem = in.demand.data();

  b.arc_start.assign(n + 1, 0);
  b.arc_end.clear();
  b.arc_cost.clear();
  b.arc_depot.clear();
  b.open.resize(m);
  b.open_travel.resize(m);
  for (std::size_t i = 0; i < n; ++i) {
    b.arc_start[i] = b.arc_end.size();
    for (std::size_t d = 0; d < m; ++d) {
      // Each start position reopens one segment per depot, so every route from i is grown stop by
      // stop for all depots at once.
      b.open[d] = p.windows.visit(in.depots[d]);
      b.open_travel[d] = 0.0;
    }
    double load = 0.0;
    for (std::size_t j = i; j < n; ++j) {
      const std::uint64_t u = tour[j];
      load += dem[u];
      // Breaking rather than skipping means that once one stop passes a cap, no longer route from
      // i is generated.
      if (load > load_cap || static_cast<double>(j - i + 1) > stop_cap) break;
      const TimeWindowSegment visit = p.windows.visit(u);
      double best = INF;
      std::size_t best_d = 0;
      bool within_day = false;
      for (std::size_t d = 0; d < m; ++d) {
        const std::uint64_t node = in.depots[d];
        // The travel is added before open[d] is replaced, because c reads the segment's previous
        // last node. The join on the next line also reads it before the assignment.
        b.open_travel[d] += in.c(b.open[d].last, u);
        b.open[d] = TimeWindowSegment::join(b.open[d], visit, in.c(b.open[d].last, u));
        // The route keeps growing while at least one depot's open segment stays within the day's
        // time warp and the duration cap.
        if (!(b.open[d].time_warp > day) && !(b.open[d].duration > duration_cap)) within_day = true;
        // The return leg goes to the same depot d, so each candidate starts and ends at one depot;
        // best_d is the depot giving the least penalised cost.
        const TimeWindowSegment closed = TimeWindowSegment::join(b.open[d], p.windows.visit(node), in.c(u, node));
        const double cost =
            split_route_cost(p, weights, b.open_travel[d] + in.c(u, node), load, j - i + 1, closed);
        if (cost < best) {
          best = cost;
          best_d = d;
        }
      }
      // The arc for position j is dropped too, not just longer ones.
      if (!within_day) break;
      b.arc_end.push_back(static_cast<std::uint32_t>(j + 1));
      b.arc_cost.push_back(best);
      b.arc_depot.push_back(static_cast<std::uint32_t>(best_d));
    }
  }
  b.arc_start[n] = b.arc_end.size();

  const std::size_t width = n + 1;
  // Every route holds at least one stop, so more than n levels can never be used; at least one
  // level is always run.
  const std::uint64_t levels = std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, max_routes));
  b.before.assign(width, INF);
  b.before[0] = 0.0;
  b.now.resize(width);
  b.predecessor.assign(width, 0);
  b.chosen_depot.assign(width, 0);
  std::uint64_t best_level = 0;
  double best_value = INF;
  // With the bound unused, a single row suffices. Arcs only go forward, so pot[i] is final by the
  // time position i is relaxed in increasing order.
  if (max_routes >= n) {
    // No fleet bound that matters: one pass, each position reached from the
    // best earlier one.
    double* pot = b.before.data();
    for (std::size_t i = 0; i < n; ++i) {
      if (!(pot[i] < INF)) continue;
      for (std::size_t a = b.arc_start[i]; a < b.arc_start[i + 1]; ++a) {
        const double cost = pot[i] + b.arc_cost[a];
        const std::uint32_t e = b.arc_end[a];
        if (pot[e] > cost) {
          pot[e] = cost;
          b.predecessor[e] = static_cast<std::uint32_t>(i);
          b.chosen_depot[e] = b.arc_depot[a];
        }
      }
    }
    // None when the tour's end is unreachable, e.g. one stop whose route alone exceeds a cap.
    if (!(pot[n] < INF)) return std::nullopt;
    SplitResult out;
    // Predecessors are walked back from n, which yields routes last first; the reversals restore
    // tour order.
    for (std::size_t position = n; position > 0;) {
      const std::size_t i = b.predecessor[position];
      out.routes.emplace_back(tour.begin() + i, tour.begin() + position);
      out.route_depot.push_back(b.chosen_depot[position]);
      position = i;
    }
    std::reverse(out.routes.begin(), out.routes.end());
    std::reverse(out.route_depot.begin(), out.route_depot.end());
    return out;
  }
  // now[e] is the least cost of reaching e with exactly k routes, built from before (k−1 routes).
  // Each level appends one row to predecessor and chosen_depot. Row 0 comes from the initial
  // assign, so level k's row starts at k*width, as the trace-back reads it.
  for (std::uint64_t k = 1; k <= levels; ++k) {
    std::fill(b.now.begin(), b.now.end(), INF);
    const std::size_t row = b.predecessor.size();
    b.predecessor.resize(row + width, 0);
    b.chosen_depot.resize(row + width, 0);
    std::uint32_t* pred = b.predecessor.data() + row;
    std::uint32_t* dep = b.chosen_depot.data() + row;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double base = b.before[i];
      if (!(base < INF)) continue;
      for (std::size_t a = b.arc_start[i]; a < b.arc_start[i + 1]; ++a) {
        const double cost = base + b.arc_cost[a];
        const std::uint32_t e = b.arc_end[a];
        if (b.now[e] > cost) {
          b.now[e] = cost;
          pred[e] = static_cast<std::uint32_t>(i);
          dep[e] = b.arc_depot[a];
          any = true;
        }
      }
    }
    // A strict < keeps the lowest level on ties, so fewer routes win at equal cost.
    if (b.now[n] < best_value) {
      best_level = k;
      best_value = b.now[n];
    }
    // With now reset to INF and nothing set, every further level would stay unreachable.
    if (!any) break;
    std::swap(b.before, b.now);
  }
  if (best_level == 0) return std::nullopt;
  SplitResult out;
  std::size_t position = n;
  // Each route taken moves one level down, reading the predecessor row that level wrote.
  for (std::uint64_t level = best_level; position > 0; --level) {
    const std::size_t at = static_cast<std::size_t>(level) * width + position;
    const std::size_t i = b.predecessor[at];
    out.routes.emplace_back(tour.begin() + i, tour.begin() + position);
    out.route_depot.push_back(b.chosen_depot[at]);
    position = i;
  }
  std::reverse(out.routes.begin(), out.routes.end());
  std::reverse(out.route_depot.begin(), out.route_depot.end());
  return out;
}

namespace {

// Moves one weight toward the level at which about a fifth of the recent
// children keep its limit.
void adapt(double& weight, std::vector<bool>& history, bool have_feasible) {
  // An empty history leaves the weight unchanged. f is the share of counted children that kept
  // this limit: 10 of 100 gives 0.1, so with a feasible solution a weight of 5 rises to 6.
  if (history.empty()) return;
  std::size_t kept = 0;
  for (bool b : history) kept += b ? 1 : 0;
  const double f = static_cast<double>(kept) / static_cast<double>(history.size());
  if (have_feasible) {
    if (f < 0.15) {
      weight = std::min(weight * 1.2, 1000000.0);
    } else if (f > 0.25) {
      weight = std::max(weight * 0.85, 0.001);
    }
  } else if (f < 1.0) {
    weight = std::min(weight * 2.0, 1000000.0);
  }
  // Clearing the history makes each adaptation look only at the children since the previous one.
  history.clear();
}

// The state of one run of the search.
class WindowedGenetic {
 public:
  WindowedGenetic(const WindowedProblem& problem, Span<std::uint64_t> units, EngineRng& rng)
      : p_(problem), in_(*problem.instance), units_(units), rng_(rng), ls_(problem),
        far_feasible_(in_.node_count(), in_.first_depot), far_infeasible_(in_.node_count(), in_.first_depot) {
    // The fleet total saturates: if adding r would pass NO_LIMIT, fleet_ becomes NO_LIMIT instead
    // of wrapping around.
    for (std::uint64_t r : in_.routes_available) fleet_ = (r > NO_LIMIT - fleet_) ? NO_LIMIT : fleet_ + r;
  }

  std::optional<BestSolution> run(std::uint64_t iterations, double alpha, double time_limit,
                                  const SearchMonitor* monitor);

  WindowedLocalSearch& local_search() { return ls_; }

 private:
  bool out_of_time() const {
    return (timed_ && std::chrono::steady_clock::now() >= deadline_) || current_cancellation().poll(1024);
  }

  // Split, local search and, for an infeasible child, sometimes a repair
  // under heavier penalties. None when the split finds no cut.
  bool make_child(std::vector<std::uint64_t>& tour, const WindowedWeights& weights, bool count,
                  std::uint64_t iteration);
  void insert(std::vector<Route> routes, std::vector<std::size_t> route_depot, std::uint64_t iteration);
  void restart(std::uint64_t iteration, double alpha);

  const WindowedProblem& p_;
  const VrpInstance& in_;
  Span<std::uint64_t> units_;
  EngineRng& rng_;
  WindowedLocalSearch ls_;
  WindowedSplitBuffers split_;
  std::uint64_t fleet_ = 0;
  WindowedWeights weights_;
  Subpopulation feasible_, infeasible_;
  TourDistances far_feasible_, far_infeasible_;
  FitnessBuffers buffers_;
  std::vector<double> fit_feasible_, fit_infeasible_, fit_scratch_;
  std::optional<BestSolution> best_;
  // Per limit, one entry per counted child saying whether it kept that limit; run() hands these to
  // adapt every 100 iterations.
  std::vector<bool> kept_load_, kept_duration_, kept_stops_, kept_depots_, kept_windows_;
  bool timed_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  static constexpr std::size_t KEEP = 25;       // survivors of a selection
  static constexpr std::size_t CROWD = 65;      // the subpopulation size that triggers one
  static constexpr std::size_t INITIAL = 100;   // first individuals
  static constexpr std::uint64_t PATIENCE = 20000;  // iterations without a new best before a restart
};

void WindowedGenetic::insert(std::vector<Route> routes, std::vector<std::size_t> route_depot,
                             std::uint64_t iteration) {
  // Feasible cost is plain travel plus the fixed cost per route, with no penalties. The best is
  // replaced only when cheaper by more than 1e-9, so an equal-cost later solution keeps the
  // earlier iteration.
  const bool ok = windowed_standing(p_, routes, route_depot).all();
  Individual ind;
  ind.penalised_cost = windowed_penalised_cost(p_, weights_, routes, route_depot);
  for (const Route& r : routes) ind.giant_tour.insert(ind.giant_tour.end(), r.begin(), r.end());
  if (ok) {
    double cost = 0.0;
    for (std::size_t r = 0; r < routes.size(); ++r) {
      cost += measure_route(p_, routes[r], in_.depots[route_depot[r]]).travel;
    }
    cost += in_.fixed_cost * static_cast<double>(routes.size());
    if (!best_ || cost < best_->cost - 1e-9) {
      if (!best_) best_.emplace();
      best_->routes = routes;
      best_->route_depot = route_depot;
      best_->cost = cost;
      best_->iteration = iteration;
    }
  }
  ind.routes = std::move(routes);
  ind.route_depot = std::move(route_depot);
  (ok ? feasible_ : infeasible_).push_back(std::move(ind));
  // Distances are synced before selection, which trims a subpopulation from CROWD (65) down to
  // KEEP (25).
  far_feasible_.sync(feasible_);
  far_infeasible_.sync(infeasible_);
  if (feasible_.size() >= CROWD) survivors_with(feasible_, far_feasible_, buffers_, fit_scratch_, KEEP);
  if (infeasible_.size() >= CROWD) survivors_with(infeasible_, far_infeasible_, buffers_, fit_scratch_, KEEP);
}

bool WindowedGenetic::make_child(std::vector<std::uint64_t>& tour, const WindowedWeights& weights, bool count,
                                 std::uint64_t iteration) {
  std::optional<SplitResult> split = split_windowed(p_, tour, weights, fleet_, split_);
  // If the fleet bound leaves no cut, the split is retried with up to one route per stop, so a
  // child may use more routes than fleet_.
  if (!split && fleet_ < tour.size()) split = split_windowed(p_, tour, weights, tour.size(), split_);
  if (!split) return false;
  auto stop = [this] { return out_of_time(); };
  ls_.run(split->routes, split->route_depot, weights, rng_, stop);
  const WindowedStanding st = windowed_standing(p_, split->routes, split->route_depot);
  // Only children made in the main loop feed adaptation; restart children are not counted.
  if (count) {
    kept_load_.push_back(st.load);
    kept_duration_.push_back(st.duration);
    kept_stops_.push_back(st.stops);
    kept_depots_.push_back(st.depots);
    kept_windows_.push_back(st.windows);
  }
  // Half of the infeasible children get a repair at ten times the weights, then at a hundred times
  // if still infeasible while no feasible individual exists. Only a repaired copy that became
  // feasible is inserted, and the unrepaired child is inserted as well.
  if (!st.all() && rng_.next_f64() < 0.5) {
    std::vector<Route> routes = split->routes;
    std::vector<std::size_t> depots = split->route_depot;
    ls_.run(routes, depots, weights.scaled(10.0), rng_, stop);
    if (!windowed_standing(p_, routes, depots).all() && feasible_.empty())
      ls_.run(routes, depots, weights.scaled(100.0), rng_, stop);
    if (windowed_standing(p_, routes, depots).all()) insert(routes, depots, iteration);
  }
  insert(std::move(split->routes), std::move(split->route_depot), iteration);
  return true;
}

void WindowedGenetic::restart(std::uint64_t iteration, double alpha) {
  feasible_.clear();
  infeasible_.clear();
  far_feasible_.clear();
  far_infeasible_.clear();
  for (std::size_t k = 0; k < INITIAL; ++k) {
    // The first individual is built even when time is already up.
    if (k > 0 && out_of_time()) break;
    std::vector<std::uint64_t> tour;
    // Even slots take a random shuffle and odd slots a randomized nearest tour, with alpha raised
    // to at least 0.2.
    if (k % 2 == 0) {
      tour = units_.to_vector();
      rng_.shuffle(tour);
    } else {
      tour = randomized_nearest_tour(in_, units_, alpha > 0.2 ? alpha : 0.2, rng_);
    }
    make_child(tour, weights_, false, iteration);
  }
}

std::optional<BestSolution> WindowedGenetic::run(std::uint64_t iterations, double alpha, double time_limit,
                                                 const SearchMonitor* monitor) {
  const SearchClock clock(time_limit, iterations, monitor);
  timed_ = clock.timed();
  deadline_ = clock.deadline();
  // First weights from the longest travel and the largest demand.
  double max_t = 1e-9, max_d = 1e-9;
  for (std::uint64_t u : units_) {
    for (std::uint64_t d : in_.depots) max_t = std::max({max_t, in_.c(d, u), in_.c(u, d)});
    max_d = std::max(max_d, in_.demand[u]);
  }
  weights_.limits.load = std::min(std::max(max_t / max_d, 0.1), 10000.0);
  weights_.limits.duration = 1.0;
  weights_.limits.stops = max_t;
  weights_.limits.depot = 2.0 * max_t + in_.fixed_cost;
  weights_.time_warp = 1.0;
  // A restart needs at least PATIENCE quiet iterations, or a quarter of the iteration budget if
  // that is larger.
  const std::uint64_t restart_after = std::max<std::uint64_t>(PATIENCE, iterations / 4);

  restart(0, alpha);
  std::uint64_t last_reset = 0;
  for (std::uint64_t it = 1;; ++it) {
    if (clock.stops_before(it, best_)) break;
    if (current_cancellation().stopped()) break;
    // Quiet iterations are counted from whichever is later, the best's iteration or the last
    // restart. The kept best is inserted back and cannot replace itself, since it is not cheaper.
    if (it - std::max(best_ ? best_->iteration : 0, last_reset) > restart_after) {
      std::optional<BestSolution> kept = best_;
      restart(it, alpha);
      if (kept) insert(kept->routes, kept->route_depot, kept->iteration);
      last_reset = it;
    }
    // Both subpopulations being empty means every split failed.
    if (feasible_.empty() && infeasible_.empty()) break;

    // Fitness is recomputed every iteration, because insertions and trims change both
    // subpopulations.
    fitness_into(fit_feasible_, feasible_, far_feasible_, buffers_);
    fitness_into(fit_infeasible_, infeasible_, far_infeasible_, buffers_);
    const Selected first = tournament_select(feasible_, infeasible_, fit_feasible_, fit_infeasible_, rng_);
    const Selected second = tournament_select(feasible_, infeasible_, fit_feasible_, fit_infeasible_, rng_);
    const Individual& p1 = (first.feasible ? feasible_ : infeasible_)[first.index];
    const Individual& p2 = (second.feasible ? feasible_ : infeasible_)[second.index];
    std::vector<std::uint64_t> tour = order_crossover(p1.giant_tour, p2.giant_tour, rng_);
    make_child(tour, weights_, true, it);

    if (it % 100 == 0) {
      const bool have = !feasible_.empty();
      adapt(weights_.limits.load, kept_load_, have);
      adapt(weights_.limits.duration, kept_duration_, have);
      adapt(weights_.limits.stops, kept_stops_, have);
      adapt(weights_.limits.depot, kept_depots_, have);
      adapt(weights_.time_warp, kept_windows_, have);
      // After the weights change, all stored penalised costs are repriced so individuals stay
      // comparable under one set of weights.
      for (Subpopulation* pop : {&feasible_, &infeasible_}) {
        for (Individual& ind : *pop) ind.penalised_cost = windowed_penalised_cost(p_, weights_, ind.routes, ind.route_depot);
      }
    }
  }
  // Holds only a solution that kept every limit and window; stays empty if none was ever found.
  return best_;
}

}  // namespace

std::optional<BestSolution> windowed_genetic_search(const WindowedProblem& problem, Span<std::uint64_t> units,
                                                    std::uint64_t iterations, double alpha, double time_limit,
                                                    EngineRng& rng, const SearchMonitor* monitor,
                                                    const WindowedMoveObserver* observer) {
  WindowedGenetic search(problem, units, rng);
  // The observer is attached before run, so it sees moves from the very first restart.
  search.local_search().observer = observer;
  return search.run(iterations, alpha, time_limit, monitor);
}

}  // namespace larkspur
