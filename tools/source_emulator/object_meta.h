// Per-object metadata of the bucket dialects (s3, ks3, oss, cos, obs, tos), read once from the
// --meta JSON file: storage class, restore state, canned ACL, content
// headers, user metadata and the object's own switches. See README.md.
//
// Thread-safe after Load: read-only.
#ifndef TARN_TOOLS_SOURCE_EMULATOR_OBJECT_META_H_
#define TARN_TOOLS_SOURCE_EMULATOR_OBJECT_META_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace source_emulator {

struct ObjectMeta {
  std::string storageClass = "STANDARD";
  bool storageClassGiven = false;  // named by the entry (else the store's standard class)
  std::string restore;  // "", "done", "ongoing", "expired" or a literal header value
  std::string acl = "private";  // private, public-read, public-read-write, authenticated-read, default
  std::string contentType = "application/octet-stream";
  std::string cacheControl;
  std::string contentDisposition;
  std::vector<std::pair<std::string, std::string>> userMeta;
  std::string switches;  // a switch list applied on top of the run's (checked by Load)
};

class MetaTable {
 public:
  // Reads {"<bucket>/<key>": {...}, ...}; false with a reason on a file that
  // cannot be read, malformed JSON, an unknown field or value.
  bool Load(const std::string& path, std::string* error);
  // The entry of "<bucket>/<key>" (the key decoded), or the defaults.
  const ObjectMeta& Find(const std::string& bucket, const std::string& key) const;

 private:
  std::map<std::string, ObjectMeta> entries_;
  ObjectMeta defaults_;
};

}  // namespace source_emulator

#endif  // TARN_TOOLS_SOURCE_EMULATOR_OBJECT_META_H_
