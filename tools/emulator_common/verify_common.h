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
#include <span>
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
// The verdict of an accepted request.
VerifyOutcome Accepted(std::string accessKey);
// The refusals every store words alike.
VerifyOutcome SignatureMismatch();
VerifyOutcome TimeTooSkewed();
// Whether signedAt lies more than maxSkewSeconds away from now.
bool Skewed(int64_t signedAt, int64_t now, int64_t maxSkewSeconds);

std::string Sha1(std::string_view data);
// Without leading and trailing blanks (spaces and tabs).
std::string_view TrimBlanks(std::string_view s);
// The pieces of s between the separators (one piece for a text without one).
std::vector<std::string_view> SplitOn(std::string_view s, char sep);
// Names joined with ';'.
std::string JoinNames(const std::vector<std::string>& names);
// YYYYMMDDTHHMMSSZ -> Unix seconds.
std::optional<int64_t> ParseCompactDate(std::string_view text);

// "Name=value" parts separated by ',' (blanks around each part tolerated),
// each name one of `names` and at most once: out[i] is the value of
// names[i], if sent. False, with a reason, on another shape.
bool ParseAuthParams(std::string_view value, const std::vector<std::string_view>& names,
                     std::vector<std::optional<std::string_view>>* out, std::string* error);

// A credential "AK/DATE/REGION/SERVICE/TERMINATOR".
struct CredentialScope {
  std::string accessKey, date, region, service, terminator;
  // "DATE/REGION/SERVICE/TERMINATOR".
  std::string Scope() const;
};
// False unless it has five parts and a non-empty access key.
bool ParseCredentialScope(std::string_view credential, CredentialScope* out);

// The names and values of a raw query, each decoded once; nullopt on a
// malformed escape. Empty items ("a&&b") are skipped. With a filter, only
// the parameters whose decoded name it accepts are kept (and only their
// values need be well formed).
std::optional<std::vector<std::pair<std::string, std::string>>> DecodedQuery(
    std::string_view rawQuery, bool (*keep)(std::string_view name) = nullptr);
// The pairs sorted and joined "k=v" with '&'; an empty value is written
// "k" alone when bareEmptyValues, else "k=".
std::string JoinSortedPairs(std::vector<std::pair<std::string, std::string>> pairs, bool bareEmptyValues);
// Whether a query parameter is a signed sub-resource: a "response-*"
// override or one of `names`.
bool IsListedSubresource(std::string_view name, std::span<const std::string_view> names);
// The sub-resources sorted and appended to a resource: '?' then "k" (empty
// value) or "k=v", joined with '&'.
void AppendSubresources(std::vector<std::pair<std::string, std::string>> params, std::string* resource);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_VERIFY_COMMON_H_
