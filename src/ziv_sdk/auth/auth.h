// Credentials, signing options and the version-1 request signer that adds
// the "ziv-auth-v1" Authorization header to a built request.
//
// Thread-safe: the signer keeps no state; credentials and options are only
// read, so any number of tasks may sign at once with the same ones.
#ifndef TARN_ZIV_SDK_AUTH_AUTH_H_
#define TARN_ZIV_SDK_AUTH_AUTH_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ziv_sdk/ziv/request.h"

namespace tarn::ziv {

struct ZivCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;  // never sent, logged or put in an error text
  std::string SessionToken;     // sent as "x-ziv-security-token" when set
};

// {"host", "content-length", "content-type", "content-md5"}
const std::set<std::string>& DEFAULT_HEADERS_TO_SIGN();
inline constexpr int DEFAULT_EXPIRE_SECONDS = 1800;

struct SignOptions {
  std::set<std::string> HeadersToSign = DEFAULT_HEADERS_TO_SIGN();
  int64_t Timestamp = 0;  // seconds; 0 = now
  int ExpireSeconds = DEFAULT_EXPIRE_SECONDS;
};

class Signer {
 public:
  virtual ~Signer() = default;
  virtual void Sign(ZivRequest* request, const ZivCredentials* credentials,
                    const SignOptions* options) const = 0;
};

class ZivV1Signer : public Signer {
 public:
  // Leaves the request unsigned when request or credentials are absent.
  void Sign(ZivRequest* request, const ZivCredentials* credentials,
            const SignOptions* options) const override;
  // The same, with `now` (Unix seconds) as the current time when the
  // options carry no Timestamp of their own.
  void SignAt(ZivRequest* request, const ZivCredentials* credentials, const SignOptions* options,
              int64_t now) const;
};

// The canonical forms, exposed for tests.
std::string getCanonicalURIPath(const std::string& path);
std::string getCanonicalQueryString(const std::map<std::string, std::string>& params);
// Canonical header lines joined by "\n"; fills signedHeaders (sorted).
std::string getCanonicalHeaders(const std::map<std::string, std::string>& headers,
                                const std::set<std::string>& headersToSign,
                                std::vector<std::string>* signedHeaders);

}  // namespace tarn::ziv

#endif  // TARN_ZIV_SDK_AUTH_AUTH_H_
