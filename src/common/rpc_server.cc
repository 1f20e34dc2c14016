#include "common/rpc_server.h"

#include <array>
#include <asio.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "common/rpc_codec.h"
#include "common/rpc_tls_context.h"
#include "utils/fmt.h"
#include "utils/metrics.h"

namespace tarn::common::rpc {
namespace {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

struct Method {
  RpcServer::Handler handler;
  bool open = false;  // callable before the connection is authenticated
  std::atomic<uint64_t> calls{0};
  metrics::Counter* metric = nullptr;  // the process-wide count of this method
};

// The peer of the call running on this thread (see RpcServer::CallPeer).
thread_local const std::string* tCallPeer = nullptr;
// The authentication flag of that call's connection (see VouchForCaller).
thread_local std::atomic<bool>* tCallAuth = nullptr;

using TlsStream = asio::ssl::stream<tcp::socket&>;

// Calls fn with each header line of an HTTP head (the request line
// skipped) until fn returns false.
template <typename Fn>
void ForEachHeaderLine(std::string_view head, Fn fn) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    const size_t end = head.find("\r\n", pos);
    if (!fn(head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos)))
      return;
    pos = end;
  }
}

// Every header line of an HTTP head is "name: value" with a name free of
// white space (a space before the colon would let a header slip past our
// reading of it).
bool HeaderLinesWellFormed(std::string_view head) {
  bool ok = true;
  ForEachHeaderLine(head, [&ok](std::string_view line) {
    const size_t colon = line.find(':');
    ok = colon != 0 && colon != std::string_view::npos;
    for (size_t i = 0; ok && i < colon; ++i)
      ok = !std::isspace(static_cast<unsigned char>(line[i]));
    return ok;
  });
  return ok;
}

// The value of header `name` (any letter case) in an HTTP head, if present.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
  std::optional<std::string_view> value;
  ForEachHeaderLine(head, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon != name.size()) return true;
    for (size_t i = 0; i < colon; ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) !=
          std::tolower(static_cast<unsigned char>(name[i])))
        return true;
    }
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    value = v;
    return false;
  });
  return value;
}

metrics::Family<metrics::Counter>& RefusedConnections() {
  static auto& f = metrics::DefaultRegistry().Counters(
      "tarn_rpc_connections_refused_total",
      "Connections closed at accept: address not allow-listed, or a connection cap reached.",
      {"reason"});
  return f;
}

bool OutOfDescriptors(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         (ec.category() == asio::system_category() && ec.value() == ENFILE);
}

// "address:port" of an endpoint, with an IPv4-mapped address shown as IPv4;
// *capKey is what the per-address cap counts: the IPv4 address, or the /64
// of an IPv6 one (one site gets a whole /64, so its single addresses count
// for nothing).
std::string PeerText(const tcp::endpoint& ep, std::string* ipOut, std::string* capKey) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  *ipOut = a.to_string();
  *capKey = AddressCapKey(*ipOut);
  return a.is_v6() ? Sprintf("[%s]:%d", *ipOut, ep.port()) : Sprintf("%s:%d", *ipOut, ep.port());
}

std::string HttpAnswer(int code, std::string_view reason, std::string_view contentType,
                       std::string_view body) {
  return Sprintf(
             "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: "
             "close\r\n\r\n",
             code, reason, contentType, body.size()) +
         std::string(body);
}

}  // namespace

// What the certificate files are now (device, inode, size, modification
// time of each): a renewal, in place or by a new file renamed over the old,
// changes it.
std::string CertFilesState(const TlsSettings& t) {
  std::string state;
  for (const std::string* path : {&t.certFile, &t.keyFile, &t.caFile}) {
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) {
      state += "-;";
      continue;
    }
    state += Sprintf("%d:%d:%d:%d.%d;", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
  }
  return state;
}

std::string AddressCapKey(std::string_view ip) {
  asio::error_code ec;
  const asio::ip::address a = asio::ip::make_address(std::string(ip), ec);
  if (ec || !a.is_v6()) return std::string(ip);
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type b = v6.to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return asio::ip::address_v6(b).to_string() + "/64";
}

class Conn;

