// Glue of the passes over a frame's units that serve the R layer: the
// sampled units' values for the estimators, and stratum labels read as codes.
//
// These routines check and gather; they compute nothing of the survey
// methods. A failure carries a short text of its own: the R side then runs
// its full checks, which name the offending argument.
#include "frame.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace larkspur;
using namespace larkspur::r;

namespace {

// Distinct keys (integer values, or the addresses of R's cached strings) in
// the order of their first appearance, in an open-addressed table that keeps
// at most half of its slots in use.
class KeyTable {
 public:
  explicit KeyTable(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    resize(capacity);
  }

  // The 0-based number of `key` in order of first appearance, added if new.
  std::size_t add(std::uint64_t key) {
    std::size_t slot = find(key);
    if (slots_[slot] != 0) return slots_[slot] - 1;
    keys_.push_back(key);
    slots_[slot] = keys_.size();
    if (2 * keys_.size() > slots_.size()) resize(2 * slots_.size());
    return keys_.size() - 1;
  }

  // The 0-based number of `key`, or `size()` when it was never added.
  std::size_t lookup(std::uint64_t key) const {
    const std::size_t slot = find(key);
    return slots_[slot] == 0 ? keys_.size() : slots_[slot] - 1;
  }

  std::size_t size() const { return keys_.size(); }
  std::uint64_t key(std::size_t i) const { return keys_[i]; }

 private:
  std::size_t find(std::uint64_t key) const {
    std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    while (slots_[slot] != 0 && keys_[slots_[slot] - 1] != key) slot = (slot + 1) & (slots_.size() - 1);
    return slot;
  }

  void resize(std::size_t capacity) {
    slots_.assign(capacity, 0);
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      std::size_t slot = find(keys_[i]);
      slots_[slot] = i + 1;
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::size_t> slots_;  // 1 + the key's number, 0 for an empty slot
  unsigned shift_ = 60;
};

// A few keys, looked up by comparing with each of them without branching:
// cheaper than hashing for the handful of strata that frames usually have.
class SmallKeys {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The 0-based number of `key`, or `size()` when absent.
  std::size_t find(std::uint64_t key) const {
    std::size_t at = size_;
    for (std::size_t j = 0; j < size_; ++j) at = keys_[j] == key ? j : at;
    return at;
  }
  bool full() const { return size_ == kCapacity; }
  void add(std::uint64_t key) { keys_[size_++] = key; }
  std::size_t size() const { return size_; }
  std::uint64_t key(std::size_t i) const { return keys_[i]; }

 private:
  std::uint64_t keys_[kCapacity] = {};
  std::size_t size_ = 0;
};

// Labels of a logical, integer or character vector as keys: NA is reported
// apart, and strings are told apart by their cached address, which is the
// comparison R itself makes while no text appears in two encodings.
struct Labels {
  int type = 0;
  const int* codes = nullptr;  // logical or integer values
  const SEXP* strings = nullptr;
  std::size_t n = 0;

  static std::uint64_t key_of(SEXP s) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s)); }
  static std::uint64_t key_of(int v) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)); }
  std::uint64_t missing_key() const { return strings != nullptr ? key_of(NA_STRING) : key_of(NA_INTEGER); }
  std::uint64_t key(std::size_t i) const { return strings != nullptr ? key_of(strings[i]) : key_of(codes[i]); }

  // Calls visit(i, key) for every label in order; the loop is written once
  // per storage, so that how a key is read is not decided label by label.
  template <class Visit>
  void each(Visit&& visit) const {
    if (strings != nullptr) {
      for (std::size_t i = 0; i < n; ++i) visit(i, key_of(strings[i]));
    } else {
      for (std::size_t i = 0; i < n; ++i) visit(i, key_of(codes[i]));
    }
  }
};

Labels read_labels(SEXP x) {
  Labels out;
  int type = 0;
  {
    RLock lock;
    type = TYPEOF(x);
  }
  if (type != LGLSXP && type != INTSXP && type != STRSXP) {
    throw CallFailure{std::string("Expected Logicals, Integers or Strings got ") + type_name(x)};
  }
  out.type = type;
  // A compact or deferred vector is laid out in memory here, which may
  // allocate: R's errors must not jump over this frame.
  guarded([&] {
    out.n = static_cast<std::size_t>(Rf_xlength(x));
    if (type == STRSXP) {
      out.strings = STRING_PTR_RO(x);
    } else {
      out.codes = type == LGLSXP ? LOGICAL(x) : INTEGER(x);
    }
    return R_NilValue;
  });
  return out;
}

// Whether the distinct strings `keys` compare as R compares strings when
// told apart by address: true unless two of them that are not ASCII carry
// different encodings (the same text could then stand at two addresses).
bool addresses_compare_as_text(const KeyTable& keys) {
  RLock lock;
  bool seen = false;
  cetype_t encoding = CE_NATIVE;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SEXP s = reinterpret_cast<SEXP>(static_cast<std::uintptr_t>(keys.key(i)));
    const char* text = CHAR(s);
    bool ascii = true;
    for (const char* c = text; *c != '\0'; ++c) {
      if (static_cast<unsigned char>(*c) > 127) {
        ascii = false;
        break;
      }
    }
    if (ascii) continue;
    const cetype_t e = Rf_getCharCE(s);
    if (seen && e != encoding) return false;
    seen = true;
    encoding = e;
  }
  return true;
}

