/*
 * Keeps the two subpopulations of the genetic search. insert_individual files each solution as
 * feasible or infeasible and records the cheapest feasible one. TourDistances measures each pair
 * once, when the younger member is appended, either by missing giant-tour arcs or by broken
 * neighbour pairs in routes. fitness_into ranks individuals by penalised cost and by mean distance
 * to their nearest others. survivors_with then removes clones, then the least fit, moving the last
 * individual into each freed slot so that the distance matrix stays in step; sync must follow
 * every append before fitness is read.
 */
#include "route_search/population.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace larkspur {

bool insert_individual(const VrpInstance& instance, Solution solution, std::uint64_t iteration,
                       Subpopulation& feasible, Subpopulation& infeasible, std::optional<BestSolution>& best,
                       const PenaltyWeights& weights) {
  const bool ok = is_feasible(solution, instance);
  double travel = 0.0;
  for (const RouteCache& k : solution.caches) travel += k.travel;
  // Cost here is travel plus the fixed cost per route, without penalties; only this value decides
  // the best.
  const double cost = travel + instance.fixed_cost * static_cast<double>(solution.routes.size());
  Individual ind;
  ind.penalised_cost = penalised_cost(solution, instance, weights);
  std::size_t total = 0;
  for (const Route& r : solution.routes) total += r.size();
  ind.giant_tour.reserve(total);
  for (const Route& r : solution.routes) ind.giant_tour.insert(ind.giant_tour.end(), r.begin(), r.end());
  if (ok) {
    // The best is replaced only when cheaper by more than 1e-9, so a later solution of equal cost
    // keeps the earlier iteration.
    if (!best || cost < best->cost - 1e-9) {
      if (!best) best.emplace();
      best->routes = solution.routes;
      best->route_depot = solution.route_depot;
      best->cost = cost;
      best->iteration = iteration;
    }
  }
  // The routes are moved only after the best has copied them.
  ind.routes = std::move(solution.routes);
  ind.route_depot = std::move(solution.route_depot);
  (ok ? feasible : infeasible).push_back(std::move(ind));
  return ok;
}

namespace {

// Successor of every node on tour y read as a cycle through first_depot.
void fill_successors(std::vector<std::uint64_t>& successor, Span<std::uint64_t> y, std::uint64_t first_depot) {
  // Example: y = [3, 5] with depot 0 gives successor[0] = 3, successor[3] = 5 and successor[5] =
  // 0. Nodes not on y keep their old entries, so the caller must reset them.
  std::uint64_t previous = first_depot;
  for (std::uint64_t t : y) {
    successor[previous] = t;
    previous = t;
  }
  successor[previous] = first_depot;
}

// Arcs of x (as a cycle through first_depot) that y's successor table lacks.
std::size_t arcs_missing(Span<std::uint64_t> x, const std::vector<std::uint64_t>& successor,
                         std::uint64_t first_depot) {
  std::size_t count = 0;
  std::uint64_t previous = first_depot;
  for (std::uint64_t t : x) {
    if (successor[previous] != t) ++count;
    previous = t;
  }
  // The closing arc back to the depot counts too, which is why the divisor is x.size() + 1.
  if (successor[previous] != first_depot) ++count;
  return count;
}

constexpr std::uint64_t NO_NODE = NO_LIMIT;

}  // namespace

double arc_difference(Span<std::uint64_t> x, Span<std::uint64_t> y, std::size_t node_count,
                      std::uint64_t first_depot) {
  std::vector<std::uint64_t> successor(node_count, NO_NODE);
  fill_successors(successor, y, first_depot);
  // Example: x = [1, 2], y = [2, 1], depot 0: y gives 0→2, 2→1, 1→0, and x's arcs 0→1, 1→2 and 2→0
  // are all missing, so 3 / 3 = 1.0.
  return static_cast<double>(arcs_missing(x, successor, first_depot)) / static_cast<double>(x.size() + 1);
}

