/*
 * Carries either a result or a one-line failure text. Expected<T> holds a variant of the value and
 * a Failure, and Status records only whether a step failed and its text. fail() builds the Failure
 * that both convert from implicitly, so a function can return fail(...) or a value directly.
 */
#pragma once
// A value or the one-line text of a failure: the way failures travel through the program.

#include <string>
#include <utility>
#include <variant>

namespace parlevo {

struct Failure {
  std::string text;
};

inline Failure fail(std::string text) {
  return Failure{std::move(text)};
}

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Reading the value of a failed Expected throws std::bad_variant_access from std::get, so check
  // ok() first.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(state_).text; }

 private:
  std::variant<T, Failure> state_;
};

// Success without a value, or a failure text.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Failure failure) : error_(std::move(failure.text)), failed_(true) {}

  static Status success() { return {}; }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace parlevo
