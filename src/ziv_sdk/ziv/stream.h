// Byte streams of request and response bodies: the readable, closable stream
// contract, an in-memory stream over a shared immutable buffer (replayable
// without copying), and a stream that copies what it reads into a buffer.
//
// Thread-compatible: one stream belongs to one task at a time; the shared
// buffers behind BytesReader are never written after construction.
#ifndef TARN_ZIV_SDK_ZIV_STREAM_H_
#define TARN_ZIV_SDK_ZIV_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace tarn::ziv {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads up to n bytes into buf. Returns the count, 0 only at the end of the
  // stream, or an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() {}
};

// Replays [begin, end) of a shared buffer; closing does nothing.
class BytesReader : public ReadCloser {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> data);
  BytesReader(std::shared_ptr<const std::string> data, size_t begin, size_t end);
  explicit BytesReader(std::string data);

  Result<size_t> Read(char* buf, size_t n) override;

  size_t position() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos < begin_ ? begin_ : (pos > end_ ? end_ : pos); }
  size_t Remaining() const { return end_ - pos_; }
  // The unread bytes.
  std::string_view Unread() const { return std::string_view(*data_).substr(pos_, end_ - pos_); }
  const std::shared_ptr<const std::string>& buffer() const { return data_; }

 private:
  std::shared_ptr<const std::string> data_;
  size_t begin_;
  size_t end_;
  size_t pos_;
};

// A received body held in memory. TakeAll hands the unread bytes over
// without a copy when nothing was read yet.
class MemoryBody : public ReadCloser {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  void Close() override { closed_ = true; }
  std::string TakeAll();
  bool closed() const { return closed_; }
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// Reads from an inner stream and appends every byte read to a buffer, so a
// body of unknown origin can be sent again. Closing does nothing.
class TeeReader : public ReadCloser {
 public:
  explicit TeeReader(std::shared_ptr<ReadCloser> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  // Reads the inner stream to its end and returns everything read so far.
  Result<std::string> DrainAndTake();

 private:
  std::shared_ptr<ReadCloser> inner_;
  std::string copy_;
};

// Reads exactly n bytes (fewer only at the end: "EOF" when none were read,
// "unexpected EOF" otherwise). Appends to out and reports the count read.
Status ReadFull(ReadCloser& r, size_t n, std::string& out);

}  // namespace tarn::ziv

#endif  // TARN_ZIV_SDK_ZIV_STREAM_H_
