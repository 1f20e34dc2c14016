// The Kodo emulator's management and private-download checks (see kodo_verify.h).
#include "emulator_common/kodo_verify.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tools_common {
namespace {

constexpr int64_t kMaxSkewSeconds = 15 * 60;

// Maps the standard Base64 alphabet to the URL one. The '=' padding stays, so KodoSign yields 28
// characters for the 20 HMAC bytes, the last being '='.
std::string ToUrlSafe(std::string s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// The media type of a Content-Type value: lower case, without parameters.
std::string MediaType(std::string_view contentType) {
  return AsciiLower(TrimBlanks(contentType.substr(0, contentType.find(';'))));
}

// "x-qiniu-meta-foo" -> "X-Qiniu-Meta-Foo".
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // Raises the first letter and those after a '-', and lowers the rest, so names that differ
    // only in case compare equal.
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The "X-Qiniu-<Name>" headers by canonical name, sorted; false when one
// comes twice (its value in the signing text would be ambiguous).
bool QiniuHeaders(const SignedRequest& req, std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  for (const auto& [name, value] : req.headers) {
    const std::string canonical = CanonicalName(name);
    if (canonical.size() <= 8 || canonical.compare(0, 8, "X-Qiniu-") != 0) continue;
    for (const auto& [seen, unused] : *out) {
      if (seen == canonical) return false;
    }
    out->emplace_back(canonical, value);
  }
  std::sort(out->begin(), out->end());
  return true;
}

// Status 401 for the refusals of these checks, except the 400 that VerifyKodoDownload gives an
// address of the wrong shape.
VerifyOutcome Unauthorized(const char* code, std::string message) {
  return Refusal(code, std::move(message), 401);
}

// "QBox AK:sign" or "Qiniu AK:sign".
struct KodoAuthorization {
  std::string scheme, accessKey, sign;
};
// Cuts at the first space, then requires exactly one ':' with text on both sides. The scheme is
// not judged here; VerifyKodoManagement does that.
std::optional<KodoAuthorization> ParseAuthorization(std::string_view value) {
  const size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  KodoAuthorization a;
  a.scheme = std::string(value.substr(0, space));
  const std::string_view cred = TrimBlanks(value.substr(space + 1));
  const size_t colon = cred.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == cred.size() ||
      cred.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  a.accessKey = std::string(cred.substr(0, colon));
  a.sign = std::string(cred.substr(colon + 1));
  return a;
}

// The Host header's text with its port written twice, when it names one.
std::optional<std::string> DoubledPort(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == host.size()) return std::nullopt;
  if (host.front() == '[' && host.find(']') > colon) return std::nullopt;  // inside an IPv6 literal
  const std::string_view port = host.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace

std::string KodoSign(std::string_view secret, std::string_view text) {
  return ToUrlSafe(Base64Encode(HmacSha1(secret, text)));
}

std::optional<std::string> KodoUrlSafeBase64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character over a multiple of four carries 6 bits, too few for a byte, so such a length is
  // malformed.
  if (text.size() % 4 == 1) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // acc collects 6 bits a character and gives up a byte once 8 are held. "YWI" is 24, 22, 8:
    // after two characters 12 bits give 97 ('a') and leave 4, the third gives 98 ('b') and the
    // last 2 bits are dropped. Bits already used shift out of the unsigned acc or are masked off.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> KodoDecodeEntry(std::string_view encoded) {
  const auto entry = KodoUrlSafeBase64Decode(encoded);
  if (!entry) return std::nullopt;
  // The first ':' divides, so the second part may hold more of them: "b:x:y" gives ("b", "x:y").
  const size_t colon = entry->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(entry->substr(0, colon), entry->substr(colon + 1));
}

std::string KodoQBoxSigningText(const SignedRequest& req) {
  std::string text = req.target + "\n";
  const auto contentType = FirstHeader(req, "Content-Type");
  // Only a form body is signed; the media type is compared without its parameters, so a charset
  // makes no difference.
  if (contentType && MediaType(*contentType) == "application/x-www-form-urlencoded") text += req.body;
  return text;
}

// host is a parameter because VerifyKodoManagement tries this text with the Host header as sent
// and with its port doubled. A bare GET of /x for host h gives "GET /x\nHost: h\n\n".
std::string KodoQiniuSigningText(const SignedRequest& req, std::string_view host) {
  std::string text = req.method + " " + req.target + "\nHost: " + std::string(host);
  const auto contentType = FirstHeader(req, "Content-Type");
  if (contentType) text += "\nContent-Type: " + *contentType;
  std::vector<std::pair<std::string, std::string>> qiniu;
  // The result is not looked at here: VerifyKodoManagement refuses repeated X-Qiniu-* headers
  // before it asks for this text. A false return would leave the list unsorted and cut short.
  QiniuHeaders(req, &qiniu);
  for (const auto& [name, value] : qiniu) text += "\n" + name + ": " + value;
  text += "\n\n";
  if (!req.body.empty() && (!contentType || MediaType(*contentType) != "application/octet-stream")) {
    text += req.body;
  }
  return text;
}

std::string KodoPrivateURL(std::string_view url, std::string_view accessKey,
                           std::string_view secretKey, int64_t deadline) {
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? "?e=" : "&e=";
  out += std::to_string(deadline);
  // The signature covers the address up to and including e, so the token has to be added after it.
  // An address ending in "/k" with deadline 100 is signed ending in "/k?e=100".
  const std::string sign = KodoSign(secretKey, out);
  return out + "&token=" + std::string(accessKey) + ":" + sign;
}

VerifyOutcome VerifyKodoManagement(const SignedRequest& req, const KodoVerifyConfig& config,
                                   int64_t now) {
  const auto authorization = FirstHeader(req, "Authorization");
  if (!authorization) return Unauthorized(kKodoUnsigned, "the request is not signed");
  const auto auth = ParseAuthorization(*authorization);
  if (!auth || (auth->scheme != "QBox" && auth->scheme != "Qiniu")) {
    return Unauthorized(kKodoMalformed, "the Authorization is not \"QBox AK:sign\" or \"Qiniu AK:sign\"");
  }
  const auto secret = config.credentials.find(auth->accessKey);
  if (secret == config.credentials.end()) {
    return Unauthorized(kKodoUnknownKey, "the access key is not known");
  }

  // A QBox request is settled here, before the date and Host are looked at, because its signing
  // text has neither.
  if (auth->scheme == "QBox") {
    const std::string text = KodoQBoxSigningText(req);
    if (!ConstantTimeEquals(KodoSign(secret->second, text), auth->sign)) {
      VerifyOutcome o = Unauthorized(kKodoMismatch, "the QBox signature does not match");
      o.stringToSign = text;
      return o;
    }
    return Accepted(auth->accessKey);
  }

  std::vector<std::pair<std::string, std::string>> qiniu;
  if (!QiniuHeaders(req, &qiniu)) {
    return Unauthorized(kKodoMalformed, "an X-Qiniu-* header is sent twice");
  }
  for (const auto& [name, value] : qiniu) {
    // The date is optional: its limits apply when the header is sent. The list has each name once,
    // so at most one entry is checked.
    if (name != "X-Qiniu-Date") continue;
    const auto signedAt = ParseCompactDate(value);
    if (!signedAt) return Unauthorized(kKodoMalformed, "X-Qiniu-Date is not YYYYMMDDTHHMMSSZ");
    if (Skewed(*signedAt, now, kMaxSkewSeconds)) {
      return Unauthorized(kKodoSkewed, "X-Qiniu-Date is more than 15 minutes away from the store's clock");
    }
  }
  const auto host = FirstHeader(req, "Host");
  if (!host) return Unauthorized(kKodoMalformed, "the request has no Host header");
  const std::string text = KodoQiniuSigningText(req, *host);
  if (ConstantTimeEquals(KodoSign(secret->second, text), auth->sign)) return Accepted(auth->accessKey);
  // Second try, for a client whose signed Host line repeats the port. If it fails too, the refusal
  // below reports the text with Host as sent.
  if (const auto doubled = DoubledPort(*host)) {
    if (ConstantTimeEquals(KodoSign(secret->second, KodoQiniuSigningText(req, *doubled)), auth->sign)) {
      return Accepted(auth->accessKey);
    }
  }
  VerifyOutcome o = Unauthorized(kKodoMismatch, "the Qiniu signature does not match");
  o.stringToSign = text;
  return o;
}

VerifyOutcome VerifyKodoDownload(const SignedRequest& req, std::string_view scheme,
                                 const KodoVerifyConfig& config, int64_t now) {
  const std::string_view query = SplitTarget(req.target).second;
  if (query.empty()) return Unauthorized(kKodoUnsigned, "the address carries no download token");
  const std::vector<std::string_view> items = SplitOn(query, '&');
  std::vector<std::string_view> names;
  for (std::string_view item : items) names.push_back(item.substr(0, item.find('=')));
  // A missing token is reported as unsigned before the shape of the query is judged, so an
  // ordinary query does not get the 400 below.
  if (std::find(names.begin(), names.end(), "token") == names.end()) {
    return Unauthorized(kKodoUnsigned, "the address carries no download token");
  }
  // Order counts: the signed part is cut off right before the token, so token must come last and e
  // before it.
  if (items.size() != 2 || names[0] != "e" || names[1] != "token") {
    return Refusal(kKodoBadRequest,
                   "a private download address has exactly the parameters e and then token", 400);
  }
  const std::string_view deadlineText = items[0].substr(2);
  int64_t deadline = 0;
  if (deadlineText.empty() || deadlineText.size() > 12 ||
      !std::all_of(deadlineText.begin(), deadlineText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Unauthorized(kKodoMalformed, "e is not a decimal deadline");
  }
  for (char c : deadlineText) deadline = deadline * 10 + (c - '0');
  const size_t eq = items[1].find('=');
  // Decoding comes before the split at ':', so a token whose ':' was sent as %3A is read alike.
  const auto token = DecodePercent(eq == std::string_view::npos ? std::string_view() : items[1].substr(eq + 1));
  const size_t colon = token ? token->find(':') : std::string::npos;
  if (!token || colon == std::string::npos || colon == 0 || colon + 1 == token->size()) {
    return Unauthorized(kKodoMalformed, "the token is not AK:sign");
  }
  const std::string accessKey = token->substr(0, colon);
  const auto secret = config.credentials.find(accessKey);
  if (secret == config.credentials.end()) {
    return Unauthorized(kKodoUnknownKey, "the access key is not known");
  }
  const auto host = FirstHeader(req, "Host");
  if (!host) return Unauthorized(kKodoMalformed, "the request has no Host header");
  // Takes off the token item and the '&' before it: the 19 characters of "/k?e=100&token=AK:s"
  // lose 10 + 1, leaving "/k?e=100". The raw target is used, so escapes in the path count as sent.
  const std::string_view beforeToken =
      std::string_view(req.target).substr(0, req.target.size() - items[1].size() - 1);
  const std::string signedURL = std::string(scheme) + "://" + *host + std::string(beforeToken);
  if (!ConstantTimeEquals(KodoSign(secret->second, signedURL), token->substr(colon + 1))) {
    VerifyOutcome o = Unauthorized(kKodoMismatch, "the download token does not match the address");
    o.stringToSign = signedURL;
    return o;
  }
  // Expiry is judged after the signature, so an altered e shows as a mismatch, not as expired. A
  // deadline equal to now still passes.
  if (deadline < now) return Unauthorized(kKodoExpired, "the download token is out of date");
  return Accepted(accessKey);
}

}  // namespace tools_common
