// LUM client construction and its two methods.
#include "ziv_sdk/services/lum/client.h"

namespace tarn::ziv::lum {

// The text is copied into an in-memory body whose size and MD5 are known before the request is
// built. The body is local and passed by address, which works because PutObject returns its result
// directly.
ZivResult<std::string> Client::PutObjectFromString(const std::string& bucket,
                                                   const std::string& object,
                                                   std::string_view content,
                                                   const PutObjectArgs* args) const {
  Body body = NewBodyFromString(content);
  return PutObject(*this, bucket, object, &body, args);
}

ZivResult<CompleteMultipartUploadResult> Client::CompleteMultipartUploadFromStruct(
    const std::string& bucket, const std::string& object, const std::string& uploadId,
    const CompleteMultipartUploadArgs& args) const {
  // The parts list becomes the JSON body, while args travels along separately because it also
  // holds UserMeta, Process and ContentCrc32.
  Body body = NewBodyFromBytes(MarshalCompleteBody(args));
  return CompleteMultipartUpload(*this, bucket, object, uploadId, &body, &args);
}

Result<std::shared_ptr<Client>> NewClientWithConfig(const LumClientConfiguration& config,
                                                    http::HttpTransport* transport, Clock& clock) {
  ZivClientConfiguration cfg;
  cfg.Endpoint = config.Endpoint.empty() ? DEFAULT_LUM_ENDPOINT : config.Endpoint;
  cfg.Region = "bj";
  cfg.UserAgent = DEFAULT_USER_AGENT();
  // One key without the other is an error. With both empty, Credentials stays null, which makes
  // dateAndSign set the date but skip the signer.
  if (!config.Ak.empty() || !config.Sk.empty()) {
    if (config.Ak.empty()) return Status::Error("accessKeyId should not be empty");
    if (config.Sk.empty()) return Status::Error("secretKey should not be empty");
    cfg.Credentials =
        std::make_shared<const ZivCredentials>(ZivCredentials{config.Ak, config.Sk, ""});
  }
  cfg.SignOption = std::make_shared<const SignOptions>();
  cfg.Retry = DEFAULT_RETRY_POLICY();
  // In milliseconds: buildHttpRequest divides by 1000, so each request gets a timeout of 1200.
  cfg.ConnectionTimeoutInMillis = 1200000;
  // A store request is meant (and signed) for the place it is sent to: a
  // redirect is never followed, whatever the caller asked.
  cfg.RedirectDisabled = true;
  // The client keeps the address of clock, so the clock must outlive it.
  return std::make_shared<Client>(std::move(cfg), transport, clock);
}

}  // namespace tarn::ziv::lum
