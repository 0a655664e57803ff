// The R side of a route search's monitor: lets the user interrupt a long
// search (Ctrl-C, Esc) and, when asked, reports progress about once a second.
// The engine only calls the plain function pointer in SearchMonitor; every
// use of R happens here, under the API lock and without ever longjmp-ing
// over the search's C++ frames.
#pragma once

#include <cstdint>
#include <string>

#include "vrp.hpp"

namespace larkspur {
namespace r {

class RouteSearchMonitor {
 public:
  // Reads the option "larkspur.verbose" (set by plan_routes(verbose = TRUE)
  // for the duration of a call); progress lines go to R's message stream.
  RouteSearchMonitor();

  // The hooks to hand to plan_routes / route_calls.
  const SearchMonitor* hooks() const { return &hooks_; }

  // True once the user has interrupted the search.
  bool interrupted() const { return interrupted_; }

  // After the engine returned: warns that the search was interrupted (the
  // best routes so far are kept) and closes the progress report.
  void finish();

  // The error text for an interrupted search that had no feasible routes.
  static const char* no_routes_message();

 private:
  static bool poll(void* context, const SearchProgress& progress);
  bool on_poll(const SearchProgress& progress);

  SearchMonitor hooks_;
  bool verbose_ = false;
  bool interrupted_ = false;
  bool reported_ = false;
  double last_report_ = 0.0;
  double last_check_ = -1.0;
  std::uint64_t searches_ = 0;
  SearchProgress last_;
};

}  // namespace r
}  // namespace larkspur
