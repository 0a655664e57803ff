#include "search_monitor.hpp"

#include "format.hpp"
#include "frame.hpp"

namespace larkspur {
namespace r {
namespace {

// How often (in seconds of search time) R is asked for a pending interrupt,
// and how often progress is reported.
constexpr double kCheckEvery = 0.02;
constexpr double kReportEvery = 1.0;

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// True when the user asked to interrupt. R_CheckUserInterrupt would longjmp
// over our frames; inside R_ToplevelExec the jump ends there instead, and
// the pending interrupt (or an elapsed time limit) is consumed.
bool interrupt_pending() {
  RLock lock;
  return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
}

bool verbose_option() {
  SEXP value = guarded([]() { return Rf_GetOption1(Rf_install("larkspur.verbose")); });
  RLock lock;
  return TYPEOF(value) == LGLSXP && Rf_xlength(value) == 1 && LOGICAL(value)[0] == TRUE;
}

void print_message(const std::string& line) {
  RLock lock;
  REprintf("%s", line.c_str());
}

std::string progress_line(const SearchProgress& p) {
  std::string line = "route search: iteration " + format_u64(p.iteration) + ", best cost ";
  line += p.has_best ? format_fixed(p.best_cost, 2) : std::string("none yet");
  line += ", elapsed " + format_fixed(p.elapsed_seconds, 1) + " s\n";
  return line;
}

}  // namespace

RouteSearchMonitor::RouteSearchMonitor() {
  hooks_.poll = &RouteSearchMonitor::poll;
  hooks_.context = this;
  verbose_ = verbose_option();
}

bool RouteSearchMonitor::poll(void* context, const SearchProgress& progress) {
  return static_cast<RouteSearchMonitor*>(context)->on_poll(progress);
}

bool RouteSearchMonitor::on_poll(const SearchProgress& progress) {
  // Once interrupted, every later search of the same call (successive calls)
  // stops at its first test as well.
  if (interrupted_) return true;
  if (progress.iteration == 1 || progress.elapsed_seconds < last_.elapsed_seconds) {
    // A new search (successive calls run one each): restart the clocks.
    ++searches_;
    last_report_ = 0.0;
    last_check_ = -1.0;
  }
  last_ = progress;
  if (verbose_ && progress.elapsed_seconds - last_report_ >= kReportEvery) {
    last_report_ = progress.elapsed_seconds;
    reported_ = true;
    print_message(progress_line(progress));
  }
  if (progress.elapsed_seconds - last_check_ >= kCheckEvery) {
    last_check_ = progress.elapsed_seconds;
    if (interrupt_pending()) {
      interrupted_ = true;
      return true;
    }
  }
  return false;
}

void RouteSearchMonitor::finish() {
  if (verbose_ && reported_) {
    print_message("route search: done after " + format_u64(last_.iteration) + " iterations" +
                  (searches_ > 1 ? " of the last call" : "") + ", " +
                  format_fixed(last_.elapsed_seconds, 1) + " s\n");
  }
  if (interrupted_) {
    guarded([]() {
      Rf_warningcall(R_NilValue, "%s",
                     "the route search was interrupted; returning the best routes found so far");
      return R_NilValue;
    });
  }
}

const char* RouteSearchMonitor::no_routes_message() {
  return "the route search was interrupted before it found routes that respect the limits";
}

}  // namespace r
}  // namespace larkspur
