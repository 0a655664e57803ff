#include "instances.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

namespace bench {
namespace {

const double INF = std::numeric_limits<double>::infinity();

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string base_name(const std::string& path) {
  std::string f = path.substr(path.find_last_of('/') + 1);
  const auto dot = f.find_last_of('.');
  return dot == std::string::npos ? f : f.substr(0, dot);
}

std::string dir_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// bks.tsv: header line, then one row per instance; columns by header name.
std::map<std::string, std::string> bks_row(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/bks.tsv");
  std::map<std::string, std::string> row;
  if (!in) return row;
  std::string line;
  std::getline(in, line);
  std::vector<std::string> header;
  {
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) header.push_back(trim(cell));
  }
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell;
    std::vector<std::string> cells;
    while (std::getline(ss, cell, '\t')) cells.push_back(trim(cell));
    if (cells.empty() || cells[0] != name) continue;
    for (std::size_t k = 0; k < cells.size() && k < header.size(); ++k) row[header[k]] = cells[k];
    break;
  }
  return row;
}

Instance load_vrp(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  Instance inst;
  inst.capacity = INF;
  inst.max_length = INF;
  std::size_t dimension = 0;
  double service_time = 0;
  std::string line, section;
  std::vector<std::uint64_t> depot_ids;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) continue;
    if (line == "EOF") break;
    if (line == "NODE_COORD_SECTION" || line == "DEMAND_SECTION" || line == "DEPOT_SECTION") {
      section = line;
      if (section == "NODE_COORD_SECTION") {
        inst.x.assign(dimension, 0);
        inst.y.assign(dimension, 0);
        inst.demand.assign(dimension, 0);
      }
      continue;
    }
    const auto colon = line.find(':');
    if (section.empty() && colon != std::string::npos) {
      const std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
      if (key == "DIMENSION") dimension = std::stoul(value);
      if (key == "CAPACITY") inst.capacity = std::stod(value);
      if (key == "DISTANCE") inst.max_length = std::stod(value);
      if (key == "SERVICE_TIME") service_time = std::stod(value);
      if (key == "NAME") inst.name = value;
      continue;
    }
    std::stringstream ss(line);
    if (section == "NODE_COORD_SECTION") {
      std::size_t id;
      double x, y;
      ss >> id >> x >> y;
      inst.x.at(id - 1) = x;
      inst.y.at(id - 1) = y;
    } else if (section == "DEMAND_SECTION") {
      std::size_t id;
      double d;
      ss >> id >> d;
      inst.demand.at(id - 1) = d;
    } else if (section == "DEPOT_SECTION") {
      long id;
      ss >> id;
      if (id > 0) depot_ids.push_back(static_cast<std::uint64_t>(id - 1));
    }
  }
  if (depot_ids.empty()) depot_ids.push_back(0);
  inst.depots = depot_ids;
  inst.vehicles.assign(depot_ids.size(), -1);
  inst.service.assign(dimension, 0);
  for (std::uint64_t i = 0; i < dimension; ++i) {
    bool is_depot = false;
    for (auto d : depot_ids) is_depot |= d == i;
    if (is_depot) continue;
    inst.units.push_back(i);
    inst.service[i] = service_time;
  }
  return inst;
}

