// Signature check shared by the emulators.
#include "emulator_common/auth_check.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace tools_common {
namespace {

// Decides whether a request's Authorization header was made with the secret of a known access key.
// CheckAuthorization splits the header, checks its date and lifetime, rebuilds a canonical text
// from the method, target and signed headers, and compares an HMAC over that text with the
// signature received. The first check that fails ends the work through Refuse, so the order of
// checks decides which error code a caller sees. The helpers keep no state between calls.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// RFC 3986 unreserved characters pass; everything else is %XX (upper case).
std::string Escape(const std::string& s, bool keepSlash) {
  std::string out;
  char tmp[4];
  // The unsigned type keeps bytes above 0x7F positive, so 0xC3 prints as %C3 and fits tmp with its
  // terminator.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(tmp, sizeof(tmp), "%%%02X", c);
      out += tmp;
    }
  }
  return out;
}

// Returns the 32-byte HMAC-SHA256 as 64 lower-case hex digits.
std::string HexHmac(const std::string& key, const std::string& msg) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  std::string hex;
  char tmp[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(tmp, sizeof(tmp), "%02x", mac[i]);
    hex += tmp;
  }
  return hex;
}

// Keeps empty fields and returns at least one element: "a//b" gives "a", "" and "b", and "" gives
// one empty string.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

bool ParseDate(const std::string& s, int64_t* out) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // strptime also takes fields without leading zeros; the length test refuses those, as
  // 2024-1-2T03:04:05Z has 18 characters, not 20.
  if (end == nullptr || *end != '\0' || s.size() != 20) return false;
  *out = static_cast<int64_t>(timegm(&tm));
  return true;
}

AuthOutcome Refuse(std::string code, std::string message) {
  AuthOutcome o;
  o.code = std::move(code);
  o.message = std::move(message);
  return o;
}

}  // namespace

// "+" stays as it is, not turned into a space. out is cleared before in is read, so the two must
// be different strings; after a failure out holds the part decoded so far.
bool PercentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    // Both digits must exist: "%41" gives "A", while "%4" at the end fails.
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    *out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

