// The master's RPC listener: accepts TCP connections, answers the HTTP
// CONNECT to the RPC path (and the diagnostic page), then reads framed calls
// (rpc_codec.h) and runs each call as its own task on the I/O thread pool.
// Any number of calls may be in flight per connection; their responses are
// written in completion order.
//
// Thread safety: Register before Start; after that every operation may be
// called from any thread. Handlers run on the I/O threads, several at once.
// Bad input (oversized, truncated or malformed frames, unknown methods,
// malformed records) ends the call or the connection, never the server.
#ifndef TARN_COMMON_RPC_SERVER_H_
#define TARN_COMMON_RPC_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace tarn::common::rpc {

struct ServerOptions {
  int port = 0;               // 0: an ephemeral port (see RpcServer::port)
  bool loopbackOnly = false;  // tests and benchmarks: 127.0.0.1 only
  int ioThreads = 2;
  size_t maxInflightPerConn = 256;      // reading pauses while this many calls run
  size_t maxPendingOutBytes = 8 << 20;  // reading pauses while this much waits to be sent
  // A connection that has not completed its HTTP request by then is closed.
  std::chrono::milliseconds handshakeTimeout{30'000};
  // When set, the one address to listen on (an IP address; overrides
  // loopbackOnly).
  std::string bindAddress;
};

// A plain HTTP GET (or HEAD) for a page registered with RegisterPage.
struct PageRequest {
  std::string_view path;  // without the query
  std::string peer;       // the client's IP address (IPv4-mapped ones as IPv4)
};
struct PageAnswer {
  int code = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

class RpcServer {
 public:
  // Runs a call: fills `response` with the response record and returns OK,
  // or returns the error text the call fails with.
  using Handler = std::function<tarn::Status(std::string_view request, std::string* response)>;

  explicit RpcServer(ServerOptions options);
  // Closes the listener and every connection and joins the I/O threads.
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Registers "Service.Method". Before Start only.
  void Register(const std::string& name, Handler handler);
  // Listens and starts serving on the I/O threads; returns once listening.
  tarn::Status Start();
  // Closes the listener and every connection; joins the I/O threads.
  void Stop();

  uint16_t port() const;
  // How many calls of `name` have been received.
  uint64_t CallCount(const std::string& name) const;

  // Pages served beside the RPC path: a GET or HEAD of `path` runs the
  // handler on an I/O thread and the connection closes after the answer.
  // Before Start only.
  using PageHandler = std::function<PageAnswer(const PageRequest&)>;
  void RegisterPage(const std::string& path, PageHandler handler);
  // The connections that completed the RPC handshake: the client's
  // "address:port" and when it connected (steady clock).
  struct Peer {
    std::string address;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Peer> Peers() const;
  // Inside a handler: the "address:port" of the connection whose call the
  // calling thread runs; empty elsewhere.
  static const std::string& CallPeer();
  // The diagnostic page: each service with its methods and call counts.
  std::string DebugPage() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::common::rpc

#endif  // TARN_COMMON_RPC_SERVER_H_
