// In-memory and copying streams.
#include "ziv_sdk/ziv/stream.h"

#include <algorithm>
#include <cstring>

#include "ziv_sdk/ziv/error.h"

namespace tarn::ziv {

// end_ is computed from data_, not from the parameter, which has been moved from by then. This
// relies on data_ being declared before end_, and on a non-null buffer.
BytesReader::BytesReader(std::shared_ptr<const std::string> data)
    : data_(std::move(data)), begin_(0), end_(data_->size()), pos_(0) {}

BytesReader::BytesReader(std::shared_ptr<const std::string> data, size_t begin, size_t end)
    : data_(std::move(data)), begin_(begin), end_(end), pos_(begin) {}

BytesReader::BytesReader(std::string data)
    : BytesReader(std::make_shared<const std::string>(std::move(data))) {}

Result<size_t> BytesReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, end_ - pos_);
  if (k > 0) std::memcpy(buf, data_->data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> MemoryBody::Read(char* buf, size_t n) {
  if (closed_) return Status::Error("read on closed response body");
  size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

// closed_ is not consulted, so the bytes can be taken after Close(). The clear and reset leave an
// empty body, so a second call returns "".
std::string MemoryBody::TakeAll() {
  std::string out;
  if (pos_ == 0) {
    out = std::move(data_);
  } else {
    out = data_.substr(pos_);
  }
  data_.clear();
  pos_ = 0;
  return out;
}

Result<size_t> TeeReader::Read(char* buf, size_t n) {
  Result<size_t> r = inner_->Read(buf, n);
  if (r.ok() && *r > 0) copy_.append(buf, *r);
  return r;
}

// Going through this object's own Read puts the rest of the stream in copy_ behind the bytes
// already read; buf is just scratch space.
Result<std::string> TeeReader::DrainAndTake() {
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> r = Read(buf, sizeof(buf));
    if (!r.ok()) return r.status();
    if (*r == 0) break;
  }
  return std::move(copy_);
}

Status ReadFull(ReadCloser& r, size_t n, std::string& out) {
  size_t got = 0;
  const size_t base = out.size();
  // out grows to the full size first, and both failure paths shrink it to what arrived. With n =
  // 10 and a stream ending after 4 bytes, out gains 4 and the status is "unexpected EOF".
  out.resize(base + n);
  while (got < n) {
    Result<size_t> k = r.Read(out.data() + base + got, n - got);
    if (!k.ok()) {
      out.resize(base + got);
      return k.status();
    }
    if (*k == 0) {
      out.resize(base + got);
      return Status::Error(got == 0 ? kErrEOF : kErrUnexpectedEOF);
    }
    got += *k;
  }
  return Status::OK();
}

}  // namespace tarn::ziv
