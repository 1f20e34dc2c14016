// The Amazon S3 dialect of source_emulator: path-style or virtual-host
// addressing, Signature Version 4 in the Authorization header, x-amz-*
// headers, and the version 2 bucket listing (see README.md).
#include "bucket_dialect.h"
#include "emulator_common/s3_sigv4_verify.h"

namespace source_emulator {

std::unique_ptr<Dialect> NewS3Dialect(const FileStore& store, const Switches& runSwitches,
                                      const MetaTable& meta, const BucketStoreOptions& options) {
  BucketFlavour f;
  f.headerPrefix = "x-amz-";
  f.aclGroupPrefix = "http://acs.amazonaws.com/groups/global/";
  f.aclNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";
  f.pathStyle = true;
  f.redirectRegion = "eu-west-1";
  f.listRoot = store.root();
  tools_common::S3VerifyConfig config;
  config.credentials = options.credentials;
  config.region = options.region;
  f.verify = [config](const tools_common::SignedRequest& req, const std::string&, int64_t now) {
    return tools_common::VerifyS3SigV4(req, config, now);
  };
  return NewBucketDialect(store, runSwitches, meta, std::move(f));
}

}  // namespace source_emulator
