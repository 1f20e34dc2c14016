// Wire format of the task RPC between the master and its workers, and the
// codec of its frames and records. Everything here is pure: no I/O, no
// shared state; any thread may call it. The decoders take bytes straight
// from the network and check every length against what is left.
//
// 1. Handshake. The worker opens a TCP connection and sends
//        "CONNECT " kRPCPath " HTTP/1.0\r\n\r\n"
//    (further header lines are allowed; the whole head is at most
//    kMaxHttpHeadBytes). The master answers
//        "HTTP/1.0 200 Connected to Tarn task RPC\r\n\r\n"
//    and from then on both directions carry frames only. A GET of
//    "/debug/rpc" returns the diagnostic page; every other request gets an
//    HTTP error status and the connection is closed.
//
// 2. Frames. A frame is a 4-byte big-endian payload length followed by the
//    payload. A request payload is
//        u64 seq | str method | record
//    and a response payload is
//        u64 seq | str error | record
//    where `error` is empty on success and the record is then the response
//    record; on failure the record is empty. Responses may come in any order;
//    `seq` pairs them with their requests. Limits: a request frame carries at
//    most kMaxRequestFrameBytes, a response at most kMaxResponseFrameBytes,
//    a method name or error text at most kMaxHeadBytes. A frame above its
//    limit, or one whose payload does not hold seq and head, ends the
//    connection; an unknown method or a record of the wrong shape fails only
//    that call.
//
// 3. Values. Integers are fixed width, big-endian, two's complement (i32,
//    i64; u32 and u64 for lengths and seq). A bool is one byte, 0 or 1. A
//    text or byte string is a u32 length and the bytes. A list is a u32 count
//    and the elements. A record is its fields in declaration order (see
//    type_defs.h) with nothing after the last one.
#ifndef TARN_COMMON_RPC_CODEC_H_
#define TARN_COMMON_RPC_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/type_defs.h"

namespace tarn::common::rpc {

inline constexpr std::string_view kRPCPath = "/_tarn_/task_rpc";
inline constexpr std::string_view kDebugPath = "/debug/rpc";
inline constexpr std::string_view kConnectedStatus = "200 Connected to Tarn task RPC";
inline constexpr size_t kMaxHttpHeadBytes = 8 * 1024;
inline constexpr size_t kMaxRequestFrameBytes = 1 << 20;    // 1 MiB
inline constexpr size_t kMaxResponseFrameBytes = 64 << 20;  // 64 MiB
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
inline constexpr size_t kFrameHeaderBytes = 4;

enum class FrameStatus {
  kOk,         // one whole frame parsed
  kNeedMore,   // the buffer holds only the start of a frame
  kTooLarge,   // the announced length is above the limit
  kMalformed,  // the payload does not hold seq and head
};

// One parsed frame; `head` (method or error) and `record` point into the
// buffer given to ParseFrame.
struct FrameView {
  uint64_t seq = 0;
  std::string_view head;
  std::string_view record;
};

// Parses the frame at the front of `buf`. On kOk, `*consumed` is its size.
FrameStatus ParseFrame(std::string_view buf, size_t maxFrameBytes, FrameView* frame,
                       size_t* consumed);
// Appends one frame. The caller keeps head and record within the limits.
void AppendFrame(std::string* out, uint64_t seq, std::string_view head, std::string_view record);

// Records. Decode returns false unless the bytes are exactly one record of
// that type; the output is then unspecified.
std::string EncodeRecord(const GetTaskRequest& r);
std::string EncodeRecord(const GetTaskResponse& r);
std::string EncodeRecord(const CompleteTaskRequest& r);
std::string EncodeRecord(const CompleteTaskResponse& r);
std::string EncodeRecord(const RenewTaskRequest& r);
std::string EncodeRecord(const RenewTaskResponse& r);
std::string EncodeRecord(const TaskInfo& r);
bool DecodeRecord(std::string_view in, GetTaskRequest* r);
bool DecodeRecord(std::string_view in, GetTaskResponse* r);
bool DecodeRecord(std::string_view in, CompleteTaskRequest* r);
bool DecodeRecord(std::string_view in, CompleteTaskResponse* r);
bool DecodeRecord(std::string_view in, RenewTaskRequest* r);
bool DecodeRecord(std::string_view in, RenewTaskResponse* r);
bool DecodeRecord(std::string_view in, TaskInfo* r);

// Writes a GetTaskResponse record straight from the master's transfer tasks:
// the same bytes as EncodeRecord of a GetTaskResponse whose Tasks are
// toTranstask of each task, without building the TaskInfo copies.
class TaskListWriter {
 public:
  // Appends to *out, which must outlive the writer.
  explicit TaskListWriter(std::string* out);
  void Add(const TransferTask& t);
  // Fills in the count and appends Code. Call once, after the last Add.
  void Finish(int64_t code);

 private:
  std::string* out_;
  size_t countAt_;
  uint32_t count_ = 0;
};

// The request line of an HTTP request head (the bytes before "\r\n\r\n").
struct HttpRequestLine {
  std::string_view method;
  std::string_view target;
  std::string_view version;
};
// False unless the first line is "METHOD SP target SP HTTP/1.x".
bool ParseRequestLine(std::string_view head, HttpRequestLine* line);
// The status code of an HTTP response head, or -1 when it is not one.
int ParseStatusCode(std::string_view head);

}  // namespace tarn::common::rpc

#endif  // TARN_COMMON_RPC_CODEC_H_
