// ZivRequest: one HTTP call to the service's cloud (control plane or LUM)
// before and after signing: protocol, host and port, method, unencoded URI,
// query parameters, headers (one value per name), body and its length, the
// request id, and a client error found while building it (then it is never
// sent).
//
// Thread-compatible: a request belongs to one task.
#ifndef TARN_ZIV_SDK_ZIV_REQUEST_H_
#define TARN_ZIV_SDK_ZIV_REQUEST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ziv_sdk/ziv/body.h"
#include "ziv_sdk/ziv/error.h"
#include "ziv_sdk/ziv/stream.h"

namespace tarn::ziv {

class ZivRequest {
 public:
  // "http" when the endpoint has no scheme; the rest goes to SetHost.
  void SetEndpoint(const std::string& endpoint);
  // Host as given; a ":port" suffix sets the port; else 80/443 by protocol.
  void SetHost(const std::string& host);
  std::string Endpoint() const;  // protocol://host, or "" without a host

  const std::string& Protocol() const { return protocol_; }
  void SetProtocol(std::string p) { protocol_ = std::move(p); }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& Method() const { return method_; }
  void SetMethod(std::string m) { method_ = std::move(m); }
  const std::string& Uri() const { return uri_; }
  void SetUri(std::string u) { uri_ = std::move(u); }
  const std::string& ProxyUrl() const { return proxyUrl_; }
  void SetProxyUrl(std::string p) { proxyUrl_ = std::move(p); }
  int Timeout() const { return timeout_; }
  void SetTimeout(int seconds) { timeout_ = seconds; }

  const std::map<std::string, std::string>& Headers() const { return headers_; }
  // Empty when absent.
  std::string Header(const std::string& name) const;
  void SetHeader(const std::string& name, std::string value) { headers_[name] = std::move(value); }
  void SetHeaders(std::map<std::string, std::string> h) { headers_ = std::move(h); }

  const std::map<std::string, std::string>& Params() const { return params_; }
  void SetParam(const std::string& key, std::string value) { params_[key] = std::move(value); }
  void SetParams(std::map<std::string, std::string> p) { params_ = std::move(p); }
  // key=value for each parameter, both UriEncode'd (slash encoded), joined by "&".
  std::string QueryString() const;

  // Sets the stream and length = size; with size >= 1 also "Content-Md5" and
  // "Content-Length".
  void SetBody(const Body& body);
  const std::shared_ptr<ReadCloser>& BodyStream() const { return body_; }
  void SetBodyStream(std::shared_ptr<ReadCloser> s) { body_ = std::move(s); }
  int64_t Length() const { return length_; }
  void SetLength(int64_t n) { length_ = n; }
  // Largest successful answer body accepted (0: the transport's default).
  int64_t BodyLimit() const { return bodyLimit_; }
  void SetBodyLimit(int64_t n) { bodyLimit_ = n; }

  const std::string& RequestId() const { return requestId_; }
  void SetRequestId(std::string id) { requestId_ = std::move(id); }
  const std::optional<ZivClientError>& ClientError() const { return clientError_; }
  void SetClientError(ZivClientError e) { clientError_ = std::move(e); }

 private:
  std::string protocol_;
  std::string host_;
  int port_ = 0;
  std::string method_;
  std::string uri_;
  std::string proxyUrl_;
  int timeout_ = 0;
  std::map<std::string, std::string> headers_;
  std::map<std::string, std::string> params_;
  std::shared_ptr<ReadCloser> body_;
  int64_t length_ = 0;
  int64_t bodyLimit_ = 0;
  std::string requestId_;
  std::optional<ZivClientError> clientError_;
};

}  // namespace tarn::ziv

#endif  // TARN_ZIV_SDK_ZIV_REQUEST_H_