TourDistances::TourDistances(std::size_t node_count, std::uint64_t first_depot)
    : successor_(node_count, NO_NODE), first_depot_(first_depot) {}

namespace {

// The depot at either end of a route, whichever it is.
constexpr std::uint64_t ROUTE_END = NO_LIMIT - 1;

// Broken pairs of x's units against y's neighbour tables, as a share of the units.
double broken_pairs(const Individual& x, const std::vector<std::uint64_t>& next_in_y,
                    const std::vector<std::uint64_t>& prev_in_y, bool either_way) {
  std::size_t broken = 0, units = 0;
  for (const Route& route : x.routes) {
    const std::size_t len = route.size();
    units += len;
    for (std::size_t p = 0; p < len; ++p) {
      const std::uint64_t t = route[p];
      const std::uint64_t next = p + 1 == len ? ROUTE_END : route[p + 1];
      // ROUTE_END matches ROUTE_END, so a unit that ends a route in both solutions keeps its pair.
      if (next != next_in_y[t] && !(either_way && next == prev_in_y[t])) ++broken;
      // A unit that starts a route in x but stands between two units in y counts as a second
      // break.
      if (p == 0 && prev_in_y[t] != ROUTE_END && next_in_y[t] != ROUTE_END) ++broken;
    }
  }
  return units == 0 ? 0.0 : static_cast<double>(broken) / static_cast<double>(units);
}

}  // namespace

void TourDistances::sync(const Subpopulation& pop) {
  // The matrix grows to twice the population, at least 32, so that repeated appends seldom copy
  // it.
  if (pop.size() > stride_) grow(std::max<std::size_t>(2 * pop.size(), 32));
  if (by_routes_) {
    for (std::size_t i = size_; i < pop.size(); ++i) {
      for (const Route& route : pop[i].routes) {
        for (std::size_t p = 0; p < route.size(); ++p) {
          successor_[route[p]] = p + 1 == route.size() ? ROUTE_END : route[p + 1];
          predecessor_[route[p]] = p == 0 ? ROUTE_END : route[p - 1];
        }
      }
      // Each older member j is measured as x against the newest individual's tables.
      for (std::size_t j = 0; j < i; ++j) {
        const double d = broken_pairs(pop[j], successor_, predecessor_, either_way_);
        d_[i * stride_ + j] = d;
        d_[j * stride_ + i] = d;
      }
      d_[i * stride_ + i] = 0.0;
    }
    size_ = pop.size();
    return;
  }
  for (std::size_t i = size_; i < pop.size(); ++i) {
    fill_successors(successor_, pop[i].giant_tour, first_depot_);
    for (std::size_t j = 0; j < i; ++j) {
      const Span<std::uint64_t> x = pop[j].giant_tour;
      const double d = static_cast<double>(arcs_missing(x, successor_, first_depot_)) /
                       static_cast<double>(x.size() + 1);
      d_[i * stride_ + j] = d;
      d_[j * stride_ + i] = d;
    }
    d_[i * stride_ + i] = 0.0;
    // fill_successors writes only the nodes on its tour, so this reset keeps the next individual
    // from inheriting these arcs.
    for (std::uint64_t t : pop[i].giant_tour) successor_[t] = NO_NODE;
    successor_[first_depot_] = NO_NODE;
  }
  size_ = pop.size();
}

void TourDistances::remove(std::size_t victim) {
  // Mirrors survivors_with, which moves pop[last] into the victim's slot: the last row and column
  // are copied into the victim's, and k == victim writes the diagonal 0.
  const std::size_t last = size_ - 1;
  if (victim != last) {
    for (std::size_t k = 0; k < last; ++k) {
      const double d = k == victim ? 0.0 : d_[last * stride_ + k];
      d_[victim * stride_ + k] = d;
      d_[k * stride_ + victim] = d;
    }
  }
  size_ = last;
}