// LKH-3 CVRPTW: VEHICLES routes from the depot (node 1), one service time
// for every customer, a start window per node (the depot's is the day).
Instance load_vrptw(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  Instance inst;
  inst.capacity = INF;
  inst.max_length = INF;
  inst.floor_tenth = true;
  std::size_t dimension = 0;
  long vehicles = -1;
  double service_time = 0;
  std::string line, section;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) continue;
    if (line == "EOF") break;
    if (line.find("_SECTION") != std::string::npos) {
      section = line;
      if (section == "NODE_COORD_SECTION") {
        inst.x.assign(dimension, 0);
        inst.y.assign(dimension, 0);
        inst.demand.assign(dimension, 0);
        inst.earliest.assign(dimension, 0);
        inst.latest.assign(dimension, INF);
      }
      continue;
    }
    const auto colon = line.find(':');
    if (section.empty() && colon != std::string::npos) {
      const std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
      if (key == "DIMENSION") dimension = std::stoul(value);
      if (key == "CAPACITY") inst.capacity = std::stod(value);
      if (key == "VEHICLES") vehicles = std::stol(value);
      if (key == "SERVICE_TIME") service_time = std::stod(value);
      if (key == "EDGE_WEIGHT_TYPE" && value != "FLOOR_2D")
        throw std::runtime_error(path + ": edge weights " + value + " are not FLOOR_2D");
      continue;
    }
    std::stringstream ss(line);
    std::size_t id;
    if (section == "NODE_COORD_SECTION") {
      double x, y;
      ss >> id >> x >> y;
      inst.x.at(id - 1) = x;
      inst.y.at(id - 1) = y;
    } else if (section == "DEMAND_SECTION") {
      double d;
      ss >> id >> d;
      inst.demand.at(id - 1) = d;
    } else if (section == "TIME_WINDOW_SECTION") {
      double a, b;
      ss >> id >> a >> b;
      inst.earliest.at(id - 1) = a;
      inst.latest.at(id - 1) = b;
    }
  }
  if (dimension == 0 || inst.earliest.size() != dimension) throw std::runtime_error(path + ": no nodes");
  inst.depots = {0};
  inst.vehicles = {vehicles};
  inst.service.assign(dimension, service_time);
  inst.service[0] = 0;
  for (std::uint64_t i = 1; i < dimension; ++i) inst.units.push_back(i);
  return inst;
}

Instance load_cordeau(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  Instance inst;
  int type;
  std::size_t m, n, t;
  in >> type >> m >> n >> t;
  if (type != 2) throw std::runtime_error(path + ": not an MDVRP file (type " + std::to_string(type) + ")");
  double duration = 0, capacity = 0;
  for (std::size_t k = 0; k < t; ++k) in >> duration >> capacity;  // the same for every depot in this set
  inst.capacity = capacity;
  inst.max_length = duration > 0 ? duration : INF;
  const std::size_t nodes = n + t;
  inst.x.assign(nodes, 0);
  inst.y.assign(nodes, 0);
  inst.service.assign(nodes, 0);
  inst.demand.assign(nodes, 0);
  std::string line;
  std::getline(in, line);
  for (std::size_t k = 0; k < nodes;) {
    if (!std::getline(in, line)) throw std::runtime_error(path + ": truncated");
    if (trim(line).empty()) continue;
    std::stringstream ss(line);
    std::size_t id;
    double x, y, d, q;
    ss >> id >> x >> y >> d >> q;
    const std::size_t node = id - 1;
    inst.x.at(node) = x;
    inst.y.at(node) = y;
    inst.service.at(node) = d;
    inst.demand.at(node) = q;
    ++k;
  }
  for (std::size_t i = 0; i < n; ++i) inst.units.push_back(i);
  for (std::size_t d = 0; d < t; ++d) {
    inst.depots.push_back(n + d);
    inst.vehicles.push_back(static_cast<std::int64_t>(m));
    inst.service[n + d] = 0;
    inst.demand[n + d] = 0;
  }
  return inst;
}

}  // namespace

double Instance::distance(std::uint64_t i, std::uint64_t j) const {
  const double dx = x[i] - x[j], dy = y[i] - y[j];
  const double d = std::sqrt(dx * dx + dy * dy);
  if (floor_tenth) return std::floor(10.0 * d) / 10.0;
  return nint ? std::floor(d + 0.5) : d;
}

Instance load_instance(const std::string& path) {
  auto ends_with = [&](const std::string& tail) {
    return path.size() > tail.size() && path.substr(path.size() - tail.size()) == tail;
  };
  Instance inst = ends_with(".vrp") ? load_vrp(path) : ends_with(".vrptw") ? load_vrptw(path) : load_cordeau(path);
  inst.name = base_name(path);
  const auto row = bks_row(dir_name(path), inst.name);
  inst.bks = std::numeric_limits<double>::quiet_NaN();
  if (row.count("BKS")) inst.bks = std::stod(row.at("BKS"));
  if (row.count("BKS_distance")) inst.bks = std::stod(row.at("BKS_distance"));
  inst.nint = row.count("rounding") && row.at("rounding") == "nint";
  return inst;
}

}  // namespace bench
