/*
 * Bridges the engine and R's C API: it converts R arguments into spans, scalars and strings with
 * exact failure messages, builds R results, and owns the shared error buffer, unwind tokens and
 * API lock. Every touch of R happens under the recursive mutex taken by RLock, and allocations run
 * through guarded() so an R longjmp becomes an UnwindException. Failures are copied into g_message
 * by store_message and raised later by raise_stored_message, so the text outlives the C++ frames
 * run_routine destroys first. Both continuation tokens come from init_unwind_token, which runs at
 * load before any routine. The list builders keep their list preserved until they are destroyed.
 */
#include "frame.hpp"

#include <cctype>
#include <cmath>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "format.hpp"

namespace larkspur {
namespace r {
namespace {

// Message of the last R error raised; kept alive after R has unwound.
char* g_message = nullptr;

// A function-local static, so the mutex exists on first use whatever the static initialisation
// order. It is recursive because helpers lock while a caller may already hold it: as_string_scalar
// holds RLock and then calls guarded(), which locks again.
std::recursive_mutex& api_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Null until init_unwind_token creates and preserves them; they then live for the rest of the
// process.
SEXP g_token = nullptr;
SEXP g_interrupt_token = nullptr;

// Read on every report. Only "1" or "true" in any letter case (so "TRUE" too) turns printing on;
// unset or any other value leaves it off.
bool print_failures_enabled() {
  const char* v = std::getenv("LARKSPUR_PRINT_FAILURES");
  if (v == nullptr) return false;
  std::string s(v);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "true";
}

// Conversions report by exception, so run_routine can destroy the call's objects before R sees the
// error.
[[noreturn]] void conversion_failure(std::string message) { throw CallFailure{std::move(message)}; }

// Only a length-1 value can count as NA. A complex value is NA when either part is. R_IsNA matches
// R's NA and not other NaNs, so a plain NaN double is not caught here.
bool is_single_na(SEXP x) {
  if (Rf_xlength(x) != 1) return false;
  switch (TYPEOF(x)) {
    case LGLSXP:
      return LOGICAL(x)[0] == NA_LOGICAL;
    case INTSXP:
      return INTEGER(x)[0] == NA_INTEGER;
    case REALSXP:
      return R_IsNA(REAL(x)[0]);
    case STRSXP:
      return STRING_ELT(x, 0) == NA_STRING;
    case CPLXSXP:
      return R_IsNA(COMPLEX(x)[0].r) || R_IsNA(COMPLEX(x)[0].i);
    default:
      return false;
  }
}

// Types whose Rf_xlength is an element count; anything else, such as an environment, function or
// S4 object, counts as one value in value_length.
bool has_length(SEXP x) {
  switch (TYPEOF(x)) {
    case NILSXP:
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case STRSXP:
    case VECSXP:
    case EXPRSXP:
    case RAWSXP:
    case LISTSXP:
      return true;
    default:
      return false;
  }
}

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end: with n = 3 and a three-byte lead at i = 1, 1 + 2 >=
    // 3, so the missing last byte is never read.
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong three- and four-byte forms decode below their range's minimum, for example E0 80 80
    // decodes to 0, under 0x800. Two-byte overlongs never get here because C0 and C1 are refused
    // as leads.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Length as the conversions see it: vectors and pairlists have their length,
// every other object counts as a single value.
R_xlen_t value_length(SEXP x) { return has_length(x) ? Rf_xlength(x) : 1; }

}  // namespace

// ---- errors ----

void store_message(const std::string& message) noexcept {
  // Failing to keep the message would leave R with nothing sensible to show;
  // there is no way to report that, so the process ends.
  char* copy = static_cast<char*>(std::malloc(message.size() + 1));
  if (copy == nullptr) std::terminate();
  std::memcpy(copy, message.data(), message.size());
  copy[message.size()] = '\0';
  std::free(g_message);
  g_message = copy;
}

void raise_stored_message() {
  // The message is data, never a format: a "%" in it is shown as is.
  Rf_error("%s", g_message != nullptr ? g_message : "");
}

// Rf_error reads the copy in g_message, which stays valid while R's longjmp skips C++ destructors.
void raise_message(const std::string& message) {
  store_message(message);
  raise_stored_message();
}

void report_internal_failure(const char* routine, const char* text, const char* file, int line) noexcept {
  // Silent unless the environment enables it; the R error itself is raised separately.
  if (!print_failures_enabled()) return;
  // R's error stream is the process's standard error outside a GUI.
  if (file != nullptr) {
    REprintf("larkspur: internal failure in %s at %s:%d: %s\n", routine, file, line, text);
  } else {
    REprintf("larkspur: internal failure in %s: %s\n", routine, text);
  }
}

void init_unwind_token() {
  // Each token is made and preserved only once, so a second load reuses the existing ones.
  if (g_token == nullptr) {
    g_token = R_MakeUnwindCont();
    R_PreserveObject(g_token);
  }
  if (g_interrupt_token == nullptr) {
    g_interrupt_token = R_MakeUnwindCont();
    R_PreserveObject(g_interrupt_token);
  }
}

SEXP unwind_token() { return g_token; }
SEXP interrupt_token() { return g_interrupt_token; }

namespace {
SEXP check_user_interrupt_protected(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}
}  // namespace

// Once an interrupt has been caught, later checks return true without touching R, so the engine
// keeps seeing the cancellation. Otherwise R_CheckUserInterrupt runs under R_UnwindProtect; if R
// jumps, jump_back lands at the setjmp below and the interrupt's continuation waits in
// g_interrupt_token for run_routine.
bool InterruptHook::check(void* context) {
  auto* self = static_cast<InterruptHook*>(context);
  if (self->interrupted_) return true;
  RLock lock;
  std::jmp_buf jmpbuf;
  if (setjmp(jmpbuf)) {
    // R is on its way to the interrupt's handler; the jump resumes from the
    // token once the call's C++ frames are gone.
    self->interrupted_ = true;
    return true;
  }
  R_UnwindProtect(&check_user_interrupt_protected, nullptr, &detail::jump_back, &jmpbuf, g_interrupt_token);
  return false;
}

RLock::RLock() { api_mutex().lock(); }
RLock::~RLock() { api_mutex().unlock(); }

namespace detail {
// R calls this as the cleanup of R_UnwindProtect; jump is TRUE only when the protected code left
// by a longjmp, and control then returns to the caller's setjmp.
void jump_back(void* jmpbuf, Rboolean jump) {
  if (jump == TRUE) std::longjmp(*static_cast<std::jmp_buf*>(jmpbuf), 1);
}
}  // namespace detail

// ---- conversions ----

const char* type_name(SEXP x) {
  switch (TYPEOF(x)) {
    case NILSXP: return "Null";
    case SYMSXP: return "Symbol";
    case LISTSXP: return "Pairlist";
    case CLOSXP: return "Function";
    case ENVSXP: return "Environment";
    case PROMSXP: return "Promise";
    case LANGSXP: return "Language";
    case SPECIALSXP: return "Special";
    case BUILTINSXP: return "Builtin";
    case CHARSXP: return "Rstr";
    case LGLSXP: return "Logicals";
    case INTSXP: return "Integers";
    case REALSXP: return "Doubles";
    case CPLXSXP: return "Complexes";
    case STRSXP: return "Strings";
    case DOTSXP: return "Dot";
    case ANYSXP: return "Any";
    case VECSXP: return "List";
    case EXPRSXP: return "Expressions";
    case BCODESXP: return "Bytecode";
    case EXTPTRSXP: return "ExternalPtr";
    case WEAKREFSXP: return "WeakRef";
    case RAWSXP: return "Raw";
    case S4SXP: return "S4";
    default: return "Unknown";
  }
}

Span<double> as_double_vector(SEXP x) {
  RLock lock;
  // The span points into R's own memory and is valid only while the R object lives.
  if (TYPEOF(x) != REALSXP) conversion_failure(std::string("Expected Doubles got ") + type_name(x));
  return Span<double>(REAL(x), static_cast<std::size_t>(Rf_xlength(x)));
}

Span<int> as_integer_vector(SEXP x) {
  RLock lock;
  if (TYPEOF(x) != INTSXP) conversion_failure(std::string("Expected Integers got ") + type_name(x));
  return Span<int>(INTEGER(x), static_cast<std::size_t>(Rf_xlength(x)));
}

Span<int> as_logical_vector(SEXP x) {
  RLock lock;
  if (TYPEOF(x) != LGLSXP) conversion_failure(std::string("Expected Logicals got ") + type_name(x));
  return Span<int>(LOGICAL(x), static_cast<std::size_t>(Rf_xlength(x)));
}

// Length is checked before NA, so a length-0 vector reports "Expected non zero length" and a
// length-2 one "Expected Scalar". Integers widen exactly to double; logicals and other types fail.
double as_double_scalar(SEXP x) {
  RLock lock;
  const R_xlen_t len = value_length(x);
  if (len == 0) conversion_failure("Expected non zero length");
  if (len != 1) conversion_failure(std::string("Expected Scalar, got ") + type_name(x));
  if (is_single_na(x)) conversion_failure("Must not be NA.");
  if (TYPEOF(x) == REALSXP) return REAL(x)[0];
  if (TYPEOF(x) == INTSXP) return static_cast<double>(INTEGER(x)[0]);
  conversion_failure(std::string("Expected Numeric, got ") + type_name(x));
}

int as_integer_scalar(SEXP x) {
  RLock lock;
  const R_xlen_t len = value_length(x);
  if (len == 0) conversion_failure("Expected non zero length");
  if (len != 1) conversion_failure(std::string("Expected Scalar, got ") + type_name(x));
  if (is_single_na(x)) conversion_failure("Must not be NA.");
  if (TYPEOF(x) == INTSXP) return INTEGER(x)[0];
  if (TYPEOF(x) == REALSXP) {
    const double v = REAL(x)[0];
    const char* kind = nullptr;
    int out = 0;
    // Infinities report overflow or underflow by sign; NaN and subnormal values count as not
    // whole.
    if (std::isinf(v)) {
      kind = v > 0 ? "overflow" : "underflow";
    } else if (std::isnan(v) || std::fpclassify(v) == FP_SUBNORMAL) {
      kind = "not a whole number";
    } else if (v == 0) {
      out = 0;
    } else {
      // For example 3.0 gives 3, 3.5 fails as not whole, 3e9 fails as overflow, and 2147483647.5
      // truncates into range but fails as not whole because t != v.
      const double t = std::trunc(v);
      if (t < -2147483648.0) {
        kind = "underflow";
      } else if (t > 2147483647.0) {
        kind = "overflow";
      } else if (t != v) {
        kind = "not a whole number";
      } else {
        out = static_cast<int>(t);
      }
    }
    if (kind != nullptr) {
      conversion_failure(std::string("Failed to convert a float to a whole number: ") + kind +
                         ". Actual value received: " + format_double_debug(v));
    }
    return out;
  }
  conversion_failure(std::string("Expected Numeric, got ") + type_name(x));
}

std::string as_string_scalar(SEXP x) {
  RLock lock;
  // NA is tested before the length here, unlike the numeric scalars, so an NA of any type fails
  // with "Must not be NA."
  if (is_single_na(x)) conversion_failure("Must not be NA.");
  const R_xlen_t len = value_length(x);
  if (len == 0) conversion_failure("Expected non zero length");
  if (len > 1) conversion_failure(std::string("Expected Scalar, got ") + type_name(x));
  if (TYPEOF(x) != STRSXP && TYPEOF(x) != SYMSXP) {
    conversion_failure(std::string("Expected Strings got ") + type_name(x));
  }
  // Strings reach the engine, and come back to R, in UTF-8: a string in
  // another declared encoding (latin1) is converted; one that is not valid
  // UTF-8 after that (bytes, or invalid bytes) is refused.
  std::string out;
  bool bytes = false;
  guarded([&] {
    // A symbol's name is read through PRINTNAME; both paths yield a CHARSXP.
    SEXP chars = TYPEOF(x) == STRSXP ? STRING_ELT(x, 0) : PRINTNAME(x);
    bytes = Rf_getCharCE(chars) == CE_BYTES;
    // Translation can raise an R error, hence guarded().
    if (!bytes) out = Rf_translateCharUTF8(chars);
    return R_NilValue;
  });
  if (bytes || !valid_utf8(out)) conversion_failure("Expected a string in UTF-8 (or another declared encoding)");
  return out;
}

bool as_logical_scalar(SEXP x) {
  RLock lock;
  if (is_single_na(x)) conversion_failure("Must not be NA.");
  if (TYPEOF(x) != LGLSXP) conversion_failure(std::string("Expected Logicals got ") + type_name(x));
  const R_xlen_t len = Rf_xlength(x);
  if (len == 0) conversion_failure("Expected non zero length");
  if (len > 1) conversion_failure(std::string("Expected Scalar, got ") + type_name(x));
  // Only TRUE gives true; NA was refused above.
  return LOGICAL(x)[0] == TRUE;
}

std::vector<bool> to_bools(Span<int> codes) {
  std::vector<bool> out(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) out[i] = codes[i] == TRUE;
  return out;
}

std::vector<std::uint64_t> to_counts(Span<int> values) {
  std::vector<std::uint64_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = to_count(values[i]);
  return out;
}

// A counting sort: counts go into start[c], shifted one place, a prefix sum turns them into
// offsets, and units are scattered in index order, so each stratum's members stay increasing. For
// codes {2, 1, 2} and h = 2, start becomes {0, 1, 2}, then {0, 1, 3}, and members {1, 0, 2}.
StratumUnits::StratumUnits(Span<int> codes, std::size_t h) : start(h + 1, 0), members(codes.size()) {
  for (int c : codes) {
    // Throwing here leaves no object, so a bad code (0, NA, or above h) never yields a partial
    // index.
    if (c < 1 || static_cast<std::size_t>(c) > h) {
      throw CallFailure{"groups must hold codes from 1 to the number of strata"};
    }
    ++start[static_cast<std::size_t>(c)];
  }
  for (std::size_t g = 0; g < h; ++g) start[g + 1] += start[g];
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (std::size_t k = 0; k < codes.size(); ++k) members[next[static_cast<std::size_t>(codes[k] - 1)]++] = k;
}

bool rows_of_columns(Span<double> values, std::uint64_t n, std::uint64_t cols, std::vector<double>& out) {
  out.clear();
  // Division, not n * cols: a huge count (a negative one from R) must not wrap.
  if (cols == 0 || values.size() % cols != 0 || values.size() / cols != n) return false;
  out.resize(values.size());
  const double* from = values.data();
  double* to = out.data();
  if (cols == 2) {
    // The common planar case: two read streams, one sequential write stream.
    const double* x = from;
    const double* y = from + n;
    for (std::uint64_t i = 0; i < n; ++i) {
      to[2 * i] = x[i];
      to[2 * i + 1] = y[i];
    }
    return true;
  }
  // The general case writes with stride cols: for n = 2 and cols = 3, entry (0, 1) moves from 1 *
  // 2 + 0 = 2 to 0 * 3 + 1 = 1.
  for (std::uint64_t j = 0; j < cols; ++j) {
    const double* column = from + j * n;
    for (std::uint64_t i = 0; i < n; ++i) to[i * cols + j] = column[i];
  }
  return true;
}

// ---- results ----

SEXP make_double_vector(const double* data, std::size_t n) {
  return guarded([&] {
    SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
    // The copy is skipped for n = 0, where `data` may be null.
    if (n > 0) std::memcpy(REAL(out), data, n * sizeof(double));
    return out;
  });
}

SEXP make_integer_vector(const std::vector<int>& v) {
  return guarded([&] {
    SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size()));
    if (!v.empty()) std::memcpy(INTEGER(out), v.data(), v.size() * sizeof(int));
    return out;
  });
}

