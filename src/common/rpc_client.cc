/*
 * Dials a connection step by step on the calling thread, then hands the socket to an I/O thread
 * that does the later reading and writing. Go files a callback under a sequence number and posts
 * the frame; ParseFrames pairs an answer with its callback, and FailAll gives those left over the
 * shutdown error. Buffers and socket state belong to the I/O thread, so other threads reach them
 * by posting to the io_context, while the table of waiting calls is shared under a lock.
 */
#include "common/rpc_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/rpc_codec.h"
#include "common/rpc_server.h"
#include "common/rpc_tls_context.h"
#include "utils/fmt.h"

namespace tarn::common::rpc {
namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket&>;

// The results of setsockopt are ignored, so a refused option does not fail the dial. A zero leaves
// the kernel's own setting in force.
void SetKeepalive(int fd, const DialOptions& o) {
  const int on = 1;
  const int idle = static_cast<int>(o.keepaliveIdle.count());
  const int interval = static_cast<int>(o.keepaliveInterval.count());
  const int count = o.keepaliveCount;
  const unsigned int user = static_cast<unsigned int>(o.userTimeout.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (idle > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  if (interval > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  if (count > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  if (user > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user, sizeof user);
}

// Splits at the last colon, so "[::1]:80" gives "::1" and "80"; the brackets go because the
// resolver and the certificate's name check take the bare address. An empty port is refused, an
// empty host is not.
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return true;
}

}  // namespace

// Members are destroyed in reverse order, which the declarations rely on: the TLS stream goes
// before the socket it refers to, and the io_context goes after everything that uses it.
struct RpcClient::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  asio::steady_timer deadline{io};
  std::shared_ptr<TlsContext> ctx;
  std::unique_ptr<TlsStream> tls;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::mutex closeMu;  // serialises Close

  std::mutex mu;  // guards the three fields below
  std::unordered_map<uint64_t, Done> pending;
  uint64_t nextSeq = 1;
  bool shutdown = false;

  // The I/O thread's own (the dialling thread's before it starts).
  std::array<char, 64 * 1024> rbuf;
  // Bytes received but not yet parsed; the end may be a partial frame.
  std::string in;
  // Frames gather in out while writing is being sent. The running write only views writing, which
  // must not change until its handler runs.
  std::string out, writing;
  bool writeActive = false;
  bool closed = false;

  // Runs the io_context until `done` is set (or the io_context runs dry).
  void RunUntil(const bool& done) {
    // An io_context that has run out of work stays stopped, and run_one would return 0 at once
    // without this restart.
    io.restart();
    while (!done && io.run_one() > 0) {
    }
  }

  template <typename Buffers>
  void AsyncWrite(const Buffers& b, std::function<void(const asio::error_code&, size_t)> h) {
    if (tls) {
      asio::async_write(*tls, b, std::move(h));
    } else {
      asio::async_write(sock, b, std::move(h));
    }
  }
  void AsyncReadSome(std::function<void(const asio::error_code&, size_t)> h) {
    if (tls) {
      tls->async_read_some(asio::buffer(rbuf), std::move(h));
    } else {
      sock.async_read_some(asio::buffer(rbuf), std::move(h));
    }
  }

  // Each completion starts the next read, so one read is outstanding at a time and frames are
  // handled in order. A close made elsewhere ends here too: the pending read completes with an
  // error, and this handler then fails the waiting calls.
  void StartRead() {
    AsyncReadSome([this](const asio::error_code& ec, size_t n) {
      if (ec) {
        CloseOnIo();
        FailAll();
        return;
      }
      in.append(rbuf.data(), n);
      if (!ParseFrames()) {
        CloseOnIo();  // a broken stream ends the connection
        FailAll();
        return;
      }
      StartRead();
    });
  }

  // Hands every whole frame in `in` to its caller; false on a broken stream.
  bool ParseFrames() {
    size_t pos = 0;
    for (;;) {
      FrameView f;
      size_t used = 0;
      // The frame's head and record point into the input buffer, so it must stay unchanged until
      // the callback returns; the parsed bytes are erased together after the loop.
      const FrameStatus st =
          ParseFrame(std::string_view(in).substr(pos), kMaxResponseFrameBytes, &f, &used);
      if (st == FrameStatus::kNeedMore) break;
      if (st != FrameStatus::kOk) return false;
      Done done;
      {
        // Taking the entry out under the lock ensures that one party completes the call. The
        // callback itself runs after the lock is released, because it may call Go, which takes the
        // same lock.
        std::lock_guard lock(mu);
        auto it = pending.find(f.seq);
        if (it != pending.end()) {
          done = std::move(it->second);
          pending.erase(it);
        }
      }
      // An answer whose number is not in the table is skipped without ending the connection.
      if (done) {
        // An empty head means success; otherwise it carries the server's error text and the record
        // is ignored.
        if (f.head.empty()) {
          done(tarn::Status::OK(), f.record);
        } else {
          done(tarn::Status::Error(std::string(f.head)), {});
        }
      }
      pos += used;
    }
    in.erase(0, pos);
    return true;
  }

  void Send(std::string frame) {
    if (closed) return;  // the reader fails every waiting call
    out.append(frame);
    // Two writes must not overlap on one stream. A frame that comes during a write waits in out,
    // and the write's handler sends all that has gathered there in one go.
    if (!writeActive) StartWrite();
  }

  void StartWrite() {
    writeActive = true;
    writing.swap(out);
    out.clear();
    AsyncWrite(asio::buffer(writing), [this](const asio::error_code& ec, size_t) {
      writeActive = false;
      writing.clear();
      if (ec) {
        // A failed write ends the connection; the reader then fails every
        // waiting call.
        CloseOnIo();
        return;
      }
      if (!out.empty() && !closed) StartWrite();
    });
  }

  // Does nothing the second time. Closing the socket makes the pending read and write complete
  // with errors, and dropping the work guard then lets io.run return, which the join in Close
  // waits for.
  void CloseOnIo() {
    if (closed) return;
    closed = true;
    asio::error_code ignore;
    deadline.cancel();
    sock.shutdown(tcp::socket::shutdown_both, ignore);
    sock.close(ignore);
    work.reset();
  }

  void FailAll() {
    std::unordered_map<uint64_t, Done> waiting;
    {
      std::lock_guard lock(mu);
      // The flag is set in the same locked step that empties the table. A concurrent Go therefore
      // either has its entry in the swapped map or sees the flag, and no callback is left waiting.
      shutdown = true;
      waiting.swap(pending);
    }
    const tarn::Status err = tarn::Status::Error(std::string(kErrShutdown));
    for (auto& [seq, done] : waiting) done(err, {});
  }
};

Result<std::shared_ptr<RpcClient>> RpcClient::Dial(const std::string& addr,
                                                   const DialOptions& options) {
  const TlsSettings& tls = options.tls;
  if (Status st = tls.Check(false); !st.ok()) return st;
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) {
    return tarn::Status::Errorf("dial tcp %s: missing port in address", addr);
  }
  auto c = std::make_unique<Impl>();
  if (tls.mode == TlsMode::kOn) {
    auto ctx = TlsContext::ForClient(tls);
    if (!ctx.ok()) return ctx.status();
    c->ctx = std::move(ctx).value();
  }

  asio::error_code ec;
  tcp::resolver resolver(c->io);
  const auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return tarn::Status::Errorf("dial tcp %s: lookup: %s", addr, ec.message());

  // Every step below runs under a deadline that closes the socket.
  bool timedOut = false;
  // The wait's handler closes the socket, so the operation in progress completes with an error and
  // RunUntil returns.
  auto arm = [&](std::chrono::milliseconds limit) {
    timedOut = false;
    c->deadline.expires_after(limit);
    c->deadline.async_wait([&, impl = c.get()](const asio::error_code& e) {
      // A cancelled wait arrives with an error and must not count as a timeout.
      if (e) return;
      timedOut = true;
      asio::error_code ignore;
      impl->sock.close(ignore);
    });
  };
  // Polling runs the cancelled wait's handler now, while the locals it captured by reference
  // exist. Left in the queue, it would run on the I/O thread after Dial had returned.
  auto disarm = [&] {
    c->deadline.cancel();
    c->io.restart();
    c->io.poll();
  };

  bool done = false;
  arm(options.connectTimeout);
  asio::async_connect(c->sock, endpoints, [&](const asio::error_code& e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  c->RunUntil(done);
  disarm();
  // Tested before ec, which after a timeout holds just the error caused by closing the socket.
  if (timedOut) {
    return tarn::Status::Errorf("dial tcp %s: connect: timed out after %d ms", addr,
                                options.connectTimeout.count());
  }
  if (ec) return tarn::Status::Errorf("dial tcp %s: connect: %s", addr, ec.message());
  // Small call frames leave at once instead of waiting for earlier data to be acknowledged.
  c->sock.set_option(tcp::no_delay(true), ec);
  SetKeepalive(c->sock.native_handle(), options);

  arm(options.handshakeTimeout);
  if (c->ctx) {
    c->tls = std::make_unique<TlsStream>(c->sock, c->ctx->ssl());
    // In certificate mode the handshake itself checks the chain and the host name. Otherwise the
    // proof rests on PeerProved, asked once the handshake has completed.
    if (c->ctx->certMode()) {
      c->tls->set_verify_mode(asio::ssl::verify_peer);
      c->tls->set_verify_callback(asio::ssl::host_name_verification(host));
    }
    done = false;
    c->tls->async_handshake(asio::ssl::stream_base::client, [&](const asio::error_code& e) {
      ec = e;
      done = true;
    });
    c->RunUntil(done);
    SSL* ssl = c->tls->native_handle();
    if (!timedOut && !ec && !c->ctx->PeerProved(ssl)) {
      // Completed, but not with the fleet's key or a verified certificate.
      disarm();
      return tarn::Status::Errorf(
          "the master at %s did not prove that it holds this worker's SecurityToken: "
          "refusing it",
          addr);
    }
    if (timedOut || ec) {
      disarm();
      // The more telling causes are tried first, so that the general message is used only when
      // neither of them fits.
      if (TlsContext::OfferedCertificate(ssl) && !c->ctx->certMode()) {
        return tarn::Status::Errorf(
            "the master at %s did not prove that it holds this worker's SecurityToken (it "
            "offered a certificate instead of the fleet's key): refusing it; check "
            "AgentServer, and that the master holds the same SecurityToken",
            addr);
      }
      if (c->ctx->certMode() && SSL_get_verify_result(ssl) == X509_V_ERR_CERT_HAS_EXPIRED) {
        return tarn::Status::Errorf(
            "TLS handshake with the master at %s failed: the master's certificate has expired: "
            "renew RPCCertFile at the master",
            addr);
      }
      const std::string why =
          timedOut ? Sprintf("no answer within %d ms", options.handshakeTimeout.count())
                   : TlsErrorText(ec);
      return tarn::Status::Errorf(
          "TLS handshake with the master at %s failed: %s; the master must hold the same %s "
          "and speak TLS on the task RPC (RPCTLS = on or allow at the master when RPCTLS is on "
          "at the worker)",
          addr, why, c->ctx->certMode() ? "CA (RPCCAFile) and a certificate for this address"
                                        : "SecurityToken");
    }
  }

  std::string request = Sprintf("CONNECT %s HTTP/1.0\r\n", kRPCPath);
  // Over TLS the handshake has proved the token (or certificate) already:
  // the token itself goes nowhere.
  if (!c->ctx && !tls.token.empty()) request += Sprintf("%s: %s\r\n", kTokenHeader, tls.token);
  request += "\r\n";
  done = false;
  c->AsyncWrite(asio::buffer(request), [&](const asio::error_code& e, size_t) {
    ec = e;
    done = true;
  });
  c->RunUntil(done);
  // Overwritten no earlier than this, because the write reads from the buffer until RunUntil
  // returns.
  std::fill(request.begin(), request.end(), '\0');
  if (ec || timedOut) {
    disarm();
    return tarn::Status::Errorf("dial tcp %s: write: %s", addr,
                                timedOut ? std::string("timed out") : ec.message());
  }
  size_t end;
  // The limit is tested before each read, so the buffer can pass it by at most one read before the
  // answer is refused.
  while ((end = c->in.find("\r\n\r\n")) == std::string::npos) {
    if (c->in.size() > kMaxHttpHeadBytes) {
      disarm();
      return tarn::Status::Errorf("dial tcp %s: read: response head too large", addr);
    }
    done = false;
    size_t n = 0;
    c->AsyncReadSome([&](const asio::error_code& e, size_t got) {
      ec = e;
      n = got;
      done = true;
    });
    c->RunUntil(done);
    if (ec || timedOut) {
      disarm();
      std::string why = timedOut ? std::string("timed out") : ec.message();
      // A plain end of stream and a TLS stream cut off without its closing message both mean that
      // the peer hung up.
      if (!timedOut && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated))
        why = "unexpected EOF";
      return tarn::Status::Errorf("dial tcp %s: read: %s", addr, why);
    }
    c->in.append(c->rbuf.data(), n);
  }
  disarm();
  // Views the input buffer, so it must not be used after the erase below.
  const std::string_view head(c->in.data(), end);
  const int code = ParseStatusCode(head);
  if (code != 200) {
    // Quotes at most 200 characters of the status line. If the head is that one line, find returns
    // npos and the minimum is 200.
    const std::string line(head.substr(0, std::min<size_t>(head.find("\r\n"), 200)));
    if (code == 426) {
      return tarn::Status::Errorf(
          "the master at %s requires TLS on the task RPC: set RPCTLS = on at the worker "
          "(unexpected HTTP response: %q)",
          addr, line);
    }
    if (code == 403) {
      return tarn::Status::Errorf(
          "the master at %s refused this worker's SecurityToken (unexpected HTTP response: %q)",
          addr, line);
    }
    return tarn::Status::Errorf("unexpected HTTP response: %q", line);
  }
  // Removes the head and its four-byte blank-line mark but keeps what arrived behind it, which
  // already belongs to the frame stream.
  c->in.erase(0, end + 4);
  // No call is waiting yet, so whole frames found here are dropped and a partial one stays for the
  // first read.
  if (!c->ParseFrames()) return tarn::Status::Errorf("dial tcp %s: read: malformed frame", addr);

  // From here on the connection's own I/O thread runs everything.
  c->io.restart();
  // Keeps io.run from returning while nothing is outstanding; CloseOnIo releases it.
  c->work.emplace(asio::make_work_guard(c->io));
  // Moving the unique_ptr leaves the Impl where it is, so this pointer stays good for the thread.
  Impl* impl = c.get();
  std::shared_ptr<RpcClient> client(new RpcClient(std::move(c)));
  asio::post(impl->io, [impl] { impl->StartRead(); });
  impl->thread = std::thread([impl] { impl->io.run(); });
  return client;
}

RpcClient::RpcClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RpcClient::~RpcClient() {
  Close();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();  // documented misuse; never joins itself
    } else {
      impl_->thread.join();
    }
  }
}

