// The Kingsoft KS3 dialect of source_emulator: virtual-host addressing,
// "KSS" signatures in the Authorization header, x-kss-* headers (see
// README.md).
#include "bucket_dialect.h"
#include "emulator_common/ks3_verify.h"

namespace source_emulator {

std::unique_ptr<Dialect> NewKs3Dialect(const FileStore& store, const Switches& runSwitches,
                                       const MetaTable& meta, const BucketStoreOptions& options) {
  BucketFlavour f;
  f.headerPrefix = "x-kss-";
  f.aclGroupPrefix = "http://acs.ksyun.com/groups/global/";
  f.pathStyle = false;
  tools_common::Ks3VerifyConfig config;
  config.credentials = options.credentials;
  f.verify = [config](const tools_common::SignedRequest& req, const std::string& bucket, int64_t now) {
    return tools_common::VerifyKs3(req, bucket, config, now);
  };
  return NewBucketDialect(store, runSwitches, meta, std::move(f));
}

}  // namespace source_emulator
