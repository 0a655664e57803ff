// A feasibility checker that knows nothing of the search: it recomputes
// every route from the instance's coordinates, and replays its times where
// the instance has windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "instances.hpp"

namespace bench {

struct CheckResult {
  bool feasible = false;
  double cost = 0;       // total distance travelled (the instance sets' objective)
  std::string problem;   // first violation found, empty when feasible
};

// `routes` hold unit node numbers; `route_depots` the depot node of each route.
CheckResult check_solution(const Instance& inst, const std::vector<std::vector<std::uint64_t>>& routes,
                           const std::vector<std::uint64_t>& route_depots);

}  // namespace bench
