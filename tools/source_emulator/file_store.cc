// Files served by source_emulator (see file_store.h).
#include "file_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace source_emulator {

// The class can't be copied, so each descriptor is closed once; a second close could hit a number
// that another thread has just been given.
OpenFile::~OpenFile() { close(fd_); }

// pread takes its own offset and leaves the file position alone, so threads can share one
// OpenFile. The count may fall short of n and is 0 at the end of the file, so callers loop.
long OpenFile::ReadAt(char* buf, size_t n, int64_t offset) const {
  ssize_t r;
  do {
    r = pread(fd_, buf, n, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  return static_cast<long>(r);
}

// Must succeed before Open is used: the containment test compares canonical paths with root_ as a
// plain prefix. On failure root_ stays as it was.
bool FileStore::Init(std::string* error) {
  std::error_code ec;
  std::filesystem::path canon = std::filesystem::canonical(root_, ec);
  if (ec || !std::filesystem::is_directory(canon, ec)) {
    *error = "root is not a directory: " + root_;
    return false;
  }
  root_ = canon.string();
  return true;
}

// Rebuilds the path from its segments, so "/a//./b/" becomes "/a/b". A ".." is refused even where
// it would stay inside the root, unlike in OpenObject.
FileStore::Lookup FileStore::Open(const std::string& requestPath, FileFacts* facts) const {
  // The system calls take C strings and would stop at the NUL, opening another name than the one
  // asked for.
  if (requestPath.find('\0') != std::string::npos) return Lookup::kForbidden;
  std::string rel;
  size_t pos = 0;
  // For "a/b" pos runs 0, 2, 4 and the loop ends, as 4 is past the size of 3.
  while (pos <= requestPath.size()) {
    size_t slash = requestPath.find('/', pos);
    if (slash == std::string::npos) slash = requestPath.size();
    const std::string seg = requestPath.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return Lookup::kForbidden;
    rel += "/" + seg;
  }
  if (rel.empty()) return Lookup::kNotFound;
  return OpenCanonical(root_ + rel, root_, facts);
}

bool FileStore::HasBucket(const std::string& bucket) const {
  // The explicit length 2 keeps the NUL in the set of characters; without it the string would hold
  // only the slash.
  if (bucket.empty() || bucket == "." || bucket == ".." ||
      bucket.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return false;
  }
  std::error_code ec;
  return std::filesystem::is_directory(root_ + "/" + bucket, ec);
}

FileStore::Lookup FileStore::OpenObject(const std::string& bucket, const std::string& key,
                                        FileFacts* facts) const {
  if (!HasBucket(bucket)) return Lookup::kNotFound;
  if (key.empty()) return Lookup::kNotFound;
  if (key.find('\0') != std::string::npos) return Lookup::kForbidden;
  std::error_code ec;
  // Resolving the bucket first lets it be a link itself: its keys are then held to the link's
  // target.
  const std::filesystem::path bucketDir = std::filesystem::canonical(root_ + "/" + bucket, ec);
  if (ec) return Lookup::kNotFound;
  return OpenCanonical(root_ + "/" + bucket + "/" + key, bucketDir.string(), facts);
}

// Opens the regular file `full` names once links, ".", ".." and repeated
// slashes are resolved, when it lies inside the directory `within`.
FileStore::Lookup FileStore::OpenCanonical(const std::string& full, const std::string& within,
                                           FileFacts* facts) const {
  std::error_code ec;
  std::filesystem::path canon = std::filesystem::canonical(full, ec);
  // A missing file fails here, so it is reported as not found even if its path leads outside.
  if (ec) return ec == std::errc::permission_denied ? Lookup::kForbidden : Lookup::kNotFound;
  const std::string c = canon.string();
  if (c == within) return Lookup::kNotFound;  // the directory itself
  // The prefix alone isn't enough: with "/srv/a" as the directory, "/srv/ab/x" matches it, but the
  // character at index 6 is "b", not a slash.
  if (c.compare(0, within.size(), within) != 0 || c[within.size()] != '/') {
    return Lookup::kForbidden;  // outside the directory, or a link that leads out of it
  }
  const int fd = open(c.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? Lookup::kForbidden : Lookup::kNotFound;
  // Takes over the descriptor at once, so that the early return below closes it.
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  // Asks the open descriptor, not the path, so size and times belong to the file that will be
  // read. The facts are filled in only on success.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Lookup::kNotFound;
  facts->path = c;
  facts->size = st.st_size;
  facts->mtime = st.st_mtim.tv_sec;
  facts->mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  facts->file = std::move(file);
  return Lookup::kFound;
}

std::string FileStore::ContentMd5(const FileFacts& facts, bool replaced) const {
  const std::string md5 = Md5(facts, replaced);
  // 16 digest bytes become 24 characters and a closing NUL, which the returned count leaves out.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(md5.data()),
                                static_cast<int>(md5.size()));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

uint64_t FileStore::Crc64Ecma(const FileFacts& facts, bool replaced) const {
  // Built on the first call and shared after that; each entry is one byte value put through eight
  // shift steps. Unlike the MD5, the result isn't cached, so each call reads the whole file.
  static const auto table = [] {
    std::vector<uint64_t> t(256);
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xC96C5795D7870F42ULL : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint64_t crc = ~uint64_t{0};
  std::vector<char> buf(1 << 20);
  for (int64_t off = 0; off < facts.size;) {
    const long n = facts.file->ReadAt(buf.data(), buf.size(), off);
    // Ends the loop if the file has shrunk since it was opened or can't be read.
    if (n <= 0) break;
    if (replaced) ReplaceBytes(buf.data(), static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) crc = table[(crc ^ static_cast<unsigned char>(buf[i])) & 0xff] ^ (crc >> 8);
    off += n;
  }
  // For an empty file the all-ones start value is inverted straight back, giving 0.
  return ~crc;
}

std::string FileStore::Md5(const FileFacts& facts, bool replaced) const {
  // Size and nanosecond time mark the version. A changed file overwrites its old entry, so the
  // cache holds at most two per path, plain and replaced.
  const std::string version = std::to_string(facts.size) + "/" + std::to_string(facts.mtimeNs);
  const auto cacheKey = std::make_pair(facts.path, replaced);
  {
    // The lock isn't held while hashing, so a large file doesn't stall other requests. Two threads
    // may then compute the same digest, and the later one stores it again.
    std::lock_guard lock(md5Mu_);
    auto it = md5Cache_.find(cacheKey);
    if (it != md5Cache_.end() && it->second.first == version) return it->second.second;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buf(1 << 20);
  for (int64_t off = 0; off < facts.size;) {
    const long n = facts.file->ReadAt(buf.data(), buf.size(), off);
    if (n <= 0) break;
    if (replaced) ReplaceBytes(buf.data(), static_cast<size_t>(n));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    off += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  std::string md5(reinterpret_cast<char*>(digest), len);
  std::lock_guard lock(md5Mu_);
  md5Cache_[cacheKey] = {version, md5};
  return md5;
}

// Uses its own English names, since strftime would follow the locale. A t of 0 gives "Thu, 01 Jan
// 1970 00:00:00 GMT".
std::string HttpDate(std::time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // gmtime would share one static result between the server's threads.
  gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof(out), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

}  // namespace source_emulator
