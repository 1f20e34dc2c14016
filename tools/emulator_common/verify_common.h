// What the source stores' signature verifiers share: the request as it came
// off the wire, the verdict, and small digest and text helpers. The
// verifiers are written from the stores' published signing rules, never from
// the client's signer, so that a mistake on either side shows as a refusal.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_VERIFY_COMMON_H_
#define TARN_TOOLS_EMULATOR_COMMON_VERIFY_COMMON_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tools_common {

// One request as received.
struct SignedRequest {
  std::string method;
  std::string target;  // raw request target: the path and query exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in any case, in order
  std::string body;
};

struct VerifyOutcome {
  bool ok = false;
  int status = 403;      // HTTP status of a refusal
  std::string code;      // the store's error code of a refusal
  std::string message;   // why, without secrets
  std::string accessKey;
  // The texts the server signed, for the error document of a mismatch
  // (they hold no secret); empty when the check stopped earlier.
  std::string canonicalRequest;
  std::string stringToSign;
};

// Every value of the header `name` (compared without case), in order.
std::vector<std::string> HeaderValues(const SignedRequest& req, std::string_view name);
// The first value of the header `name`, if sent.
std::optional<std::string> FirstHeader(const SignedRequest& req, std::string_view name);

std::string AsciiLower(std::string_view s);
// Lower-case hex of bytes.
std::string HexEncode(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
// Raw digests.
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);
// Equality that takes the same time for every pair of texts of one length.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Splits a raw target into its path and its query (without the '?').
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target);
// Percent-decoding of one component ('+' stays '+'); nullopt on a malformed escape.
std::optional<std::string> DecodePercent(std::string_view in);

// "Tue, 15 Dec 2026 10:36:40 GMT" -> Unix seconds.
std::optional<int64_t> ParseHttpDate(std::string_view text);

VerifyOutcome Refusal(std::string code, std::string message, int status = 403);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_VERIFY_COMMON_H_