struct RpcServer::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)) {}

  // Declared before the io_context: connection objects that die with its
  // queued handlers still unregister themselves.
  ServerOptions opts;
  std::map<std::string, std::unique_ptr<Method>, std::less<>> methods;
  std::map<std::string, RpcServer::PageHandler, std::less<>> pages;
  std::function<void(const std::string&)> onRpcClosed;
  // Null when the mode is off or httpOnly; replaced by ReloadCertificates,
  // so a connection holds the one it started with.
  std::shared_ptr<TlsContext> tls;  // guarded by tlsMu after Start
  std::mutex tlsMu;
  std::string certFilesSeen;        // guarded by tlsMu: what the files were
  std::shared_ptr<TlsContext> tlsContext() {
    std::lock_guard lock(tlsMu);
    return tls;
  }
  std::shared_ptr<Keyring> keys;    // null without a token: every token is refused
  // Bytes of answers queued on all connections together.
  std::atomic<size_t> outBytes{0};
  std::mutex waitMu;
  std::vector<std::weak_ptr<Conn>> waitingForRoom;  // guarded by waitMu
  std::atomic<bool> anyWaiting{false};  // set under waitMu: the list is not empty
  std::mutex connsMu;
  std::map<Conn*, std::weak_ptr<Conn>> conns;     // guarded by connsMu
  std::map<std::string, size_t> connsPerAddress;  // guarded by connsMu
  bool stopping = false;  // under connsMu: no new connections

  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptPause{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<uint16_t> port{0};
  std::mutex stateMu;
  bool started = false;
  bool stopped = false;

  void Accept();
  bool OverTotal() const { return outBytes.load(std::memory_order_relaxed) > opts.maxPendingOutBytesTotal; }
  void WakeWaiting();
  void AuthFailure(const std::string& ip, std::string_view reason) const {
    if (opts.onAuthFailure) opts.onAuthFailure(ip, reason);
  }
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(RpcServer::Impl& srv, Strand strand, tcp::socket sock, std::string peer, std::string ip,
       std::string capKey, bool rpcAllowed)
      : srv_(srv),
        strand_(std::move(strand)),
        sock_(std::move(sock)),
        timer_(strand_),
        rpcAllowed_(rpcAllowed),
        peer_(std::move(peer)),
        peerIp_(std::move(ip)),
        capKey_(std::move(capKey)) {}
  ~Conn() {
    srv_.outBytes.fetch_sub(out_.size() + writing_.size(), std::memory_order_relaxed);
    {
      std::lock_guard lock(srv_.connsMu);
      srv_.conns.erase(this);
      auto it = srv_.connsPerAddress.find(capKey_);
      if (it != srv_.connsPerAddress.end() && --it->second == 0) srv_.connsPerAddress.erase(it);
    }
    if (rpcConnected() && srv_.onRpcClosed) srv_.onRpcClosed(peer_);
  }

  Strand& strand() { return strand_; }
  // Constant after construction.
  const std::string& peer() const { return peer_; }
  std::chrono::steady_clock::time_point since() const { return since_; }
  bool rpcConnected() const { return rpcConnected_.load(std::memory_order_acquire); }
  bool authenticated() const { return authenticated_.load(std::memory_order_acquire); }
  static std::string DebugPage(const RpcServer::Impl& srv);

  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->timer_.expires_after(self->srv_.opts.handshakeTimeout);
      self->timer_.async_wait([self](const asio::error_code& ec) {
        // A peer that never finishes its handshake or request, or never
        // authenticates, holds no connection for long.
        if (ec || self->closeAfterWrite_) return;
        if (self->upgraded_ && self->authenticated()) return;
        if (self->upgraded_) self->srv_.AuthFailure(self->peerIp_, "unauthenticated_timeout");
        self->Close();
      });
      // Nothing is consumed until the first byte says which protocol this is.
      self->sock_.async_wait(tcp::socket::wait_read,
                             asio::bind_executor(self->strand_, [self](const asio::error_code& e) {
                               self->OnFirstByte(e);
                             }));
    });
  }

  // On the strand: reading resumes after a pause for room.
  void Resume() {
    waitingForRoom_ = false;
    ProcessInput();
    DoRead();
  }

  // On the strand.
  void Close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    asio::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  // Whether reading and dispatching pause now: too many calls running, too
  // much waiting to be sent here or on all connections together, or a call of
  // a connection not yet authenticated still running.
  bool ShouldPause() {
    // A request head (a CONNECT, a page) is always read: a new worker gets
    // its connection while others wait for room.
    if (!upgraded_) return false;
    if (inflight_ >= srv_.opts.maxInflightPerConn ||
        out_.size() + writing_.size() > srv_.opts.maxPendingOutBytes ||
        (inflight_ > 0 && !authenticated()))
      return true;
    if (!srv_.OverTotal()) return false;
    // Woken when the total drops (WakeWaiting); registered before looking
    // again, so a drop in between is not missed.
    if (!waitingForRoom_) {
      waitingForRoom_ = true;
      std::lock_guard lock(srv_.waitMu);
      srv_.waitingForRoom.push_back(weak_from_this());
      srv_.anyWaiting.store(true, std::memory_order_release);
    }
    if (srv_.OverTotal()) return true;
    srv_.WakeWaiting();
    return false;
  }

  void OnFirstByte(const asio::error_code& ec) {
    if (ec || closed_) {
      Close();
      return;
    }
    unsigned char first = 0;
    asio::error_code peekEc;
    const size_t n = sock_.receive(asio::buffer(&first, 1), tcp::socket::message_peek, peekEc);
    if (peekEc == asio::error::would_block || peekEc == asio::error::try_again) {
      Start();
      return;
    }
    if (peekEc || n == 0) {
      Close();
      return;
    }
    if (first != kTlsHandshakeByte) {
      DoRead();  // plain HTTP: a page, or a plain CONNECT where the mode allows it
      return;
    }
    // TLS: the RPC only. A master with RPCTLS off cannot answer in TLS; the
    // worker's handshake fails and it names RPCTLS.
    tlsCtx_ = srv_.tlsContext();
    if (!tlsCtx_ || !rpcAllowed_) {
      Close();
      return;
    }
    tls_ = std::make_unique<TlsStream>(sock_, tlsCtx_->ssl());
    tls_->async_handshake(asio::ssl::stream_base::server,
                          asio::bind_executor(strand_, [self = shared_from_this()](
                                                           const asio::error_code& e) {
                            self->OnHandshake(e);
                          }));
  }

  void OnHandshake(const asio::error_code& ec) {
    if (closed_) return;
    if (ec || !tlsCtx_->PeerProved(tls_->native_handle())) {
      // A peer without the fleet's key (or certificate).
      srv_.AuthFailure(peerIp_, "tls_handshake");
      Close();
      return;
    }
    authenticated_.store(true, std::memory_order_release);
    DoRead();
  }

  void DoRead() {
    if (reading_ || closed_ || closeAfterWrite_ || ShouldPause()) return;
    reading_ = true;
    auto onRead = asio::bind_executor(
        strand_, [self = shared_from_this()](const asio::error_code& ec, size_t n) {
          self->OnRead(ec, n);
        });
    if (tls_) {
      tls_->async_read_some(asio::buffer(rbuf_), std::move(onRead));
    } else {
      sock_.async_read_some(asio::buffer(rbuf_), std::move(onRead));
    }
  }

  void OnRead(const asio::error_code& ec, size_t n) {
    reading_ = false;
    if (ec) {
      Close();
      return;
    }
    in_.append(rbuf_.data(), n);
    ProcessInput();
    DoRead();
  }

  void ProcessInput() {
    while (!closed_ && !closeAfterWrite_) {
      const std::string_view avail(in_.data() + inPos_, in_.size() - inPos_);
      if (!upgraded_) {
        const size_t end = avail.find("\r\n\r\n");
        if (end == std::string_view::npos || end + 4 > kMaxHttpHeadBytes) {
          if (avail.size() >= kMaxHttpHeadBytes) {
            HttpError(431, "Request Header Fields Too Large");
          }
          break;
        }
        const std::string_view head = avail.substr(0, end);
        inPos_ += end + 4;
        HandleHead(head);
        continue;
      }
      if (ShouldPause()) break;
      FrameView f;
      size_t used = 0;
      const FrameStatus st =
          ParseFrame(avail, authenticated() ? kMaxRequestFrameBytes : kMaxUnauthenticatedFrameBytes,
                     &f, &used);
      if (st == FrameStatus::kNeedMore) break;
      if (st != FrameStatus::kOk) {
        // The stream cannot be resynchronised: end the connection.
        Close();
        return;
      }
      Dispatch(f);
      inPos_ += used;
    }
    if (inPos_ == in_.size()) {
      in_.clear();
      inPos_ = 0;
    } else if (inPos_ > (64 << 10)) {
      in_.erase(0, inPos_);
      inPos_ = 0;
    }
  }

  void HandleHead(std::string_view head) {
    HttpRequestLine line;
    if (!ParseRequestLine(head, &line) || !HeaderLinesWellFormed(head)) {
      HttpError(400, "Bad Request");
      return;
    }
    std::string_view path = line.target.substr(0, line.target.find('?'));
    if (line.method == "CONNECT" && !srv_.opts.httpOnly) {
      HandleConnect(head, line);
    } else if (line.method == "GET" || line.method == "HEAD") {
      std::string page;
      if (path == kDebugPath && !srv_.opts.httpOnly) {
        if (!srv_.opts.pageAllow.Allows(peerIp_)) {
          HttpError(403, "Forbidden");
          return;
        }
        page = HttpAnswer(200, "OK", "text/html; charset=utf-8", DebugPage(srv_));
      } else if (auto it = srv_.pages.find(path); it != srv_.pages.end()) {
        page = ServePage(it->second, path);
      } else {
        HttpError(404, "Not Found");
        return;
      }
      if (line.method == "HEAD") page.resize(page.find("\r\n\r\n") + 4);
      closeAfterWrite_ = true;
      Queue(page);
    } else {
      HttpError(405, "Method Not Allowed");
    }
  }

  void HandleConnect(std::string_view head, const HttpRequestLine& line) {
    if (line.target != kRPCPath) {
      HttpError(404, "Not Found");
      return;
    }
    if (!rpcAllowed_) {
      HttpError(403, "Forbidden");
      return;
    }
    if (!tls_ && srv_.opts.tls.mode == TlsMode::kOn) {
      // A worker with RPCTLS off against a master that requires TLS.
      srv_.AuthFailure(peerIp_, "plain_refused");
      closeAfterWrite_ = true;
      Queue(HttpAnswer(426, "Upgrade Required", "text/plain; charset=utf-8",
                       "the task RPC of this master requires TLS (RPCTLS = on); set RPCTLS = on "
                       "at the worker, or RPCTLS = allow at the master\n"));
      return;
    }
    if (auto token = HeaderValue(head, kTokenHeader)) {
      if (!srv_.keys || !srv_.keys->Accepts(*token)) {
        srv_.AuthFailure(peerIp_, "invalid_token");
        closeAfterWrite_ = true;
        Queue(HttpAnswer(403, "Forbidden", "text/plain; charset=utf-8", "invalid token\n"));
        return;
      }
      authenticated_.store(true, std::memory_order_release);
    }
    upgraded_ = true;
    rpcConnected_.store(true, std::memory_order_release);
    // Not authenticated yet: the handshake limit goes on running until an
    // open call vouches for the caller.
    if (authenticated()) StartIdleClock();
    Queue(Sprintf("HTTP/1.0 %s\r\n\r\n", kConnectedStatus));
  }

  // Once authenticated: from now on only the idle limit applies.
  void StartIdleClock() {
    if (idleClock_) return;
    idleClock_ = true;
    timer_.cancel();
    lastCall_ = std::chrono::steady_clock::now();
    ArmIdleTimer(srv_.opts.idleTimeout);
  }

  // A call refused before the connection authenticated: answer it, then
  // close. A stranger gets one answer per connection, never a kept-open
  // door.
  void Refuse(uint64_t seq, std::string_view reason, std::string_view text) {
    srv_.AuthFailure(peerIp_, reason);
    std::string frame;
    AppendFrame(&frame, seq, text, {});
    closeAfterWrite_ = true;
    Queue(frame);
  }

  // Closes the connection once it made no call for idleTimeout.
  void ArmIdleTimer(std::chrono::steady_clock::duration wait) {
    if (srv_.opts.idleTimeout.count() <= 0 || closed_) return;
    timer_.expires_after(wait);
    timer_.async_wait(asio::bind_executor(
        strand_, [self = shared_from_this()](const asio::error_code& ec) {
          if (ec || self->closed_) return;
          const auto idle = std::chrono::steady_clock::now() - self->lastCall_;
          const auto limit = std::chrono::steady_clock::duration(self->srv_.opts.idleTimeout);
          if (idle >= limit && self->inflight_ == 0) {
            self->Close();
          } else {
            self->ArmIdleTimer(idle >= limit ? limit : limit - idle);
          }
        }));
  }

  std::string ServePage(const RpcServer::PageHandler& handler, std::string_view path) {
    PageAnswer a;
    try {
      a = handler(PageRequest{path, peerIp_});
    } catch (...) {
      a = PageAnswer{500, "text/plain; charset=utf-8", "500 Internal Server Error\n"};
    }
    const char* reason = a.code == 200 ? "OK" : a.code == 403 ? "Forbidden" : "Error";
    return HttpAnswer(a.code, reason, a.contentType, a.body);
  }

  void HttpError(int code, std::string_view reason) {
    closeAfterWrite_ = true;
    Queue(HttpAnswer(code, reason, "text/plain; charset=utf-8", Sprintf("%d %s\n", code, reason)));
  }

  void Dispatch(const FrameView& f) {
    const bool authed = authenticated();
    auto it = srv_.methods.find(f.head);
    if (it == srv_.methods.end()) {
      const std::string text = Sprintf("rpc: can't find method %q", f.head);
      if (!authed) {
        Refuse(f.seq, "unauthenticated_call", text);
        return;
      }
      lastCall_ = std::chrono::steady_clock::now();
      std::string frame;
      AppendFrame(&frame, f.seq, text, {});
      Queue(frame);
      return;
    }
    Method* m = it->second.get();
    if (!m->open && !authed) {
      // The plain protocol: this connection has not presented the token.
      Refuse(f.seq, "unauthenticated_call",
             "rpc: unauthenticated connection: present the SecurityToken first");
      return;
    }
    if (authed) lastCall_ = std::chrono::steady_clock::now();
    m->calls.fetch_add(1, std::memory_order_relaxed);
    if (m->metric) m->metric->Inc();
    ++inflight_;
    asio::post(srv_.io, [self = shared_from_this(), m, seq = f.seq, req = std::string(f.record)] {
      std::string resp;
      tarn::Status st;
      tCallPeer = &self->peer_;
      tCallAuth = &self->authenticated_;
      try {
        st = m->handler(req, &resp);
      } catch (...) {
        st = tarn::Status::Error("rpc: internal error");
      }
      tCallPeer = nullptr;
      tCallAuth = nullptr;
      std::string frame;
      if (st.ok() && resp.size() + kMaxHeadBytes > kMaxResponseFrameBytes) {
        st = tarn::Status::Error("rpc: response too large");
      }
      if (st.ok()) {
        AppendFrame(&frame, seq, {}, resp);
      } else {
        const std::string& msg = st.message();
        AppendFrame(
            &frame, seq,
            msg.empty() ? "rpc: call failed" : std::string_view(msg).substr(0, kMaxHeadBytes), {});
      }
      asio::post(self->strand_, [self, frame = std::move(frame), ok = st.ok()] {
        --self->inflight_;
        if (self->authenticated()) {
          self->StartIdleClock();  // an open call may just have vouched
          self->lastCall_ = std::chrono::steady_clock::now();
        } else if (!ok) {
          // A refused open call (a wrong token): its answer, then the end.
          self->closeAfterWrite_ = true;
        }
        self->Queue(frame);
        self->ProcessInput();
        self->DoRead();
      });
    });
  }

  void Queue(std::string_view bytes) {
    if (closed_) return;
    out_.append(bytes);
    srv_.outBytes.fetch_add(bytes.size(), std::memory_order_relaxed);
    if (!writeActive_) StartWrite();
  }

  void StartWrite() {
    writeActive_ = true;
    writing_.swap(out_);
    out_.clear();
    auto onWrite = asio::bind_executor(
        strand_,
        [self = shared_from_this()](const asio::error_code& ec, size_t) { self->OnWrite(ec); });
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(writing_), std::move(onWrite));
    } else {
      asio::async_write(sock_, asio::buffer(writing_), std::move(onWrite));
    }
  }

  void OnWrite(const asio::error_code& ec) {
    writeActive_ = false;
    srv_.outBytes.fetch_sub(writing_.size(), std::memory_order_relaxed);
    writing_.clear();
    if (!srv_.OverTotal()) srv_.WakeWaiting();
    if (ec) {
      Close();
      return;
    }
    if (!out_.empty() && !closed_) {
      StartWrite();
      return;
    }
    if (closeAfterWrite_) {
      Close();
      return;
    }
    ProcessInput();
    DoRead();
  }

  RpcServer::Impl& srv_;
  Strand strand_;
  tcp::socket sock_;
  asio::steady_timer timer_;  // the handshake limit, then the idle limit
  std::shared_ptr<TlsContext> tlsCtx_;  // before tls_: outlives the stream
  std::unique_ptr<TlsStream> tls_;
  std::array<char, 16 * 1024> rbuf_;
  std::string in_;
  size_t inPos_ = 0;
  std::string out_;
  std::string writing_;
  size_t inflight_ = 0;
  bool reading_ = false;
  bool writeActive_ = false;
  bool closed_ = false;
  bool upgraded_ = false;
  bool closeAfterWrite_ = false;
  bool idleClock_ = false;       // the handshake limit gave way to the idle limit
  bool waitingForRoom_ = false;  // registered in srv_.waitingForRoom
  const bool rpcAllowed_;
  std::chrono::steady_clock::time_point lastCall_;
  const std::string peer_, peerIp_, capKey_;
  const std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  std::atomic<bool> rpcConnected_{false};

 public:
  // Chosen to make room at accept: not chosen twice.
  std::atomic<bool> closing{false};

 private:
  std::atomic<bool> authenticated_{false};
};

