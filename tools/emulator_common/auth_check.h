// The emulators' own check of the "ziv-auth-v1" Authorization header, written
// from the signing rules independently of the client's signer, so that a
// fault on either side shows as a refused request.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_AUTH_CHECK_H_
#define TARN_TOOLS_EMULATOR_COMMON_AUTH_CHECK_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tools_common {

struct AuthInput {
  std::string method;
  std::string target;  // raw request target: escaped path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string authorization;
};

struct AuthOutcome {
  bool ok = false;
  std::string code;     // error code when refused
  std::string message;  // error message when refused (no secrets)
  std::string accessKey;
};

// credentials: access key -> secret key. now: Unix seconds.
AuthOutcome CheckAuthorization(const AuthInput& in,
                               const std::map<std::string, std::string>& credentials, int64_t now,
                               int64_t maxSkewSeconds);

// Percent-decoding of one component; false on a malformed escape.
bool PercentDecode(const std::string& in, std::string* out);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_AUTH_CHECK_H_