// Block scans: a few independent operations per step rather than one
// branch per element, over the long vectors of a frame.
constexpr std::size_t kBlock = 8;

bool any_true(const int* v) {
  int hit = 0;
  for (std::size_t j = 0; j < kBlock; ++j) hit |= v[j] == TRUE;
  return hit != 0;
}

// Whole blocks of a fixed length, which the compiler can turn into vector
// instructions, then the rest one by one.
constexpr std::size_t kScan = 256;

std::size_t count_true(Span<int> v) {
  std::size_t total = 0;
  const std::size_t whole = v.size() - v.size() % kScan;
  for (std::size_t start = 0; start < whole; start += kScan) {
    const int* block = v.data() + start;
    unsigned count = 0;
    for (std::size_t j = 0; j < kScan; ++j) count += block[j] == TRUE ? 1u : 0u;
    total += count;
  }
  for (std::size_t i = whole; i < v.size(); ++i) total += v[i] == TRUE ? 1 : 0;
  return total;
}

// Whether no value is NaN or infinite: a double is finite unless all the
// eleven bits of its exponent are set, that is unless the exponent plus one
// reaches bit 11 (shifts, masks and an addition, which vector
// instructions of every x86-64 processor provide).
bool all_finite(Span<double> v) {
  const auto infinite_or_nan = [](const double* at) {
    std::uint64_t bits;
    std::memcpy(&bits, at, sizeof bits);
    return (((bits >> 52) & 0x7FFu) + 1u) >> 11;
  };
  const std::size_t whole = v.size() - v.size() % kScan;
  for (std::size_t start = 0; start < whole; start += kScan) {
    const double* block = v.data() + start;
    std::uint64_t bad = 0;
    for (std::size_t j = 0; j < kScan; ++j) bad |= infinite_or_nan(block + j);
    if (bad != 0) return false;
  }
  for (std::size_t i = whole; i < v.size(); ++i) {
    if (infinite_or_nan(v.data() + i) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" SEXP wrap__sampled_units_rs(SEXP y, SEXP pi, SEXP sampled, SEXP coords, SEXP d, SEXP groups, SEXP h) {
  return run_routine("sampled_units_rs", [&]() -> SEXP {
    const Span<double> yv = as_double_vector(y);
    const Span<double> piv = as_double_vector(pi);
    const Span<int> s = as_logical_vector(sampled);
    const Span<double> cv = as_double_vector(coords);
    const int dv = as_integer_scalar(d);
    const Span<int> codes = as_integer_vector(groups);
    const int levels = as_integer_scalar(h);
    const std::size_t n = s.size();
    if (piv.size() != n || dv < 0 || cv.size() / (dv > 0 ? static_cast<std::size_t>(dv) : 1) != (dv > 0 ? n : 0) ||
        cv.size() % (dv > 0 ? static_cast<std::size_t>(dv) : 1) != 0 || (codes.size() != 0 && codes.size() != n) ||
        levels < 0) {
      throw CallFailure{"pi, coords and groups must fit the n units of sampled"};
    }
    const std::size_t nd = static_cast<std::size_t>(dv), nh = static_cast<std::size_t>(levels);
    // The sample (TRUE only: FALSE and NA are not sampled), then what the
    // estimators read of every unit: each coordinate, each stratum code.
    const std::size_t m = count_true(s);
    if (yv.size() != n && yv.size() != m) throw CallFailure{"y must have one value per unit or per sampled unit"};
    if (!all_finite(cv)) throw CallFailure{"coordinates must be finite"};
    std::vector<char> used(nh, 0);
    for (int c : codes) {
      if (c < 1 || c > levels) throw CallFailure{"groups must hold codes from 1 to h"};
      used[static_cast<std::size_t>(c - 1)] = 1;
    }
    NamedList out({"units", "y", "pi", "coords", "groups", "used"});
    SEXP units_r = guarded([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(m)); });
    out.set(0, units_r);
    SEXP y_r = guarded([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(m)); });
    out.set(1, y_r);
    SEXP pi_r = guarded([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(m)); });
    out.set(2, pi_r);
    SEXP rows_r = guarded([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(m * nd)); });
    out.set(3, rows_r);
    SEXP groups_r = guarded([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(codes.size() != 0 ? m : 0)); });
    out.set(4, groups_r);
    out.set(5, make_logical_vector(used));
    int* units_to = INTEGER(units_r);
    double* y_to = REAL(y_r);
    double* pi_to = REAL(pi_r);
    double* rows_to = REAL(rows_r);
    int* groups_to = INTEGER(groups_r);
    // The sampled units in unit order, found by one scan; then their values
    // are gathered (values given per sampled unit come in that order), with
    // many independent reads in flight rather than one per scanned stretch.
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Runs of units outside the sample are passed over a block at a time.
      while (i + kBlock <= n && !any_true(s.data() + i)) i += kBlock;
      if (i >= n) break;
      if (s[i] == TRUE) units_to[k++] = static_cast<int>(i + 1);
    }
    const bool per_unit = yv.size() == n;
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = static_cast<std::size_t>(units_to[j] - 1);
      y_to[j] = per_unit ? yv[i] : yv[j];
      pi_to[j] = piv[i];
    }
    for (std::size_t c = 0; c < nd; ++c) {
      const double* column = cv.data() + c * n;
      for (std::size_t j = 0; j < m; ++j) rows_to[j * nd + c] = column[units_to[j] - 1];
    }
    if (!codes.empty()) {
      for (std::size_t j = 0; j < m; ++j) groups_to[j] = codes[static_cast<std::size_t>(units_to[j] - 1)];
    }
    // Each sampled unit's y must be finite and its pi in (0, 1].
    for (std::size_t j = 0; j < m; ++j) {
      if (!std::isfinite(y_to[j])) throw CallFailure{"a sampled unit's y is not finite"};
      if (!(pi_to[j] > 0.0 && pi_to[j] <= 1.0)) throw CallFailure{"a sampled unit's pi is not in (0, 1]"};
    }
    return out.finish();
  });
}

