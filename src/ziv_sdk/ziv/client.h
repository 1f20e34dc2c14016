// ZivClient: the client core shared by the control-plane client and the LUM
// client. It builds a request once (request id, endpoint, headers, date,
// signature) and sends it with retries and exponential back-off, replaying
// the body byte for byte on every attempt. Each retry carries a fresh date
// and signature (the same request id), so a retry after a wait, or after a
// "RequestExpired" answer, is not refused for the age of its signature.
//
// Thread-safe: a client is immutable after construction; any number of tasks
// may call SendRequest at once, each with its own request and response.
#ifndef TARN_ZIV_SDK_ZIV_CLIENT_H_
#define TARN_ZIV_SDK_ZIV_CLIENT_H_

#include <memory>
#include <string>

#include "utils/clock.h"
#include "ziv_sdk/auth/auth.h"
#include "ziv_sdk/http/http.h"
#include "ziv_sdk/ziv/error.h"
#include "ziv_sdk/ziv/request.h"
#include "ziv_sdk/ziv/response.h"
#include "ziv_sdk/ziv/retry.h"

namespace tarn::ziv {

// "ziv-sdk-cpp/0.9.21/<runtime>/linux/amd64"
const std::string& DEFAULT_USER_AGENT();
// The same with the agent's version, 1.0.6.
const std::string& AGENT_USER_AGENT();

struct ZivClientConfiguration {
  std::string Endpoint;
  std::string ProxyUrl;
  std::string Region;
  std::string UserAgent;
  std::shared_ptr<const ZivCredentials> Credentials;  // null = anonymous
  std::shared_ptr<const SignOptions> SignOption;
  std::shared_ptr<const RetryPolicy> Retry;
  int ConnectionTimeoutInMillis = 1200000;
  bool CnameEnabled = false;
  std::string BackupEndpoint;
  bool RedirectDisabled = false;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual const ZivClientConfiguration& GetZivClientConfig() const = 0;
  virtual ZivError SendRequest(ZivRequest& request, ZivResponse& response) const = 0;
  virtual ZivError SendRequestFromBytes(ZivRequest& request, ZivResponse& response,
                                        std::shared_ptr<const std::string> bytes) const = 0;
};

class ZivClient : public Client {
 public:
  // transport null = the process-wide HTTP client, initialised (once per
  // process) with this configuration's RedirectDisabled. The clock gives the
  // "x-ziv-date" and the back-off sleeps. Transport and clock must outlive
  // the client.
  explicit ZivClient(ZivClientConfiguration config, http::HttpTransport* transport = nullptr,
                     Clock& clock = SystemClock());

  const ZivClientConfiguration& GetZivClientConfig() const override { return config_; }
  ZivError SendRequest(ZivRequest& request, ZivResponse& response) const override;
  ZivError SendRequestFromBytes(ZivRequest& request, ZivResponse& response,
                                std::shared_ptr<const std::string> bytes) const override;

  void buildHttpRequest(ZivRequest& request) const;

 private:
  // Sets "x-ziv-date" to now and signs the request with it (when the client
  // has credentials).
  void dateAndSign(ZivRequest& request) const;
  ZivError sendLoop(ZivRequest& request, ZivResponse& response,
                    const std::shared_ptr<const std::string>* bytes) const;

  const ZivClientConfiguration config_;
  ZivV1Signer signer_;
  http::HttpTransport* transport_;
  Clock* clock_;
};

}  // namespace tarn::ziv

#endif  // TARN_ZIV_SDK_ZIV_CLIENT_H_
