// The send loop: build once, then attempt, parse, decide, back off, replay.
#include "ziv_sdk/ziv/client.h"

#include "utils/fmt.h"
#include "ziv_sdk/util/util.h"

namespace tarn::ziv {
namespace {

// Clang also defines __GNUC__, so it has to be tested first or it would be reported as g++.
std::string RuntimeVersion() {
#if defined(__clang__)
  return std::string("clang") + __clang_version__;
#elif defined(__GNUC__)
  return "g++" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "c++";
#endif
}

// With version "0.9.21" and the fallback runtime "c++" this gives
// "ziv-sdk-cpp/0.9.21/c++/linux/amd64".
std::string UserAgent(const std::string& version) {
  return "ziv-sdk-cpp/" + version + "/" + RuntimeVersion() + "/linux/amd64";
}

// Closes the caller's body stream when the call ends, whatever the outcome.
struct CloseOnExit {
  std::shared_ptr<ReadCloser> stream;
  ~CloseOnExit() {
    if (stream) stream->Close();
  }
};

}  // namespace

// Built on the first call and then shared, so the returned reference stays valid and does not
// depend on the initialization order of other statics.
const std::string& DEFAULT_USER_AGENT() {
  static const std::string kUA = UserAgent("0.9.21");
  return kUA;
}

const std::string& AGENT_USER_AGENT() {
  static const std::string kUA = UserAgent("1.0.6");
  return kUA;
}

ZivClient::ZivClient(ZivClientConfiguration config, http::HttpTransport* transport, Clock& clock)
    : config_(std::move(config)), transport_(transport), clock_(&clock) {
  // A transport passed in is used as it is and must outlive the client; the redirect setting is
  // applied here only when the default one is chosen.
  if (transport_ == nullptr) {
    http::HttpClientOptions options;
    options.redirectDisabled = config_.RedirectDisabled;
    http::InitClient(options);
    // The process-wide pool is shared; its redirect rule is per client.
    transport_ = &http::DefaultHttpClient(config_.RedirectDisabled);
  }
}

// Fills in the request id, endpoint and protocol only where the request has none. The order
// matters: the Host header is read after the endpoint is set, and signing comes last so that the
// signer sees the finished headers.
void ZivClient::buildHttpRequest(ZivRequest& req) const {
  if (req.RequestId().empty()) req.SetRequestId(NewUUID());
  req.SetHeader("x-ziv-request-id", req.RequestId());
  if (req.Host().empty()) req.SetEndpoint(config_.Endpoint);
  if (req.Protocol().empty()) req.SetProtocol("http");
  if (!config_.ProxyUrl.empty()) req.SetProxyUrl(config_.ProxyUrl);
  // Integer division drops the fraction: 1500 ms becomes 1.
  req.SetTimeout(config_.ConnectionTimeoutInMillis / 1000);
  req.SetHeader("Host", req.Host());
  req.SetHeader("User-Agent", config_.UserAgent);
  dateAndSign(req);
}

// Runs before the first attempt and again before each retry, so a long backoff does not leave an
// old date or signature on the request.
void ZivClient::dateAndSign(ZivRequest& req) const {
  const int64_t now = clock_->NowUnix();
  req.SetHeader("x-ziv-date", FormatISO8601Date(now));
  if (config_.Credentials) {
    // "Now" is read once, so the signing date is the date the request carries.
    signer_.SignAt(&req, config_.Credentials.get(), config_.SignOption.get(), now);
  }
}

ZivError ZivClient::SendRequest(ZivRequest& request, ZivResponse& response) const {
  if (request.ClientError()) return *request.ClientError();
  buildHttpRequest(request);
  // Takes its own reference to the original stream now, because sendLoop may replace the request's
  // body stream with a tee or an in-memory copy.
  CloseOnExit closer{request.BodyStream()};
  // A header that would split the request is refused before anything is sent.
  if (std::string bad = http::InvalidHeaderError(request.Headers()); !bad.empty()) {
    return ZivClientError{bad};
  }
  return sendLoop(request, response, nullptr);
}

// Hands sendLoop the shared bytes instead of a stream: each attempt gets a new reader over the
// same buffer, so nothing is rewound or copied.
ZivError ZivClient::SendRequestFromBytes(ZivRequest& request, ZivResponse& response,
                                         std::shared_ptr<const std::string> bytes) const {
  if (request.ClientError()) return *request.ClientError();
  buildHttpRequest(request);
  if (std::string bad = http::InvalidHeaderError(request.Headers()); !bad.empty()) {
    return ZivClientError{bad};
  }
  return sendLoop(request, response, &bytes);
}

// Ends in one of three ways: an answer that is not a failure, a failure the policy will not retry,
// or a body that cannot be recovered for replay. The retries counter is 0 during the first
// attempt, so a message reporting 2 retries means three attempts were made.
ZivError ZivClient::sendLoop(ZivRequest& req, ZivResponse& resp,
                             const std::shared_ptr<const std::string>* bytes) const {
  const RetryPolicy& retry = config_.Retry ? *config_.Retry : *DEFAULT_RETRY_POLICY();
  for (int retries = 0;; ++retries) {
    // A body that may be sent again: an in-memory stream is rewound to where
    // this attempt starts; any other stream is copied while it is sent.
    std::shared_ptr<TeeReader> tee;
    BytesReader* replay = nullptr;
    size_t replayFrom = 0;
    if (bytes != nullptr) {
      // Asking the policy with no failure tells whether retries are possible at all; if not, the
      // stream is sent directly without the cost of a copy.
      req.SetBodyStream(std::make_shared<BytesReader>(*bytes));
    } else if (req.BodyStream() && retry.ShouldRetry(nullptr, 0)) {
      replay = dynamic_cast<BytesReader*>(req.BodyStream().get());
      if (replay != nullptr) {
        // The start need not be 0: a body that is a window over bytes 100 to 300 of a buffer must
        // be rewound to 100.
        replayFrom = replay->position();
      } else {
        tee = std::make_shared<TeeReader>(req.BodyStream());
        req.SetBodyStream(tee);
      }
    }

    Result<http::HttpResponse> r = transport_->Execute(req);
    ZivError failure;
    if (!r.ok()) {
      // A transport failure is wrapped with the retry count when given up on, whereas a service
      // error is returned unchanged.
      failure = ZivError::Transport(r.status().message());
      if (!retry.ShouldRetry(&failure, retries)) {
        return ZivClientError{Sprintf("execute http request failed! Retried %d times, error: %v",
                                      retries, r.status().message())};
      }
    } else {
      resp.SetHttpResponse(std::move(r).value());
      ParseResponse(resp);
      if (!resp.IsFail()) return ZivError();
      failure = *resp.ServiceError();
      if (!retry.ShouldRetry(&failure, retries)) return failure;
    }
    // The counter has not been incremented yet, so the first delay is computed for 0.
    clock_->SleepFor(retry.GetDelayBeforeNextRetryInMillis(&failure, retries));

    if (replay != nullptr) {
      replay->Seek(replayFrom);
    } else if (tee) {
      // The failed attempt may have stopped partway through the body, so the unread rest is
      // drained to get all the bytes. The next pass then finds a BytesReader and rewinds it, so
      // the stream is copied only once.
      Result<std::string> all = tee->DrainAndTake();
      if (!all.ok()) {
        return ZivClientError{Sprintf("execute http request failed! Retried %d times, error: %v",
                                      retries, all.status().message())};
      }
      req.SetBodyStream(std::make_shared<BytesReader>(std::move(all).value()));
    }
    // Only the date and signature are renewed; the request id stays the same across attempts.
    dateAndSign(req);
  }
}

}  // namespace tarn::ziv
