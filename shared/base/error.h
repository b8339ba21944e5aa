// The error value every package returns: a shared, immutable object with a
// text form, or null for success. Library errors (vtserr) derive from
// ErrorValue; plain errors carry only their text. Thread-safe: values never
// change after they are made.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace vyr {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The text form of the error.
  virtual std::string Error() const = 0;
};

// Null means success.
using error = std::shared_ptr<const ErrorValue>;

// A plain error whose text form is `text`.
error NewError(std::string text);

// The text form of `err`; "<nil>" for success, as the console forms print it.
std::string ErrorText(const error& err);

// A value together with the error of the operation that made it. `value` is
// meaningful only when `err` is null.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}                       // NOLINT: implicit on purpose
  Result(error e) : err(std::move(e)) {}                     // NOLINT: implicit on purpose
  Result(T v, error e) : value(std::move(v)), err(std::move(e)) {}
  // Any error kind that converts to `error` (a library error, say), so it
  // can be returned as it is.
  template <class E>
    requires(std::is_convertible_v<E, error> && !std::is_same_v<std::decay_t<E>, error> &&
             !std::is_convertible_v<E, T>)
  Result(E&& e) : err(std::forward<E>(e)) {}  // NOLINT: implicit on purpose

  bool ok() const { return err == nullptr; }
};

}  // namespace vyr