SEXP make_logical_vector(const std::vector<bool>& v) {
  return guarded([&] {
    SEXP out = Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(v.size()));
    int* p = LOGICAL(out);
    for (std::size_t i = 0; i < v.size(); ++i) p[i] = v[i] ? TRUE : FALSE;
    return out;
  });
}

SEXP make_logical_vector(const std::vector<char>& v) {
  return guarded([&] {
    SEXP out = Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(v.size()));
    int* p = LOGICAL(out);
    for (std::size_t i = 0; i < v.size(); ++i) p[i] = v[i] ? TRUE : FALSE;
    return out;
  });
}

SEXP make_double_scalar(double value) {
  return guarded([&] { return Rf_ScalarReal(value); });
}

SEXP make_integer_scalar(int value) {
  return guarded([&] { return Rf_ScalarInteger(value); });
}

SEXP make_logical_scalar(bool value) {
  return guarded([&] { return Rf_ScalarLogical(value ? TRUE : FALSE); });
}

SEXP make_string_scalar(const std::string& value) {
  return guarded([&] {
    // The vector is protected while Rf_mkCharLenCE allocates, since that allocation can trigger a
    // collection.
    SEXP out = PROTECT(Rf_allocVector(STRSXP, 1));
    SET_STRING_ELT(out, 0, Rf_mkCharLenCE(value.data(), static_cast<int>(value.size()), CE_UTF8));
    UNPROTECT(1);
    return out;
  });
}

