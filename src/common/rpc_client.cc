#include "common/rpc_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

#include "common/rpc_codec.h"
#include "utils/fmt.h"

namespace tarn::common::rpc {
namespace {

constexpr int kHandshakeTimeoutSeconds = 30;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SetRecvTimeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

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

Result<std::shared_ptr<RpcClient>> RpcClient::Dial(const std::string& addr) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) {
    return tarn::Status::Errorf("dial tcp %s: missing port in address", addr);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return tarn::Status::Errorf("dial tcp %s: lookup: %s", addr, ::gai_strerror(gai));
  int fd = -1;
  int lastErr = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int r;
    do {
      r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r == 0) break;
    lastErr = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return tarn::Status::Errorf("dial tcp %s: connect: %s", addr, std::strerror(lastErr));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Handshake, bounded in time so that a silent peer cannot hang the caller.
  SetRecvTimeout(fd, kHandshakeTimeoutSeconds);
  if (!SendAll(fd, Sprintf("CONNECT %s HTTP/1.0\r\n\r\n", kRPCPath))) {
    const int err = errno;
    ::close(fd);
    return tarn::Status::Errorf("dial tcp %s: write: %s", addr, std::strerror(err));
  }
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    char chunk[1024];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || buf.size() > kMaxHttpHeadBytes) {
      const int err = n < 0 ? errno : 0;
      ::close(fd);
      return tarn::Status::Errorf("dial tcp %s: read: %s", addr,
                                  err ? std::strerror(err) : "unexpected EOF");
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  const std::string_view head(buf.data(), end);
  if (ParseStatusCode(head) != 200) {
    ::close(fd);
    return tarn::Status::Errorf("unexpected HTTP response: %q",
                                head.substr(0, std::min<size_t>(head.find("\r\n"), 200)));
  }
  SetRecvTimeout(fd, 0);
  return std::shared_ptr<RpcClient>(new RpcClient(fd, buf.substr(end + 4)));
}

RpcClient::RpcClient(int fd, std::string leftover) : fd_(fd) {
  reader_ = std::thread([this, b = std::move(leftover)]() mutable { ReadLoop(std::move(b)); });
}

RpcClient::~RpcClient() {
  Close();
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(writeMu_);
  if (fd_ >= 0) ::close(fd_);
}

void RpcClient::Close() {
  std::lock_guard closing(closeMu_);
  {
    std::lock_guard lock(writeMu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) {
    reader_.join();
    std::lock_guard lock(writeMu_);
    ::close(fd_);
    fd_ = -1;
  }
}

void RpcClient::Go(std::string_view method, std::string_view request, Done done) {
  uint64_t seq;
  {
    std::unique_lock lock(mu_);
    if (shutdown_) {
      lock.unlock();
      done(tarn::Status::Error(std::string(kErrShutdown)), {});
      return;
    }
    seq = nextSeq_++;
    pending_.emplace(seq, std::move(done));
  }
  std::string frame;
  AppendFrame(&frame, seq, method, request);
  std::lock_guard lock(writeMu_);
  // A failed write ends the connection; the reader then fails every waiting
  // call, this one included.
  if (fd_ >= 0 && !SendAll(fd_, frame)) ::shutdown(fd_, SHUT_RDWR);
}

Result<std::string> RpcClient::Call(std::string_view method, std::string_view request) {
  std::promise<Result<std::string>> answer;
  auto future = answer.get_future();
  Go(method, request, [&answer](const tarn::Status& err, std::string_view record) {
    if (err.ok()) {
      answer.set_value(std::string(record));
    } else {
      answer.set_value(err);
    }
  });
  return future.get();
}

void RpcClient::ReadLoop(std::string buf) {
  size_t pos = 0;
  char chunk[64 * 1024];
  for (;;) {
    FrameView f;
    size_t used = 0;
    const FrameStatus st =
        ParseFrame(std::string_view(buf).substr(pos), kMaxResponseFrameBytes, &f, &used);
    if (st == FrameStatus::kOk) {
      Done done;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(f.seq);
        if (it != pending_.end()) {
          done = std::move(it->second);
          pending_.erase(it);
        }
      }
      if (done) {
        if (f.head.empty()) {
          done(tarn::Status::OK(), f.record);
        } else {
          done(tarn::Status::Error(std::string(f.head)), {});
        }
      }
      pos += used;
      continue;
    }
    if (st != FrameStatus::kNeedMore) break;  // a broken stream ends the connection
    if (pos > 0) {
      buf.erase(0, pos);
      pos = 0;
    }
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(writeMu_);
    ::shutdown(fd_, SHUT_RDWR);
  }
  FailAll();
}

void RpcClient::FailAll() {
  std::unordered_map<uint64_t, Done> pending;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    pending.swap(pending_);
  }
  const tarn::Status err = tarn::Status::Error(std::string(kErrShutdown));
  for (auto& [seq, done] : pending) done(err, {});
}

}  // namespace tarn::common::rpc
