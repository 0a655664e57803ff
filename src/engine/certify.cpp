/*
 * Computes lower bounds on the cost of a routing plan and, for a single symmetric tour, tries to
 * prove it optimal by branch and bound on Held-Karp 1-trees. bound_plan picks the route: an exact
 * plan is its own bound, several depots get cheapest_arc_bound, and one depot gets
 * single_depot_bound, which may fall through to certify_tour when a time budget is given and the
 * plan has one route. certify_tour builds a dense LocalNodes copy and runs ascend at the root and
 * at every branch node; ascend calls build_one_tree through one shared TreeWorkspace, so the
 * ascent allocates nothing per iteration. Every long loop polls the thread's current Cancellation,
 * and stopping early only weakens a bound.
 */
#include "certify.hpp"

#include "cancel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace larkspur {

namespace {

// Serves as the "no edge yet" key in Prim's loop, and its negation as the key of a forced edge.
constexpr double kInf = std::numeric_limits<double>::infinity();

// min and max where a NaN on the left falls back to the right-hand value.
double smaller_or(double value, double fallback) {
  // Used to cap a bound by the upper value: a NaN bound yields the cap itself, for example
  // smaller_or(NaN, 40.0) is 40.0.
  return std::isnan(value) ? fallback : std::min(fallback, value);
}
double larger_or(double value, double fallback) { return std::isnan(value) ? fallback : std::max(fallback, value); }

// Reusable buffers of the constrained 1-tree, so that the ascent allocates
// nothing per iteration once warmed up.
struct TreeWorkspace {
  // A free edge with its penalised weight; a is the smaller position, since both endpoints come
  // from a scan index a * m + b or are (0, j) at the depot.
  struct Candidate {
    double weight;
    std::uint32_t a;
    std::uint32_t b;
  };
  // Free tree edges chosen by Prim's loop, sorted into Kruskal's order before being appended to
  // the tree.
  std::vector<Candidate> free_edges;
  // Per unit outside the tree: the best edge joining it to the tree.
  std::vector<double> key_weight;
  std::vector<std::uint32_t> key_index;  // scan position a * m + b of that edge
  std::vector<std::uint32_t> rest;       // units not yet in the tree
  // Union-find over positions, used only to reject forced edges among units that close a cycle.
  std::vector<std::uint32_t> parent;

