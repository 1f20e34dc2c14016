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
// The start of the error of a call that had no answer within its deadline;
// the connection is then closed (a peer that stays silent is taken for
// gone), so the next call finds kErrShutdown.
inline constexpr std::string_view kErrDeadline = "rpc: no answer within";

struct DialOptions {
  // TLS mode, token (in pre-shared-key mode the key's source; sent in the
  // CONNECT request only over the plain protocol) and certificate files.
  // Mode kAllow is refused.
  TlsSettings tls;
  // Limits of the TCP connect, and of the TLS and CONNECT handshakes
  // together: a master that does not answer never hangs the caller.
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds handshakeTimeout{10'000};
  // TCP keepalive: a peer whose host vanished, or a flow a NAT dropped, is
  // found dead after idle + interval × count, and unacknowledged data fails
  // the connection after userTimeout, instead of the kernel's quarter hour.
  std::chrono::seconds keepaliveIdle{10};
  std::chrono::seconds keepaliveInterval{5};
  int keepaliveCount = 3;
  std::chrono::milliseconds userTimeout{30'000};
};

class RpcClient {
 public:
  using Done = std::function<void(const tarn::Status& err, std::string_view record)>;

  // Connects to "host:port" ("[v6addr]:port" for IPv6) and asks for the RPC
  // endpoint. Errors: "dial tcp ADDR: ...", a TLS failure that names
  // SecurityToken and RPCTLS, a master refused because it did not prove the
  // token (named by its address), "unexpected HTTP response: ..." (a master
  // that refused the token or the mode says which). No error holds a token.
  static Result<std::shared_ptr<RpcClient>> Dial(const std::string& addr,
                                                 const DialOptions& options);

  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Sends a call; `done` runs exactly once with the error text of the call
  // (the server's, or kErrShutdown) or with the response record.
  void Go(std::string_view method, std::string_view request, Done done);
  // Sends a call and waits for its answer; with a deadline above zero, at
  // most that long (then kErrDeadline..., and the connection is closed).
  Result<std::string> Call(std::string_view method, std::string_view request,
                           std::chrono::milliseconds deadline = std::chrono::milliseconds(0));
  // Closes the connection; calls still waiting fail with kErrShutdown.
  void Close();

  struct Impl;

 private:
  explicit RpcClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::common::rpc

#endif  // TARN_COMMON_RPC_CLIENT_H_