std::string Conn::DebugPage(const RpcServer::Impl& srv) {
  std::string page = "<html>\n<head><title>Services</title></head>\n<body>\n";
  std::string service;
  for (const auto& [name, m] : srv.methods) {
    const size_t dot = name.find('.');
    const std::string svc = name.substr(0, dot);
    const std::string method = dot == std::string::npos ? name : name.substr(dot + 1);
    if (svc != service) {
      if (!service.empty()) page += "</table>\n";
      service = svc;
      page += Sprintf(
          "<h2>Service %s</h2>\n<table border=\"1\">\n<tr><th>Method</th><th>Calls</th></tr>\n",
          svc);
    }
    page += Sprintf("<tr><td>%s</td><td>%d</td></tr>\n", method, m->calls.load());
  }
  if (!service.empty()) page += "</table>\n";
  page += "</body>\n</html>\n";
  return page;
}

void RpcServer::Impl::WakeWaiting() {
  if (!anyWaiting.load(std::memory_order_acquire)) return;  // the common case: no lock
  std::vector<std::weak_ptr<Conn>> waiting;
  {
    std::lock_guard lock(waitMu);
    waiting.swap(waitingForRoom);
    anyWaiting.store(false, std::memory_order_release);
  }
  for (auto& weak : waiting) {
    if (auto c = weak.lock()) asio::post(c->strand(), [c] { c->Resume(); });
  }
}

