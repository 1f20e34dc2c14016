// Body: a request body ready to send, with its size and the Base64 MD5 of its
// bytes. Every constructor holds the bytes in memory once and takes the digest
// while it reads them, so the body can be replayed on a retry without copying.
//
// Thread-compatible: a Body belongs to one task; its stream is not shared.
#ifndef TARN_ZIV_SDK_ZIV_BODY_H_
#define TARN_ZIV_SDK_ZIV_BODY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/crypto_util/crypto_util.h"
#include "ziv_sdk/ziv/error.h"
#include "ziv_sdk/ziv/stream.h"

namespace tarn::ziv {

class Body {
 public:
  Body(std::shared_ptr<ReadCloser> stream, int64_t size, std::string contentMD5)
      : stream_(std::move(stream)), size_(size), contentMD5_(std::move(contentMD5)) {}

  const std::shared_ptr<ReadCloser>& Stream() const { return stream_; }
  int64_t Size() const { return size_; }
  const std::string& ContentMD5() const { return contentMD5_; }

 private:
  std::shared_ptr<ReadCloser> stream_;
  int64_t size_;
  std::string contentMD5_;
};

// The bytes are moved in, not copied.
Body NewBodyFromBytes(std::string bytes);
Body NewBodyFromBytes(std::shared_ptr<const std::string> bytes);
Body NewBodyFromString(std::string_view text);

// Collects a body chunk by chunk as it arrives, taking the digest of each
// chunk on its way in: the bytes are copied once and hashed once. Buffers of
// large bodies are kept for reuse (up to 64 MiB of them in the process), so
// a new part is not copied into freshly mapped memory. Thread-compatible;
// bodies may be built and dropped on any threads.
class BodyBuilder {
 public:
  BodyBuilder();
  ~BodyBuilder();
  BodyBuilder(const BodyBuilder&) = delete;
  BodyBuilder& operator=(const BodyBuilder&) = delete;

  // Room for n bytes; a large body may get a buffer a finished one left.
  void Reserve(size_t n);
  void Append(std::string_view chunk);
  size_t size() const { return bytes_.size(); }
  // The body of every byte appended; the builder is left empty and must not
  // be used again.
  Body Finish();

 private:
  std::string bytes_;
  std::unique_ptr<crypto_util::Md5Hasher> md5_;
};

// Reads the whole stream (size < 0) or exactly size bytes of it into memory; a
// shorter stream fails with "EOF" / "unexpected EOF", a longer one is left
// unread after the first size bytes. An in-memory stream is not copied: the
// new body is a window over the same buffer.
ZivResult<Body> NewBodyFromSizedReader(std::shared_ptr<ReadCloser> stream, int64_t size);

}  // namespace tarn::ziv

#endif  // TARN_ZIV_SDK_ZIV_BODY_H_