  // Path halving: each step points x at its grandparent, shortening later searches.
  std::uint32_t find(std::uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
};

// Penalised weight of the edge between positions a < b.
inline double penalised(const LocalNodes& nodes, const std::vector<double>& pi, std::size_t a, std::size_t b) {
  // The grouping adds cost, then the smaller position's penalty, then the larger one's, matching
  // the grouping of the Prim keys so that equal edges round equally.
  return (nodes.at(a, b) + pi[a]) + pi[b];
}

// Candidates in scan order sort by weight; equal weights keep scan order,
// which (a, b) encodes, so this is the stable order by weight.
inline bool by_weight(const TreeWorkspace::Candidate& x, const TreeWorkspace::Candidate& y) {
  if (x.weight != y.weight) return x.weight < y.weight;
  if (x.a != y.a) return x.a < y.a;
  return x.b < y.b;
}

// Builds the penalised 1-tree under the edge states (m x m, row-major): a spanning tree over
// positions 1..m-1 holding every forced edge, plus exactly two edges at depot 0. Returns false
// when forced edges form a cycle, forbidden edges disconnect the units, the depot has more than
// two forced edges or too few free ones. tree.value is the sum of penalised weights minus twice
// the sum of penalties, a lower bound on any tour obeying the states.
bool build_one_tree(const LocalNodes& nodes, const std::vector<std::uint8_t>& states,
                    const std::vector<double>& pi, TreeWorkspace& ws, OneTree& tree) {
  const std::size_t m = nodes.m;
  tree.degree.assign(m, 0);
  tree.edges.clear();
  ws.parent.resize(m);
  for (std::size_t i = 0; i < m; ++i) ws.parent[i] = static_cast<std::uint32_t>(i);
  double sum = 0.0;
  // Forced edges among the units.
  for (std::size_t i = 1; i < m; ++i) {
    const std::uint8_t* row = states.data() + i * m;
    for (std::size_t j = i + 1; j < m; ++j) {
      if (row[j] != EDGE_FORCED) continue;
      const std::uint32_t ri = ws.find(static_cast<std::uint32_t>(i));
      const std::uint32_t rj = ws.find(static_cast<std::uint32_t>(j));
      // Two forced edges joining already connected units would close a cycle, which no tour tree
      // can hold.
      if (ri == rj) return false;
      ws.parent[ri] = rj;
      tree.edges.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
      ++tree.degree[i];
      ++tree.degree[j];
      sum += penalised(nodes, pi, i, j);
    }
  }
  // The spanning tree over the units that Kruskal's algorithm would build
  // from the forced edges followed by the free edges sorted stably by
  // weight. Under the strict order (forced first, then weight, then scan
  // position) the minimum spanning tree is unique, so Prim's algorithm finds
  // the same edges in O(m^2) without sorting every candidate; the chosen free
  // edges are then put in Kruskal's order so that sums and edge order agree.
  // Keys encode that order as (weight, scan index), with forced edges at
  // -inf and "no edge yet" at +inf.
  const std::size_t needed = m >= 2 ? m - 2 : 0;
  // Prim starts with unit 1 in the tree (next = 1) and needs m - 2 more edges; for m = 3 one edge
  // joins unit 2.
  ws.free_edges.clear();
  if (needed > 0) {
    ws.key_weight.assign(m, kInf);
    ws.key_index.assign(m, UINT32_MAX);
    ws.rest.clear();
    for (std::size_t k = 2; k < m; ++k) ws.rest.push_back(static_cast<std::uint32_t>(k));
    std::size_t next = 1;
    for (std::size_t step = 0; step < needed; ++step) {
      // Offer the edges from `next` to every unit outside the tree, and find
      // the unit with the smallest key on the way.
      const std::uint8_t* srow = states.data() + next * m;
      const double* crow = nodes.lower_first.data() + next * m;
      const double pn = pi[next];
      std::size_t best = 0;
      for (std::size_t i = 0; i < ws.rest.size(); ++i) {
        const std::size_t k = ws.rest[i];
        const std::uint8_t st = srow[k];
        if (st != EDGE_FORBIDDEN) {
          double w;
          std::uint32_t idx;
          if (k < next) {
            w = st == EDGE_FREE ? (crow[k] + pi[k]) + pn : -kInf;
            idx = static_cast<std::uint32_t>(k * m + next);
          } else {
            w = st == EDGE_FREE ? (crow[k] + pn) + pi[k] : -kInf;
            idx = static_cast<std::uint32_t>(next * m + k);
          }
          // Equal weights fall to the smaller scan index, so the key carries the strict order that
          // makes the tree unique.
          if (w < ws.key_weight[k] || (w == ws.key_weight[k] && idx < ws.key_index[k])) {
            ws.key_weight[k] = w;
            ws.key_index[k] = idx;
          }
        }
        // Every key in rest is distinct as a (weight, index) pair once finite, so swapping rest's
        // order below never changes which unit is picked.
        const std::size_t b = ws.rest[best];
        if (ws.key_weight[k] < ws.key_weight[b] ||
            (ws.key_weight[k] == ws.key_weight[b] && ws.key_index[k] < ws.key_index[b])) {
          best = i;
        }
      }
      next = ws.rest[best];
      const double w = ws.key_weight[next];
      // An infinite smallest key means no allowed edge reaches any remaining unit.
      if (w == kInf) return false;  // the units are not connected
      // Forced edges enter with key -inf; they were already added to sum and tree.edges above, so
      // only free edges are recorded here.
      if (w != -kInf) {
        const std::uint32_t idx = ws.key_index[next];
        ws.free_edges.push_back({w, static_cast<std::uint32_t>(idx / m), static_cast<std::uint32_t>(idx % m)});
      }
      // Swap-and-pop removal keeps each step O(1) in rest's size.
      ws.rest[best] = ws.rest.back();
      ws.rest.pop_back();
    }
  }
  std::sort(ws.free_edges.begin(), ws.free_edges.end(), by_weight);
  for (const auto& e : ws.free_edges) {
    tree.edges.push_back({e.a, e.b});
    ++tree.degree[e.a];
    ++tree.degree[e.b];
    sum += e.weight;
  }
  // Two edges at the depot: forced ones first, then the cheapest free ones.
  std::size_t at_depot = 0;
  const std::uint8_t* row0 = states.data();
  for (std::size_t j = 1; j < m; ++j) {
    if (row0[j] != EDGE_FORCED) continue;
    if (++at_depot > 2) return false;
    tree.edges.push_back({0, static_cast<std::uint32_t>(j)});
    ++tree.degree[0];
    ++tree.degree[j];
    sum += penalised(nodes, pi, 0, j);
  }
  // Keeps the two smallest candidates under by_weight: the first becomes first; later ones
  // displace first (shifting it to second) or only second.
  if (at_depot < 2) {
    // The cheapest one or two free edges, earlier positions first on ties.
    TreeWorkspace::Candidate first{kInf, 0, 0}, second{kInf, 0, 0};
    std::size_t found = 0;
    for (std::size_t j = 1; j < m; ++j) {
      if (row0[j] != EDGE_FREE) continue;
      const TreeWorkspace::Candidate c{penalised(nodes, pi, 0, j), 0, static_cast<std::uint32_t>(j)};
      if (found == 0 || by_weight(c, first)) {
        second = first;
        first = c;
      } else if (found == 1 || by_weight(c, second)) {
        second = c;
      }
      ++found;
    }
    const std::size_t wanted = 2 - at_depot;
    if (found < wanted) return false;
    const TreeWorkspace::Candidate picks[2] = {first, second};
    for (std::size_t k = 0; k < wanted; ++k) {
      tree.edges.push_back({0, picks[k].b});
      ++tree.degree[0];
      ++tree.degree[picks[k].b];
      sum += picks[k].weight;
    }
  }
  double sum_pi = 0.0;
  for (std::size_t i = 0; i < m; ++i) sum_pi += pi[i];
  // In a tour every degree is 2, so subtracting twice the penalties cancels them and the value
  // equals the plain tour length.
  tree.value = sum - 2.0 * sum_pi;
  return true;
}

// Sum of (degree - 2)^2, zero only when every position has degree 2, that is when the 1-tree is a
// tour; degrees {3, 1, 2, 2} give 2.
std::uint64_t degree_excess(const std::vector<std::uint32_t>& degree) {
  std::uint64_t f = 0;
  for (std::uint32_t d : degree) {
    const std::int64_t e = static_cast<std::int64_t>(d) - 2;
    f += static_cast<std::uint64_t>(e * e);
  }
  return f;
}

// Subgradient ascent: each iteration builds the 1-tree, raises the penalty of positions of degree
// above 2 and lowers leaves by t = max(upper - w, 1e-9) * lambda / excess. lambda halves after ten
// steps without improvement by 1e-9. Stops on a tour (returned in out.tour), an infeasible tree, a
// bound within 1e-9 of upper, lambda below 0.001, cancellation or the limit. On return pi holds
// the penalties of the best bound; out.feasible is set false only when a tree cannot be built.
AscentResult ascend(const LocalNodes& nodes, const std::vector<std::uint8_t>& states, std::vector<double>& pi,
                    double upper, std::uint64_t iteration_limit, TreeWorkspace& ws, OneTree& tree,
                    std::vector<double>& best_pi) {
  AscentResult out;
  double lambda = 2.0;
  double best = -kInf;
  int stall = 0;
  best_pi = pi;
  Cancellation& cancel = current_cancellation();
  for (std::uint64_t it = 0; it < iteration_limit; ++it) {
    // Every ascent step gives a valid bound: stopping early only weakens it.
    if (cancel.poll(nodes.m * nodes.m)) break;
    if (!build_one_tree(nodes, states, pi, ws, tree)) {
      out.feasible = false;
      break;
    }
    const double w = tree.value;
    if (w > best + 1e-9) {
      best = w;
      best_pi = pi;
      stall = 0;
    } else if (++stall > 9) {
      lambda *= 0.5;
      stall = 0;
    }
    const std::uint64_t f = degree_excess(tree.degree);
    if (f == 0) {
      best = std::max(best, w);
      out.tour = tree.edges;
      break;
    }
    if (best >= upper - 1e-9 || lambda < 0.001) break;
    const double t = (std::max(upper - w, 1e-9) * lambda) / static_cast<double>(f);
    for (std::size_t i = 0; i < nodes.m; ++i) {
      pi[i] += (static_cast<double>(tree.degree[i]) - 2.0) * t;
    }
  }
  pi = best_pi;
  out.bound = best;
  return out;
}

// Plain tour cost without penalties, taken from nodes.edge.
double tour_length(const LocalNodes& nodes, const std::vector<TreeEdge>& edges) {
  double len = 0.0;
  for (const TreeEdge& e : edges) len += nodes.edge(e.a, e.b);
  return len;
}

// tour_from_edges yields unit positions only, so the depot is left out of the route.
Route tour_route(const LocalNodes& nodes, const std::vector<TreeEdge>& edges) {
  const std::vector<std::size_t> positions = tour_from_edges(nodes.m, edges);
  Route route;
  route.reserve(positions.size());
  for (std::size_t p : positions) route.push_back(nodes.nodes[p]);
  return route;
}

// Splitting whole seconds from the nanosecond remainder keeps the fraction exact before the double
// conversion.
double elapsed_seconds(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  const auto whole = ns.count() / 1000000000;
  const auto rest = ns.count() % 1000000000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

// Costs between the positions of a single-depot problem (depot at 0, units
// from 1), read straight from the matrix.
struct PositionView {
  const TravelMatrix& matrix;
  std::vector<std::size_t> nodes;
  std::size_t m;

  PositionView(const TravelMatrix& mat, std::uint64_t depot, Span<std::uint64_t> units) : matrix(mat) {
    nodes.reserve(units.size() + 1);
    nodes.push_back(static_cast<std::size_t>(depot));
    for (std::uint64_t u : units) nodes.push_back(static_cast<std::size_t>(u));
    m = nodes.size();
  }
  double at(std::size_t i, std::size_t j) const noexcept { return matrix.at(nodes[i], nodes[j]); }
};

// states and penalties are inherited from the parent so the child's ascent starts warm; bound is
// the parent's ascent bound, used to prune before the child is evaluated.
struct BranchNode {
  std::vector<std::uint8_t> states;
  std::vector<double> penalties;
  double bound = 0.0;
};

}  // namespace

// ---- bounds for the plan ----

double cheapest_arc_bound(const TravelMatrix& matrix, Span<std::uint64_t> depots, Span<std::uint64_t> units) {
  // In any plan each unit has one arc in and one arc out, each no cheaper than its cheapest
  // alternative; an arc between two units is counted at both of its ends, so half the sum is at
  // most the plan cost.
  double sum = 0.0;
  for (std::uint64_t u : units) {
    double in = kInf, out = kInf;
    auto visit = [&](std::uint64_t v) {
      if (v == u) return;
      const double a = matrix.cost(v, u);
      const double b = matrix.cost(u, v);
      if (a < in) in = a;
      if (b < out) out = b;
    };
    for (std::uint64_t d : depots) visit(d);
    for (std::uint64_t v : units) visit(v);
    sum += in + out;
  }
  return sum / 2.0;
}

// True when nothing but the units' number could force a second route: no length limit, enough
// stops and total demand within capacity (1e-9 slack), so one tour serving every unit is a
// feasible plan.
bool single_tour_relaxation_holds(const VrpInstance& instance, Span<std::uint64_t> units) {
  if (!std::isinf(instance.max_length)) return false;
  if (instance.max_stops < units.size()) return false;
  double load = 0.0;
  for (std::uint64_t u : units) load += instance.demand[u];
  return load <= instance.capacity + 1e-9;
}

// With one route available, or when no detour through the depot is shorter than going direct, a
// multi-route plan can be shortcut into one tour no longer than itself, so a bound on single tours
// bounds every plan. An empty routes_available gives false.
bool single_tour_bounds_plans(const VrpInstance& instance, Span<std::uint64_t> units) {
  if (instance.routes_available.empty()) return false;
  if (instance.routes_available[0] == 1) return true;
  const std::uint64_t d = instance.first_depot;
  for (std::uint64_t a : units) {
    const double to_depot = instance.c(a, d);
    for (std::uint64_t b : units) {
      if (a == b) continue;
      const double through = to_depot + instance.c(d, b);
      // A relative slack of 1e-12 absorbs rounding of computed distances.
      if (!(instance.c(a, b) <= through + 1e-12 * std::max(1.0, through))) return false;
    }
  }
  return true;
}

// Takes the best of three bounds: half the cheapest arcs (any plan), half the two cheapest edges
// per position, and a Held-Karp ascent; the last two need a symmetric instance whose plans a
// single tour bounds. proven holds when the bound reaches upper within a relative 1e-9.
DepotBound single_depot_bound(const VrpInstance& instance, Span<std::uint64_t> units, double upper,
                              const CallDeadline& deadline) {
  // Read the costs from the matrix: this bound runs for every one-depot
  // plan, so it keeps no m x m copy.
  const PositionView nodes(*instance.matrix, instance.first_depot, units);
  const std::size_t m = nodes.m;
  // Half the cheapest arcs in and out of every position: valid for any plan.
  double sum1 = 0.0;
  for (std::size_t v = 0; v < m; ++v) {
    double in = kInf, out = kInf;
    for (std::size_t w = 0; w < m; ++w) {
      if (w == v) continue;
      if (nodes.at(w, v) < in) in = nodes.at(w, v);
      if (nodes.at(v, w) < out) out = nodes.at(v, w);
    }
    sum1 += in + out;
  }
  const double h1 = sum1 / 2.0;
  if (!instance.symmetric || !single_tour_relaxation_holds(instance, units) ||
      !single_tour_bounds_plans(instance, units)) {
    // Only the arc bound applies here; it is never reported proven.
    return DepotBound{false, smaller_or(h1, upper)};
  }

  // Held-Karp: subgradient ascent on 1-trees built by Prim's algorithm.
  double held_karp = 0.0;
  if (m == 2) {
    // Depot and one unit: the only tour goes out and back, twice the one edge in a symmetric
    // matrix.
    held_karp = 2.0 * nodes.at(0, 1);
  } else if (m >= 3) {
    std::vector<double> pi(m, 0.0), key(m, 0.0);
    std::vector<std::size_t> parent(m, 1);
    std::vector<std::uint32_t> degree(m, 0);
    std::vector<char> done(m, 0);
    double lambda = 2.0;
    double best = -kInf;
    int stall = 0;
    Cancellation& cancel = current_cancellation();
    // Unconstrained version of ascend read from the matrix: Prim over units 2..m-1 rooted at unit
    // 1, a 20-step stall before halving lambda, and a 0.0001 floor.
    for (int it = 0; it < 300; ++it) {
      // Each step's bound is valid: stopping early only weakens the best.
      if (cancel.poll(m * m)) break;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
      std::fill(degree.begin(), degree.end(), 0);
      std::fill(done.begin(), done.end(), 0);
      done[1] = 1;
      for (std::size_t j = 2; j < m; ++j) {
        key[j] = (nodes.at(1, j) + pi[1]) + pi[j];
        parent[j] = 1;
      }
      double tree = 0.0;
      for (std::size_t added = 0; added + 2 < m; ++added) {
        std::size_t next = 0;
        for (std::size_t j = 2; j < m; ++j) {
          if (done[j]) continue;
          // next == 0 marks no choice yet; strict less keeps the earliest position on equal keys.
          if (next == 0 || key[j] < key[next]) next = j;
        }
        done[next] = 1;
        tree += key[next];
        ++degree[next];
        ++degree[parent[next]];
        for (std::size_t k = 2; k < m; ++k) {
          if (done[k]) continue;
          const double w = (nodes.at(next, k) + pi[next]) + pi[k];
          if (w < key[k]) {
            key[k] = w;
            parent[k] = next;
          }
        }
      }
      // The two cheapest edges at the depot (earlier positions on ties).
      std::size_t j1 = 0, j2 = 0;
      double w1 = kInf, w2 = kInf;
      for (std::size_t j = 1; j < m; ++j) {
        const double w = (nodes.at(0, j) + pi[0]) + pi[j];
        if (j1 == 0 || w < w1) {
          j2 = j1;
          w2 = w1;
          j1 = j;
          w1 = w;
        } else if (j2 == 0 || w < w2) {
          j2 = j;
          w2 = w;
        }
      }
      ++degree[j1];
      ++degree[j2];
      // The depot always gets exactly two edges, so its degree is set rather than counted.
      degree[0] = 2;
      double sum_pi = 0.0;
      for (std::size_t i = 0; i < m; ++i) sum_pi += pi[i];
      const double value = ((tree + w1) + w2) - (sum_pi + sum_pi);
      if (value <= best + 1e-9) {
        if (++stall > 19) {
          lambda *= 0.5;
          stall = 0;
        }
      } else {
        best = value;
        stall = 0;
      }
      const std::uint64_t f = degree_excess(degree);
      // Breaking when upper - value is within 1e-9 also keeps the step t below positive.
      if (f == 0 || lambda < 0.0001 || upper - value <= 1e-9) break;
      const double t = ((upper - value) * lambda) / static_cast<double>(f);
      for (std::size_t i = 0; i < m; ++i) pi[i] += (static_cast<double>(degree[i]) - 2.0) * t;
    }
    held_karp = smaller_or(best, upper);
  }

  // Two cheapest edges at every position.
  double h2 = 0.0;
  if (m == 2) {
    h2 = 2.0 * nodes.at(0, 1);
  } else if (m >= 3) {
    double sum2 = 0.0;
    for (std::size_t v = 0; v < m; ++v) {
      // For a tour, each position's two tour edges cost at least its two cheapest edges, and each
      // edge counts at both ends, so half the sum bounds the tour.
      double a = kInf, b = kInf;  // a <= b
      for (std::size_t w = 0; w < m; ++w) {
        if (w == v) continue;
        const double c = nodes.at(v, w);
        if (c < a) {
          b = a;
          a = c;
        } else if (c < b) {
          b = c;
        }
      }
      sum2 += b;
      sum2 += a;
    }
    h2 = sum2 / 2.0;
  }

  const double best = larger_or(larger_or(h1, h2), held_karp);
  DepotBound out;
  // For upper = 1000 the bound is proven once best reaches 1000 - 1e-6.
  out.proven = upper - best <= std::max(1.0, upper) * 1e-9;
  out.bound = smaller_or(best, upper);
  return out;
}

PlanBound bound_plan(const VrpInstance& instance, Span<std::uint64_t> units, const std::vector<Route>& routes,
                     double total, bool exact, double certify_time, const CallDeadline& deadline) {
  PlanBound out;
  if (exact) {
    out.lower_bound = total;
    out.optimal = true;
    return out;
  }
  if (instance.depots.size() > 1) {
    const double arcs = cheapest_arc_bound(*instance.matrix, instance.depots, units);
    out.lower_bound = smaller_or(arcs, total);
    out.optimal = false;
    return out;
  }
  const DepotBound b = single_depot_bound(instance, units, total, deadline);
  if (b.proven) {
    out.lower_bound = b.bound;
    out.optimal = true;
    return out;
  }
  if (certify_time > 0 && instance.symmetric && routes.size() == 1 &&
      single_tour_relaxation_holds(instance, units) && single_tour_bounds_plans(instance, units)) {
    // No subproblem limit and tolerance 1e-7; only the time budget and cancellation stop the
    // search.
    CertificateResult cert =
        certify_tour(*instance.matrix, instance.first_depot, units, routes[0], total, NO_LIMIT, certify_time, 1e-7);
    double plan_total = total;
    // A tour shorter than the plan replaces it, and the bound is then capped by the new total.
    if (cert.tour && cert.value < total - 1e-9) {
      out.better_tour = std::move(cert.tour);
      plan_total = cert.value;
    }
    out.lower_bound = smaller_or(larger_or(b.bound, cert.bound), plan_total);
    out.optimal = cert.optimal;
    return out;
  }
  out.lower_bound = b.bound;
  out.optimal = false;
  return out;
}

// ---- 1-tree relaxation of a single tour ----

LocalNodes LocalNodes::build(const TravelMatrix& matrix, std::uint64_t depot, Span<std::uint64_t> units) {
  LocalNodes out;
  out.nodes.reserve(units.size() + 1);
  out.nodes.push_back(depot);
  for (std::uint64_t u : units) out.nodes.push_back(u);
  out.m = out.nodes.size();
  out.cost.resize(out.m * out.m);
  for (std::size_t i = 0; i < out.m; ++i) {
    for (std::size_t j = 0; j < out.m; ++j) out.cost[i * out.m + j] = matrix.cost(out.nodes[i], out.nodes[j]);
  }
  out.lower_first.resize(out.m * out.m);
  for (std::size_t i = 0; i < out.m; ++i) {
    for (std::size_t j = 0; j < out.m; ++j) out.lower_first[i * out.m + j] = out.edge(i, j);
  }
  return out;
}

// Uses a fresh workspace per call; nullopt when the states admit no 1-tree.
std::optional<OneTree> constrained_one_tree(const LocalNodes& nodes, const std::vector<std::uint8_t>& states,
                                            const std::vector<double>& penalties) {
  TreeWorkspace ws;
  OneTree tree;
  if (!build_one_tree(nodes, states, penalties, ws, tree)) return std::nullopt;
  return tree;
}

// penalties is updated in place to those of the best bound found.
AscentResult held_karp_ascent(const LocalNodes& nodes, const std::vector<std::uint8_t>& states,
                              std::vector<double>& penalties, double upper, std::uint64_t iteration_limit) {
  TreeWorkspace ws;
  OneTree tree;
  std::vector<double> best_pi;
  return ascend(nodes, states, penalties, upper, iteration_limit, ws, tree, best_pi);
}

// Walks the cycle from the depot along its first neighbour, stepping each time to the neighbour
// that is not the previous position, until it returns to 0. Edges {0-2, 2-1, 1-0} give [2, 1].
// Fewer than two positions or an isolated depot give an empty result; a position without exactly
// two neighbours, or a walk longer than m, fails the check.
std::vector<std::size_t> tour_from_edges(std::size_t m, const std::vector<TreeEdge>& edges) {
  std::vector<std::vector<std::size_t>> adjacent(m);
  for (const TreeEdge& e : edges) {
    adjacent[e.a].push_back(e.b);
    adjacent[e.b].push_back(e.a);
  }
  std::vector<std::size_t> out;
  if (m < 2 || adjacent[0].empty()) return out;
  std::size_t previous = 0;
  std::size_t current = adjacent[0][0];
  while (current != 0) {
    LARKSPUR_CHECK(out.size() < m, "tour edges do not form a cycle");
    out.push_back(current);
    const auto& next = adjacent[current];
    LARKSPUR_CHECK(next.size() == 2, "tour edges do not form a cycle");
    const std::size_t step = next[0] != previous ? next[0] : next[1];
    previous = current;
    current = step;
  }
  return out;
}

CertificateResult certify_tour(const TravelMatrix& matrix, std::uint64_t depot, Span<std::uint64_t> units,
                               const Route& route, double upper, std::uint64_t subproblem_limit,
                               double budget_seconds, double tolerance) {
  const LocalNodes nodes = LocalNodes::build(matrix, depot, units);
  const std::size_t m = nodes.m;
  CertificateResult out;
  // With at most two units no search is run: the given route is reported optimal with bound and
  // value equal to upper.
  if (m <= 3) {
    out.tour = route;
    out.bound = upper;
    out.value = upper;
    out.optimal = true;
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  TreeWorkspace ws;
  OneTree tree;
  std::vector<double> best_pi;
  double best_len = upper;
  std::optional<Route> incumbent;

  BranchNode root;
  root.states.assign(m * m, EDGE_FREE);
  root.penalties.assign(m, 0.0);
  // The root gets up to 300 ascent steps; each branch node gets 60, starting from its parent's
  // penalties.
  const AscentResult first = ascend(nodes, root.states, root.penalties, best_len, 300, ws, tree, best_pi);
  if (!first.feasible) {
    out.bound = upper;
    out.value = upper;
    return out;
  }
  if (first.tour) {
    const double len = tour_length(nodes, *first.tour);
    if (len < best_len - 1e-9) {
      incumbent = tour_route(nodes, *first.tour);
      best_len = len;
    }
  }
  root.bound = first.bound;
  std::vector<BranchNode> stack;
  stack.push_back(std::move(root));

  std::uint64_t evaluations = 0;
  bool stopped = false;
  Cancellation& cancel = current_cancellation();
  double open_bound = kInf;
  // Depth-first search on a stack; best_len falls whenever a shorter tour is found, tightening
  // pruning for later nodes.
  while (!stack.empty()) {
    BranchNode node = std::move(stack.back());
    stack.pop_back();
    // A node cannot improve by more than the relative tolerance: with best_len 500 and tolerance
    // 1e-7, nodes bounded at 499.99995 or more are dropped.
    const double prune = best_len - std::max(best_len, 1.0) * tolerance;
    if (node.bound >= prune) continue;
    // Limits are checked only between nodes; the bound of an interrupted search is the smallest
    // bound still open.
    if (evaluations >= subproblem_limit || elapsed_seconds(start) > budget_seconds || cancel.stopped()) {
      stopped = true;
      open_bound = node.bound;
      for (const BranchNode& other : stack) open_bound = std::min(open_bound, other.bound);
      break;
    }
    const AscentResult asc = ascend(nodes, node.states, node.penalties, best_len, 60, ws, tree, best_pi);
    ++evaluations;
    if (!asc.feasible) continue;
    // ascend reset the penalties to the best ones, so the tree is rebuilt to branch on the degrees
    // under those penalties.
    if (!build_one_tree(nodes, node.states, node.penalties, ws, tree)) continue;
    if (asc.tour) {
      const double len = tour_length(nodes, *asc.tour);
      if (len < best_len - 1e-9) {
        incumbent = tour_route(nodes, *asc.tour);
        best_len = len;
      }
      continue;
    }
    if (asc.bound >= prune) continue;
    // Branch at the position of largest degree (the highest on ties) on its
    // costliest free tree edge (the later one on ties).
    std::size_t v = 0;
    for (std::size_t i = 0; i < m; ++i) {
      if (tree.degree[i] >= tree.degree[v]) v = i;
    }
    // A 1-tree has m edges, so no degree above two means every degree is two; there is no edge to
    // branch on.
    if (tree.degree[v] <= 2) continue;
    bool found = false;
    TreeEdge pick{};
    double pick_cost = 0.0;
    for (const TreeEdge& e : tree.edges) {
      if (e.a != v && e.b != v) continue;
      if (node.states[e.a * m + e.b] != EDGE_FREE) continue;
      const double c = nodes.edge(e.a, e.b);
      if (!found || c >= pick_cost) {
        pick = e;
        pick_cost = c;
        found = true;
      }
    }
    if (!found) continue;
    BranchNode forced;
    forced.states = node.states;
    forced.penalties = node.penalties;
    forced.bound = asc.bound;
    forced.states[pick.a * m + pick.b] = EDGE_FORCED;
    forced.states[pick.b * m + pick.a] = EDGE_FORCED;
    // An endpoint that now has two forced edges has its full tour degree, so its other free edges
    // are forbidden in the forced child.
    for (std::uint32_t end : {pick.a, pick.b}) {
      std::size_t count = 0;
      for (std::size_t x = 0; x < m; ++x) count += forced.states[end * m + x] == EDGE_FORCED;
      if (count != 2) continue;
      for (std::size_t x = 0; x < m; ++x) {
        if (x == end || forced.states[end * m + x] != EDGE_FREE) continue;
        forced.states[end * m + x] = EDGE_FORBIDDEN;
        forced.states[x * m + end] = EDGE_FORBIDDEN;
      }
    }
    BranchNode forbidden;
    forbidden.states = std::move(node.states);
    forbidden.penalties = std::move(node.penalties);
    forbidden.bound = asc.bound;
    forbidden.states[pick.a * m + pick.b] = EDGE_FORBIDDEN;
    forbidden.states[pick.b * m + pick.a] = EDGE_FORBIDDEN;
    // Pushed after the forbidden child, the forced child is popped first.
    stack.push_back(std::move(forbidden));
    stack.push_back(std::move(forced));
  }

  out.subproblems = evaluations;
  out.value = best_len;
  // An interrupted search reports the least open bound, capped by the best length; an exhausted
  // one proves best_len optimal within the tolerance.
  if (stopped) {
    out.optimal = false;
    out.bound = smaller_or(open_bound, best_len);
  } else {
    out.optimal = true;
    out.bound = best_len;
  }
  // Without an improved tour, the given route is returned only when it was proven optimal.
  if (incumbent) {
    out.tour = std::move(incumbent);
  } else if (out.optimal) {
    out.tour = route;
  }
  return out;
}

}  // namespace larkspur
