// Disk storage of the LUM emulator. An object is one file (a length-prefixed
// JSON header with the metadata, then the bytes) written under tmp/ and
// renamed into place, so a PUT or a completed multipart upload becomes
// visible at once and a failed one leaves nothing. Object file names are the
// SHA-256 of the key, so no key can reach outside the data directory.
//
// Thread-safe: every method may be called from any server thread.
#ifndef TARN_TOOLS_LUM_EMULATOR_STORE_H_
#define TARN_TOOLS_LUM_EMULATOR_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lum_emulator {

struct ObjectInfo {
  nlohmann::json meta;  // key, size, etag, contentMd5, headers, userMeta, acl, lastModified
  std::string path;     // the object file
  uint64_t dataOffset = 0;
  uint64_t size = 0;
};

struct PartInfo {
  std::string etag;  // hex MD5
  std::string md5raw;
  uint64_t size = 0;
  std::string path;
};

struct Upload {
  std::string bucket;
  std::string key;
  nlohmann::json meta;  // headers given at initiation
  std::string dir;
  std::mutex mu;
  std::map<int, PartInfo> parts;
  bool finished = false;
};

class Store {
 public:
  explicit Store(std::string root);
  bool Init(std::string* error);

  // Writes bytes with meta (size, etag, lastModified are filled in).
  bool PutObject(const std::string& bucket, const std::string& key, nlohmann::json meta,
                 const std::string& bytes, std::string* etag, std::string* error);
  std::optional<ObjectInfo> GetObject(const std::string& bucket, const std::string& key);
  // Every object of the bucket, sorted by key (the metadata of each: key,
  // size, etag, lastModified, storageClass, ...).
  std::vector<nlohmann::json> ListObjects(const std::string& bucket);
  bool DeleteObject(const std::string& bucket, const std::string& key);
  // Rewrites the object's metadata (for a new ACL), keeping its bytes.
  bool UpdateMeta(const std::string& bucket, const std::string& key, const nlohmann::json& meta,
                  std::string* error);

  std::shared_ptr<Upload> NewUpload(const std::string& bucket, const std::string& key,
                                    nlohmann::json meta);
  std::shared_ptr<Upload> FindUpload(const std::string& uploadId);
  bool PutPart(Upload& up, int number, const std::string& bytes, std::string* etag,
               std::string* error);
  // code/message set on a refusal; etag of the new object on success.
  bool CompleteUpload(const std::string& uploadId,
                      const std::vector<std::pair<int, std::string>>& parts,
                      const nlohmann::json& extraMeta, std::string* etag, std::string* code,
                      std::string* message);
  bool AbortUpload(const std::string& uploadId);

 private:
  std::string BucketPath(const std::string& bucket) const;
  std::string ObjectPath(const std::string& bucket, const std::string& key) const;
  static std::optional<ObjectInfo> ReadObjectFile(const std::string& path);
  std::string TempPath();
  bool WriteObjectFile(const std::string& finalPath, const nlohmann::json& meta,
                       const std::vector<std::string>& dataFiles, const std::string* bytes,
                       std::string* error);

  const std::string root_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Upload>> uploads_;
  uint64_t seq_ = 0;
};

std::string HexMd5(const std::string& bytes);
std::string RawMd5(const std::string& bytes);
std::string Base64(const std::string& bytes);
std::string HttpDate(int64_t unixSeconds);

}  // namespace lum_emulator

#endif  // TARN_TOOLS_LUM_EMULATOR_STORE_H_