void RpcServer::Impl::Accept() {
  auto strand = std::make_shared<Strand>(asio::make_strand(io));
  acceptor.async_accept(*strand, [this, strand](const asio::error_code& ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (OutOfDescriptors(ec)) {
        // Accepting again at once would fail again at once: pause, while
        // the connections already open go on being served.
        acceptPause.expires_after(opts.acceptBackoff);
        acceptPause.async_wait([this](const asio::error_code& e) {
          if (!e) Accept();
        });
        return;
      }
      // A connection reset before accept: keep serving.
      Accept();
      return;
    }
    asio::error_code epEc;
    const tcp::endpoint ep = sock.remote_endpoint(epEc);
    std::string ip, capKey;
    std::string peer = epEc ? std::string() : PeerText(ep, &ip, &capKey);
    const bool rpcAllowed = !opts.httpOnly && (!opts.rpcAllow || opts.rpcAllow->Allows(ip));
    if (epEc || (!rpcAllowed && !opts.pageAllow.Allows(ip))) {
      RefusedConnections().With({"allow_list"}).Inc();
      Accept();
      return;  // the socket closes on the way out, before any byte is read
    }
    asio::error_code ignore;
    sock.set_option(tcp::no_delay(true), ignore);
    auto conn = std::make_shared<Conn>(*this, *strand, std::move(sock), std::move(peer), ip,
                                       capKey, rpcAllowed);
    bool accepted = false, capped = false;
    std::shared_ptr<Conn> evicted;
    {
      std::lock_guard lock(connsMu);
      size_t& perAddress = connsPerAddress[capKey];
      capped = perAddress >= opts.maxConnectionsPerAddress;
      if (!capped && conns.size() >= opts.maxConnections) {
        // Full: the oldest connection that has not authenticated makes room.
        // Strangers can only ever take each other's places, never a
        // worker's.
        const std::weak_ptr<Conn>* oldest = nullptr;
        Conn* oldestRaw = nullptr;
        for (auto& [raw, weak] : conns) {
          if (raw->authenticated() || raw->closing.load(std::memory_order_relaxed)) continue;
          if (oldestRaw == nullptr || raw->since() < oldestRaw->since()) {
            oldestRaw = raw;
            oldest = &weak;
          }
        }
        // Locked once: a reference dropped under connsMu could be the last.
        if (oldest != nullptr) evicted = oldest->lock();
        capped = evicted == nullptr;
        if (evicted) evicted->closing.store(true, std::memory_order_relaxed);
      }
      accepted = !stopping && !capped;
      // Counted before the connection is registered: ~Conn takes one off.
      ++perAddress;
      if (accepted) conns.emplace(conn.get(), conn);
    }
    if (capped) RefusedConnections().With({"cap"}).Inc();
    if (evicted) {
      RefusedConnections().With({"evicted"}).Inc();
      asio::post(evicted->strand(), [evicted] { evicted->Close(); });
      evicted.reset();  // outside connsMu: ~Conn takes it
    }
    if (accepted) conn->Start();
    conn.reset();  // outside connsMu: ~Conn takes it
    Accept();
  });
}

