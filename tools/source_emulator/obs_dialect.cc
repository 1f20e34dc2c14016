// The Huawei OBS dialect of source_emulator: virtual-host addressing,
// "OBS AK:Signature" in the Authorization header (the store's S3-compatible
// signatures are refused), x-obs-* headers; STANDARD objects carry no
// storage-class header (see README.md).
#include "bucket_dialect.h"
#include "emulator_common/obs_verify.h"

namespace source_emulator {

std::unique_ptr<Dialect> NewObsDialect(const FileStore& store, const Switches& runSwitches,
                                       const MetaTable& meta, const BucketStoreOptions& options) {
  BucketFlavour f;
  f.headerPrefix = "x-obs-";
  f.aclGroupPrefix = "http://acs.amazonaws.com/groups/global/";
  f.pathStyle = false;
  tools_common::ObsVerifyConfig config;
  config.credentials = options.credentials;
  f.verify = [config](const tools_common::SignedRequest& req, const std::string& bucket, int64_t now) {
    return tools_common::VerifyObs(req, bucket, config, now);
  };
  return NewBucketDialect(store, runSwitches, meta, std::move(f));
}

}  // namespace source_emulator
