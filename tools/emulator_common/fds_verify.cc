// "Galaxy-V2 AK:Signature" check of the FDS emulator (see fds_verify.h).
#include "emulator_common/fds_verify.h"

#include <algorithm>
#include <iterator>

#include "emulator_common/header_sig_family.h"

namespace tools_common {
namespace {

constexpr std::string_view kSubresources[] = {
    "acl", "quota", "uploads", "partNumber", "uploadId", "storageAccessToken", "metadata",
};

// Settings for the shared header signature code. An "AWS ..." Authorization gets no refusal of its
// own here and fails as a malformed header.
const HeaderSigVariant kFdsHeaderSig = {
    .scheme = "Galaxy-V2",
    .headerPrefix = "x-xiaomi-",
    .isSubresource = &IsFdsSignedSubresource,
    .dateHeader = "x-xiaomi-date",
    .trimAndJoinValues = true,
    .refuseS3Schemes = false,
    .decodedPath = true,
};

}  // namespace

bool IsFdsSignedSubresource(std::string_view name) {
  // The match is exact and case-sensitive: "uploads" is found, "Uploads" is not.
  return std::find(std::begin(kSubresources), std::end(kSubresources), name) != std::end(kSubresources);
}

// "/b/a%20c?uploads&x=1" becomes "/b/a c?uploads": x is not a signed sub-resource.
std::optional<std::string> FdsCanonicalResource(std::string_view rawTarget) {
  // The bucket is the path's first segment: nothing is put in front.
  return HeaderSigCanonicalResource(kFdsHeaderSig, "", rawTarget);
}

std::string FdsStringToSign(const SignedRequest& req, std::string_view resource) {
  return HeaderSigStringToSign(kFdsHeaderSig, req, resource);
}

std::string FdsSignature(std::string_view secret, std::string_view stringToSign) {
  return HeaderSigSignature(secret, stringToSign);
}

VerifyOutcome VerifyFds(const SignedRequest& req, const FdsVerifyConfig& config, int64_t now) {
  // The empty bucket keeps the resource the bare path, as in FdsCanonicalResource, so a test
  // client's signature and this check agree.
  return VerifyHeaderSig(kFdsHeaderSig, req, "", config.credentials, config.maxSkewSeconds, now);
}

}  // namespace tools_common