RpcServer::RpcServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

RpcServer::~RpcServer() { Stop(); }

void RpcServer::Register(const std::string& name, Handler handler, bool open) {
  auto m = std::make_unique<Method>();
  m->handler = std::move(handler);
  m->open = open;
  m->metric = &metrics::DefaultRegistry()
                   .Counters("tarn_rpc_calls_total", "Task RPC calls received, by method.",
                             {"method"})
                   .With({name});
  impl_->methods[name] = std::move(m);
}

tarn::Status RpcServer::Start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.stateMu);
  if (s.started) return tarn::Status::Error("already started");
  if (s.opts.port < 0 || s.opts.port > 65535)
    return tarn::Status::Errorf("invalid port %d", s.opts.port);
  s.keys = s.opts.keys;
  if (!s.keys && !s.opts.httpOnly && !s.opts.tls.token.empty()) {
    auto keys = Keyring::Make(s.opts.tls.token, s.opts.tls.previousToken);
    if (!keys.ok()) return keys.status();
    s.keys = std::move(keys).value();
  }
  if (!s.opts.httpOnly && s.opts.tls.mode != TlsMode::kOff) {
    if (Status st = s.opts.tls.Check(true); !st.ok()) return st;
    const std::string seen = CertFilesState(s.opts.tls);
    auto ctx = TlsContext::ForServer(s.opts.tls, s.keys);
    if (!ctx.ok()) return ctx.status();
    std::lock_guard tlsLock(s.tlsMu);
    s.tls = std::move(ctx).value();
    s.certFilesSeen = seen;
  }
  RefusedConnections();  // the family shows from the first scrape on
  const auto port = static_cast<uint16_t>(s.opts.port);
  asio::error_code ec;
  auto listenOn = [&](const tcp::endpoint& ep, bool dualStack) {
    ec.clear();
    asio::error_code ignore;
    if (s.acceptor.is_open()) s.acceptor.close(ignore);
    s.acceptor.open(ep.protocol(), ec);
    if (ec) return false;
    s.acceptor.set_option(tcp::acceptor::reuse_address(true), ignore);
    if (dualStack) s.acceptor.set_option(asio::ip::v6_only(false), ignore);
    s.acceptor.bind(ep, ec);
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok;
  if (!s.opts.bindAddress.empty()) {
    const asio::ip::address addr = asio::ip::make_address(s.opts.bindAddress, ec);
    if (ec) return tarn::Status::Errorf("listen tcp %s: %s", s.opts.bindAddress, ec.message());
    ok = listenOn(tcp::endpoint(addr, port), false);
  } else if (s.opts.loopbackOnly) {
    ok = listenOn(tcp::endpoint(asio::ip::address_v4::loopback(), port), false);
  } else {
    // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone where the host has no IPv6.
    ok = listenOn(tcp::endpoint(tcp::v6(), port), true);
    if (!ok && ec != asio::error::address_in_use)
      ok = listenOn(tcp::endpoint(tcp::v4(), port), false);
  }
  if (!ok) {
    asio::error_code ignore;
    s.acceptor.close(ignore);
    return tarn::Status::Errorf("listen tcp :%d: %s", s.opts.port, ec.message());
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  s.started = true;
  s.work.emplace(asio::make_work_guard(s.io));
  s.Accept();
  const int n = s.opts.ioThreads < 1 ? 1 : s.opts.ioThreads;
  for (int i = 0; i < n; ++i) s.threads.emplace_back([&s] { s.io.run(); });
  return tarn::Status::OK();
}

void RpcServer::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.stateMu);
    if (!s.started || s.stopped) return;
    s.stopped = true;
  }
  asio::post(s.io, [&s] {
    asio::error_code ignore;
    s.acceptor.close(ignore);
    s.acceptPause.cancel();
  });
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(s.connsMu);
    s.stopping = true;
    for (auto& [raw, weak] : s.conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  // Outside connsMu: the last reference may go here, and ~Conn takes it.
  for (auto& c : live) asio::post(c->strand(), [c] { c->Close(); });
  live.clear();
  s.work.reset();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
}

