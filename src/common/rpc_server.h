// The master's RPC listener: accepts TCP connections, answers the HTTP
// CONNECT to the RPC path (and the diagnostic page), then reads framed calls
// (rpc_codec.h) and runs each call as its own task on the I/O thread pool.
// Any number of calls may be in flight per connection; their responses are
// written in completion order.
//
// Doors: a connection is admitted at accept only when its address is in the
// RPC allow-list or the page allow-list and the connection caps leave room;
// nothing is read before that. Its first byte then tells a TLS handshake
// (0x16) from a plain HTTP request. The RPC (TLS, or a plain CONNECT where
// the mode lets it) is for RPC allow-listed peers only; plain GET/HEAD of the
// registered pages (and of /debug/rpc, for page allow-listed peers) is always
// served, so that Prometheus and browsers reach them whatever the mode.
// Calls other than those registered as `open` need an authenticated
// connection: a TLS handshake with the fleet's key or certificate, a valid
// token in the CONNECT request, or an open call that vouched for its caller
// (VouchForCaller). A connection that makes no call for idleTimeout is
// closed.
//
// Strangers hold little: a connection that has not authenticated within
// handshakeTimeout is closed, and so is one at its first refused call
// (refused calls never count as activity); until it authenticates it runs
// one call at a time with small frames (kMaxUnauthenticatedFrameBytes).
// When every connection slot is taken, the oldest connection that has not
// authenticated makes room for a new one, so strangers cannot lock out a
// fleet; IPv6 peers are counted per /64 for the per-address cap. Answers
// waiting to be sent are bounded per connection and over all of them
// together; reading pauses at either bound.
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
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/rpc_tls.h"
#include "utils/allow_list.h"
#include "utils/status.h"

namespace tarn::common::rpc {

struct ServerOptions {
  int port = 0;               // 0: an ephemeral port (see RpcServer::port)
  bool loopbackOnly = false;  // tests and benchmarks: 127.0.0.1 only
  int ioThreads = 2;
  size_t maxInflightPerConn = 256;      // reading pauses while this many calls run
  size_t maxPendingOutBytes = 8 << 20;  // reading pauses while this much waits to be sent
  // The same over all connections together.
  size_t maxPendingOutBytesTotal = 256 << 20;
  // A connection that has not completed its HTTP request by then is closed.
  std::chrono::milliseconds handshakeTimeout{30'000};
  // When set, the one address to listen on (an IP address; overrides
  // loopbackOnly).
  std::string bindAddress;

  // Transport security of the RPC; the token (or the previous one) also
  // authenticates a plain CONNECT (header kTokenHeader).
  TlsSettings tls;
  // The tokens accepted, shared with whoever else checks them (the task
  // service); null: made from tls.token and tls.previousToken at Start.
  std::shared_ptr<Keyring> keys;
  // Pages only: no CONNECT, no RPC, no /debug/rpc (the worker's metrics
  // listener).
  bool httpOnly = false;
  // Who may open the RPC; unset: any address.
  std::optional<AllowList> rpcAllow;
  // Who may read /debug/rpc and reach the pages (their handlers check
  // again); default: loopback only.
  AllowList pageAllow;
  // Connections held at once, in all and per client address; more are
  // closed at accept.
  size_t maxConnections = 1024;
  size_t maxConnectionsPerAddress = 64;
  // An RPC connection that made no call for this long is closed; 0: never.
  std::chrono::milliseconds idleTimeout{0};
  // Pause of the accept loop when the process is out of descriptors.
  std::chrono::milliseconds acceptBackoff{200};
  // Told of every refused authentication: the client's IP address and a
  // reason ("tls_handshake", "invalid_token", "plain_refused",
  // "unauthenticated_call", "unauthenticated_timeout", "evicted"). Runs on
  // an I/O thread; never sees a token.
  std::function<void(const std::string& ip, std::string_view reason)> onAuthFailure;
};

// The CONNECT request header in which a worker presents its token.
inline constexpr std::string_view kTokenHeader = "Tarn-Security-Token";
// What the per-address cap counts a client address as: an IPv4 address
// itself, an IPv6 address by its /64 ("2001:db8:1:2::/64").
std::string AddressCapKey(std::string_view ip);

// Largest frame a connection may send before it has authenticated.
inline constexpr size_t kMaxUnauthenticatedFrameBytes = 4096;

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

  // Registers "Service.Method". Before Start only. An `open` method may be
  // called on a connection that is not authenticated yet (it checks its own
  // credentials and may VouchForCaller).
  void Register(const std::string& name, Handler handler, bool open = false);
  // Inside an open method's handler: the caller proved itself; later calls
  // on its connection are authenticated.
  static void VouchForCaller();
  // Inside a handler: whether the caller's connection is authenticated.
  static bool CallAuthenticated();
  // Replaces the accepted tokens (a configuration reload): new connections
  // use the new set, connections already open are kept. Errors leave the
  // old set in place.
  tarn::Status SetTokens(const std::string& current, const std::string& previous);
  // Certificate mode: when RPCCertFile, RPCKeyFile or RPCCAFile changed on
  // disk since they were read, reads them again (true); new connections use
  // the new files, connections already open are kept. An error (an expired
  // or broken replacement) keeps the files in use.
  Result<bool> ReloadCertificates();
  // Runs with a connection's "address:port" when an RPC connection goes.
  // Before Start only.
  void OnRpcConnectionClosed(std::function<void(const std::string& peer)> fn);
  // Connections open now.
  size_t ConnectionCount() const;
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
