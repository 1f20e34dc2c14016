// Fuzz target for the task RPC decoders: frames as a byte stream the way a
// connection delivers them, every record type, and the HTTP head parsers.
// A record that decodes must encode back to exactly the same bytes (the
// encoding is canonical), so a decoder that accepts garbage or loses data
// shows up as a crash here, not only memory errors.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "common/rpc_codec.h"

namespace rpc = tarn::common::rpc;
using namespace tarn::common;

namespace {

template <typename R>
void RoundTrip(std::string_view in) {
  R r;
  if (!rpc::DecodeRecord(in, &r)) return;
  if (rpc::EncodeRecord(r) != in) __builtin_trap();
}

void DecodeAs(unsigned kind, std::string_view in) {
  switch (kind % 7) {
    case 0:
      RoundTrip<GetTaskRequest>(in);
      break;
    case 1:
      RoundTrip<GetTaskResponse>(in);
      break;
    case 2:
      RoundTrip<CompleteTaskRequest>(in);
      break;
    case 3:
      RoundTrip<CompleteTaskResponse>(in);
      break;
    case 4:
      RoundTrip<RenewTaskRequest>(in);
      break;
    case 5:
      RoundTrip<RenewTaskResponse>(in);
      break;
    default:
      RoundTrip<TaskInfo>(in);
      break;
  }
}

void WriteSeed(const std::string& dir, const std::string& name, unsigned kind,
               const std::string& record) {
  std::string frame;
  rpc::AppendFrame(&frame, 7, "TaskServer.GetTask", record);
  std::ofstream(dir + "/" + name, std::ios::binary) << static_cast<char>(kind) << frame;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // scripts/fuzz.sh points this at an empty corpus to start from real frames.
  const char* dir = std::getenv("TARN_FUZZ_SEED_DIR");
  if (dir == nullptr) return 0;
  TaskInfo t;
  t.SrcBucketName = "b";
  t.SrcObjectName = "a_b/c.txt";
  t.TaskID = "_b_a_b/c.txt_1600000000_3f0c8e52-9d1a-4b7e-8f21-0c5d9e6a7b13";
  t.ErrTask = true;
  GetTaskResponse resp;
  resp.Tasks = {t, t};
  WriteSeed(dir, "get_req", 0, rpc::EncodeRecord(GetTaskRequest{50, "token", "10.0.0.1"}));
  WriteSeed(dir, "get_resp", 1, rpc::EncodeRecord(resp));
  WriteSeed(dir, "complete_req", 2,
            rpc::EncodeRecord(CompleteTaskRequest{0, t.TaskID, -1, "boom", "10.0.0.1", 12}));
  WriteSeed(dir, "complete_resp", 3, rpc::EncodeRecord(CompleteTaskResponse{459, "not found"}));
  WriteSeed(dir, "renew_req", 4, rpc::EncodeRecord(RenewTaskRequest{0, t.TaskID}));
  WriteSeed(dir, "task_info", 6, rpc::EncodeRecord(t));
  std::ofstream(std::string(dir) + "/connect", std::ios::binary)
      << '\0' << "CONNECT /_tarn_/task_rpc HTTP/1.0\r\n\r\n";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned kind = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The bytes as one record.
  DecodeAs(kind, in);

  // The bytes as a stream of frames, each record decoded as the kind byte says.
  std::string_view rest = in;
  for (;;) {
    rpc::FrameView f;
    size_t used = 0;
    const rpc::FrameStatus st = rpc::ParseFrame(rest, rpc::kMaxRequestFrameBytes, &f, &used);
    if (st != rpc::FrameStatus::kOk) break;
    if (used < rpc::kFrameHeaderBytes + 12 || used > rest.size()) __builtin_trap();
    std::string again;
    rpc::AppendFrame(&again, f.seq, f.head, f.record);
    if (again != rest.substr(0, used)) __builtin_trap();
    DecodeAs(kind + static_cast<unsigned>(f.seq), f.record);
    rest.remove_prefix(used);
  }

  // The bytes as an HTTP head.
  rpc::HttpRequestLine line;
  if (rpc::ParseRequestLine(in, &line) && (line.method.empty() || line.target.empty())) {
    __builtin_trap();
  }
  const int code = rpc::ParseStatusCode(in);
  if (code < -1 || code > 999) __builtin_trap();
  return 0;
}
