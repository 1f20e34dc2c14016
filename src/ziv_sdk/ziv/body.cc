// Body constructors: one pass over the bytes for both buffering and MD5.
#include "ziv_sdk/ziv/body.h"

#include <mutex>
#include <vector>

#include "utils/crypto_util/crypto_util.h"

namespace tarn::ziv {
namespace {

std::string Md5Base64(std::string_view bytes) {
  return crypto_util::Base64Encode(crypto_util::Md5(bytes));
}

// Large body buffers kept for the next large body. A fresh buffer of
// megabytes costs a page fault for every page on its first touch, more than
// copying the bytes into it; a kept one is already mapped. At most
// kMaxKeptBytes wait here; the rest are freed as usual.
class BufferRecycler {
 public:
  static constexpr size_t kMinSize = 1024 * 1024;
  static constexpr size_t kMaxKeptBytes = 64 * 1024 * 1024;

  // An empty string whose capacity is at least n (and not much more), when
  // one is kept; else an empty string.
  std::string Take(size_t n) {
    if (n < kMinSize) return {};
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity() >= n && it->capacity() / 2 <= n) {
        std::string s = std::move(*it);
        keptBytes_ -= s.capacity();
        kept_.erase(it);
        s.clear();
        return s;
      }
    }
    return {};
  }
  void Give(std::string&& s) {
    if (s.capacity() < kMinSize) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (keptBytes_ + s.capacity() > kMaxKeptBytes) return;
    keptBytes_ += s.capacity();
    kept_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> kept_;  // guarded by mu_
  size_t keptBytes_ = 0;           // guarded by mu_
};

BufferRecycler& Recycler() {
  static auto* r = new BufferRecycler();  // lives until the process ends
  return *r;
}

}  // namespace

Body NewBodyFromBytes(std::shared_ptr<const std::string> bytes) {
  std::string md5 = Md5Base64(*bytes);
  auto size = static_cast<int64_t>(bytes->size());
  return Body(std::make_shared<BytesReader>(std::move(bytes)), size, std::move(md5));
}

Body NewBodyFromBytes(std::string bytes) {
  return NewBodyFromBytes(std::make_shared<const std::string>(std::move(bytes)));
}

BodyBuilder::BodyBuilder() : md5_(std::make_unique<crypto_util::Md5Hasher>()) {}
BodyBuilder::~BodyBuilder() { Recycler().Give(std::move(bytes_)); }

void BodyBuilder::Reserve(size_t n) {
  if (bytes_.capacity() < n && bytes_.empty()) bytes_ = Recycler().Take(n);
  bytes_.reserve(n);
}

void BodyBuilder::Append(std::string_view chunk) {
  bytes_.append(chunk);
  md5_->Update(chunk);
}

Body BodyBuilder::Finish() {
  std::string md5 = crypto_util::Base64Encode(md5_->Final());
  auto size = static_cast<int64_t>(bytes_.size());
  // The buffer goes back to the recycler when the last reader lets it go.
  std::shared_ptr<const std::string> data(new std::string(std::move(bytes_)),
                                          [](const std::string* p) {
                                            Recycler().Give(std::move(*const_cast<std::string*>(p)));
                                            delete p;
                                          });
  bytes_ = std::string();
  return Body(std::make_shared<BytesReader>(std::move(data)), size, std::move(md5));
}

Body NewBodyFromString(std::string_view text) { return NewBodyFromBytes(std::string(text)); }

ZivResult<Body> NewBodyFromSizedReader(std::shared_ptr<ReadCloser> stream, int64_t size) {
  if (stream == nullptr) return ZivError::Other(kErrEOF);
  // A window over an in-memory stream: no copy, the digest over the window.
  if (auto* mem = dynamic_cast<BytesReader*>(stream.get())) {
    size_t begin = mem->position();
    size_t avail = mem->Remaining();
    if (size >= 0 && static_cast<size_t>(size) > avail) {
      mem->Seek(begin + avail);
      return ZivError::Other(avail == 0 ? kErrEOF : kErrUnexpectedEOF);
    }
    size_t n = size < 0 ? avail : static_cast<size_t>(size);
    std::string md5 = Md5Base64(mem->Unread().substr(0, n));
    mem->Seek(begin + n);
    return Body(std::make_shared<BytesReader>(mem->buffer(), begin, begin + n),
                static_cast<int64_t>(n), std::move(md5));
  }

  auto buf = std::make_shared<std::string>();
  crypto_util::Md5Hasher md5;
  int64_t count = 0;
  constexpr size_t kChunk = 256 * 1024;
  if (size >= 0) buf->reserve(static_cast<size_t>(size));
  while (size < 0 || count < size) {
    size_t want = size < 0 ? kChunk : static_cast<size_t>(std::min<int64_t>(kChunk, size - count));
    size_t at = buf->size();
    buf->resize(at + want);
    Result<size_t> r = stream->Read(buf->data() + at, want);
    if (!r.ok()) return ZivError::Other(r.status().message());
    buf->resize(at + *r);
    if (*r == 0) {
      if (size < 0) break;
      return ZivError::Other(count == 0 ? kErrEOF : kErrUnexpectedEOF);
    }
    md5.Update(buf->data() + at, *r);
    count += static_cast<int64_t>(*r);
  }
  if (count != static_cast<int64_t>(buf->size())) return ZivClientError{"unexpected reader"};
  buf->shrink_to_fit();
  std::shared_ptr<const std::string> data = std::move(buf);
  return Body(std::make_shared<BytesReader>(std::move(data)), count,
              crypto_util::Base64Encode(md5.Final()));
}

}  // namespace tarn::ziv