// Callers take turns, and a later one finds the thread already joined. Called from a callback it
// only posts the close, since the I/O thread cannot join itself; the read handler then fails the
// waiting calls.
void RpcClient::Close() {
  Impl& c = *impl_;
  std::lock_guard closing(c.closeMu);
  asio::post(c.io, [&c] { c.CloseOnIo(); });
  if (c.thread.joinable() && c.thread.get_id() != std::this_thread::get_id()) {
    c.thread.join();
    c.FailAll();
  }
}

void RpcClient::Go(std::string_view method, std::string_view request, Done done) {
  Impl& c = *impl_;
  uint64_t seq;
  {
    std::unique_lock lock(c.mu);
    if (c.shutdown) {
      // Unlocked first, so that the callback may itself call Go.
      lock.unlock();
      done(tarn::Status::Error(std::string(kErrShutdown)), {});
      return;
    }
    seq = c.nextSeq++;
    // Filed before the frame is posted, so the answer cannot come before its entry. If the
    // connection closes in between, Send drops the frame and FailAll completes the call.
    c.pending.emplace(seq, std::move(done));
  }
  std::string frame;
  AppendFrame(&frame, seq, method, request);
  asio::post(c.io, [&c, frame = std::move(frame)]() mutable { c.Send(std::move(frame)); });
}

