// The Signature Version 4 family (see sigv4_family.h).
#include "emulator_common/sigv4_family.h"

#include <algorithm>
#include <utility>

#include "emulator_common/s3_sigv4_verify.h"
#include "emulator_common/tos_verify.h"

namespace tools_common {
namespace {

// Trimmed, with inner runs of blanks collapsed to one space.
std::string CanonicalHeaderValue(std::string_view v) {
  // Trimming first means that the loop never ends on a pending blank and never writes a leading
  // space.
  v = TrimBlanks(v);
  std::string out;
  bool blank = false;
  for (char c : v) {
    // A blank is only remembered here and written as one space before the next other character, so
    // tabs become spaces too.
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The Authorization header taken apart but not yet judged: scope, header order and signature are
// checked by VerifySigV4.
struct AuthorizationFields {
  CredentialScope credential;
  std::vector<std::string> signedHeaders;
  std::string signature;
};

// "<ALGORITHM> Credential=AK/DATE/REGION/SERVICE/TERMINATOR,
// SignedHeaders=a;b, Signature=HEX" (blanks after the commas optional).
bool ParseAuthorization(const SigV4Variant& v, std::string_view value, AuthorizationFields* f,
                        std::string* error) {
  // The length test guards the index that follows it. The space must come right after the
  // algorithm, so a longer name that merely starts with it is refused.
  if (value.substr(0, v.algorithm.size()) != v.algorithm || value.size() == v.algorithm.size() ||
      value[v.algorithm.size()] != ' ') {
    *error = "the authorization type is not " + std::string(v.algorithm);
    return false;
  }
  value.remove_prefix(v.algorithm.size() + 1);
  std::vector<std::optional<std::string_view>> params;
  // The results stand in the order of the names given here, so params[0] is the credential,
  // params[1] the header list and params[2] the signature.
  if (!ParseAuthParams(value, {"Credential", "SignedHeaders", "Signature"}, &params, error)) return false;
  if (!params[0] || !params[1] || !params[2]) {
    *error = "the Authorization header lacks Credential, SignedHeaders or Signature";
    return false;
  }
  if (!ParseCredentialScope(*params[0], &f->credential)) {
    *error = "the credential is not AK/DATE/REGION/" + std::string(v.service) + "/" +
             std::string(v.terminator);
    return false;
  }
  // The pieces are copied as they come. Empty names, as from "a;;b", are left for VerifySigV4 to
  // refuse.
  for (std::string_view name : SplitOn(*params[1], ';')) f->signedHeaders.emplace_back(name);
  f->signature = *params[2];
  return true;
}

}  // namespace

// S3 must be sent a payload hash header, and that header must be signed. A badly encoded path
// isn't an invalid URI here: it surfaces as SignatureDoesNotMatch when the canonical request
// fails. Designated initializers must keep the order in which SigV4Variant declares its members.
const SigV4Variant kS3SigV4 = {
    .algorithm = "AWS4-HMAC-SHA256",
    .service = "s3",
    .terminator = "aws4_request",
    .keyPrefix = "AWS4",
    .headerPrefix = "x-amz-",
    .dateHeader = "x-amz-date",
    .payloadHeader = "x-amz-content-sha256",
    .payloadHeaderRequired = true,
    .digestMismatchCode = "XAmzContentSHA256Mismatch",
    .unknownKeyMessage = "The AWS Access Key Id you provided does not exist in our records.",
    .requiredSignedHeader = "x-amz-content-sha256",
    .canonicalUri = &S3CanonicalUri,
    .pathError =
        "the request path is not in the form S3 signs (each byte other than A-Z a-z 0-9 - . _ ~ / "
        "as %XX with upper-case hex)",
    .badPathIsInvalidUri = false,
};

// Differs from S3 in behaviour as well as names: the payload header may be absent, in which case
// the body's own hash is signed; the date header is the one that must be signed; and a malformed
// path is answered with InvalidURI.
const SigV4Variant kTos4 = {
    .algorithm = "TOS4-HMAC-SHA256",
    .service = "tos",
    .terminator = "request",
    .keyPrefix = "",
    .headerPrefix = "x-tos-",
    .dateHeader = "x-tos-date",
    .payloadHeader = "x-tos-content-sha256",
    .payloadHeaderRequired = false,
    .digestMismatchCode = "BadDigest",
    .unknownKeyMessage = "The access key Id you provided does not exist in our records.",
    .requiredSignedHeader = "x-tos-date",
    .canonicalUri = &TosCanonicalUri,
    .pathError = "the request path holds a malformed escape",
    .badPathIsInvalidUri = true,
};

// Nullopt means that a required header is missing. A sent value is returned unexamined, so
// VerifySigV4 still has to check its form and compare it with the body.
std::optional<std::string> SigV4PayloadHash(const SigV4Variant& v, const SignedRequest& req) {
  std::optional<std::string> sent = FirstHeader(req, v.payloadHeader);
  if (sent || v.payloadHeaderRequired) return sent;
  return HexEncode(Sha256(req.body));
}

// Used both to sign and to verify, so the two sides can't drift apart. *out is written only on
// success, *error only on failure. Names in signedHeaders are copied as given and must already be
// lower case and sorted.
bool SigV4CanonicalRequest(const SigV4Variant& v, const SignedRequest& req,
                           const std::vector<std::string>& signedHeaders, std::string_view payloadHash,
                           std::string* out, std::string* error) {
  const auto [rawPath, rawQuery] = SplitTarget(req.target);
  const std::optional<std::string> uri = v.canonicalUri(rawPath);
  if (!uri) {
    *error = v.pathError;
    return false;
  }
  const std::optional<std::string> query = S3CanonicalQuery(rawQuery);
  if (!query) {
    *error = "the query holds a malformed escape";
    return false;
  }
  std::string headers;
  for (const std::string& name : signedHeaders) {
    // A header sent several times becomes one line with its values in the order returned, joined
    // by a bare comma: values "1" and "2" of x-amz-meta-a give "x-amz-meta-a:1,2".
    const std::vector<std::string> values = HeaderValues(req, name);
    if (values.empty()) {
      *error = "the signed header " + name + " is not in the request";
      return false;
    }
    headers += name + ":";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) headers += ',';
      headers += CanonicalHeaderValue(values[i]);
    }
    // Each header line ends itself, so the extra newline added after the block below produces the
    // empty line that the format requires before the list of names.
    headers += '\n';
  }
  *out = req.method + "\n" + *uri + "\n" + *query + "\n" + headers + "\n" + JoinNames(signedHeaders) +
         "\n" + std::string(payloadHash);
  return true;
}

// The canonical request enters only as its hash, so this text has four lines however large the
// request is.
std::string Hmac4StringToSign(std::string_view algorithm, std::string_view date, std::string_view scope,
                              std::string_view canonicalRequest) {
  return std::string(algorithm) + "\n" + std::string(date) + "\n" + std::string(scope) + "\n" +
         HexEncode(Sha256(canonicalRequest));
}

std::string Hmac4Signature(std::string_view keyPrefix, std::string_view secret, std::string_view date,
                           std::string_view region, std::string_view service, std::string_view terminator,
                           std::string_view stringToSign) {
  // Each result is the key of the next step, so the order date, region, service, terminator is
  // part of the outcome. The intermediate keys stay raw bytes; only the final signature is turned
  // into hex.
  std::string key = HmacSha256(std::string(keyPrefix) + std::string(secret), date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, terminator);
  return HexEncode(HmacSha256(key, stringToSign));
}

std::string SigV4StringToSign(const SigV4Variant& v, std::string_view date, std::string_view scope,
                              std::string_view canonicalRequest) {
  return Hmac4StringToSign(v.algorithm, date, scope, canonicalRequest);
}

std::string SigV4Signature(const SigV4Variant& v, std::string_view secret, std::string_view date,
                           std::string_view region, std::string_view service,
                           std::string_view stringToSign) {
  return Hmac4Signature(v.keyPrefix, secret, date, region, service, v.terminator, stringToSign);
}

// The client's side of VerifySigV4, built from the same steps. The date and payload headers must
// be set on req beforehand, because both values are read from it and nothing is added to it.
std::string SigV4AuthorizationFor(const SigV4Variant& v, const SignedRequest& req,
                                  const std::vector<std::string>& signedHeaders,
                                  const std::string& accessKey, const std::string& secretKey,
                                  const std::string& region) {
  const std::string requestDate = FirstHeader(req, v.dateHeader).value_or("");
  const std::string payload = SigV4PayloadHash(v, req).value_or("");
  std::string canonical, error;
  // The length test covers a missing date header too, which was read as an empty string, and makes
  // the eight-character scope date below complete.
  if (requestDate.size() < 8 || !SigV4CanonicalRequest(v, req, signedHeaders, payload, &canonical, &error)) {
    return "";
  }
  CredentialScope credential{accessKey, requestDate.substr(0, 8), region, std::string(v.service),
                             std::string(v.terminator)};
  const std::string scope = credential.Scope();
  return std::string(v.algorithm) + " Credential=" + accessKey + "/" + scope +
         ", SignedHeaders=" + JoinNames(signedHeaders) + ", Signature=" +
         SigV4Signature(v, secretKey, credential.date, region, v.service,
                        SigV4StringToSign(v, requestDate, scope, canonical));
}

// The checks run from cheap and specific to the signature itself, and the first failure decides
// the answer. Moving one changes which error code a client sees for a request with several
// defects.
VerifyOutcome VerifySigV4(const SigV4Variant& v, const SignedRequest& req,
                          const std::map<std::string, std::string>& credentials,
                          const std::string& region, int64_t maxSkewSeconds, int64_t now) {
  const std::optional<std::string> authorization = FirstHeader(req, "authorization");
  if (!authorization) return Refusal("AccessDenied", "Access Denied (the request is not signed)");
  AuthorizationFields f;
  std::string error;
  if (!ParseAuthorization(v, *authorization, &f, &error)) return Refusal("AccessDenied", error);
  const CredentialScope& c = f.credential;
  // Both parts come from the client and the service later goes into the key derivation, so they
  // are pinned to the variant first.
  if (c.service != v.service || c.terminator != v.terminator) {
    return Refusal("AccessDenied", "the credential scope must end in /" + std::string(v.service) + "/" +
                                       std::string(v.terminator));
  }
  const auto secret = credentials.find(c.accessKey);
  if (secret == credentials.end()) {
    return Refusal("InvalidAccessKeyId", std::string(v.unknownKeyMessage));
  }

  const std::string dateName(v.dateHeader);
  const std::optional<std::string> requestDate = FirstHeader(req, dateName);
  if (!requestDate) return Refusal("AccessDenied", "the request has no " + dateName + " header");
  const std::optional<int64_t> signedAt = ParseCompactDate(*requestDate);
  if (!signedAt) return Refusal("AccessDenied", dateName + " is not in the form YYYYMMDDTHHMMSSZ");
  // Skew is judged before the scope date, so an old request is reported as RequestTimeTooSkewed
  // even if its credential date is wrong as well.
  if (Skewed(*signedAt, now, maxSkewSeconds)) return TimeTooSkewed();
  // The first eight characters are the YYYYMMDD part, whose presence ParseCompactDate has just
  // established.
  if (c.date != requestDate->substr(0, 8)) {
    return Refusal("AccessDenied", "the credential date is not the date of " + dateName);
  }
  if (c.region != region) {
    return Refusal("AccessDenied", "the credential region is wrong; expecting '" + region + "'");
  }

  const std::string payloadName(v.payloadHeader);
  const std::optional<std::string> payload = SigV4PayloadHash(v, req);
  if (!payload) return Refusal("AccessDenied", "the request has no " + payloadName + " header");
  // With this literal the body isn't hashed at all; the literal itself becomes the last line of
  // the canonical request.
  if (*payload != "UNSIGNED-PAYLOAD") {
    // Exactly 64 lower-case hex digits, the length of a SHA-256. A value of another shape is a
    // 403, while a well-formed hash of some other body is the 400 below.
    const bool hex = payload->size() == 64 &&
                     std::all_of(payload->begin(), payload->end(), [](char ch) {
                       return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                     });
    if (!hex) return Refusal("AccessDenied", payloadName + " is neither a hash nor UNSIGNED-PAYLOAD");
    // When the hash was computed from the body for lack of a header, this comparison holds by
    // construction.
    if (*payload != HexEncode(Sha256(req.body))) {
      return Refusal(std::string(v.digestMismatchCode),
                     "The provided '" + payloadName + "' header does not match what was computed.", 400);
    }
  }

  // The signed header names: lower case, sorted, no repeats; host, the
  // variant's required header and every header of its prefix among them.
  for (size_t i = 0; i < f.signedHeaders.size(); ++i) {
    const std::string& name = f.signedHeaders[i];
    // The >= refuses both a wrong order and a repeat, as in "host;host". This loop has to finish
    // before isSigned is used, since a binary search needs a sorted list.
    if (name.empty() || name != AsciiLower(name) || (i > 0 && f.signedHeaders[i - 1] >= name)) {
      return Refusal("AccessDenied", "SignedHeaders must be lower-case names, sorted, without repeats");
    }
  }
  auto isSigned = [&f](std::string_view name) {
    return std::binary_search(f.signedHeaders.begin(), f.signedHeaders.end(), name);
  };
  for (std::string_view required : {std::string_view("host"), v.requiredSignedHeader}) {
    if (!isSigned(required)) {
      return Refusal("AccessDenied", "the " + std::string(required) + " header must be signed");
    }
  }
  // Names on the wire may be in any case, while the signed list is lower case, hence the folding.
  // Headers outside the variant's prefix, such as user-agent, may stay unsigned.
  for (const auto& [k, value] : req.headers) {
    const std::string name = AsciiLower(k);
    if (name.rfind(v.headerPrefix, 0) == 0 && !isSigned(name)) {
      return Refusal("AccessDenied",
                     "There were headers present in the request which were not signed: " + name);
    }
  }

  const auto [rawPath, rawQuery] = SplitTarget(req.target);
  // Tested ahead of the canonical request so that a malformed query, or path where the variant
  // says so, gets a 400 rather than a signature error.
  if ((v.badPathIsInvalidUri && !v.canonicalUri(rawPath)) || !S3CanonicalQuery(rawQuery)) {
    return Refusal("InvalidURI", "Couldn't parse the specified URI.", 400);
  }
  std::string canonical;
  // What can still fail here is a signed header that the request doesn't carry or, for S3, a path
  // not in the signed form.
  if (!SigV4CanonicalRequest(v, req, f.signedHeaders, *payload, &canonical, &error)) {
    return Refusal("SignatureDoesNotMatch", error);
  }
  const std::string stringToSign = SigV4StringToSign(v, *requestDate, c.Scope(), canonical);
  const std::string expected = SigV4Signature(v, secret->second, c.date, c.region, c.service, stringToSign);
  if (!ConstantTimeEquals(f.signature, expected)) {
    // The mismatch carries the server's canonical request and string to sign, so a client can
    // compare them with its own and find the differing line.
    VerifyOutcome o = SignatureMismatch();
    o.canonicalRequest = canonical;
    o.stringToSign = stringToSign;
    return o;
  }
  return Accepted(c.accessKey);
}

}  // namespace tools_common