uint16_t RpcServer::port() const { return impl_->port.load(); }

uint64_t RpcServer::CallCount(const std::string& name) const {
  auto it = impl_->methods.find(name);
  return it == impl_->methods.end() ? 0 : it->second->calls.load();
}

std::string RpcServer::DebugPage() const { return Conn::DebugPage(*impl_); }

void RpcServer::RegisterPage(const std::string& path, PageHandler handler) {
  impl_->pages[path] = std::move(handler);
}

std::vector<RpcServer::Peer> RpcServer::Peers() const {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(impl_->connsMu);
    for (auto& [raw, weak] : impl_->conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  std::vector<Peer> out;
  for (const auto& c : live) {
    if (c->rpcConnected()) out.push_back(Peer{c->peer(), c->since()});
  }
  // Outside connsMu: the last reference may go here, and ~Conn takes it.
  live.clear();
  return out;
}

void RpcServer::VouchForCaller() {
  if (tCallAuth) tCallAuth->store(true, std::memory_order_release);
}

bool RpcServer::CallAuthenticated() {
  return tCallAuth != nullptr && tCallAuth->load(std::memory_order_acquire);
}

Result<bool> RpcServer::ReloadCertificates() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.stateMu);
    if (!s.started || s.opts.httpOnly || s.opts.tls.mode == TlsMode::kOff ||
        !s.opts.tls.certMode())
      return false;
  }
  const std::string seen = CertFilesState(s.opts.tls);
  {
    std::lock_guard lock(s.tlsMu);
    if (seen == s.certFilesSeen) return false;
  }
  if (Status st = s.opts.tls.Check(true); !st.ok()) return st;  // an expired renewal, say
  auto ctx = TlsContext::ForServer(s.opts.tls, s.keys);
  if (!ctx.ok()) return ctx.status();
  std::lock_guard lock(s.tlsMu);
  s.tls = std::move(ctx).value();
  s.certFilesSeen = seen;
  return true;
}

tarn::Status RpcServer::SetTokens(const std::string& current, const std::string& previous) {
  Impl& s = *impl_;
  std::shared_ptr<Keyring> keys;
  {
    std::lock_guard lock(s.stateMu);
    keys = s.keys ? s.keys : s.opts.keys;
  }
  if (!keys) return tarn::Status::Error("the task RPC holds no token to replace");
  return keys->Replace(current, previous);
}

void RpcServer::OnRpcConnectionClosed(std::function<void(const std::string& peer)> fn) {
  impl_->onRpcClosed = std::move(fn);
}

size_t RpcServer::ConnectionCount() const {
  std::lock_guard lock(impl_->connsMu);
  return impl_->conns.size();
}

const std::string& RpcServer::CallPeer() {
  static const std::string kNone;
  return tCallPeer ? *tCallPeer : kNone;
}

}  // namespace tarn::common::rpc
