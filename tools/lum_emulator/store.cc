// Disk storage of the LUM emulator.
#include "store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

namespace lum_emulator {
namespace fs = std::filesystem;

namespace {

// Returns the raw digest bytes, not text: 16 for MD5 and 32 for SHA-256. The buffer fits the
// largest digest OpenSSL has, and len says how much of it was filled.
std::string Digest(const EVP_MD* md, const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hex(const std::string& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps both indexes within 0 to 15; a negative char would index before the
  // table. Byte 0x3f gives "3f".
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// write may take fewer bytes than asked, so the loop advances p by what was taken until nothing is
// left. An interrupted call is repeated; another error returns false with part of the data already
// written.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string RandomId() {
  // One generator per thread, so it needs no lock. Two 64-bit numbers of 16 hex digits each make
  // 32 characters, and buf has one more for the terminator.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  char buf[33];
  std::snprintf(buf, sizeof(buf), "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

std::string RawMd5(const std::string& bytes) { return Digest(EVP_md5(), bytes); }
std::string HexMd5(const std::string& bytes) { return Hex(RawMd5(bytes)); }

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a
  // terminating zero, for which the extra byte is reserved. 16 bytes need 4 * 6 + 1 = 25, the call
  // returns 24, and resize drops the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string HttpDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r fills the caller's tm, whereas gmtime shares one static result between threads.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

Store::Store(std::string root) : root_(std::move(root)) {}

// Must succeed before the store is used: WriteObjectFile and PutPart open their files in tmp/ and
// do not create it themselves.
bool Store::Init(std::string* error) {
  std::error_code ec;
  for (const char* d : {"objects", "uploads", "tmp"}) {
    fs::create_directories(fs::path(root_) / d, ec);
    if (ec) {
      *error = "create " + (fs::path(root_) / d).string() + ": " + ec.message();
      return false;
    }
  }
  // Leftovers of an earlier run never become visible.
  fs::remove_all(fs::path(root_) / "tmp", ec);
  fs::create_directories(fs::path(root_) / "tmp", ec);
  return true;
}

// The bucket name is hashed like the key, so it cannot form a path of its own either. Each bucket
// is one directory, which ListObjects walks.
std::string Store::BucketPath(const std::string& bucket) const {
  return (fs::path(root_) / "objects" / Hex(Digest(EVP_sha256(), bucket))).string();
}

std::string Store::ObjectPath(const std::string& bucket, const std::string& key) const {
  return (fs::path(BucketPath(bucket)) / Hex(Digest(EVP_sha256(), key))).string();
}

// The counter makes names unique within a run even if two random ids were equal. It takes mu_,
// which is not recursive, so no caller may hold mu_ already.
std::string Store::TempPath() {
  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = ++seq_;
  }
  return (fs::path(root_) / "tmp" / (std::to_string(n) + "-" + RandomId())).string();
}

// Writes the header and then the body, which comes from bytes if given and from dataFiles joined
// in their order. Everything goes to a temporary file first; finalPath is touched only by the
// rename at the end, so a failure leaves the earlier object in place.
bool Store::WriteObjectFile(const std::string& finalPath, const nlohmann::json& meta,
                            const std::vector<std::string>& dataFiles, const std::string* bytes,
                            std::string* error) {
  std::string tmp = TempPath();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "open temporary file failed";
    return false;
  }
  std::string header = meta.dump();
  char len[20];
  // The length is 16 hex digits and a newline, 17 bytes in all, which ReadObjectFile relies on. A
  // header of 300 bytes gives "000000000000012c", and the data then starts at offset 17 + 300 =
  // 317.
  std::snprintf(len, sizeof(len), "%016zx\n", header.size());
  bool ok = WriteAll(fd, len, 17) && WriteAll(fd, header.data(), header.size());
  if (ok && bytes != nullptr) ok = WriteAll(fd, bytes->data(), bytes->size());
  std::vector<char> buf(dataFiles.empty() ? 0 : 1 << 20);
  for (const std::string& part : dataFiles) {
    if (!ok) break;
    int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      ok = false;
      break;
    }
    for (;;) {
      ssize_t r = ::read(in, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // A read of 0 is the end of this part and counts as success; a negative result fails the
        // whole object.
        ok = r == 0;
        break;
      }
      if (!WriteAll(fd, buf.data(), static_cast<size_t>(r))) {
        ok = false;
        break;
      }
    }
    ::close(in);
  }
  // close can report a write error that came late, so its result counts before the file is made
  // visible.
  if (::close(fd) != 0) ok = false;
  std::error_code ec;
  if (ok) {
    // A bucket's directory is made on its first write. tmp/ and objects/ share one root, and
    // rename replaces an existing object in one step, so a reader opens either the old file or the
    // new one.
    fs::create_directories(fs::path(finalPath).parent_path(), ec);
    ok = !ec && ::rename(tmp.c_str(), finalPath.c_str()) == 0;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    *error = "write object failed";
  }
  return ok;
}

bool Store::PutObject(const std::string& bucket, const std::string& key, nlohmann::json meta,
                      const std::string& bytes, std::string* etag, std::string* error) {
  std::string raw = RawMd5(bytes);
  *etag = Hex(raw);
  // These fields are set after the caller's, so they win over entries of the same name. The key
  // has to be in the record because the file name is only its hash, and listing could not recover
  // it otherwise.
  meta["key"] = key;
  meta["size"] = bytes.size();
  meta["etag"] = *etag;
  meta["contentMd5"] = Base64(raw);
  meta["lastModified"] = static_cast<int64_t>(std::time(nullptr));
  return WriteObjectFile(ObjectPath(bucket, key), meta, {}, &bytes, error);
}

std::optional<ObjectInfo> Store::GetObject(const std::string& bucket, const std::string& key) {
  return ReadObjectFile(ObjectPath(bucket, key));
}

std::vector<nlohmann::json> Store::ListObjects(const std::string& bucket) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  // A bucket without a directory sets ec at once, so the loop does not start and the list is
  // empty.
  for (auto it = fs::directory_iterator(BucketPath(bucket), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // An object replaced or removed meanwhile is taken as found or left out.
    std::optional<ObjectInfo> info = ReadObjectFile(it->path().string());
    // Also guards the sort below, whose get_ref throws if a key is not a string.
    if (info && info->meta.contains("key") && info->meta["key"].is_string()) {
      out.push_back(std::move(info->meta));
    }
  }
  std::sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["key"].get_ref<const std::string&>() < b["key"].get_ref<const std::string&>();
  });
  return out;
}

