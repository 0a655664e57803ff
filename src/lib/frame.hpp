// The call frame shared by every routine: argument conversion, result
// construction, and the entry-point wrapper that turns every failure into an
// R error without ever unwinding over a live C++ object.
//
// Writing a routine:
//
//   extern "C" SEXP wrap__foo_rs(SEXP a, SEXP n) {
//     return larkspur::r::run_routine("foo_rs", [&]() -> SEXP {
//       auto av = larkspur::r::as_double_vector(a);   // arguments in declared order
//       int nn = larkspur::r::as_integer_scalar(n);
//       auto res = larkspur::foo(av, larkspur::r::to_count(nn));
//       larkspur::r::check(res);                      // EngineError -> R error
//       return larkspur::r::make_double_vector(res.value());
//     });
//   }
//
// Conversion helpers throw CallFailure with the exact conversion message;
// run_routine catches everything, releases the call's C++ objects and only
// then raises the R error. All R allocations go through guarded(), which
// turns an R longjmp into a C++ exception and resumes R's unwind after the
// C++ frames are gone.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <csetjmp>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cancel.hpp"
#include "common.hpp"

namespace larkspur {
namespace r {

// A failure with a message for the R user: conversion, glue or engine.
struct CallFailure {
  std::string message;
};

// An R longjmp caught by guarded(); carries the continuation token.
struct UnwindException {
  SEXP token;
};

// ---- raising errors and the entry point ----

// Stores `message` in the process-wide buffer and raises it as an R error.
// Call only from a frame with no live C++ objects.
[[noreturn]] void raise_message(const std::string& message);
void store_message(const std::string& message) noexcept;
[[noreturn]] void raise_stored_message();
void report_internal_failure(const char* routine, const char* text, const char* file, int line) noexcept;

// The continuation tokens used by guarded() and by InterruptHook; created
// once at load time.
SEXP unwind_token();
SEXP interrupt_token();
void init_unwind_token();

// Answers the engine's cancellation hook with R's interrupt test while one
// routine runs. A user interrupt (Ctrl-C, Esc) is caught when it is seen:
// R has signalled its condition, and its jump waits in interrupt_token()
// until run_routine has destroyed every C++ object of the call.
class InterruptHook {
 public:
  InterruptHook() : cancel_(&InterruptHook::check, this), scope_(cancel_) {}
  InterruptHook(const InterruptHook&) = delete;
  InterruptHook& operator=(const InterruptHook&) = delete;
  bool interrupted() const { return interrupted_; }

 private:
  static bool check(void* context);
  bool interrupted_ = false;
  Cancellation cancel_;
  CancelScope scope_;
};

// Lock around every use of R's API; re-entrant within a thread.
class RLock {
 public:
  RLock();
  ~RLock();
  RLock(const RLock&) = delete;
  RLock& operator=(const RLock&) = delete;
};

namespace detail {
template <class F>
struct GuardedCall {
  F* fn;
  SEXP result;
  static SEXP invoke(void* data) {
    auto* self = static_cast<GuardedCall*>(data);
    return (*self->fn)();
  }
};
void jump_back(void* jmpbuf, Rboolean jump);
}  // namespace detail

// Runs `fn` (which calls R's API and returns a SEXP) so that an R error or
// interrupt inside it becomes a C++ UnwindException instead of a longjmp.
template <class F>
SEXP guarded(F&& fn) {
  RLock lock;
  SEXP token = unwind_token();
  std::jmp_buf jmpbuf;
  using Fn = std::remove_reference_t<F>;
  detail::GuardedCall<Fn> call{&fn, R_NilValue};
  if (setjmp(jmpbuf)) {
    // R is unwinding past us: leave by exception so destructors run.
    throw UnwindException{token};
  }
  SEXP res = R_UnwindProtect(&detail::GuardedCall<Fn>::invoke, &call, &detail::jump_back, &jmpbuf, token);
  SETCAR(token, R_NilValue);
  return res;
}

// Entry point of every routine. Never lets an exception or an R longjmp
// cross a live C++ object: `body` runs inside a try block; the error is
// raised only after everything it owned has been destroyed. A user interrupt
// seen by the engine's cancellation hook wins over the call's result or
// failure: R completes the interrupt once the C++ frames are gone.
template <class F>
SEXP run_routine(const char* routine, F&& body) noexcept {
  SEXP result = R_NilValue;
  SEXP pending_unwind = nullptr;
  bool failed = false;
  {
    InterruptHook hook;
    try {
      result = body();
    } catch (const UnwindException& u) {
      pending_unwind = u.token;
    } catch (const CallFailure& f) {
      store_message(f.message);
      failed = true;
    } catch (const InternalFailure& f) {
      report_internal_failure(routine, f.text().c_str(), f.file(), f.line());
      store_message(f.text().empty() ? std::string("User function panicked: ") + routine : f.text());
      failed = true;
    } catch (const std::exception& e) {
      report_internal_failure(routine, e.what(), nullptr, 0);
      const char* text = e.what();
      store_message(text != nullptr && text[0] != '\0' ? std::string(text)
                                                       : std::string("User function panicked: ") + routine);
      failed = true;
    } catch (...) {
      report_internal_failure(routine, "", nullptr, 0);
      store_message(std::string("User function panicked: ") + routine);
      failed = true;
    }
    if (hook.interrupted() && pending_unwind == nullptr) pending_unwind = interrupt_token();
  }
  if (pending_unwind != nullptr) R_ContinueUnwind(pending_unwind);
  if (failed) raise_stored_message();
  return result;
}

// Throws CallFailure carrying the engine's message when `res` failed.
template <class T>
void check(const Result<T>& res) {
  if (!res.ok()) throw CallFailure{res.error().message};
}
inline void check(const Status& status) {
  if (status) throw CallFailure{status->message};
}
[[noreturn]] inline void fail(std::string message) { throw CallFailure{std::move(message)}; }

// ---- argument conversion ----

// Name of an R object's type as used in conversion messages ("Doubles", ...).
const char* type_name(SEXP x);

Span<double> as_double_vector(SEXP x);
Span<int> as_integer_vector(SEXP x);
Span<int> as_logical_vector(SEXP x);  // raw logical codes (TRUE 1, FALSE 0, NA INT_MIN)
double as_double_scalar(SEXP x);
int as_integer_scalar(SEXP x);
std::string as_string_scalar(SEXP x);
bool as_logical_scalar(SEXP x);

// TRUE as true; FALSE and NA as false.
std::vector<bool> to_bools(Span<int> codes);
// An R integer widened with its sign and read as unsigned 64-bit.
inline std::uint64_t to_count(int value) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)); }
std::vector<std::uint64_t> to_counts(Span<int> values);

