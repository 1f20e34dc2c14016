// A TCP relay for tests: listens on an ephemeral 127.0.0.1 port, connects
// each client it accepts to a target port on 127.0.0.1, copies bytes both
// ways and keeps a copy of everything that passed, per direction: what an
// observer on the network between the two would see.
//
// Threads: one accept thread and two copy threads per connection, all
// joined by the destructor; the recordings may be read from any thread.
#ifndef TARN_TESTS_SUPPORT_RECORDING_RELAY_H_
#define TARN_TESTS_SUPPORT_RECORDING_RELAY_H_

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::testsupport {

class RecordingRelay {
 public:
  explicit RecordingRelay(int targetPort) : target_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::vector<int> fds;
    {
      std::lock_guard lock(mu_);
      fds = fds_;
    }
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds) ::close(fd);
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  // 0 when the relay could not listen.
  int port() const { return port_; }
  // Everything clients sent toward the target, and what came back.
  std::string Upstream() const {
    std::lock_guard lock(mu_);
    return up_;
  }
  std::string Downstream() const {
    std::lock_guard lock(mu_);
    return down_;
  }
  int Connections() const { return connections_.load(); }

  // A network blip: every connection relayed now is cut (both ends see it
  // end); later connections are relayed as before.
  void CutAll() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // A peer whose host vanished, or a flow a NAT dropped: the connections
  // relayed now stay open but carry nothing more, either way, and nothing
  // tells either end; later connections are relayed as before.
  void FreezeAll() {
    std::lock_guard lock(mu_);
    frozenBelow_ = generation_;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      ++connections_;
      std::lock_guard lock(mu_);
      const int gen = ++generation_;
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server, gen] { Pump(client, server, &up_, gen); });
      pumps_.emplace_back([this, client, server, gen] { Pump(server, client, &down_, gen); });
    }
  }

  void Pump(int from, int to, std::string* record, int gen) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        if (gen <= frozenBelow_) continue;  // swallowed
        record->append(buf, static_cast<size_t>(n));
      }
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }

  const int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::string up_, down_;  // guarded by mu_
  std::vector<int> fds_;   // guarded by mu_
  int generation_ = 0;     // guarded by mu_: connections relayed so far
  int frozenBelow_ = 0;    // guarded by mu_: those up to it carry nothing
  std::vector<std::thread> pumps_;  // written by the accept thread only
};

}  // namespace tarn::testsupport

#endif  // TARN_TESTS_SUPPORT_RECORDING_RELAY_H_