void TourDistances::grow(std::size_t stride) {
  // Only the live size_ by size_ block is copied into the new layout; the rest stays 0.
  std::vector<double> d(stride * stride, 0.0);
  for (std::size_t i = 0; i < size_; ++i)
    for (std::size_t j = 0; j < size_; ++j) d[i * stride + j] = d_[i * stride_ + j];
  d_.swap(d);
  stride_ = stride;
}

void fitness_into(std::vector<double>& fitness, const Subpopulation& pop, const TourDistances& dist,
                  FitnessBuffers& b, std::size_t closest_wanted) {
  const std::size_t m = pop.size();
  fitness.assign(m, 0.0);
  // With fewer than two individuals every fitness is 0 and no distance is read.
  if (m < 2) return;
  b.by_cost.resize(m);
  std::iota(b.by_cost.begin(), b.by_cost.end(), 0);
  std::stable_sort(b.by_cost.begin(), b.by_cost.end(),
                   [&](std::size_t x, std::size_t y) { return pop[x].penalised_cost < pop[y].penalised_cost; });
  b.cost_rank.resize(m);
  for (std::size_t k = 0; k < m; ++k) b.cost_rank[b.by_cost[k]] = k;
  b.diversity.resize(m);
  // Capped at m - 1 so that partial_sort stays within the row of m - 1 others.
  const std::size_t closest = std::min<std::size_t>(closest_wanted, m - 1);
  for (std::size_t i = 0; i < m; ++i) {
    b.row.clear();
    for (std::size_t j = 0; j < m; ++j)
      if (j != i) b.row.push_back(dist.at(i, j));
    std::partial_sort(b.row.begin(), b.row.begin() + static_cast<std::ptrdiff_t>(closest), b.row.end());
    double sum = 0.0;
    for (std::size_t k = 0; k < closest; ++k) sum += b.row[k];
    b.diversity[i] = sum / static_cast<double>(closest);
  }
  b.by_diversity.resize(m);
  std::iota(b.by_diversity.begin(), b.by_diversity.end(), 0);
  std::stable_sort(b.by_diversity.begin(), b.by_diversity.end(),
                   [&](std::size_t x, std::size_t y) { return b.diversity[x] > b.diversity[y]; });
  // Example: m = 10 gives factor 0.6, so cost rank 2 with diversity rank 5 (0 being the most
  // diverse) yields (2 + 0.6 * 5) / 9 ≈ 0.556. At m = 4 the factor is 0 and only cost rank counts.
  const double factor = 1.0 - 4.0 / static_cast<double>(m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = b.by_diversity[k];
    fitness[i] = (static_cast<double>(b.cost_rank[i]) + factor * static_cast<double>(k)) / static_cast<double>(m - 1);
  }
}

void survivors_with(Subpopulation& pop, TourDistances& dist, FitnessBuffers& b, std::vector<double>& fitness,
                    std::size_t keep, std::size_t closest) {
  while (pop.size() > keep) {
    fitness_into(fitness, pop, dist, b, closest);
    const std::size_t m = pop.size();
    std::size_t guarded = 0;
    // The individual with the lowest penalised cost, the first on ties, is never removed.
    for (std::size_t k = 1; k < m; ++k)
      if (pop[k].penalised_cost < pop[guarded].penalised_cost) guarded = k;
    std::size_t victim = m;
    // Clones go first: the first unguarded individual with a twin at distance 0. In giant-tour
    // mode the tours are also compared element by element.
    for (std::size_t l = 0; l < m && victim == m; ++l) {
      if (l == guarded) continue;
      for (std::size_t o = 0; o < m; ++o) {
        // Equal tours are at distance 0; the tours themselves decide.
        if (o != l && dist.at(l, o) == 0.0 && (dist.by_routes() || pop[o].giant_tour == pop[l].giant_tour)) {
          victim = l;
          break;
        }
      }
    }
    if (victim == m) {
      // Because of >=, the last index wins among equal fitness.
      for (std::size_t l = 0; l < m; ++l) {
        if (l == guarded) continue;
        if (victim == m || fitness[l] >= fitness[victim]) victim = l;
      }
    }
    // The last individual fills the victim's slot, and dist.remove repeats the same move on the
    // matrix.
    if (victim != m - 1) pop[victim] = std::move(pop[m - 1]);
    pop.pop_back();
    dist.remove(victim);
  }
}


