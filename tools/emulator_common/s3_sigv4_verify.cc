// Signature Version 4 check of the S3 emulator (see s3_sigv4_verify.h).
#include "emulator_common/s3_sigv4_verify.h"

#include <cctype>
#include <utility>

#include "emulator_common/sigv4_family.h"

namespace tools_common {
namespace {

// The unsigned parameter matters: std::isalnum is undefined for negative values, which a plain
// char from 0x80 up could become.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Lower-case digits give -1 on purpose: S3CanonicalUri must refuse "%2f"-style escapes, as the
// signed form uses upper-case hex.
int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Expects decoded bytes. A '%' is itself escaped, so passing "%20" gives "%2520". The unsigned
// loop variable keeps c >> 4 within 0 to 15, the range of the digit table.
std::string S3UriEncode(std::string_view bytes, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (Unreserved(c) || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Checks the path and returns it unchanged instead of repairing it: "/a%20b" passes, while
// "/a%7Eb" is refused because '~' must be sent raw.
std::optional<std::string> S3CanonicalUri(std::string_view rawPath) {
  if (rawPath.empty() || rawPath[0] != '/') return std::nullopt;
  for (size_t i = 0; i < rawPath.size(); ++i) {
    const auto c = static_cast<unsigned char>(rawPath[i]);
    if (c == '%') {
      // Both digits must exist: in "/a%4" the '%' is at index 2 and the size is 4, so index 4 is
      // already outside.
      if (i + 2 >= rawPath.size()) return std::nullopt;
      const int hi = UpperHexValue(rawPath[i + 1]);
      const int lo = UpperHexValue(rawPath[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const auto decoded = static_cast<unsigned char>(hi * 16 + lo);
      if (Unreserved(decoded) || decoded == '/') return std::nullopt;
      // Steps over the two digits; the loop's own increment passes the '%'.
      i += 2;
    } else if (!Unreserved(c) && c != '/') {
      return std::nullopt;
    }
  }
  return std::string(rawPath);
}

std::optional<std::string> S3CanonicalQuery(std::string_view rawQuery) {
  auto decoded = DecodedQuery(rawQuery);
  if (!decoded) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  // Decoding first and encoding again brings different spellings of one query to the same text.
  // The pairs are encoded before the sort because the signing rules order them by their encoded
  // form.
  for (const auto& [k, v] : *decoded) pairs.emplace_back(S3UriEncode(k, false), S3UriEncode(v, false));
  return JoinSortedPairs(std::move(pairs), false);
}

bool S3CanonicalRequest(const SignedRequest& req, const std::vector<std::string>& signedHeaders,
                        std::string_view payloadHash, std::string* out, std::string* error) {
  return SigV4CanonicalRequest(kS3SigV4, req, signedHeaders, payloadHash, out, error);
}

std::string S3StringToSign(std::string_view amzDate, std::string_view scope,
                           std::string_view canonicalRequest) {
  return SigV4StringToSign(kS3SigV4, amzDate, scope, canonicalRequest);
}

std::string S3Signature(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service, std::string_view stringToSign) {
  // The service comes from the caller, not from kS3SigV4, which supplies the key prefix and the
  // terminator.
  return SigV4Signature(kS3SigV4, secret, date, region, service, stringToSign);
}

std::string S3AuthorizationFor(const SignedRequest& req, const std::vector<std::string>& signedHeaders,
                               const std::string& accessKey, const std::string& secretKey,
                               const std::string& region) {
  return SigV4AuthorizationFor(kS3SigV4, req, signedHeaders, accessKey, secretKey, region);
}

VerifyOutcome VerifyS3SigV4(const SignedRequest& req, const S3VerifyConfig& config, int64_t now) {
  // All checks and their order live in VerifySigV4; this only binds the S3 variant and unpacks the
  // configuration.
  return VerifySigV4(kS3SigV4, req, config.credentials, config.region, config.maxSkewSeconds, now);
}

}  // namespace tools_common
