// The "ziv-auth-v1" signer and its canonical forms.
#include "ziv_sdk/auth/auth.h"

#include <algorithm>

#include "utils/strings.h"
#include "ziv_sdk/util/util.h"

namespace tarn::ziv {

// The names are lower case because getCanonicalHeaders looks up lower-cased header names in this
// set.
const std::set<std::string>& DEFAULT_HEADERS_TO_SIGN() {
  static const std::set<std::string> kSet = {ToLower("Host"), ToLower("Content-Length"),
                                             ToLower("Content-Type"), ToLower("Content-Md5")};
  return kSet;
}

// One leading slash is taken off and put back, so "a/b" and "/a/b" both give "/a/b". Slashes
// inside the path stay unescaped.
std::string getCanonicalURIPath(const std::string& path) {
  if (path.empty()) return "/";
  std::string_view rest = path;
  if (rest.front() == '/') rest.remove_prefix(1);
  std::string canonical = "/";
  canonical += UriEncode(rest, false);
  return canonical;
}

std::string getCanonicalQueryString(const std::map<std::string, std::string>& params) {
  if (params.empty()) return "";
  std::vector<std::string> entries;
  entries.reserve(params.size());
  for (const auto& [k, v] : params) {
    if (ToLower(k) == "authorization") continue;
    entries.push_back(UriEncode(k, true) + "=" + UriEncode(v, true));
  }
  // Sorting must follow the encoding and joining, because the map's order can differ: key "a"
  // comes before "a-" in the map, but "a-=" sorts before "a=" since "-" is below "=".
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '&';
    out += entries[i];
  }
  return out;
}

// Appends to signedHeaders without clearing it, so pass an empty vector. Names in headersToSign
// must be lower case to match.
std::string getCanonicalHeaders(const std::map<std::string, std::string>& headers,
                                const std::set<std::string>& headersToSign,
                                std::vector<std::string>* signedHeaders) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : headers) {
    std::string lower = ToLower(name);
    if (lower == "authorization") continue;
    bool take = headersToSign.count(lower) > 0 ||
                (StartsWith(lower, "x-ziv-") && lower != "x-ziv-request-id");
    if (!take) continue;
    entries.push_back(UriEncode(lower, true) + ":" + UriEncode(TrimSpace(value), true));
    signedHeaders->push_back(lower);
  }
  // The map orders names by their original case, so the lower-cased entries need a sort of their
  // own.
  std::sort(entries.begin(), entries.end());
  std::sort(signedHeaders->begin(), signedHeaders->end());
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '\n';
    out += entries[i];
  }
  return out;
}

void ZivV1Signer::Sign(ZivRequest* request, const ZivCredentials* credentials,
                       const SignOptions* options) const {
  SignAt(request, credentials, options, NowUTCSeconds());
}

void ZivV1Signer::SignAt(ZivRequest* request, const ZivCredentials* credentials,
                         const SignOptions* options, int64_t now) const {
  if (request == nullptr || credentials == nullptr) return;
  static const SignOptions kDefaults;
  if (options == nullptr) options = &kDefaults;

  // A nonzero Timestamp in the options wins over now.
  std::string signDate = FormatISO8601Date(options->Timestamp != 0 ? options->Timestamp : now);
  if (!credentials->SessionToken.empty()) {
    // The token must be set before the canonical headers are built: its "x-ziv-" name makes it one
    // of the signed headers.
    request->SetHeader("x-ziv-security-token", credentials->SessionToken);
  }
  std::string prefix = "ziv-auth-v1/" + credentials->AccessKeyId + "/" + signDate + "/" +
                       std::to_string(options->ExpireSeconds);
  // The prefix is the message of this first HMAC, and its result, not the secret itself, keys the
  // HMAC over the canonical request. Date and expiry are thereby bound into the signature.
  std::string signingKey = HmacSha256Hex(credentials->SecretAccessKey, prefix);

  std::vector<std::string> signedNames;
  // getCanonicalHeaders also fills signedNames here, which the list below depends on.
  std::string canonical =
      request->Method() + "\n" + getCanonicalURIPath(request->Uri()) + "\n" +
      getCanonicalQueryString(request->Params()) + "\n" +
      getCanonicalHeaders(request->Headers(), options->HeadersToSign, &signedNames);
  std::string signature = HmacSha256Hex(signingKey, canonical);
  std::string signedHeaders;
  for (size_t i = 0; i < signedNames.size(); ++i) {
    if (i) signedHeaders += ';';
    signedHeaders += signedNames[i];
  }
  // Signing again replaces the value cleanly, as an Authorization header from an earlier attempt
  // is left out of the canonical headers.
  request->SetHeader("Authorization", prefix + "/" + signedHeaders + "/" + signature);
}

}  // namespace tarn::ziv
