#include "route_search/genetic_search.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "format.hpp"
#include "route_search/greedy_tour.hpp"
#include "route_search/local_search.hpp"
#include "route_search/ruin_recreate.hpp"
#include "route_search/search_clock.hpp"
#include "route_search/split.hpp"
#include "route_search/tour_two_opt.hpp"
#include "route_search/workspace.hpp"

namespace larkspur {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The value of LARKSPUR_DEBUG when it is set to valid UTF-8 text.
bool debug_requested() {
  const char* value = std::getenv("LARKSPUR_DEBUG");
  if (value == nullptr) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
  while (*p) {
    const unsigned char b = *p;
    std::size_t extra;
    std::uint32_t code;
    if (b < 0x80) {
      ++p;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      code = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      code = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      code = b & 0x07;
    } else {
      return false;
    }
    ++p;
    for (std::size_t k = 0; k < extra; ++k, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      code = (code << 6) | (*p & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      return false;
  }
  return true;
}

template <class T, class F>
std::string list_text(const std::vector<T>& values, F format) {
  std::string out = "[";
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k > 0) out += ", ";
    out += format(values[k]);
  }
  return out + "]";
}

void write_stderr(const std::string& line) {
  // The engine's only output: the search trace. Written in one piece, with
  // the C library's standard error stream left to its owner.
  std::size_t done = 0;
  while (done < line.size()) {
#ifdef _WIN32
    const int wrote = _write(2, line.data() + done, static_cast<unsigned>(line.size() - done));
#else
    const ssize_t wrote = ::write(2, line.data() + done, line.size() - done);
#endif
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

// Whether a child kept each kind of limit: load, duration, stops, depots.
struct Standing {
  bool load = true, duration = true, stops = true, depots = true;
};

Standing standing_of(const Solution& s, const VrpInstance& in) {
  Standing st;
  for (std::size_t r = 0; r < s.routes.size(); ++r) {
    const RouteCache& k = s.caches[r];
    if (k.load > in.capacity + 1e-9) st.load = false;
    if (k.travel + k.service > in.max_length + 1e-9) st.duration = false;
    if (in.max_stops != NO_LIMIT && s.routes[r].size() > in.max_stops) st.stops = false;
  }
  for (std::size_t d = 0; d < in.routes_available.size(); ++d) {
    const std::uint64_t limit = in.routes_available[d];
    if (limit != NO_LIMIT && s.routes_per_depot[d] > limit) st.depots = false;
  }
  return st;
}

// Adapts one weight to the share of recent children that kept its limit.
void adapt(double& weight, std::vector<bool>& history, bool have_feasible) {
  if (history.empty()) return;
  std::size_t kept = 0;
  for (bool b : history) kept += b ? 1 : 0;
  const double f = static_cast<double>(kept) / static_cast<double>(history.size());
  if (have_feasible) {
    if (f < 0.2 - 0.05) {
      weight = std::min(weight * 1.2, 1000000.0);
    } else if (f > 0.25) {
      weight = std::max(weight * 0.85, 0.001);
    }
  } else if (f < 1.0) {
    weight = std::min(weight * 2.0, 1000000.0);
  }
  history.clear();
}

std::string trace_line(const VrpInstance& in, std::uint64_t m, const Subpopulation& feasible,
                       const Subpopulation& infeasible, const std::optional<BestSolution>& best,
                       const PenaltyWeights& w) {
  std::size_t z = 0;
  for (std::size_t k = 1; k < infeasible.size(); ++k)
    if (infeasible[k].penalised_cost < infeasible[z].penalised_cost) z = k;
  const Solution sz = Solution::assemble(in, infeasible[z].routes, infeasible[z].route_depot);
  double dur_excess = -INF, load_excess = -INF, travel = 0.0;
  for (const RouteCache& k : sz.caches) {
    dur_excess = std::max(dur_excess, k.travel + k.service - in.max_length);
    load_excess = std::max(load_excess, k.load - in.capacity);
    travel += k.travel;
  }
  std::string line = "it " + format_u64(m);
  line += ": feas " + format_u64(feasible.size());
  line += " infeas " + format_u64(infeasible.size());
  line += " best ";
  line += best ? "Some(" + format_double_debug(best->cost) + ")" : std::string("None");
  line += " pen " + list_text(std::vector<double>{w.load, w.duration, w.stops, w.depot}, format_double_debug);
  line += " | best infeasible: routes " + format_u64(sz.routes.size());
  line += " per depot " + list_text(sz.routes_per_depot, format_u64);
  line += " fleet " + list_text(in.routes_available, format_u64);
  line += " max dur excess " + format_fixed(dur_excess, 1);
  line += " max load excess " + format_fixed(load_excess, 1);
  line += " travel " + format_fixed(travel, 1);
  line += "\n";
  return line;
}

// A bearing for every unit around the first depot, from travel costs alone:
// each unit is placed in a plane from its costs to the depot, to the unit
// farthest from it and to a third unit off that line (exact when the costs
// are straight-line distances, a fair guess otherwise).
std::vector<double> bearings(const VrpInstance& in, Span<std::uint64_t> units) {
  std::vector<double> angle(in.node_count(), 0.0);
  const std::uint64_t o = in.first_depot;
  auto d = [&](std::uint64_t a, std::uint64_t b) {
    const double x = in.c(a, b), y = in.c(b, a);
    return std::isnan(x) ? y : std::isnan(y) ? x : 0.5 * (x + y);
  };
  std::uint64_t far = o;
  double d_far = 0.0;
  for (std::uint64_t u : units)
    if (d(o, u) > d_far) {
      d_far = d(o, u);
      far = u;
    }
  if (!(d_far > 0.0)) return angle;
  // Along the line to the farthest unit, and the distance off it.
  auto along = [&](std::uint64_t u) {
    const double a = d(o, u), b = d(far, u);
    return (a * a + d_far * d_far - b * b) / (2.0 * d_far);
  };
  auto off = [&](std::uint64_t u) {
    const double a = d(o, u), x = along(u);
    return std::sqrt(std::max(a * a - x * x, 0.0));
  };
  std::uint64_t side = o;
  double side_off = 0.0;
  for (std::uint64_t u : units)
    if (off(u) > side_off) {
      side_off = off(u);
      side = u;
    }
  const double side_x = along(side);
  for (std::uint64_t u : units) {
    const double x = along(u), y = off(u), to_side = d(side, u);
    // The side of the line that agrees better with the cost to `side`.
    const double above = std::hypot(x - side_x, y - side_off), below = std::hypot(x - side_x, -y - side_off);
    angle[u] = std::atan2(std::fabs(above - to_side) <= std::fabs(below - to_side) ? y : -y, x);
  }
  return angle;
}

// Puts the routes in the order of their mean bearing, so that a stretch of
// the giant tour, which crossover passes on whole, is a sector of the plan.
void order_by_bearing(Solution& s, const std::vector<double>& angle, std::vector<std::pair<double, std::size_t>>& keys) {
  keys.clear();
  for (std::size_t r = 0; r < s.routes.size(); ++r) {
    double sx = 0.0, sy = 0.0;
    for (std::uint64_t u : s.routes[r]) {
      sx += std::cos(angle[u]);
      sy += std::sin(angle[u]);
    }
    keys.emplace_back(s.routes[r].empty() ? 1e30 : std::atan2(sy, sx), r);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::pair<double, std::size_t>& a, const std::pair<double, std::size_t>& b) {
                     return a.first < b.first;
                   });
  Solution sorted;
  sorted.routes_per_depot = std::move(s.routes_per_depot);
  for (const auto& k : keys) {
    sorted.routes.push_back(std::move(s.routes[k.second]));
    sorted.route_depot.push_back(s.route_depot[k.second]);
    sorted.caches.push_back(std::move(s.caches[k.second]));
  }
  s = std::move(sorted);
}

// The size from which the thorough search builds its first tours from
// greedy matchings. Below it a walk over every remaining unit costs little
// and the first individuals take well under a second either way, and the
// walk's wider variety serves the small problems' close races.
constexpr std::size_t LARGE_PROBLEM = 400;

// The thorough search's first individuals: 40000 / units within [25, 100],
// but no more than 32 * (1000 / units)^3 (which binds from about 900 units
// on), and at least 4.
int first_individuals(std::size_t units) {
  const double spread = static_cast<double>(std::clamp<std::size_t>(40000 / std::max<std::size_t>(units, 1), 25, 100));
  const double share = 1000.0 / static_cast<double>(std::max<std::size_t>(units, 1));
  const double cube = std::floor(32.0 * share * share * share);
  return static_cast<int>(std::max(4.0, std::min(spread, cube)));
}

}  // namespace

std::optional<BestSolution> hybrid_genetic_search(const VrpInstance& instance, Span<std::uint64_t> units,
                                                  std::uint64_t iterations, double alpha, double time_limit,
                                                  EngineRng& rng, const SearchMonitor* monitor,
                                                  SearchStyle style) {
  const bool thorough = style == SearchStyle::thorough;
  // The thorough search keeps larger subpopulations (25 survivors, 40
  // children before a selection), measures diversity over the 5 closest
  // solutions instead of 3 (by broken pairs of the routes, not by the arcs
  // of the giant tours), and starts and restarts from up to 100 individuals.
  const std::size_t keep = thorough ? 25 : 10;    // survivors of a selection
  const std::size_t crowd = thorough ? 65 : 30;   // the subpopulation size that triggers one
  const std::size_t closest = thorough ? 5 : 3;   // tours that measure an individual's diversity
  // First individuals: the thorough search starts from up to 100, fewer on
  // large problems, where each costs more than a main iteration does. From
  // about 900 units on, 25 first individuals would take seconds before the
  // first iteration, and the population grows through the first iterations
  // instead: the count falls with the cube of the size, from 43 at 900
  // units to 4 at 2000. From LARGE_PROBLEM units on, the giant tours come
  // from the greedy matching over the neighbour lists, which costs no n^2
  // reads and leaves the local search a shorter descent than a walk does.
  const bool large = thorough && units.size() >= LARGE_PROBLEM;
  const int initial = thorough ? first_individuals(units.size()) : 10;
  const std::uint64_t patience = thorough ? 20000 : 500;  // iterations without a new best before a restart
  // Half of the thorough search's children are not crossed over: a feasible
  // parent loses up to 15 neighbouring units, which go back where they cost
  // least, and the local search polishes the result, both with the weights
  // of a repair (x10), so that it stays near the feasible parent. On tightly
  // loaded problems this shifts load along several full routes at once,
  // which the moves between two routes cannot do without overloading one in
  // between and which crossover rarely hits.
  const double mutate_share = thorough ? 0.5 : 0.0;
  const double mutate_weight = 10.0;
  const std::size_t mutate_most = 15;
  const SearchClock clock(time_limit, iterations, monitor);
  const std::size_t node_count = instance.node_count();

  // Initial weights from the largest travel cost and the largest demand.
  double max_t = 0.0, max_d = 0.0;
  for (std::uint64_t u : units) {
    for (std::uint64_t d : instance.depots) {
      const double there = instance.c(d, u), back = instance.c(u, d);
      if (!std::isnan(there) && there > max_t) max_t = there;
      if (!std::isnan(back) && back > max_t) max_t = back;
    }
    for (std::uint64_t v : instance.neighbours[u]) {
      const double t = instance.c(u, v);
      if (!std::isnan(t) && t > max_t) max_t = t;
    }
    const double dem = instance.demand[u];
    if (!std::isnan(dem) && dem > max_d) max_d = dem;
  }
  if (!(max_t > 1e-9)) max_t = 1e-9;
  if (!(max_d > 1e-9)) max_d = 1e-9;
  PenaltyWeights weights;
  weights.load = std::min(std::max(max_t / max_d, 0.1), 10000.0);
  weights.duration = 1.0;
  weights.stops = max_t;
  weights.depot = 2.0 * max_t + instance.fixed_cost;
  const std::uint64_t restart_after = std::max<std::uint64_t>(patience, iterations / 4);

  SearchWorkspace ws;
  ws.keep_scanning = thorough;
  ws.wide_moves = thorough;
  // The limit covers the whole call, the first solutions included.
  ws.timed = clock.timed();
  ws.deadline = clock.deadline();
  Subpopulation feasible, infeasible;
  feasible.reserve(std::max<std::size_t>(crowd, initial) + 1);
  infeasible.reserve(std::max<std::size_t>(crowd, initial) + 1);
  std::optional<BestSolution> best;
  TourDistances far_feasible(node_count, instance.first_depot), far_infeasible(node_count, instance.first_depot);
  std::vector<double> bearing;
  std::vector<std::pair<double, std::size_t>> bearing_keys;
  if (thorough) {
    far_feasible.measure_routes(instance.symmetric);
    far_infeasible.measure_routes(instance.symmetric);
    bearing = bearings(instance, units);
  }
  // Adds a solution to its subpopulation (the thorough search orders its
  // routes first); returns whether it was feasible.
  auto admit = [&](Solution&& solution, std::uint64_t iteration) {
    if (thorough) order_by_bearing(solution, bearing, bearing_keys);
    return insert_individual(instance, std::move(solution), iteration, feasible, infeasible, best, weights);
  };
  FitnessBuffers buffers;
  std::vector<double> fit_feasible, fit_infeasible, fit_scratch;
  RecreateBuffers recreate;
  GreedyTourBuffers greedy;
  TourTwoOptBuffers polish;
  // A giant tour for a first or restarting individual; `a` is the walk's
  // greediness, or the greedy matching's noise on large problems, where a
  // 2-opt over the neighbour lists (on a mirrored matrix) then shortens the
  // local search's descent further.
  auto first_tour = [&](double a) {
    if (!large) return randomized_nearest_tour(instance, units, a, rng);
    std::vector<std::uint64_t> tour = greedy_tour(instance, units, a, rng, greedy);
    two_opt_tour(instance, tour, polish);
    return tour;
  };

  // Initial population, built with near-hard limits. The thorough search's
  // first individuals take a while on large problems: its caller's
  // monitor hears from it (as iteration 0) between two of them and may stop
  // it there.
  for (int k = 0; k < initial; ++k) {
    if (k > 0 && ws.out_of_time()) break;
    if (thorough && k > 0 && clock.stopped_while_starting(best)) return best;
    const double a = k == 0 ? 0.0 : (alpha > 0.2 ? alpha : 0.2);
    std::vector<std::uint64_t> tour = first_tour(a);
    std::optional<Solution> child = build_individual(instance, std::move(tour), weights.scaled(1e9), rng, ws);
    if (!child) return std::nullopt;
    admit(std::move(*child), 0);
  }

  std::vector<bool> kept_load, kept_duration, kept_stops, kept_depots;
  std::uint64_t last_reset = 0;
  for (std::uint64_t m = 1;; ++m) {
    if (clock.stops_before(m, best)) break;

    // Restart when the best has not moved for a while.
    if (best && m - std::max(best->iteration, last_reset) > restart_after) {
      feasible.clear();
      infeasible.clear();
      far_feasible.clear();
      far_infeasible.clear();
      Solution kept = Solution::assemble(instance, best->routes, best->route_depot);
      admit(std::move(kept), m);
      const std::size_t refill = thorough ? static_cast<std::size_t>(initial) : keep;
      for (std::size_t k = 1; k < refill; ++k) {
        if (ws.out_of_time()) break;
        std::vector<std::uint64_t> tour = first_tour(alpha > 0.3 ? alpha : 0.3);
        std::optional<Solution> child = build_individual(instance, std::move(tour), weights.scaled(1e9), rng, ws);
        if (!child) continue;
        admit(std::move(*child), m);
      }
      last_reset = m;
    }

    far_feasible.sync(feasible);
    far_infeasible.sync(infeasible);
    fitness_into(fit_feasible, feasible, far_feasible, buffers, closest);
    fitness_into(fit_infeasible, infeasible, far_infeasible, buffers, closest);
    std::optional<Solution> child;
    bool mutated = false;
    if (thorough && feasible.size() >= 2 && rng.next_f64() < mutate_share) {
      const std::size_t a = static_cast<std::size_t>(rng.below(feasible.size()));
      const std::size_t b = static_cast<std::size_t>(rng.below(feasible.size()));
      const Individual& parent = feasible[fit_feasible[b] < fit_feasible[a] ? b : a];
      Solution s = Solution::assemble(instance, parent.routes, parent.route_depot);
      const PenaltyWeights strict = weights.scaled(mutate_weight);
      ruin_and_recreate(instance, s, strict, mutate_most, rng, recreate);
      improve_solution(instance, s, strict, rng, ws);
      child = std::move(s);
      mutated = true;
    } else {
      const Selected first = tournament_select(feasible, infeasible, fit_feasible, fit_infeasible, rng);
      const Selected second = tournament_select(feasible, infeasible, fit_feasible, fit_infeasible, rng);
      const Individual& p1 = (first.feasible ? feasible : infeasible)[first.index];
      const Individual& p2 = (second.feasible ? feasible : infeasible)[second.index];
      std::vector<std::uint64_t> tour = order_crossover(p1.giant_tour, p2.giant_tour, rng);
      child = build_individual(instance, std::move(tour), weights, rng, ws);
    }
    if (child) {
      const Standing st = standing_of(*child, instance);
      // The weights adapt to the crossover children alone: the others were
      // polished under raised weights.
      if (!mutated) {
        kept_load.push_back(st.load);
        kept_duration.push_back(st.duration);
        kept_stops.push_back(st.stops);
        kept_depots.push_back(st.depots);
      }
      const bool had_best = best.has_value();
      const double best_before = had_best ? best->cost : 0.0;
      const std::uint64_t best_iteration_before = had_best ? best->iteration : 0;
      bool ok = false;
      if (!(st.load && st.duration && st.stops && st.depots)) {
        bool repair = true;
        if (!feasible.empty()) repair = rng.next_f64() < 0.5;
        if (repair) {
          Solution copy = *child;
          improve_solution(instance, copy, weights.scaled(10.0), rng, ws);
          if (!is_feasible(copy, instance) && feasible.empty())
            improve_solution(instance, copy, weights.scaled(100.0), rng, ws);
          if (is_feasible(copy, instance)) {
            if (thorough) {
              // The thorough search keeps both: the infeasible child stays
              // among the infeasible, its repair joins the feasible.
              ok = admit(std::move(copy), m);
            } else {
              *child = std::move(copy);
            }
          }
        }
      }
      ok = admit(std::move(*child), m) || ok;
      const bool became_best = ok && best &&
                               (!had_best || best->cost != best_before || best->iteration != best_iteration_before);
      if (became_best) last_reset = m;
    }

    far_feasible.sync(feasible);
    far_infeasible.sync(infeasible);
    if (feasible.size() >= crowd) survivors_with(feasible, far_feasible, buffers, fit_scratch, keep, closest);
    if (infeasible.size() >= crowd) survivors_with(infeasible, far_infeasible, buffers, fit_scratch, keep, closest);

    if (m % 100 == 0) {
      if (!infeasible.empty() && debug_requested()) {
        const std::string line = trace_line(instance, m, feasible, infeasible, best, weights);
        if (monitor != nullptr && monitor->trace != nullptr) {
          monitor->trace(monitor->context, line.c_str());
        } else {
          write_stderr(line);
        }
      }
      const bool have_feasible = !feasible.empty();
      adapt(weights.load, kept_load, have_feasible);
      adapt(weights.duration, kept_duration, have_feasible);
      adapt(weights.stops, kept_stops, have_feasible);
      adapt(weights.depot, kept_depots, have_feasible);
      for (Subpopulation* pop : {&feasible, &infeasible}) {
        for (Individual& ind : *pop) {
          const Solution s = Solution::assemble(instance, ind.routes, ind.route_depot);
          ind.penalised_cost = penalised_cost(s, instance, weights);
        }
      }
    }
  }
  return best;
}

}  // namespace larkspur