AuthOutcome CheckAuthorization(const AuthInput& in,
                               const std::map<std::string, std::string>& credentials, int64_t now,
                               int64_t maxSkewSeconds) {
  if (in.authorization.empty()) return Refuse("AccessDenied", "Authorization header is missing");
  std::vector<std::string> parts = Split(in.authorization, '/');
  // The fields are scheme, access key, date, lifetime in seconds, signed header names and
  // signature; a "/" inside any of them changes the count and is refused.
  if (parts.size() != 6 || parts[0] != "ziv-auth-v1") {
    return Refuse("InvalidAuthorization", "Authorization header is malformed");
  }
  const std::string& ak = parts[1];
  int64_t signTime = 0;
  if (!ParseDate(parts[2], &signTime)) {
    return Refuse("InvalidAuthorization", "Authorization date is malformed");
  }
  int64_t expire = 0;
  try {
    size_t used = 0;
    expire = std::stoll(parts[3], &used);
    // stoll stops at the first non-digit, so "60x" is caught by used being 2 of 3; the throw joins
    // the path for non-numeric and out-of-range text.
    if (used != parts[3].size() || expire <= 0) throw std::invalid_argument("expire");
  } catch (const std::exception&) {
    return Refuse("InvalidAuthorization", "Authorization expiration is malformed");
  }
  auto cred = credentials.find(ak);
  if (cred == credentials.end()) {
    return Refuse("InvalidAccessKeyId", "The access key id does not exist");
  }
  // The last second still counts: signed at 1000 for 60 seconds, a request passes at 1060 and is
  // refused at 1061.
  if (now > signTime + expire) return Refuse("RequestExpired", "The signature has expired");
  if (signTime > now + maxSkewSeconds) {
    return Refuse("RequestTimeTooSkewed", "The signing time is too far in the future");
  }

  // Signed header names, sorted and each present in the request.
  std::vector<std::string> names =
      parts[4].empty() ? std::vector<std::string>{} : Split(parts[4], ';');
  std::map<std::string, std::string> lowerHeaders;
  // emplace keeps the first value when two names differ only in case or repeat.
  for (const auto& [k, v] : in.headers) lowerHeaders.emplace(Lower(k), v);
  if (std::find(names.begin(), names.end(), "host") == names.end()) {
    return Refuse("SignatureDoesNotMatch", "the host header must be signed");
  }
  // Every x-ziv- header except the request id must be covered, so one added or left out of the
  // list after signing is refused.
  for (const auto& [k, v] : lowerHeaders) {
    if (k.rfind("x-ziv-", 0) == 0 && k != "x-ziv-request-id" &&
        std::find(names.begin(), names.end(), k) == names.end()) {
      return Refuse("SignatureDoesNotMatch", "header " + k + " must be signed");
    }
  }
  std::vector<std::string> headerLines;
  for (const std::string& n : names) {
    auto it = lowerHeaders.find(n);
    // Names must be listed in lower case; "Host" is refused even if the header is present.
    if (n != Lower(n) || it == lowerHeaders.end()) {
      return Refuse("SignatureDoesNotMatch", "signed header " + n + " is missing");
    }
    headerLines.push_back(Escape(n, false) + ":" + Escape(Trim(it->second), false));
  }
  std::sort(headerLines.begin(), headerLines.end());

  // Path and query from the raw target.
  std::string rawPath = in.target, rawQuery;
  size_t q = in.target.find('?');
  if (q != std::string::npos) {
    rawPath = in.target.substr(0, q);
    rawQuery = in.target.substr(q + 1);
  }
  std::string path;
  if (!PercentDecode(rawPath, &path)) return Refuse("InvalidURI", "malformed path escape");
  // Decoding and escaping again gives one spelling per path, so "%7E" and "~" sign alike. One
  // leading slash is dropped here because canonicalUri already starts with it.
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  std::string canonicalUri = "/";
  canonicalUri += Escape(path, true);

  std::vector<std::string> queryPairs;
  if (!rawQuery.empty()) {
    for (const std::string& item : Split(rawQuery, '&')) {
      if (item.empty()) continue;
      size_t eq = item.find('=');
      std::string k, v;
      if (!PercentDecode(item.substr(0, eq), &k) ||
          (eq != std::string::npos && !PercentDecode(item.substr(eq + 1), &v))) {
        return Refuse("InvalidURI", "malformed query escape");
      }
      if (Lower(k) == "authorization") continue;
      // A bare "listTask" becomes "listTask=", the same as an empty value.
      queryPairs.push_back(Escape(k, false) + "=" + Escape(v, false));
    }
  }
  std::sort(queryPairs.begin(), queryPairs.end());

  // Method, path, query and header lines are joined by line breaks; without a query its line
  // stays, empty.
  std::string canonical = in.method + "\n" + canonicalUri + "\n";
  for (size_t i = 0; i < queryPairs.size(); ++i) canonical += (i ? "&" : "") + queryPairs[i];
  canonical += "\n";
  for (size_t i = 0; i < headerLines.size(); ++i) canonical += (i ? "\n" : "") + headerLines[i];

  std::string prefix = parts[0] + "/" + ak + "/" + parts[2] + "/" + parts[3];
  // The hex text of the first HMAC, not its raw bytes, keys the second. The prefix thus binds the
  // date and lifetime to the signature.
  std::string expected = HexHmac(HexHmac(cred->second, prefix), canonical);
  const std::string& got = parts[5];
  // Sizes are compared first because CRYPTO_memcmp reads got.size() bytes from both; its time does
  // not depend on where they differ.
  if (got.size() != expected.size() ||
      CRYPTO_memcmp(got.data(), expected.data(), got.size()) != 0) {
    return Refuse("SignatureDoesNotMatch",
                  "The request signature does not match the signature computed by the server");
  }
  AuthOutcome ok;
  ok.ok = true;
  ok.accessKey = ak;
  return ok;
}

}  // namespace tools_common