// Reads only the header and leaves the data on disk, noting where it starts. A missing file, a
// short one or a header that is not JSON gives nullopt.
std::optional<ObjectInfo> Store::ReadObjectFile(const std::string& path) {
  ObjectInfo info;
  info.path = path;
  std::ifstream in(info.path, std::ios::binary);
  if (!in) return std::nullopt;
  char len[17];
  if (!in.read(len, 17)) return std::nullopt;
  size_t n = std::stoul(std::string(len, 16), nullptr, 16);
  std::string header(n, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(n))) return std::nullopt;
  // The false argument turns exceptions off; a header that does not parse comes back as a
  // discarded value.
  info.meta = nlohmann::json::parse(header, nullptr, false);
  if (info.meta.is_discarded()) return std::nullopt;
  info.dataOffset = 17 + n;
  info.size = info.meta.value("size", uint64_t{0});
  return info;
}

bool Store::DeleteObject(const std::string& bucket, const std::string& key) {
  return ::unlink(ObjectPath(bucket, key).c_str()) == 0;
}

// meta replaces the stored record as a whole and nothing is filled in here. It must therefore
// still hold key and size: ReadObjectFile takes the object's size from it, and ListObjects skips a
// record without a key.
bool Store::UpdateMeta(const std::string& bucket, const std::string& key,
                       const nlohmann::json& meta, std::string* error) {
  std::optional<ObjectInfo> cur = GetObject(bucket, key);
  if (!cur) {
    *error = "no such key";
    return false;
  }
  std::ifstream in(cur->path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(cur->dataOffset));
  std::string bytes(cur->size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return WriteObjectFile(cur->path, meta, {}, &bytes, error);
}

std::shared_ptr<Upload> Store::NewUpload(const std::string& bucket, const std::string& key,
                                         nlohmann::json meta) {
  auto up = std::make_shared<Upload>();
  up->bucket = bucket;
  up->key = key;
  up->meta = std::move(meta);
  std::string id = RandomId();
  up->dir = (fs::path(root_) / "uploads" / id).string();
  std::error_code ec;
  fs::create_directories(up->dir, ec);
  std::lock_guard<std::mutex> lock(mu_);
  uploads_[id] = up;
  // Callers read the new id from here. CompleteUpload removes it again, so it does not end up in
  // the object's record.
  up->meta["uploadId"] = id;
  return up;
}

// The shared pointer keeps the Upload alive after it is erased from the map. A caller may thus
// hold one that has already ended, which is why PutPart and CompleteUpload test finished under its
// lock.
std::shared_ptr<Upload> Store::FindUpload(const std::string& uploadId) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploads_.find(uploadId);
  return it == uploads_.end() ? nullptr : it->second;
}