namespace {

// A new generic vector kept alive until release_list(), whatever the order in
// which the builders holding them are destroyed.
SEXP preserved_list(std::size_t n) {
  return guarded([&] {
    SEXP list = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(n));
    // Preserved rather than PROTECTed because builders may be destroyed in any order, while
    // PROTECT's stack must be unwound in reverse.
    R_PreserveObject(list);
    return list;
  });
}

// Takes the lock itself because destructors call this outside guarded().
void release_list(SEXP list) {
  RLock lock;
  R_ReleaseObject(list);
}

}  // namespace

NamedList::NamedList(std::initializer_list<const char*> names)
    : list_(R_NilValue), names_(names) {
  list_ = preserved_list(names_.size());
}

NamedList::~NamedList() { release_list(list_); }

void NamedList::set(std::size_t i, SEXP value) {
  // The names fix the list's length, so this bound matches the list.
  LARKSPUR_CHECK(i < names_.size(), "list element out of range");
  RLock lock;
  SET_VECTOR_ELT(list_, static_cast<R_xlen_t>(i), value);
}

// Names are added only here, as UTF-8 strings; positions never set stay NULL.
SEXP NamedList::finish() {
  guarded([&] {
    SEXP nms = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(names_.size())));
    for (std::size_t i = 0; i < names_.size(); ++i) {
      SET_STRING_ELT(nms, static_cast<R_xlen_t>(i), Rf_mkCharCE(names_[i], CE_UTF8));
    }
    Rf_setAttrib(list_, R_NamesSymbol, nms);
    UNPROTECT(1);
    return R_NilValue;
  });
  return list_;
}

ListBuilder::ListBuilder(std::size_t n) : list_(preserved_list(n)) {}

ListBuilder::~ListBuilder() { release_list(list_); }

void ListBuilder::set(std::size_t i, SEXP value) {
  RLock lock;
  // Here the bound is the list's own length, read under the lock.
  LARKSPUR_CHECK(static_cast<R_xlen_t>(i) < Rf_xlength(list_), "list element out of range");
  SET_VECTOR_ELT(list_, static_cast<R_xlen_t>(i), value);
}

}  // namespace r
}  // namespace larkspur