// The units of each stratum from the stratum codes 1..h of the units (a
// factor's codes): `members` holds the units (0-based) of stratum 0, then
// those of stratum 1, and so on, each in increasing order; stratum g's stand
// from start[g] to start[g + 1]. Codes outside 1..h (NA among them) fail.
struct StratumUnits {
  std::vector<std::size_t> start;
  std::vector<std::size_t> members;

  StratumUnits(Span<int> codes, std::size_t h);
  std::size_t size(std::size_t g) const { return start[g + 1] - start[g]; }
  const std::size_t* begin(std::size_t g) const { return members.data() + start[g]; }
};

// An R matrix with `cols` columns (R stores it column by column) laid out row
// by row, as the engine reads matrices: entry (i, j) moves from j * n + i to
// i * cols + j. Returns false, leaving `out` empty, when the values do not
// form n x cols (cols = 0, or a length other than n * cols); the caller then
// hands the engine the values as they are, and its shape check reports them.
bool rows_of_columns(Span<double> values, std::uint64_t n, std::uint64_t cols, std::vector<double>& out);

// ---- results ----

SEXP make_double_vector(const double* data, std::size_t n);
inline SEXP make_double_vector(const std::vector<double>& v) { return make_double_vector(v.data(), v.size()); }
SEXP make_integer_vector(const std::vector<int>& v);
SEXP make_logical_vector(const std::vector<bool>& v);
SEXP make_logical_vector(const std::vector<char>& v);
SEXP make_double_scalar(double value);
SEXP make_integer_scalar(int value);
SEXP make_logical_scalar(bool value);
SEXP make_string_scalar(const std::string& value);  // marked UTF-8

// A named list built element by element. The list is protected for its
// lifetime; each element is stored as soon as it is made.
class NamedList {
 public:
  explicit NamedList(std::initializer_list<const char*> names);
  ~NamedList();
  NamedList(const NamedList&) = delete;
  NamedList& operator=(const NamedList&) = delete;
  // Stores `value` at position i (0-based, in the order of the names).
  void set(std::size_t i, SEXP value);
  // Sets the names attribute and returns the finished list.
  SEXP finish();

 private:
  SEXP list_;
  std::vector<const char*> names_;
};

// An unnamed list (for example a list of routes) built element by element.
class ListBuilder {
 public:
  explicit ListBuilder(std::size_t n);
  ~ListBuilder();
  ListBuilder(const ListBuilder&) = delete;
  ListBuilder& operator=(const ListBuilder&) = delete;
  void set(std::size_t i, SEXP value);
  SEXP get() const { return list_; }

 private:
  SEXP list_;
};

}  // namespace r
}  // namespace larkspur
