// "OBS AK:Signature" check of the OBS emulator (see obs_verify.h).
#include "emulator_common/obs_verify.h"

#include "emulator_common/header_sig_family.h"

namespace tools_common {
namespace {

// Supplies the OBS side of a header-signature check whose steps are shared with other schemes. The
// table says which query parameters are signed, kObsHeaderSig selects the scheme in the resource,
// text and verify steps, and the signature step takes just the secret and the finished text.
constexpr std::string_view kSubresources[] = {
    "acl",        "append",  "attname",  "cors",       "delete",     "lifecycle",
    "location",   "logging", "metadata", "partNumber", "policy",     "position",
    "restore",    "storageClass", "tagging", "uploadId", "uploads",  "versionId",
    "versioning", "versions", "website", "x-obs-security-token",
};

}  // namespace

bool IsObsSignedSubresource(std::string_view name) {
  // The table holds x-obs-security-token too, so that name counts as signed when it comes as a
  // query parameter.
  return IsListedSubresource(name, kSubresources);
}

std::optional<std::string> ObsCanonicalResource(std::string_view bucket, std::string_view rawTarget) {
  return HeaderSigCanonicalResource(kObsHeaderSig, bucket, rawTarget);
}

std::string ObsStringToSign(const SignedRequest& req, std::string_view resource) {
  return HeaderSigStringToSign(kObsHeaderSig, req, resource);
}

std::string ObsSignature(std::string_view secret, std::string_view stringToSign) {
  return HeaderSigSignature(secret, stringToSign);
}

VerifyOutcome VerifyObs(const SignedRequest& req, std::string_view bucket, const ObsVerifyConfig& config,
                        int64_t now) {
  return VerifyHeaderSig(kObsHeaderSig, req, bucket, config.credentials, config.maxSkewSeconds, now);
}

}  // namespace tools_common
