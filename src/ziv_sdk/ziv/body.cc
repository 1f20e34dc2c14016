// Body constructors: one pass over the bytes for both buffering and MD5.
#include "ziv_sdk/ziv/body.h"

#include "utils/crypto_util/crypto_util.h"

namespace tarn::ziv {
namespace {

std::string Md5Base64(std::string_view bytes) {
  return crypto_util::Base64Encode(crypto_util::Md5(bytes));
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
