// Fuzz target for what source stores send back as documents: the ACL policy
// and the XML or JSON error bodies. Parsing must not crash, and an error's
// text stays short enough for a log line whatever the body holds.
#include <cstdint>
#include <string>
#include <string_view>

#include "mig_worker/sources/xml.h"

namespace sources = tarn::mig_worker::sources;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  tarn::Result<sources::AccessControlPolicy> acl = sources::ParseAccessControlPolicy(in);
  if (acl.ok()) {
    for (const auto& g : acl.value().grants) (void)g.permission.size();
  }
  const sources::StoreError err = sources::ReadStoreError(403, in);
  if (err.status != 403) __builtin_trap();
  if (err.Text().size() > 4096) __builtin_trap();
  return 0;
}