bool Store::PutPart(Upload& up, int number, const std::string& bytes, std::string* etag,
                    std::string* error) {
  PartInfo part;
  part.md5raw = RawMd5(bytes);
  part.etag = Hex(part.md5raw);
  part.size = bytes.size();
  // The bytes are written before up.mu is taken, so parts of one upload can be received in
  // parallel. The lock covers just the rename and the map.
  std::string tmp = TempPath();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && WriteAll(fd, bytes.data(), bytes.size());
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  std::lock_guard<std::mutex> lock(up.mu);
  // Once finished is set, up.dir is being or has been removed, so the rename would have no place
  // to go.
  if (up.finished) {
    ::unlink(tmp.c_str());
    *error = "NoSuchUpload";
    return false;
  }
  part.path = up.dir + "/part-" + std::to_string(number) + "-" + part.etag;
  if (!ok || ::rename(tmp.c_str(), part.path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    *error = "write part failed";
    return false;
  }
  auto old = up.parts.find(number);
  // The ETag is part of the file name. Sending part 3 again with other bytes makes a new file, and
  // the old one is removed. With the same bytes the rename has already replaced the file under the
  // same path, and deleting it would lose the part.
  if (old != up.parts.end() && old->second.path != part.path) ::unlink(old->second.path.c_str());
  up.parts[number] = part;
  *etag = part.etag;
  return true;
}

bool Store::CompleteUpload(const std::string& uploadId,
                           const std::vector<std::pair<int, std::string>>& parts,
                           const nlohmann::json& extraMeta, std::string* etag, std::string* code,
                           std::string* message) {
  std::shared_ptr<Upload> up = FindUpload(uploadId);
  if (!up) {
    *code = "NoSuchUpload";
    *message = "The specified upload does not exist";
    return false;
  }
  // Held until the object is written, so that no PutPart can replace and unlink a part file while
  // it is being copied.
  std::lock_guard<std::mutex> lock(up->mu);
  if (up->finished) {
    *code = "NoSuchUpload";
    *message = "The specified upload does not exist";
    return false;
  }
  if (parts.empty()) {
    *code = "MalformedJSON";
    *message = "The part list is empty";
    return false;
  }
  std::vector<std::string> files;
  std::string md5s;
  uint64_t size = 0;
  int last = 0;
  for (const auto& [number, tag] : parts) {
    // last starts at 0, so numbers must be 1 or more and strictly rising. 1, 3, 7 passes with its
    // gaps, while 2, 2 is refused.
    if (number <= last) {
      *code = "InvalidPartOrder";
      *message = "The parts must be listed in ascending order";
      return false;
    }
    last = number;
    auto it = up->parts.find(number);
    std::string want = tag;
    // Clients may send the ETag with or without its quotes; the stored one has none.
    want.erase(0, want.find_first_not_of('"'));
    while (!want.empty() && want.back() == '"') want.pop_back();
    if (it == up->parts.end() || it->second.etag != want) {
      *code = "InvalidPart";
      *message = "Part " + std::to_string(number) + " was not uploaded or its ETag differs";
      return false;
    }
    files.push_back(it->second.path);
    // The object's ETag is the MD5 of the parts' raw digests, not of the data. Three parts give 48
    // bytes to hash, and the result ends in "-3".
    md5s += it->second.md5raw;
    size += it->second.size;
  }
  nlohmann::json meta = up->meta;
  // extraMeta overrides what was given at initiation, but the computed fields set below override
  // both.
  for (auto it = extraMeta.begin(); it != extraMeta.end(); ++it) meta[it.key()] = it.value();
  meta.erase("uploadId");
  *etag = HexMd5(md5s) + "-" + std::to_string(parts.size());
  meta["key"] = up->key;
  meta["size"] = size;
  meta["etag"] = *etag;
  meta["lastModified"] = static_cast<int64_t>(std::time(nullptr));
  std::string err;
  // On failure finished stays false and the parts stay on disk, so the client can send the
  // completion again.
  if (!WriteObjectFile(ObjectPath(up->bucket, up->key), meta, files, nullptr, &err)) {
    *code = "InternalError";
    *message = err;
    return false;
  }
  up->finished = true;
  std::error_code ec;
  fs::remove_all(up->dir, ec);
  // mu_ is taken here while up->mu is held, as TempPath also does during the write above. Taking
  // up->mu while holding mu_ would reverse that order and could deadlock.
  std::lock_guard<std::mutex> l2(mu_);
  uploads_.erase(uploadId);
  return true;
}

bool Store::AbortUpload(const std::string& uploadId) {
  std::shared_ptr<Upload> up = FindUpload(uploadId);
  if (!up) return false;
  {
    // Waits for a running completion or part rename before the directory goes. The scope ends
    // before mu_ is taken, so the two locks are not held together here.
    std::lock_guard<std::mutex> lock(up->mu);
    up->finished = true;
    std::error_code ec;
    fs::remove_all(up->dir, ec);
  }
  std::lock_guard<std::mutex> lock(mu_);
  uploads_.erase(uploadId);
  return true;
}

}  // namespace lum_emulator
