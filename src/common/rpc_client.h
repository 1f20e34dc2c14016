// The worker's end of one task RPC connection: dials the master, performs
// the CONNECT handshake, and carries any number of concurrent calls, paired
// with their answers by sequence number (wire format: rpc_codec.h).
//
// Thread safety: Go, Call and Close may be called from any thread at the same
// time. Completion callbacks run on the connection's reader thread (or at
// once, on the calling thread, when the connection is already shut down);
// they must be short and must not drop the last reference to the client.
#ifndef TARN_COMMON_RPC_CLIENT_H_
#define TARN_COMMON_RPC_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "utils/status.h"

namespace tarn::common::rpc {

// The error of every call on a connection that is closed or lost.
inline constexpr std::string_view kErrShutdown = "connection is shut down";

class RpcClient {
 public:
  using Done = std::function<void(const tarn::Status& err, std::string_view record)>;

  // Connects to "host:port" ("[v6addr]:port" for IPv6) and asks for the RPC
  // endpoint. Errors: "dial tcp ADDR: ..." or "unexpected HTTP response: ...".
  static Result<std::shared_ptr<RpcClient>> Dial(const std::string& addr);

  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Sends a call; `done` runs exactly once with the error text of the call
  // (the server's, or kErrShutdown) or with the response record.
  void Go(std::string_view method, std::string_view request, Done done);
  // Sends a call and waits for its answer, without a time limit.
  Result<std::string> Call(std::string_view method, std::string_view request);
  // Closes the connection; calls still waiting fail with kErrShutdown.
  void Close();

 private:
  explicit RpcClient(int fd, std::string leftover);
  void ReadLoop(std::string buffered);
  void FailAll();

  int fd_;
  std::mutex closeMu_;  // serialises Close
  std::mutex writeMu_;  // serialises frame writes and the closing of fd_
  std::mutex mu_;       // guards the fields below
  std::unordered_map<uint64_t, Done> pending_;
  uint64_t nextSeq_ = 1;
  bool shutdown_ = false;
  std::thread reader_;
};

}  // namespace tarn::common::rpc

#endif  // TARN_COMMON_RPC_CLIENT_H_
