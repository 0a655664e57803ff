// Cancellation of long computations. A caller (the R layer, to answer
// Ctrl-C) installs a hook for the duration of one operation; every long loop
// of the engine reports its work to the hook of the running operation, which
// consults the caller every few thousand units of work. A unit is about one
// step of an inner loop, so the caller is asked every few milliseconds at
// most, and a loop costs one subtraction per step when nobody asks to stop.
//
// The hook never changes a result: it draws no random numbers and reads no
// data. Once the caller says stop, every later poll says stop too, and the
// operation returns quickly, either with what it has (the route search) or
// with `cancelled_error()`.
#pragma once

#include <cstdint>

#include "common.hpp"

namespace larkspur {

class Cancellation {
 public:
  // Units of work between two consultations of the caller.
  static constexpr std::uint64_t INTERVAL = std::uint64_t{1} << 14;

  using Check = bool (*)(void* context);

  Cancellation() = default;
  Cancellation(Check check, void* context) : check_(check), context_(context) {}

  // Counts `work` units; true once the computation must stop.
  bool poll(std::uint64_t work = 1) {
    if (work < left_) {
      left_ -= work;
      return stopped_;
    }
    return consult();
  }
  // Asks the caller now, whatever the count.
  bool poll_now() { return consult(); }
  // True once the caller asked to stop; never asks the caller.
  bool stopped() const { return stopped_; }
  // The intervals of work counted so far (and the calls of poll_now),
  // before a stop and after it: the caller is asked at each until it says
  // stop.
  std::uint64_t intervals() const { return intervals_; }

 private:
  bool consult();

  Check check_ = nullptr;
  void* context_ = nullptr;
  std::uint64_t left_ = INTERVAL;
  std::uint64_t intervals_ = 0;
  bool stopped_ = false;
};

// The hook of the operation running on this thread: the one installed by the
// innermost CancelScope, or a hook that never stops.
Cancellation& current_cancellation();

// Installs `cancel` as this thread's hook until the scope ends.
class CancelScope {
 public:
  explicit CancelScope(Cancellation& cancel);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  Cancellation* previous_;
};

// The failure of an operation stopped by its caller. The binding layer never
// shows it: it raises the caller's interrupt instead.
inline EngineError cancelled_error() { return engine_error("the computation was interrupted"); }

}  // namespace larkspur
