// The COS emulator's "q-sign" check (see cos_verify.h).
#include "emulator_common/cos_verify.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "emulator_common/s3_sigv4_verify.h"

namespace tools_common {
namespace {

// "start;end" in Unix seconds, start <= end.
std::optional<std::pair<int64_t, int64_t>> ParseWindow(std::string_view text) {
  // Splits at the first ';', so "100;200" gives (100, 200), while a second ';' lands in the end
  // text and fails its digit check. Empty halves and signs fail too.
  const size_t semi = text.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<int64_t> {
    // Twelve digits stay far below the int64_t limit, so the sum below cannot overflow.
    if (s.empty() || s.size() > 12) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const auto start = number(text.substr(0, semi));
  const auto end = number(text.substr(semi + 1));
  if (!start || !end || *start > *end) return std::nullopt;
  return std::make_pair(*start, *end);
}

// Names of a signed list: lower case, URI-encoded form, sorted, no repeats.
bool WellFormedList(const std::vector<std::string>& names) {
  // Comparing neighbours with >= checks order and repeats in one pass: "date", "host" passes,
  // "host", "host" does not. An empty list is well formed. VerifyCos relies on this order for its
  // binary search.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || names[i] != AsciiLower(names[i]) || (i > 0 && names[i - 1] >= names[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The result is 40 hex characters, and CosSignature takes that text itself as the HMAC key, not
// the 20 bytes it stands for.
std::string CosSignKey(std::string_view secret, std::string_view keyTime) {
  return HexEncode(HmacSha1(secret, keyTime));
}

// Pairs are encoded before sorting, so the order is that of the signed form, by name and then by
// value. For "b=2&A=1" the result is "a=1&b=2" and *paramList is "a;b". A repeated parameter puts
// its name in the list twice, which VerifyCos then refuses.
std::optional<std::string> CosHttpParameters(std::string_view rawQuery, std::string* paramList) {
  const auto decoded = DecodedQuery(rawQuery);
  if (!decoded) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : *decoded) {
    // Lower-casing after encoding also lowers the hex digits of the name's escapes; the value
    // keeps the encoder's case.
    pairs.emplace_back(AsciiLower(S3UriEncode(name, false)), S3UriEncode(value, false));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  paramList->clear();
  for (const auto& [k, v] : pairs) {
    // The '=' makes out non-empty after the first pair, even for an empty name, so this one test
    // decides the separator of both strings.
    if (!out.empty()) {
      out += '&';
      *paramList += ';';
    }
    out += k + "=" + v;
    *paramList += k;
  }
  return out;
}

std::optional<std::string> CosHttpHeaders(const SignedRequest& req, const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& name : names) {
    // A listed name is the encoded, lower-cased header name; header names
    // are tokens, which encoding leaves as they are.
    bool found = false;
    for (const auto& [k, v] : req.headers) {
      if (AsciiLower(S3UriEncode(k, false)) == name) {
        pairs.emplace_back(name, S3UriEncode(TrimBlanks(v), false));
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return JoinSortedPairs(std::move(pairs), false);
}

std::string CosHttpString(std::string_view method, std::string_view decodedPath, std::string_view parameters,
                          std::string_view headers) {
  // An empty part keeps its line: a GET of /k with no parameters and only host signed gives
  // "get\n/k\n\nhost=...\n".
  return AsciiLower(method) + "\n" + std::string(decodedPath) + "\n" + std::string(parameters) + "\n" +
         std::string(headers) + "\n";
}

std::string CosStringToSign(std::string_view signTime, std::string_view httpString) {
  return "sha1\n" + std::string(signTime) + "\n" + HexEncode(Sha1(httpString)) + "\n";
}

std::string CosSignature(std::string_view signKey, std::string_view stringToSign) {
  return HexEncode(HmacSha1(signKey, stringToSign));
}

std::string CosAuthorizationFor(const SignedRequest& req, const std::vector<std::string>& headerNames,
                                const std::string& secretId, const std::string& secretKey,
                                const std::string& keyTime) {
  const auto [rawPath, rawQuery] = SplitTarget(req.target);
  std::string paramList;
  const std::optional<std::string> path = DecodePercent(rawPath);
  const std::optional<std::string> parameters = CosHttpParameters(rawQuery, &paramList);
  std::vector<std::string> names = headerNames;
  // VerifyCos demands a sorted q-header-list, so the caller may pass the names in any order, but
  // not twice.
  std::sort(names.begin(), names.end());
  const std::optional<std::string> headers = CosHttpHeaders(req, names);
  if (!path || !parameters || !headers) return "";
  std::string headerList;
  for (const std::string& n : names) headerList += (headerList.empty() ? "" : ";") + n;
  const std::string stringToSign = CosStringToSign(keyTime, CosHttpString(req.method, *path, *parameters, *headers));
  return "q-sign-algorithm=sha1&q-ak=" + secretId + "&q-sign-time=" + keyTime + "&q-key-time=" + keyTime +
         "&q-header-list=" + headerList + "&q-url-param-list=" + paramList +
         "&q-signature=" + CosSignature(CosSignKey(secretKey, keyTime), stringToSign);
}

// Checks run from the header's form to the key, the windows, the lists, the request and the
// signature, and the first failure decides the refusal. The signature is recomputed last from the
// request itself, with the times and header names that the Authorization states.
VerifyOutcome VerifyCos(const SignedRequest& req, const CosVerifyConfig& config, int64_t now) {
  const std::optional<std::string> authorization = FirstHeader(req, "authorization");
  if (!authorization) return Refusal("AccessDenied", "Access Denied (the request is not signed)");
  std::map<std::string, std::string> fields;
  for (std::string_view part : SplitOn(TrimBlanks(*authorization), '&')) {
    const size_t eq = part.find('=');
    // Splitting at the first '=' keeps any later '=' in the value. emplace reports false for a
    // name already present, so a repeated field is refused instead of one value silently winning.
    if (eq == std::string_view::npos || !fields.emplace(part.substr(0, eq), part.substr(eq + 1)).second) {
      return Refusal("AccessDenied", "the Authorization header is malformed");
    }
  }
  static const char* const kRequired[] = {"q-sign-algorithm", "q-ak",           "q-sign-time",
                                          "q-key-time",       "q-header-list",  "q-url-param-list",
                                          "q-signature"};
  for (const char* name : kRequired) {
    if (fields.count(name) == 0) return Refusal("AccessDenied", std::string("the Authorization lacks ") + name);
  }
  // All the required names are present here, so a different size means an extra field. From here
  // on fields[...] finds an existing entry and adds nothing.
  if (fields.size() != std::size(kRequired)) return Refusal("AccessDenied", "the Authorization header is malformed");
  if (fields["q-sign-algorithm"] != "sha1") return Refusal("AccessDenied", "q-sign-algorithm must be sha1");
  const auto secret = config.credentials.find(fields["q-ak"]);
  if (secret == config.credentials.end()) {
    return Refusal("InvalidAccessKeyId", "The SecretId you provided does not exist in our records.");
  }

  // Both ends are inclusive: "100;200" passes at now 100 and 200, is refused as too early at 99
  // and has expired at 201.
  for (const char* name : {"q-key-time", "q-sign-time"}) {
    const auto window = ParseWindow(fields[name]);
    if (!window) return Refusal("AccessDenied", std::string(name) + " is not \"start;end\" in Unix seconds");
    if (window->first > now) {
      return Refusal("RequestTimeTooSkewed", std::string(name) + " starts after the current time.");
    }
    if (window->second < now) return Refusal("AccessDenied", "Request has expired (" + std::string(name) + ").");
  }

  std::vector<std::string> headerNames;
  if (!fields["q-header-list"].empty()) {
    for (std::string_view n : SplitOn(fields["q-header-list"], ';')) headerNames.emplace_back(n);
  }
  std::vector<std::string> paramNames;
  if (!fields["q-url-param-list"].empty()) {
    for (std::string_view n : SplitOn(fields["q-url-param-list"], ';')) paramNames.emplace_back(n);
  }
  if (!WellFormedList(headerNames) || !WellFormedList(paramNames)) {
    return Refusal("AccessDenied", "q-header-list and q-url-param-list must be lower-case names, sorted, "
                                   "without repeats");
  }
  if (config.requireHost && !std::binary_search(headerNames.begin(), headerNames.end(), "host")) {
    return Refusal("AccessDenied", "the host header must be signed");
  }
  const std::optional<std::string> headers = CosHttpHeaders(req, headerNames);
  if (!headers) return Refusal("AccessDenied", "a header of q-header-list is not in the request");

  const auto [rawPath, rawQuery] = SplitTarget(req.target);
  std::string sentParams;
  const std::optional<std::string> parameters = CosHttpParameters(rawQuery, &sentParams);
  const std::optional<std::string> path = DecodePercent(rawPath);
  if (!parameters || !path) return Refusal("InvalidURI", "Couldn't parse the specified URI.", 400);
  // sentParams is sorted and encoded as the list must be, so plain string equality catches a
  // parameter missing from either side. For "?b=2&a=1" the field must be "a;b".
  if (sentParams != fields["q-url-param-list"]) {
    return Refusal("AccessDenied", "q-url-param-list does not name exactly the query's parameters");
  }

  const std::string httpString = CosHttpString(req.method, *path, *parameters, *headers);
  const std::string stringToSign = CosStringToSign(fields["q-sign-time"], httpString);
  // The two times enter at different places: q-key-time derives the key, q-sign-time is a line of
  // the signed text. They may differ.
  const std::string expected = CosSignature(CosSignKey(secret->second, fields["q-key-time"]), stringToSign);
  if (!ConstantTimeEquals(fields["q-signature"], expected)) {
    VerifyOutcome o = Refusal("SignatureDoesNotMatch",
                              "The Signature you specified is invalid.");
    // The rebuilt texts go back with the refusal, so that a client's own can be compared with
    // them.
    o.canonicalRequest = httpString;
    o.stringToSign = stringToSign;
    return o;
  }
  return Accepted(secret->first);
}

}  // namespace tools_common