// Must not be called from a completion callback: the I/O thread would block waiting for an answer
// that it alone can read.
Result<std::string> RpcClient::Call(std::string_view method, std::string_view request,
                                    std::chrono::milliseconds deadline) {
  // Shared with the callback, which may run after a caller that gave up.
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  Go(method, request, [answer](const tarn::Status& err, std::string_view record) {
    if (err.ok()) {
      // Copied because the record points into the receive buffer, which is reused after the
      // callback.
      answer->set_value(std::string(record));
    } else {
      answer->set_value(err);
    }
  });
  if (deadline.count() > 0 && future.wait_for(deadline) != std::future_status::ready) {
    // Silent for the whole deadline: the connection is taken for dead, which
    // fails this call (and every other one waiting) at once.
    Impl& c = *impl_;
    // Posted because the socket belongs to the I/O thread.
    asio::post(c.io, [&c] {
      c.CloseOnIo();
      c.FailAll();
    });
    // The outcome is not looked at: an answer that slips in during this wait still gives the
    // deadline error.
    future.wait_for(std::chrono::seconds(5));  // the answer is failed by now
    return tarn::Status::Errorf("%s %d ms from the master (connection closed)", kErrDeadline,
                                deadline.count());
  }
  return future.get();
}

}  // namespace tarn::common::rpc
