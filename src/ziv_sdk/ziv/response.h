// ZivResponse: the answer to one call, with the service error parsed from an
// answer of status 400 or above, and the JSON decoding of a success body.
//
// Thread-compatible: a response belongs to one task.
#ifndef TARN_ZIV_SDK_ZIV_RESPONSE_H_
#define TARN_ZIV_SDK_ZIV_RESPONSE_H_

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "ziv_sdk/http/http.h"
#include "ziv_sdk/ziv/error.h"

namespace tarn::ziv {

class ZivResponse {
 public:
  int StatusCode() const { return statusCode_; }
  const std::string& StatusText() const { return statusText_; }
  const std::string& RequestId() const { return requestId_; }
  const std::string& DebugId() const { return debugId_; }
  const ZivServiceError* ServiceError() const { return serviceError_ ? &*serviceError_ : nullptr; }
  std::chrono::microseconds ElapsedTime() const { return http_.elapsed; }
  bool IsFail() const { return statusCode_ >= 400; }
  // The body stream (in memory); the caller closes it on success.
  const std::shared_ptr<MemoryBody>& Body() const { return http_.body; }
  std::string Header(const std::string& name) const { return http_.Header(name); }
  std::map<std::string, std::string> Headers() const { return http_.Headers(); }

  void SetHttpResponse(http::HttpResponse r);
  const http::HttpResponse& HttpResponse() const { return http_; }

  // Decodes the body as one JSON value and closes it, also on failure.
  ZivError ParseJsonBody(nlohmann::json* target);

 private:
  friend void ParseResponse(ZivResponse& response);
  int statusCode_ = 0;
  std::string statusText_;
  std::string requestId_;
  std::string debugId_;
  http::HttpResponse http_;
  std::optional<ZivServiceError> serviceError_;
};

// Fills status, ids and, for a status of 400 or above, the service error
// (reading and closing the body).
void ParseResponse(ZivResponse& response);

}  // namespace tarn::ziv

#endif  // TARN_ZIV_SDK_ZIV_RESPONSE_H_
