// The error values of the target-store request pipeline. An operation returns
// a ZivError that is either absent (success), a ZivClientError (a problem on
// this side: a bad argument, a failed transport, an unreadable body), a
// ZivServiceError (an answer with status 400 or above), or another error (a
// JSON body that does not decode, a stream that ends early). ZivResult<T>
// carries a value or such an error.
//
// Thread-safe: plain values.
#ifndef TARN_ZIV_SDK_ZIV_ERROR_H_
#define TARN_ZIV_SDK_ZIV_ERROR_H_

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarn::ziv {

struct ZivClientError {
  std::string Message;
  std::string ToString() const { return Message; }
};

struct ZivServiceError {
  std::string Code;
  std::string Message;
  std::string RequestId;
  int StatusCode = 0;
  // "[Code: C; Message: M; RequestId: R]"
  std::string ToString() const;
};

// Texts of a stream that ends before the announced size.
inline constexpr const char* kErrEOF = "EOF";
inline constexpr const char* kErrUnexpectedEOF = "unexpected EOF";

class ZivError {
 public:
  // kTransport marks a failure of the HTTP exchange itself; the send loop
  // retries it and reports it to callers as a ZivClientError.
  enum class Kind { kNone, kClient, kService, kTransport, kOther };

  ZivError() = default;
  ZivError(ZivClientError e) : kind_(Kind::kClient), client_(std::move(e)) {}     // NOLINT
  ZivError(ZivServiceError e) : kind_(Kind::kService), service_(std::move(e)) {}  // NOLINT
  static ZivError Client(std::string message) { return ZivClientError{std::move(message)}; }
  static ZivError Other(std::string text) { return ZivError(Kind::kOther, std::move(text)); }
  static ZivError Transport(std::string text) {
    return ZivError(Kind::kTransport, std::move(text));
  }

  bool ok() const { return kind_ == Kind::kNone; }
  Kind kind() const { return kind_; }
  const ZivClientError* AsClientError() const {
    return kind_ == Kind::kClient ? &client_ : nullptr;
  }
  const ZivServiceError* AsServiceError() const {
    return kind_ == Kind::kService ? &service_ : nullptr;
  }
  // The error's text; "<nil>" when there is no error.
  std::string ToString() const;

 private:
  ZivError(Kind k, std::string text) : kind_(k), other_(std::move(text)) {}
  Kind kind_ = Kind::kNone;
  ZivClientError client_;
  ZivServiceError service_;
  std::string other_;
};

// A value or a (non-absent) ZivError. value() on an error is a programming fault.
template <typename T>
class ZivResult {
 public:
  ZivResult(T value) : value_(std::move(value)) {}        // NOLINT
  ZivResult(ZivError error) : error_(std::move(error)) {  // NOLINT
    if (error_.ok()) error_ = ZivError::Other("ZivResult constructed from an absent error");
  }
  ZivResult(ZivClientError e) : ZivResult(ZivError(std::move(e))) {}   // NOLINT
  ZivResult(ZivServiceError e) : ZivResult(ZivError(std::move(e))) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  const ZivError& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  ZivError error_;
};

}  // namespace tarn::ziv

#endif  // TARN_ZIV_SDK_ZIV_ERROR_H_