// A one-shot version that measures a fresh distance matrix for the whole subpopulation.
std::vector<double> biased_fitness(const Subpopulation& pop, std::size_t node_count, std::uint64_t first_depot) {
  TourDistances dist(node_count, first_depot);
  dist.sync(pop);
  FitnessBuffers b;
  std::vector<double> fitness;
  fitness_into(fitness, pop, dist, b);
  return fitness;
}

Selected tournament_select(const Subpopulation& feasible, const Subpopulation& infeasible,
                           const std::vector<double>& fitness_feasible,
                           const std::vector<double>& fitness_infeasible, EngineRng& rng) {
  const std::size_t f = feasible.size();
  const std::uint64_t total = f + infeasible.size();
  // Both contestants are drawn with replacement across the two subpopulations, so the same one may
  // be drawn twice.
  const std::size_t first = static_cast<std::size_t>(rng.below(total));
  const std::size_t second = static_cast<std::size_t>(rng.below(total));
  auto fitness_of = [&](std::size_t k) { return k < f ? fitness_feasible[k] : fitness_infeasible[k - f]; };
  // Lower fitness wins; on a tie the first draw does.
  const std::size_t pick = fitness_of(second) < fitness_of(first) ? second : first;
  return pick < f ? Selected{true, pick} : Selected{false, pick - f};
}

std::vector<std::uint64_t> order_crossover(Span<std::uint64_t> p, Span<std::uint64_t> q, EngineRng& rng) {
  const std::size_t len = p.size();
  std::vector<std::uint64_t> child(len, 0);
  if (len == 0) return child;
  // The segment [lo, hi], inclusive, is copied from p. The other places are filled from q, read
  // from hi + 1 onwards and wrapping round.
  const std::size_t a = static_cast<std::size_t>(rng.below(len));
  const std::size_t b = static_cast<std::size_t>(rng.below(len));
  const std::size_t lo = std::min(a, b), hi = std::max(a, b);
  std::uint64_t largest = 0;
  for (std::uint64_t x : p) largest = std::max(largest, x);
  // Sized by p's largest value; values of q above it are never marked and are always copied.
  std::vector<bool> marked(static_cast<std::size_t>(largest) + 1, false);
  for (std::size_t k = lo; k <= hi; ++k) {
    child[k] = p[k];
    marked[p[k]] = true;
  }
  // Example: p = [1, 2, 3, 4], q = [4, 3, 2, 1], lo = 1, hi = 2 gives [_, 2, 3, _]. Reading q from
  // index 3 yields 1, 4, 3, 2, so place 3 takes 1, place 0 takes 4, and 3 and 2 are skipped: [4,
  // 2, 3, 1].
  std::size_t place = (hi + 1) % len;
  for (std::size_t k = 0; k < len; ++k) {
    const std::uint64_t x = q[(hi + 1 + k) % len];
    if (x <= largest && marked[x]) continue;
    child[place] = x;
    if (x <= largest) marked[x] = true;
    place = (place + 1) % len;
  }
  return child;
}

void select_survivors(Subpopulation& pop, std::size_t node_count, std::uint64_t first_depot) {
  TourDistances dist(node_count, first_depot);
  dist.sync(pop);
  FitnessBuffers b;
  std::vector<double> fitness;
  // The defaults trim to 10 individuals and measure diversity over the 3 closest.
  survivors_with(pop, dist, b, fitness);
}

}  // namespace larkspur
