// The "SCHEME AK:Signature" header signatures of KS3, OBS and FDS: one
// implementation of the canonical resource, the string to sign and the
// check, driven by the words and rules in which the stores differ.
// Internal to the verifiers; callers use ks3_verify.h, obs_verify.h and
// fds_verify.h.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_HEADER_SIG_FAMILY_H_
#define TARN_TOOLS_EMULATOR_COMMON_HEADER_SIG_FAMILY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "emulator_common/verify_common.h"

namespace tools_common {

struct HeaderSigVariant {
  std::string_view scheme;        // "KSS"
  std::string_view headerPrefix;  // the store's own headers, signed: "x-kss-"
  bool (*isSubresource)(std::string_view name);
  // A header that, when sent, is the request time in place of Date (whose
  // slot in the string to sign is then empty); empty for none.
  std::string_view dateHeader;
  // The store's headers signed trimmed with repeats joined by ',' (and the
  // date read trimmed), rather than their first value as sent.
  bool trimAndJoinValues;
  // "AWS ..." and "AWS4-HMAC-SHA256 ..." are refused as another scheme.
  bool refuseS3Schemes;
  // The resource holds the path percent-decoded once rather than as sent.
  bool decodedPath = false;
};

extern const HeaderSigVariant kKs3HeaderSig;
extern const HeaderSigVariant kObsHeaderSig;

std::optional<std::string> HeaderSigCanonicalResource(const HeaderSigVariant& v, std::string_view bucket,
                                                      std::string_view rawTarget);
std::string HeaderSigStringToSign(const HeaderSigVariant& v, const SignedRequest& req,
                                  std::string_view resource);
// Base64 of HMAC-SHA1(secret, stringToSign).
std::string HeaderSigSignature(std::string_view secret, std::string_view stringToSign);
VerifyOutcome VerifyHeaderSig(const HeaderSigVariant& v, const SignedRequest& req, std::string_view bucket,
                              const std::map<std::string, std::string>& credentials,
                              int64_t maxSkewSeconds, int64_t now);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_HEADER_SIG_FAMILY_H_
