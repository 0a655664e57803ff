/*
 * These tests cover the two steps that take in a routing problem. read_route_arguments turns
 * sixteen raw arguments into a RouteProblem. In those arguments, counts, limits and indices arrive
 * as doubles or ints, and some values mean "none" or "unlimited". validate_route_problem then
 * checks that problem and builds the instance. Args holds a valid default problem that each case
 * edits, and first_failure runs both steps and returns the first error message. The tables
 * therefore fix both the messages and the order in which the checks fire. The remaining tests fix
 * how raw values are truncated, clamped or widened on reading, and how check_node_values fills or
 * rejects per-node vectors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "routing.hpp"
#include "vrp.hpp"

namespace larkspur {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// NaN fails every comparison. The tables use it to show where a check rejects it and where a
// reader takes it as no limit.
const double NaN = std::nan("");

// The sixteen routine arguments with owned storage, defaulting to a valid
// 4-node problem: depot 0, units 1..3 on a line.
struct Args {
  // Row-major costs |i - j| between nodes on a line. The matrix is symmetric, which the first test
  // expects validation to detect.
  std::vector<double> matrix{0, 1, 2, 3,  //
                             1, 0, 1, 2,  //
                             2, 1, 0, 1,  //
                             3, 2, 1, 0};
  int n = 4;
  std::vector<int> depots{0};
  // One entry per depot. Negative, infinite and NaN counts are all read as unlimited, as
  // AcceptedEdgeValues shows.
  std::vector<double> routes_available{-1};
  double fixed_cost = 0;
  std::vector<int> units{1, 2, 3};
  std::vector<double> service, demand;
  double max_length = INF, max_stops = INF, capacity = INF;
  int iterations = 10;
  double time_limit = INF, certify_time = 0, alpha = 0.3, seed = 1;

  // Copies each owned field into the argument struct one for one. Tests call it again after every
  // edit, so each read sees the edited values.
  RouteArguments view() const {
    RouteArguments a;
    a.matrix = matrix;
    a.n = n;
    a.depots = depots;
    a.routes_available = routes_available;
    a.fixed_cost = fixed_cost;
    a.units = units;
    a.service = service;
    a.demand = demand;
    a.max_length = max_length;
    a.max_stops = max_stops;
    a.capacity = capacity;
    a.iterations = iterations;
    a.time_limit = time_limit;
    a.certify_time = certify_time;
    a.alpha = alpha;
    a.seed = seed;
    return a;
  }
};

// "" when the problem passes every check, else the first failure's message.
std::string first_failure(const Args& args) {
  // A reading error is returned before validation runs, so in each table case only one of the two
  // steps produced the message.
  auto read = read_route_arguments(args.view());
  if (!read.ok()) return read.error().message;
  const RouteProblem& p = read.value();
  auto inst = validate_route_problem(p.matrix, p.fleet, p.units, p.service, p.demand, p.limits, p.options);
  return inst.ok() ? std::string() : inst.error().message;
}

TEST(RoutingValidation, ValidProblemBuildsTheInstance) {
  Args a;
  a.service = {0, 0.5, 0.5, 0.5};
  auto read = read_route_arguments(a.view());
  ASSERT_TRUE(read.ok());
  const RouteProblem& p = read.value();
  auto inst = validate_route_problem(p.matrix, p.fleet, p.units, p.service, p.demand, p.limits, p.options);
  ASSERT_TRUE(inst.ok()) << inst.error().message;
  EXPECT_TRUE(inst.value().symmetric);
  EXPECT_EQ(inst.value().service, (std::vector<double>{0, 0.5, 0.5, 0.5}));
  EXPECT_EQ(inst.value().demand, (std::vector<double>{0, 0, 0, 0}));  // empty means zeros
  // Units 1 and 3 are the only other units besides node 2, and the depot is not among its
  // neighbours.
  EXPECT_EQ(inst.value().neighbours[2], (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(inst.value().first_depot, 0u);
}

// Each case edits a fresh default problem. Cases that break two things show which check wins. A
// negative cost plus no depots reports the cost, so the matrix is checked before the fleet. An
// out-of-range depot plus no units reports the depot. Depot -1 widened to unsigned 64 bits prints
// as 2^64 - 1, and INT_MIN prints as 2^64 - 2^31. "Unit too far" holds because the round trip 0 ->
// 3 -> 0 costs 6, which exceeds 5.9. "Unit too heavy" holds because unit 2's demand of 3 exceeds
// capacity 2.
TEST(RoutingValidation, ChecksFireInOrder) {
  struct Case {
    const char* what;
    void (*edit)(Args&);
    const char* message;
  };
  const Case cases[] = {
      {"matrix size", [](Args& a) { a.matrix.pop_back(); }, "expected 16 values for an 4 x 4 matrix, got 15"},
      {"matrix value before fleet", [](Args& a) { a.matrix[3] = -1; a.depots.clear(); },
       "travel costs must be finite and non-negative"},
      {"no depots", [](Args& a) { a.depots.clear(); a.units.clear(); },
       "the fleet needs at least one depot, with a number of routes available for each"},
      {"routes_available length", [](Args& a) { a.routes_available = {1, 2}; },
       "the fleet needs at least one depot, with a number of routes available for each"},
      {"fixed cost", [](Args& a) { a.fixed_cost = INF; a.depots = {9}; },
       "the fixed cost per route must be finite and non-negative"},
      {"negative fixed cost", [](Args& a) { a.fixed_cost = -1; },
       "the fixed cost per route must be finite and non-negative"},
      {"duplicate unit before later depot out of range",
       [](Args& a) { a.depots = {0, 5}; a.routes_available = {1, 1}; a.units = {1, 1}; }, "unit 1 appears twice"},
      {"depot as unit in the second pass", [](Args& a) { a.depots = {0, 2}; a.routes_available = {1, 1}; a.units = {1, 2}; },
       "the depot cannot be one of the units to visit"},
      {"same depot twice", [](Args& a) { a.depots = {0, 0}; a.routes_available = {1, 1}; },
       "depots must be distinct"},
      {"no units", [](Args& a) { a.units.clear(); }, "no units to route"},
      {"out-of-range depot before no units", [](Args& a) { a.units.clear(); a.depots = {4}; },
       "depot index 4 is out of range for 4 units"},
      {"negative depot", [](Args& a) { a.depots = {-1}; },
       "depot index 18446744073709551615 is out of range for 4 units"},
      {"NA depot", [](Args& a) { a.depots = {std::numeric_limits<int>::min()}; },
       "depot index 18446744071562067968 is out of range for 4 units"},
      {"unit out of range", [](Args& a) { a.units = {1, 7}; }, "unit index 7 is out of range for 4 units"},
      {"depot among units", [](Args& a) { a.units = {1, 0}; }, "the depot cannot be one of the units to visit"},
      {"half a route", [](Args& a) { a.routes_available = {0.5}; }, "every depot needs at least one route available"},
      {"alpha NaN", [](Args& a) { a.alpha = NaN; }, "alpha must be in [0, 1]"},
      {"alpha above 1", [](Args& a) { a.alpha = 1.0000001; }, "alpha must be in [0, 1]"},
      {"no iterations, no time limit", [](Args& a) { a.iterations = 0; }, "iterations must be at least 1"},
      {"time limit zero", [](Args& a) { a.time_limit = 0; }, "time_limit must be positive"},
      {"time limit negative", [](Args& a) { a.time_limit = -1; }, "time_limit must be positive"},
      {"max_stops 0.9", [](Args& a) { a.max_stops = 0.9; }, "route limits must allow at least one stop"},
      {"max_stops negative", [](Args& a) { a.max_stops = -2; }, "route limits must allow at least one stop"},
      {"max_length zero", [](Args& a) { a.max_length = 0; }, "route limits must allow at least one stop"},
      {"capacity negative", [](Args& a) { a.capacity = -1; }, "route limits must allow at least one stop"},
      {"service length before bad demand", [](Args& a) { a.service = {1}; a.demand = {-1, 0, 0, 0}; },
       "service times must have one entry per node of the matrix"},
      {"service value", [](Args& a) { a.service = {0, NaN, 0, 0}; }, "service times must be finite and non-negative"},
      {"demand length", [](Args& a) { a.demand = {1, 2}; }, "demands must have one entry per node of the matrix"},
      {"demand value", [](Args& a) { a.demand = {0, 0, INF, 0}; }, "demands must be finite and non-negative"},
      {"unit too far", [](Args& a) { a.max_length = 5.9; }, "some unit cannot be served within the route limits"},
      {"unit too heavy", [](Args& a) { a.capacity = 2; a.demand = {0, 1, 3, 1}; },
       "some unit cannot be served within the route limits"},
      {"negative n", [](Args& a) { a.n = -1; }, "the number of nodes n must not be negative"},
  };
  // Cases are independent: each one starts from the default problem, and the case name is printed
  // on a mismatch.
  for (const Case& c : cases) {
    Args a;
    c.edit(a);
    EXPECT_EQ(first_failure(a), c.message) << c.what;
  }
}

// Every case must pass both steps. The last two show a tolerance: a round trip of 6 passes a limit
// of 6 - 5e-10, and a demand of 3 passes a capacity of 3 - 5e-10, while 5.9 and 2 fail above.
TEST(RoutingValidation, AcceptedEdgeValues) {
  struct Case {
    const char* what;
    void (*edit)(Args&);
  };
  const Case cases[] = {
      {"zero iterations with a time limit", [](Args& a) { a.iterations = 0; a.time_limit = 5; }},
      {"time limit -Inf means none", [](Args& a) { a.time_limit = -INF; }},
      {"time limit NaN means none", [](Args& a) { a.time_limit = NaN; }},
      {"max_length -Inf means none", [](Args& a) { a.max_length = -INF; }},
      {"capacity zero with zero demands", [](Args& a) { a.capacity = 0; }},
      {"routes_available -1, Inf, NaN unlimited",
       [](Args& a) {
         // Three distinct depots with a single unit, each depot given a different spelling of an
         // unlimited route count.
         a.depots = {0, 3, 2};
         a.units = {1};
         a.routes_available = {-1, INF, NaN};
       }},
      {"alpha bounds", [](Args& a) { a.alpha = 1; }},
      {"unit just within the duration limit", [](Args& a) { a.max_length = 6 - 5e-10; }},
      {"unit just within capacity", [](Args& a) { a.capacity = 3 - 5e-10; a.demand = {0, 1, 3, 1}; }},
  };
  for (const Case& c : cases) {
    Args a;
    c.edit(a);
    EXPECT_EQ(first_failure(a), "") << c.what;
  }
}

// Raw values are converted, not rejected, when read. Route counts 2.9 and max_stops 3.7 truncate
// to 2 and 3. A count of 1e30 and a capacity of -INF become unlimited. A certify time of -3
// becomes 0, and seed 7.9 becomes 7.
TEST(RoutingValidation, ArgumentReading) {
  Args a;
  a.depots = {0, 3};
  a.units = {1, 2};
  a.routes_available = {2.9, 1e30};
  a.max_length = NaN;
  a.max_stops = 3.7;
  a.capacity = -INF;
  a.iterations = -1;
  a.time_limit = 12.5;
  a.certify_time = -3;
  a.seed = 7.9;
  auto read = read_route_arguments(a.view());
  ASSERT_TRUE(read.ok());
  const RouteProblem& p = read.value();
  EXPECT_EQ(p.fleet.depots, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(p.fleet.routes_available, (std::vector<std::uint64_t>{2, NO_LIMIT}));
  EXPECT_EQ(p.limits.max_length, INF);
  EXPECT_EQ(p.limits.max_stops, 3u);
  EXPECT_EQ(p.limits.capacity, INF);
  EXPECT_EQ(p.options.iterations, NO_LIMIT);  // -1 widened and read as unsigned
  EXPECT_EQ(p.options.time_limit, 12.5);
  EXPECT_EQ(p.options.certify_time, 0.0);
  EXPECT_EQ(p.options.seed, 7u);

  struct StopCase {
    double in;
    std::uint64_t out;
  };
  // Infinities, NaN and 1e20 (beyond the 64-bit unsigned range) all mean no stop limit. A negative
  // value clamps to 0 stops, which validation then rejects, and 2.99 truncates to 2.
  for (StopCase c : {StopCase{INF, NO_LIMIT}, StopCase{-INF, NO_LIMIT}, StopCase{NaN, NO_LIMIT}, StopCase{-5, 0},
                     StopCase{1e20, NO_LIMIT}, StopCase{2.99, 2}}) {
    Args b;
    b.max_stops = c.in;
    EXPECT_EQ(read_route_arguments(b.view()).value().limits.max_stops, c.out) << c.in;
  }
  // Any certify time that is not positive, NaN included, reads as zero.
  for (double t : {NaN, -3.0, 0.0, -INF}) {
    Args b;
    b.certify_time = t;
    EXPECT_EQ(read_route_arguments(b.view()).value().options.certify_time, 0.0) << t;
  }
  {
    // no time limit for the certificate
    Args b;
    b.certify_time = INF;
    // Infinity is kept as it is and is not clamped, unlike the negative infinity above.
    EXPECT_EQ(read_route_arguments(b.view()).value().options.certify_time, INF);
  }
  Args b;
  b.certify_time = 0.25;
  EXPECT_EQ(read_route_arguments(b.view()).value().options.certify_time, 0.25);
}

// Empty input yields n zeros. The sign test lets -0.0 through, since -0.0 < 0 is false, but any
// true negative such as -1e-300 fails with no tolerance.
TEST(RoutingValidation, CheckNodeValues) {
  auto zeros = check_node_values(3, Span<double>(), "demands");
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(zeros.value(), (std::vector<double>{0, 0, 0}));
  std::vector<double> neg0{-0.0, 1, 2};
  EXPECT_TRUE(check_node_values(3, neg0, "demands").ok());
  std::vector<double> tiny{0, -1e-300, 2};
  EXPECT_EQ(check_node_values(3, tiny, "service times").error().message,
            "service times must be finite and non-negative");
}

}  // namespace
}  // namespace larkspur
