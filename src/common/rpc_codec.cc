/*
 * Turns task RPC records into bytes and back, and wraps them in frames of length, sequence number,
 * head and record. Fields lists the members of each record once, and Writer and Reader both run
 * through that list, which keeps encoding and decoding in step. Integers go out with the high byte
 * first, and strings and lists start with a 32-bit count. TaskListWriter produces the same layout
 * straight from stored tasks, so its order has to be kept equal by hand.
 */
#include "common/rpc_codec.h"

#include <type_traits>
#include <vector>

namespace tarn::common::rpc {
namespace {

// Shifting makes the byte order independent of the host: 258 is written as 0, 0, 1, 2.
void PutU32(std::string* out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out->append(b, 4);
}

void PutU64(std::string* out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}

uint32_t GetU32(const char* p) {
  // Read as unsigned, since a byte such as 0xFF in a signed char would become negative and spoil
  // the higher bits.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

// Bounds-checked reading; once a read fails every later one fails too.
class Reader {
 public:
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}
  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && p_ == end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  bool U32(uint32_t* v) {
    // take has already moved past the four bytes, so they are read from behind p_.
    if (!take(4)) return false;
    *v = GetU32(p_ - 4);
    return true;
  }
  bool U64(uint64_t* v) {
    uint32_t hi, lo;
    if (!U32(&hi) || !U32(&lo)) return false;
    *v = (uint64_t{hi} << 32) | lo;
    return true;
  }
  // The result points into the input and lives no longer than it does. The length is compared with
  // the bytes left before p_ moves, so a false length cannot carry it past the end.
  bool View(std::string_view* s, size_t max) {
    uint32_t n;
    if (!U32(&n)) return false;
    if (n > max || n > left()) return fail();
    *s = std::string_view(p_, n);
    p_ += n;
    return true;
  }

  // The field operators return nothing: after a failed read the field keeps its value, and the
  // caller learns of the failure from AtEnd.
  void operator()(int32_t& v) {
    uint32_t u;
    if (U32(&u)) v = static_cast<int32_t>(u);
  }
  void operator()(int64_t& v) {
    uint64_t u;
    if (U64(&u)) v = static_cast<int64_t>(u);
  }
  void operator()(bool& v) {
    if (!take(1)) return;
    const unsigned char c = static_cast<unsigned char>(p_[-1]);
    // Any byte other than 0 or 1 fails the whole record.
    if (c > 1) {
      fail();
      return;
    }
    v = c == 1;
  }
  void operator()(std::string& s) {
    std::string_view v;
    if (View(&v, left())) s.assign(v);
  }
  void operator()(std::vector<TaskInfo>& list);

 private:
  bool take(size_t n) {
    if (!ok_ || left() < n) return fail();
    p_ += n;
    return true;
  }
  // Moving to the end makes left() zero, and returning false lets callers write "return fail()".
  bool fail() {
    ok_ = false;
    p_ = end_;
    return false;
  }

  const char* p_;
  const char* end_;
  bool ok_ = true;
};

struct Writer {
  std::string* out;
  void operator()(const int32_t& v) { PutU32(out, static_cast<uint32_t>(v)); }
  void operator()(const int64_t& v) { PutU64(out, static_cast<uint64_t>(v)); }
  void operator()(const bool& v) { out->push_back(v ? 1 : 0); }
  void operator()(const std::string& s) {
    PutU32(out, static_cast<uint32_t>(s.size()));
    out->append(s);
  }
  // Gives the same bytes as a std::string with this text, so the reading side can decode it into a
  // plain string.
  void operator()(const SharedText& s) {
    PutU32(out, static_cast<uint32_t>(s.size()));
    out->append(s.view());
  }
  void operator()(const TransferID& id) {
    // The length is known only after the text is appended, so four zero bytes hold its place. With
    // at = 20 and a text of 5 bytes the buffer ends at 29, and 29 - 20 - 4 = 5 is written over
    // them.
    const size_t at = out->size();
    PutU32(out, 0);
    id.AppendTo(out);
    const auto n = static_cast<uint32_t>(out->size() - at - 4);
    const char b[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
    out->replace(at, 4, b, 4);
  }
  void operator()(const std::vector<TaskInfo>& list);
};

// The fields of each record, in wire order.
template <typename R, typename F>
void Fields(R& r, F& f) {
  using T = std::remove_const_t<R>;
  // Comma-joined calls run from left to right, so this order is the wire order. Nothing on the
  // wire names a field: both ends must change together, and a change to TaskInfo must be repeated
  // in TaskListWriter::Add.
  if constexpr (std::is_same_v<T, TaskInfo>) {
    f(r.Type), f(r.SrcType), f(r.SrcAk), f(r.SrcSk), f(r.SrcAkEncrypt), f(r.SrcSkEncrypt);
    f(r.SrcEndpoint), f(r.SrcBucketName), f(r.SrcObjectName), f(r.SrcRegion);
    f(r.SrcStorageClass), f(r.DstAk), f(r.DstSk), f(r.DstAkEncrypt), f(r.DstSkEncrypt);
    f(r.DstEndpoint), f(r.DstBucketName), f(r.DstObjectName), f(r.DstRegion), f(r.DstPrefix);
    f(r.DstStorageClass), f(r.DstBucketStorageClass), f(r.DstACL), f(r.EncryptionType);
    f(r.MigTaskInfoID), f(r.TaskID), f(r.Strategy), f(r.RequestID), f(r.ObjectSize);
    f(r.SrcObjectURL), f(r.ErrTask);
  } else if constexpr (std::is_same_v<T, GetTaskRequest>) {
    f(r.TaskNum), f(r.SecurityToken), f(r.ClientIP);
  } else if constexpr (std::is_same_v<T, GetTaskResponse>) {
    f(r.Tasks), f(r.Code);
  } else if constexpr (std::is_same_v<T, CompleteTaskRequest>) {
    f(r.TaskType), f(r.TaskID), f(r.RetCode), f(r.ErrInfo), f(r.ClientIP), f(r.ObjectSize);
  } else if constexpr (std::is_same_v<T, CompleteTaskResponse> ||
                       std::is_same_v<T, RenewTaskResponse>) {
    f(r.Code), f(r.ErrMsg);
  } else if constexpr (std::is_same_v<T, RenewTaskRequest>) {
    f(r.TaskType), f(r.TaskID);
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated for an
    // unlisted type.
    static_assert(!sizeof(T), "not a task RPC record");
  }
}

// The smallest encoding of a TaskInfo: bounds how many a list can announce.
size_t MinTaskInfoBytes() {
  // Measured once by encoding a default TaskInfo, so it follows changes to Fields. An empty string
  // still costs its four length bytes.
  static const size_t n = [] {
    std::string out;
    Writer w{&out};
    const TaskInfo empty;
    Fields(empty, w);
    return out.size();
  }();
  return n;
}

void Reader::operator()(std::vector<TaskInfo>& list) {
  uint32_t n;
  if (!U32(&n)) return;
  // Refuses an impossible count before reserve allocates for it. If the minimum were 200 bytes and
  // 1000 were left, a count of 6 would fail here.
  if (n > left() / MinTaskInfoBytes()) {
    fail();
    return;
  }
  list.clear();
  list.reserve(n);
  for (uint32_t i = 0; i < n && ok_; ++i) {
    list.emplace_back();
    Fields(list.back(), *this);
  }
}

void Writer::operator()(const std::vector<TaskInfo>& list) {
  PutU32(out, static_cast<uint32_t>(list.size()));
  for (const TaskInfo& t : list) Fields(t, *this);
}

template <typename R>
std::string Encode(const R& r) {
  std::string out;
  Writer w{&out};
  Fields(r, w);
  return out;
}

template <typename R>
bool Decode(std::string_view in, R* r) {
  Reader rd(in);
  Fields(*r, rd);
  // Bytes left over after the last field make the record invalid as well. When this is false, *r
  // may be partly filled.
  return rd.AtEnd();
}

}  // namespace

// The caller must use the outputs only after kOk. The head and record are views into buf, not
// copies.
FrameStatus ParseFrame(std::string_view buf, size_t maxFrameBytes, FrameView* frame,
                       size_t* consumed) {
  if (buf.size() < kFrameHeaderBytes) return FrameStatus::kNeedMore;
  const size_t len = GetU32(buf.data());
  // Tested before waiting for the rest, so an oversized frame is refused on its header alone.
  if (len > maxFrameBytes) return FrameStatus::kTooLarge;
  if (buf.size() - kFrameHeaderBytes < len) return FrameStatus::kNeedMore;
  Reader rd(buf.substr(kFrameHeaderBytes, len));
  if (!rd.U64(&frame->seq) || !rd.View(&frame->head, kMaxHeadBytes)) return FrameStatus::kMalformed;
  // The record has no length of its own: it is what remains after the number and the head. With
  // len = 30 and a head of 5 bytes, 8 + 4 + 5 = 17 are used and the record is the last 13.
  frame->record = buf.substr(kFrameHeaderBytes + len - rd.left(), rd.left());
  *consumed = kFrameHeaderBytes + len;
  return FrameStatus::kOk;
}

void AppendFrame(std::string* out, uint64_t seq, std::string_view head, std::string_view record) {
  // Counts the sequence number (8), the head's length (4) and both texts, but not the length field
  // itself.
  const size_t len = 8 + 4 + head.size() + record.size();
  out->reserve(out->size() + kFrameHeaderBytes + len);
  PutU32(out, static_cast<uint32_t>(len));
  PutU64(out, seq);
  PutU32(out, static_cast<uint32_t>(head.size()));
  out->append(head);
  out->append(record);
}

// A new record type needs a branch in Fields and a pair of overloads here.
std::string EncodeRecord(const GetTaskRequest& r) { return Encode(r); }
std::string EncodeRecord(const GetTaskResponse& r) { return Encode(r); }
std::string EncodeRecord(const CompleteTaskRequest& r) { return Encode(r); }
std::string EncodeRecord(const CompleteTaskResponse& r) { return Encode(r); }
std::string EncodeRecord(const RenewTaskRequest& r) { return Encode(r); }
std::string EncodeRecord(const RenewTaskResponse& r) { return Encode(r); }
std::string EncodeRecord(const TaskInfo& r) { return Encode(r); }
bool DecodeRecord(std::string_view in, GetTaskRequest* r) { return Decode(in, r); }
bool DecodeRecord(std::string_view in, GetTaskResponse* r) { return Decode(in, r); }
bool DecodeRecord(std::string_view in, CompleteTaskRequest* r) { return Decode(in, r); }
bool DecodeRecord(std::string_view in, CompleteTaskResponse* r) { return Decode(in, r); }
bool DecodeRecord(std::string_view in, RenewTaskRequest* r) { return Decode(in, r); }
bool DecodeRecord(std::string_view in, RenewTaskResponse* r) { return Decode(in, r); }
bool DecodeRecord(std::string_view in, TaskInfo* r) { return Decode(in, r); }

// Keeps the place of the count as an offset, because a pointer would dangle when the string grows.
// The zero stands until Finish, so the output is not a valid list before that.
TaskListWriter::TaskListWriter(std::string* out) : out_(out), countAt_(out->size()) {
  PutU32(out_, 0);
}

void TaskListWriter::Add(const TransferTask& t) {
  // The fields of TaskInfo in wire order, filled as toTranstask fills them.
  static const SharedText kEmpty;
  Writer f{out_};
  // The empty texts fill the places of SrcAk and SrcSk, and further down those of DstAk, DstSk and
  // RequestID, which therefore go out blank. Leaving one out would shift every later field.
  f(t.Type), f(t.SrcType), f(kEmpty), f(kEmpty), f(t.SrcAkEncrypt), f(t.SrcSkEncrypt);
  f(t.SrcEndpoint), f(t.SrcBucketName), f(t.SrcObjectName), f(t.SrcRegion);
  f(t.SrcStorageClass), f(kEmpty), f(kEmpty), f(t.DstAkEncrypt), f(t.DstSkEncrypt);
  f(t.DstEndpoint), f(t.DstBucketName), f(t.DstObjectName), f(t.DstRegion), f(t.DstPrefix);
  f(t.DstStorageClass), f(t.DstBucketStorageClass), f(t.DstACL), f(t.EncryptionType);
  f(t.MigTaskInfoID), f(t.TaskID), f(t.Strategy), f(kEmpty), f(t.ObjectSize);
  f(t.SrcObjectURL), f(t.ErrTask);
  ++count_;
}

// Call it once, after the last Add: it writes the count into its place and appends the code, which
// completes the layout of a GetTaskResponse.
void TaskListWriter::Finish(int64_t code) {
  char b[4] = {static_cast<char>(count_ >> 24), static_cast<char>(count_ >> 16),
               static_cast<char>(count_ >> 8), static_cast<char>(count_)};
  out_->replace(countAt_, 4, b, 4);
  PutU64(out_, static_cast<uint64_t>(code));
}

bool ParseRequestLine(std::string_view head, HttpRequestLine* line) {
  const size_t eol = head.find("\r\n");
  // Without a line break eol is npos and the whole head is taken as the request line.
  std::string_view first = head.substr(0, eol);
  const size_t sp1 = first.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const size_t sp2 = first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  line->method = first.substr(0, sp1);
  line->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // Takes all that follows the second space, so "GET /a b HTTP/1.0" gives "b HTTP/1.0" and is
  // refused below. The line's fields are views into head, and are already set when the version is
  // refused.
  line->version = first.substr(sp2 + 1);
  return line->version == "HTTP/1.0" || line->version == "HTTP/1.1";
}

// Gives the three-digit code, or -1 when the line does not have this shape: "HTTP/1.0 200 OK"
// gives 200.
int ParseStatusCode(std::string_view head) {
  // "HTTP/1.x NNN reason"
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ') return -1;
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return -1;
    code = code * 10 + (head[i] - '0');
  }
  // The number must end after three digits, so "HTTP/1.0 2000" is refused; a head that stops right
  // after them is accepted.
  if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') return -1;
  return code;
}

}  // namespace tarn::common::rpc
