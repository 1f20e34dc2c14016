// The worker's end of one task RPC connection: dials the master, performs
// the TLS handshake (unless RPCTLS is off) and the CONNECT handshake, and
// carries any number of concurrent calls, paired with their answers by
// sequence number (wire format: rpc_codec.h; security: rpc_tls.h).
//
// Thread safety: Go, Call and Close may be called from any thread at the same
// time. Completion callbacks run on the connection's I/O thread (or at
// once, on the calling thread, when the connection is already shut down);
// they must be short and must not drop the last reference to the client.
#ifndef TARN_COMMON_RPC_CLIENT_H_
#define TARN_COMMON_RPC_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/rpc_tls.h"
#include "utils/status.h"

namespace tarn::common::rpc {

// The error of every call on a connection that is closed or lost.
inline constexpr std::string_view kErrShutdown = "connection is shut down";

struct DialOptions {
  // TLS mode, token (sent in the CONNECT request and, in pre-shared-key
  // mode, the key's source) and certificate files. Mode kAllow is refused.
  TlsSettings tls;
  // Limits of the TCP connect, and of the TLS and CONNECT handshakes
  // together: a master that does not answer never hangs the caller.
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds handshakeTimeout{10'000};
};

class RpcClient {
 public:
  using Done = std::function<void(const tarn::Status& err, std::string_view record)>;

  // Connects to "host:port" ("[v6addr]:port" for IPv6) and asks for the RPC
  // endpoint. Errors: "dial tcp ADDR: ...", a TLS failure that names
  // SecurityToken and RPCTLS, "unexpected HTTP response: ..." (a master that
  // refused the token or the mode says which).
  static Result<std::shared_ptr<RpcClient>> Dial(const std::string& addr,
                                                 const DialOptions& options);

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

  struct Impl;

 private:
  explicit RpcClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::common::rpc

#endif  // TARN_COMMON_RPC_CLIENT_H_
