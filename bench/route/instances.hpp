// Readers of the benchmark instance formats (CVRPLIB .vrp, Cordeau MDVRP,
// LKH-3 CVRPTW .vrptw) and their best known values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Instance {
  std::string name;
  std::vector<double> x, y;               // coordinates per node
  std::vector<std::uint64_t> depots;      // node numbers
  std::vector<std::uint64_t> units;       // node numbers
  std::vector<std::int64_t> vehicles;     // routes per depot; -1 = unlimited
  std::vector<double> service, demand;    // per node
  double capacity = 0;                    // +inf = none
  double max_length = 0;                  // +inf = none
  bool nint = false;                      // TSPLIB rounding of every distance
  bool floor_tenth = false;               // distances truncated to one decimal (.vrptw)
  std::vector<double> earliest, latest;   // start window per node; empty without windows
  double bks = 0;                         // NaN when unknown

  // Distance between two nodes under the instance set's convention.
  double distance(std::uint64_t i, std::uint64_t j) const;
};

// Reads a .vrp (CVRPLIB), .vrptw (LKH-3 CVRPTW) or a Cordeau MDVRP file; the rounding convention and
// the best known value come from bks.tsv beside it. Throws std::runtime_error.
Instance load_instance(const std::string& path);

}  // namespace bench
