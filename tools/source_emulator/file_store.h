// The directory whose files source_emulator serves: safe resolution of
// request paths inside it (and of bucket objects, ROOT/<bucket>/<key>), file
// facts (size, modification time, MD5 of the content, cached per file
// version) and positional reads. An object can be served "replaced": every
// byte inverted, so the same length with other content.
//
// Thread-safe: any server thread may call any method.
#ifndef TARN_TOOLS_SOURCE_EMULATOR_FILE_STORE_H_
#define TARN_TOOLS_SOURCE_EMULATOR_FILE_STORE_H_

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace source_emulator {

// An open file; closed when the last holder lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // Reads up to n bytes at offset; the count read, or -1.
  long ReadAt(char* buf, size_t n, int64_t offset) const;

 private:
  int fd_;
};

struct FileFacts {
  std::string path;  // canonical
  int64_t size = 0;
  std::time_t mtime = 0;
  int64_t mtimeNs = 0;
  std::shared_ptr<OpenFile> file;
};

class FileStore {
 public:
  enum class Lookup { kFound, kNotFound, kForbidden };

  // root must be an existing directory.
  explicit FileStore(std::string root) : root_(std::move(root)) {}
  bool Init(std::string* error);
  // The served directory; canonical once Init succeeded.
  const std::string& root() const { return root_; }

  // Opens the regular file at the request path (already percent-decoded).
  // ".." segments, paths leaving the root through links, and unreadable
  // files are kForbidden; missing files and directories are kNotFound.
  Lookup Open(const std::string& requestPath, FileFacts* facts) const;
  // Whether ROOT/<bucket> is a directory; bucket is one plain path segment.
  bool HasBucket(const std::string& bucket) const;
  // Opens ROOT/<bucket>/<key>, the key taken literally (already decoded
  // once): "//", "." and ".." are resolved by the file system, and only a key
  // whose file lies outside the bucket's directory is kForbidden. Missing
  // files and directories are kNotFound.
  Lookup OpenObject(const std::string& bucket, const std::string& key, FileFacts* facts) const;
  // Base64 of the MD5 of the whole file (or of its replaced content),
  // computed once per file version.
  std::string ContentMd5(const FileFacts& facts, bool replaced = false) const;
  // The raw MD5 of the whole file, or of its replaced content; cached per
  // file version.
  std::string Md5(const FileFacts& facts, bool replaced) const;
  // The CRC-64 that OSS, COS and TOS announce as x-*-hash-crc64ecma (ECMA-182
  // polynomial, reflected, initial value and final xor all ones) of the
  // whole file or of its replaced content.
  uint64_t Crc64Ecma(const FileFacts& facts, bool replaced) const;

 private:
  Lookup OpenCanonical(const std::string& full, const std::string& within, FileFacts* facts) const;

  std::string root_;  // canonical after Init
  mutable std::mutex md5Mu_;
  // (canonical path, replaced) -> (version, raw md5); guarded by md5Mu_
  mutable std::map<std::pair<std::string, bool>, std::pair<std::string, std::string>> md5Cache_;
};

// Turns file bytes into the bytes of the replaced object, in place.
inline void ReplaceBytes(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(~static_cast<unsigned char>(p[i]));
}

// An HTTP date in the RFC 1123 GMT form.
std::string HttpDate(std::time_t t);

}  // namespace source_emulator

#endif  // TARN_TOOLS_SOURCE_EMULATOR_FILE_STORE_H_
