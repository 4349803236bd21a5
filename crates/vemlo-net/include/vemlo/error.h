// Error values shared by every component.
//
// Fallible operations return Result<T>: either a value or an Error. An Error
// carries the message that callers show verbatim (the displayed text is the
// message alone) and, where there is one, the underlying cause (an operating
// system, TLS or database error text) for diagnostics.
//
// Plain values: no ownership beyond their strings, safe to move between
// threads, no exceptions thrown by any accessor except misuse (value() of an
// error, error() of a value), which is a programming fault and asserts.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vemlo {

struct Error {
  std::string message;  // displayed text
  std::string cause;    // underlying cause, empty when there is none

  Error() = default;
  explicit Error(std::string msg, std::string why = {})
      : message(std::move(msg)), cause(std::move(why)) {}

  // The displayed text is the message alone; the cause is for logs and tests.
  const std::string& text() const noexcept { return message; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  // An empty error; Asio's coroutine machinery needs default-constructible
  // results. Never returned by an operation.
  Result() : state_(std::in_place_index<1>) {}
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& {
    assert(failed_);
    return error_;
  }
  Error&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace vemlo
