#include "cancel.hpp"

namespace larkspur {

namespace {

// The hook of a thread with no scope installed; its caller never stops it.
thread_local Cancellation never_stopped;
thread_local Cancellation* installed = nullptr;

}  // namespace

bool Cancellation::consult() {
  left_ = INTERVAL;
  ++intervals_;
  if (!stopped_ && check_ != nullptr && check_(context_)) stopped_ = true;
  return stopped_;
}

Cancellation& current_cancellation() { return installed != nullptr ? *installed : never_stopped; }

CancelScope::CancelScope(Cancellation& cancel) : previous_(installed) { installed = &cancel; }

CancelScope::~CancelScope() { installed = previous_; }

}  // namespace larkspur
