// "KSS" signature check of the KS3 emulator (see ks3_verify.h).
#include "emulator_common/ks3_verify.h"

#include "emulator_common/header_sig_family.h"

namespace tools_common {
namespace {

// Ties the KSS scheme to header-signature code shared with other schemes. The functions forward to
// it, passing kKs3HeaderSig wherever the step depends on the scheme; the signature step needs just
// the secret and the finished text.
constexpr std::string_view kSubresources[] = {
    "acl",          "append",     "cors",     "delete",    "lifecycle", "location",
    "logging",      "notification", "partNumber", "policy", "position",  "restore",
    "tagging",      "uploadId",   "uploads",  "versionId", "versioning", "versions",
    "website",
};

}  // namespace

bool IsKs3SignedSubresource(std::string_view name) {
  return IsListedSubresource(name, kSubresources);
}

std::optional<std::string> Ks3CanonicalResource(std::string_view bucket, std::string_view rawTarget) {
  return HeaderSigCanonicalResource(kKs3HeaderSig, bucket, rawTarget);
}

std::string Ks3StringToSign(const SignedRequest& req, std::string_view resource) {
  return HeaderSigStringToSign(kKs3HeaderSig, req, resource);
}

std::string Ks3Signature(std::string_view secret, std::string_view stringToSign) {
  return HeaderSigSignature(secret, stringToSign);
}

VerifyOutcome VerifyKs3(const SignedRequest& req, std::string_view bucket, const Ks3VerifyConfig& config,
                        int64_t now) {
  // The key map and the allowed skew are taken out of Ks3VerifyConfig here, so the shared check
  // does not depend on that type; now is the caller's clock.
  return VerifyHeaderSig(kKs3HeaderSig, req, bucket, config.credentials, config.maxSkewSeconds, now);
}

}  // namespace tools_common
