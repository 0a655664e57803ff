// The population of the genetic search: individuals, the best solution,
// tour distances, biased fitness, parent selection, crossover and survivor
// selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common.hpp"
#include "rng.hpp"
#include "route_search/solution.hpp"

namespace larkspur {

struct Individual {
  std::vector<std::uint64_t> giant_tour;  // the routes' stops in route order
  std::vector<Route> routes;
  std::vector<std::size_t> route_depot;
  double penalised_cost = 0.0;  // under the weights current when computed
};

// The best feasible solution found and the main-loop iteration that found it.
struct BestSolution {
  std::vector<Route> routes;
  std::vector<std::size_t> route_depot;
  double cost = 0.0;  // travel + fixed_cost per route
  std::uint64_t iteration = 0;
};

using Subpopulation = std::vector<Individual>;

// Appends the solution to the feasible or infeasible subpopulation and
// updates the best; returns whether it was feasible.
bool insert_individual(const VrpInstance& instance, Solution solution, std::uint64_t iteration,
                       Subpopulation& feasible, Subpopulation& infeasible, std::optional<BestSolution>& best,
                       const PenaltyWeights& weights);

// Share of x's directed arcs (as a cycle through first_depot) absent from y.
double arc_difference(Span<std::uint64_t> x, Span<std::uint64_t> y, std::size_t node_count,
                      std::uint64_t first_depot);

// Mix of cost rank and diversity rank; smaller is better.
std::vector<double> biased_fitness(const Subpopulation& subpopulation, std::size_t node_count,
                                   std::uint64_t first_depot);

struct Selected {
  bool feasible = true;  // which subpopulation
  std::size_t index = 0;
};
Selected tournament_select(const Subpopulation& feasible, const Subpopulation& infeasible,
                           const std::vector<double>& fitness_feasible,
                           const std::vector<double>& fitness_infeasible, EngineRng& rng);

std::vector<std::uint64_t> order_crossover(Span<std::uint64_t> first_parent, Span<std::uint64_t> second_parent,
                                           EngineRng& rng);

// Trims a subpopulation to 10, removing clones first, then the least fit,
// never the cheapest individual.
void select_survivors(Subpopulation& subpopulation, std::size_t node_count, std::uint64_t first_depot);

// Pairwise tour distances of one subpopulation, kept in step with it so that
// each pair is measured once, when its younger member arrives. The distance
// is symmetric (both tours hold the same units, so they share as many arcs
// one way as the other).
class TourDistances {
 public:
  TourDistances(std::size_t node_count, std::uint64_t first_depot);

  // Measures routes instead of giant tours: the share of units whose next
  // stop in one solution is neither the next nor (with `either_way`) the
  // previous stop in the other, plus the units that start a route in one
  // and stand between two units in the other. Route order and, on a
  // symmetric matrix, the direction of a route do not count, so that
  // solutions that differ only there are clones.
  void measure_routes(bool either_way) {
    by_routes_ = true;
    either_way_ = either_way;
    if (predecessor_.size() < successor_.size()) predecessor_.assign(successor_.size(), NO_LIMIT);
  }
  bool by_routes() const { return by_routes_; }

  double at(std::size_t i, std::size_t j) const { return d_[i * stride_ + j]; }

  // Measures the individuals appended since the last call.
  void sync(const Subpopulation& pop);

  // The last individual took the victim's place.
  void remove(std::size_t victim);

  void clear() { size_ = 0; }

 private:
  void grow(std::size_t stride);

  std::vector<double> d_;
  std::size_t stride_ = 0;
  std::size_t size_ = 0;
  std::vector<std::uint64_t> successor_;
  std::uint64_t first_depot_;
  bool by_routes_ = false, either_way_ = false;
  std::vector<std::uint64_t> predecessor_;
};

// Biased fitness from measured distances; the buffers are reused.
struct FitnessBuffers {
  std::vector<std::size_t> by_cost, cost_rank, by_diversity;
  std::vector<double> diversity, row;
};

// biased_fitness of `pop` from its measured distances: diversity is the
// mean distance to the `closest` nearest others.
void fitness_into(std::vector<double>& fitness, const Subpopulation& pop, const TourDistances& dist,
                  FitnessBuffers& buffers, std::size_t closest = 3);

// select_survivors with measured distances, kept in step with `pop`,
// trimming to `keep` individuals.
void survivors_with(Subpopulation& pop, TourDistances& dist, FitnessBuffers& buffers, std::vector<double>& fitness,
                    std::size_t keep = 10, std::size_t closest = 3);

}  // namespace larkspur
