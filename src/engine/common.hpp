// Shared vocabulary of the engine: the failure type every operation returns,
// a result wrapper, a read-only view over caller memory and the internal
// invariant check.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace larkspur {

// The failure of an engine operation. Its message reaches the R user unchanged.
struct EngineError {
  std::string message;
};

// Either the value of an operation or its EngineError.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(EngineError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const EngineError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, EngineError> state_;
};

// Outcome of a check that yields nothing but may fail.
using Status = std::optional<EngineError>;

inline EngineError engine_error(std::string message) { return EngineError{std::move(message)}; }

// A read-only view of contiguous values owned by someone else (R's memory,
// or a std::vector that outlives the view).
template <class T>
class Span {
 public:
  Span() = default;
  Span(const T* data, std::size_t size) : data_(data), size_(size) {}
  Span(const std::vector<T>& v) : data_(v.data()), size_(v.size()) {}  // NOLINT: implicit on purpose

  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  std::vector<T> to_vector() const { return std::vector<T>(data_, data_ + size_); }

 private:
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

// A broken internal invariant: something no input can cause. It aborts the
// current call (the binding layer reports it as an R error) instead of the
// process. An empty text means the failure carries no message of its own.
class InternalFailure : public std::exception {
 public:
  InternalFailure(std::string text, const char* file, int line)
      : text_(std::move(text)), file_(file), line_(line) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }

 private:
  std::string text_;
  const char* file_;
  int line_;
};

}  // namespace larkspur

#define LARKSPUR_CHECK(cond, text)                                   \
  do {                                                                \
    if (!(cond)) throw ::larkspur::InternalFailure((text), __FILE__, __LINE__); \
  } while (0)
