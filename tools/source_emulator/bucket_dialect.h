// The part that the bucket dialects of source_emulator (s3, ks3) share:
// objects ROOT/<bucket>/<key>, the bucket named by the Host header or the
// first path segment, a signature check on every request, HEAD and GET of
// objects with ranges and If-Match, GET ?acl, per-object metadata and the
// stores' XML error documents. A flavour supplies what differs.
//
// Thread-safe: handlers run on the server's worker threads at once.
#ifndef TARN_TOOLS_SOURCE_EMULATOR_BUCKET_DIALECT_H_
#define TARN_TOOLS_SOURCE_EMULATOR_BUCKET_DIALECT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dialect.h"
#include "emulator_common/verify_common.h"

namespace source_emulator {

struct BucketFlavour {
  std::string headerPrefix;    // "x-amz-": storage-class, restore, meta-*, request-id
  std::string aclGroupPrefix;  // URI prefix of the ACL groups (AllUsers, AuthenticatedUsers)
  std::string aclNamespace;    // xmlns of AccessControlPolicy; empty for none
  bool pathStyle = false;      // a Host that is an IP literal or "localhost" means path style
  std::string redirectRegion;  // sent as <prefix>bucket-region with a redirect; empty: not sent
  // The signature check; bucket is the one the addressing named.
  std::function<tools_common::VerifyOutcome(const tools_common::SignedRequest&,
                                            const std::string& bucket, int64_t now)>
      verify;
};

// store and meta must outlive the dialect.
std::unique_ptr<Dialect> NewBucketDialect(const FileStore& store, const Switches& runSwitches,
                                          const MetaTable& meta, BucketFlavour flavour);

}  // namespace source_emulator

#endif  // TARN_TOOLS_SOURCE_EMULATOR_BUCKET_DIALECT_H_
