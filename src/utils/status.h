// Results as values: a Status is either OK or an error carrying a text;
// Result<T> is either a value or an error Status. Neither throws.
#ifndef TARN_UTILS_STATUS_H_
#define TARN_UTILS_STATUS_H_

#include <optional>
#include <string>
#include <utility>

#include "utils/fmt.h"

namespace tarn {

class Status {
 public:
  Status() = default;  // OK
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }
  template <typename... Args>
  static Status Errorf(std::string_view format, const Args&... args) {
    return Status(Sprintf(format, args...));
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return !failed_; }  // true when OK
  const std::string& message() const { return message_; }
  // The error text, or "<nil>" for OK (as %s and %v print it).
  std::string ToString() const { return failed_ ? message_ : "<nil>"; }

  bool operator==(const Status& o) const {
    return failed_ == o.failed_ && message_ == o.message_;
  }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

// A value or an error. Access to value() on an error is a programming fault.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    if (status_.ok()) status_ = Status::Error("Result constructed from OK status");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace tarn

#endif  // TARN_UTILS_STATUS_H_