extern "C" SEXP wrap__stratum_labels_rs(SEXP x) {
  return run_routine("stratum_labels_rs", [&]() -> SEXP {
    const Labels labels = read_labels(x);
    // Distinct labels in order of first appearance: the first few in a
    // small set, all of them in the table once there are more.
    SmallKeys few;
    KeyTable table(16);
    bool many = false;
    std::size_t missing = 0;
    std::uint64_t last = 0;
    bool have_last = false;
    const std::uint64_t na = labels.missing_key();
    labels.each([&](std::size_t, std::uint64_t key) {
      if (key == na) {
        ++missing;
        return;
      }
      if (!many) {
        if (few.find(key) < few.size()) return;
        if (!few.full()) {
          few.add(key);
          return;
        }
        for (std::size_t j = 0; j < few.size(); ++j) table.add(few.key(j));
        many = true;
      }
      if (have_last && key == last) return;
      table.add(key);
      last = key;
      have_last = true;
    });
    if (!many) {
      for (std::size_t j = 0; j < few.size(); ++j) table.add(few.key(j));
    }
    if (labels.strings != nullptr && !addresses_compare_as_text(table)) {
      throw CallFailure{"x holds text in more than one encoding"};
    }
    NamedList out({"values", "missing"});
    const std::size_t u = table.size();
    SEXP values = guarded([&] { return Rf_allocVector(labels.type, static_cast<R_xlen_t>(u)); });
    out.set(0, values);
    out.set(1, make_double_scalar(static_cast<double>(missing)));
    if (labels.strings != nullptr) {
      guarded([&] {
        for (std::size_t i = 0; i < u; ++i) {
          SEXP label = reinterpret_cast<SEXP>(static_cast<std::uintptr_t>(table.key(i)));
          SET_STRING_ELT(values, static_cast<R_xlen_t>(i), label);
        }
        return R_NilValue;
      });
    } else {
      int* to = labels.type == LGLSXP ? LOGICAL(values) : INTEGER(values);
      for (std::size_t i = 0; i < u; ++i) to[i] = static_cast<int>(static_cast<std::uint32_t>(table.key(i)));
    }
    return out.finish();
  });
}

extern "C" SEXP wrap__stratum_codes_rs(SEXP x, SEXP levels) {
  return run_routine("stratum_codes_rs", [&]() -> SEXP {
    const Labels labels = read_labels(x);
    const Labels order = read_labels(levels);
    if (order.type != labels.type) throw CallFailure{"x and levels must be of one type"};
    KeyTable table(order.n);
    for (std::size_t g = 0; g < order.n; ++g) {
      if (order.key(g) == order.missing_key() || table.add(order.key(g)) != g) {
        throw CallFailure{"levels must be distinct, without NA"};
      }
    }
    SEXP out = guarded([&] { return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(labels.n)); });
    int* to = INTEGER(out);
    // Each label's 1-based place among the levels: among a few levels by
    // comparing with each, among more by the table, where a run of equal
    // labels looks its level up once. NA is never a level.
    bool unknown = false;
    if (order.n <= SmallKeys::kCapacity) {
      SmallKeys few;
      for (std::size_t g = 0; g < order.n; ++g) few.add(order.key(g));
      labels.each([&](std::size_t i, std::uint64_t key) {
        const std::size_t g = few.find(key);
        unknown |= g == order.n;
        to[i] = static_cast<int>(g + 1);
      });
    } else {
      std::uint64_t last = 0;
      int last_code = 0;
      labels.each([&](std::size_t i, std::uint64_t key) {
        if (last_code == 0 || key != last) {
          const std::size_t g = table.lookup(key);
          unknown |= g == order.n;
          last = key;
          last_code = static_cast<int>(g + 1);
        }
        to[i] = last_code;
      });
    }
    if (unknown) throw CallFailure{"x holds a label that is not among the levels"};
    return out;
  });
}
