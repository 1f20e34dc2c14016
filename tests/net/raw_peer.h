// A scripted HTTP peer on 127.0.0.1 for tests that need answers no real
// server gives on purpose: an error sent before the request body was read,
// a redirect for every request, a body that never ends. Each accepted
// connection runs the script on a thread of its own, after the request head
// (up to the blank line) has been read; the script writes raw bytes.
//
// Thread-safe: counters may be read while connections are served. The
// destructor shuts every connection down and joins their threads.
#ifndef TARN_TESTS_NET_RAW_PEER_H_
#define TARN_TESTS_NET_RAW_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarn::testsupport {

class RawPeer {
 public:
  class Conn {
   public:
    Conn(int fd, const RawPeer* peer) : fd_(fd), peer_(peer) {}
    // The request line and headers, without the blank line.
    const std::string& head() const { return head_; }
    // "PUT /b/k?x=1 HTTP/1.1" -> "PUT".
    std::string method() const { return head_.substr(0, head_.find(' ')); }
    std::string target() const {
      size_t a = head_.find(' ');
      size_t b = head_.find(' ', a + 1);
      return a == std::string::npos ? "" : head_.substr(a + 1, b - a - 1);
    }
    // Declared Content-Length of the request (0 when absent).
    int64_t contentLength() const {
      std::string lower = head_;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t at = lower.find("\ncontent-length:");
      return at == std::string::npos ? 0 : std::stoll(lower.substr(at + 16));
    }
    // Bytes read past the head (the start of the body).
    std::string& pending() { return pending_; }

    bool Send(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    // Reads and drops n body bytes (those already pending count).
    bool Discard(int64_t n) {
      n -= static_cast<int64_t>(pending_.size());
      pending_.clear();
      char buf[65536];
      while (n > 0) {
        ssize_t k = ::recv(fd_, buf, sizeof(buf), 0);
        if (k <= 0) return false;
        n -= k;
      }
      return true;
    }
    // Keeps the connection open, reading nothing, until the peer is stopped
    // or the client closes it.
    // Ends the connection after it (implied).
    void Hold() {
      done_ = true;
      while (!peer_->stopping_.load()) {
        pollfd p{fd_, POLLRDHUP, 0};
        if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
      }
    }
    // No further request is read from this connection; it is closed once
    // the script returns.
    void End() { done_ = true; }
    bool stopping() const { return peer_->stopping_.load(); }

   private:
    friend class RawPeer;
    int fd_;
    const RawPeer* peer_;
    std::string head_;
    std::string pending_;
    bool done_ = false;
  };
  using Script = std::function<void(Conn&)>;

  explicit RawPeer(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(listen_, 64) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~RawPeer() {
    stopping_.store(true);
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return "http://" + endpoint() + path; }
  int requests() const { return requests_.load(); }

 private:
  void AcceptLoop() {
    while (!stopping_.load()) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Serves the requests of one connection for as long as the script leaves
  // it open and more requests come.
  void Serve(int fd) {
    std::string buffer;
    char buf[16384];
    while (!stopping_.load()) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        buffer.append(buf, static_cast<size_t>(n));
      }
      Conn conn(fd, this);
      conn.head_ = buffer.substr(0, end);
      conn.pending_ = buffer.substr(end + 4);
      ++requests_;
      script_(conn);
      if (conn.done_) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      buffer = std::move(conn.pending_);
    }
  }

  const Script script_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;              // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace tarn::testsupport

#endif  // TARN_TESTS_NET_RAW_PEER_H_
