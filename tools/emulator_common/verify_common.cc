// Helpers shared by the source stores' verifiers (see verify_common.h).
#include "emulator_common/verify_common.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace tools_common {
namespace {

// Provides the stateless building blocks from which a verifier checks a request: header lookup,
// digests, strict parsing of dates, credentials and queries, and ready-made verdicts. Parsers
// report bad input through nullopt or false, and the caller turns that into a refusal. Digests
// come back as raw bytes in a string, which may hold NULs, so they pass through hex or Base64
// encoding before they appear as text. Several splitters return views into the caller's text,
// which must outlive them.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 lies outside 0..15, so a caller can detect a bad digit by its sign.
  return -1;
}

}  // namespace

std::vector<std::string> HeaderValues(const SignedRequest& req, std::string_view name) {
  std::vector<std::string> out;
  const std::string want = AsciiLower(name);
  for (const auto& [k, v] : req.headers) {
    if (AsciiLower(k) == want) out.push_back(v);
  }
  return out;
}

std::optional<std::string> FirstHeader(const SignedRequest& req, std::string_view name) {
  const std::string want = AsciiLower(name);
  for (const auto& [k, v] : req.headers) {
    // A header sent with an empty value yields an empty string, not nullopt, so callers can tell
    // it from an absent one.
    if (AsciiLower(k) == want) return v;
  }
  return std::nullopt;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Iterating as unsigned char keeps the shift non-negative, so both table indexes stay in 0..15:
  // 0xAF gives 10 and 15, written "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. Five input bytes need 4 * ((5
  // + 2) / 3) = 8 characters, so 9 are allocated and the resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha1(), key, data);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length test comes first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  // Only the first '?' separates: "/a?b?c" gives "/a" and "b?c". "/a" and "/a?" both give an empty
  // query.
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string> DecodePercent(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must lie inside the text. For "%4", i + 2 is 2 and the size is 2, so the escape
    // is refused before reading past the end.
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The output is not scanned again, so "%252F"
    // becomes "%2F".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  const std::string s(text);
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops where its format ends, so the NUL test refuses trailing text.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

VerifyOutcome Refusal(std::string code, std::string message, int status) {
  VerifyOutcome o;
  o.status = status;
  o.code = std::move(code);
  o.message = std::move(message);
  return o;
}

VerifyOutcome Accepted(std::string accessKey) {
  VerifyOutcome ok;
  ok.ok = true;
  ok.status = 200;
  ok.accessKey = std::move(accessKey);
  return ok;
}

VerifyOutcome SignatureMismatch() {
  return Refusal("SignatureDoesNotMatch",
                 "The request signature we calculated does not match the signature you provided. "
                 "Check your key and signing method.");
}

VerifyOutcome TimeTooSkewed() {
  return Refusal("RequestTimeTooSkewed",
                 "The difference between the request time and the current time is too large.");
}

bool Skewed(int64_t signedAt, int64_t now, int64_t maxSkewSeconds) {
  // Both limits are inclusive: with now 10000 and a skew of 900, times from 9100 to 10900 pass and
  // 10901 is skewed.
  return signedAt > now + maxSkewSeconds || signedAt < now - maxSkewSeconds;
}

std::string Sha1(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    // Without a separator `at` is npos and substr takes all that is left. Empty pieces are kept,
    // so "a,,b" gives three pieces and an empty text gives one.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ";") + name;
  return out;
}

std::optional<int64_t> ParseCompactDate(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  // strptime alone tolerates blanks and shorter numbers, so the fixed layout is enforced digit by
  // digit first.
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  const std::string t(text);
  std::tm tm{};
  const char* end = strptime(t.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

bool ParseAuthParams(std::string_view value, const std::vector<std::string_view>& names,
                     std::vector<std::optional<std::string_view>>* out, std::string* error) {
  out->assign(names.size(), std::nullopt);
  for (std::string_view part : SplitOn(value, ',')) {
    part = TrimBlanks(part);
    const size_t eq = part.find('=');
    // A part without '=' is mapped to the same end iterator as an unknown name, so one test below
    // refuses both. An empty part, as after a trailing comma, fails this way too.
    const auto slot = eq == std::string_view::npos
                          ? names.end()
                          : std::find(names.begin(), names.end(), part.substr(0, eq));
    // A filled slot means the name came twice, which is refused rather than letting one value win.
    // On failure `out` may already hold earlier parts.
    if (slot == names.end() || (*out)[static_cast<size_t>(slot - names.begin())].has_value()) {
      *error = "the Authorization header is malformed";
      return false;
    }
    (*out)[static_cast<size_t>(slot - names.begin())] = part.substr(eq + 1);
  }
  return true;
}

std::string CredentialScope::Scope() const {
  return date + "/" + region + "/" + service + "/" + terminator;
}

bool ParseCredentialScope(std::string_view credential, CredentialScope* out) {
  const std::vector<std::string_view> parts = SplitOn(credential, '/');
  // Exactly five parts are required, so an access key containing '/' is refused. The other four
  // may be empty here; comparing them with the expected scope is left to the caller.
  if (parts.size() != 5 || parts[0].empty()) return false;
  out->accessKey = parts[0];
  out->date = parts[1];
  out->region = parts[2];
  out->service = parts[3];
  out->terminator = parts[4];
  return true;
}

std::optional<std::vector<std::pair<std::string, std::string>>> DecodedQuery(
    std::string_view rawQuery, bool (*keep)(std::string_view name)) {
  std::vector<std::pair<std::string, std::string>> out;
  if (rawQuery.empty()) return out;
  // Splitting comes before decoding so that an escaped separator stays data: "a=1%262" is one
  // pair, "a" and "1&2".
  for (std::string_view item : SplitOn(rawQuery, '&')) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    auto name = DecodePercent(item.substr(0, eq));
    // With a filter, a name that cannot be decoded is skipped instead of failing the whole query;
    // without one it reaches the nullopt below.
    if (keep != nullptr && (!name || !keep(*name))) continue;
    auto value = DecodePercent(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string JoinSortedPairs(std::vector<std::pair<std::string, std::string>> pairs, bool bareEmptyValues) {
  // Pairs order by name, then by value, so repeated names also get a fixed order. Names and values
  // are joined as given, so any encoding must be done beforehand.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k;
    if (!v.empty() || !bareEmptyValues) out += "=" + v;
  }
  return out;
}

bool IsListedSubresource(std::string_view name, std::span<const std::string_view> names) {
  // "response-" is nine characters long, and substr simply returns less for a shorter name.
  return name.substr(0, 9) == "response-" || std::find(names.begin(), names.end(), name) != names.end();
}

void AppendSubresources(std::vector<std::pair<std::string, std::string>> params, std::string* resource) {
  std::sort(params.begin(), params.end());
  // An empty list leaves the resource untouched, without a stray '?'.
  for (size_t i = 0; i < params.size(); ++i) {
    *resource += i == 0 ? '?' : '&';
    *resource += params[i].first;
    if (!params[i].second.empty()) *resource += "=" + params[i].second;
  }
}

}  // namespace tools_common
