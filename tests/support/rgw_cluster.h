// A throwaway RADOS Gateway for tests: runs tests/support/rgw_cluster.sh as
// a child whose standard input is a pipe held by this object. The script
// stops the daemons it started when that pipe closes, so they end with the
// test however the test ends (a crash closes the pipe too).
//
// Threads: the test's own thread only.
#ifndef TARN_TESTS_SUPPORT_RGW_CLUSTER_H_
#define TARN_TESTS_SUPPORT_RGW_CLUSTER_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace tarn::testsupport {

class RgwCluster {
 public:
  // Starts the script at `script` for the key pair and waits up to `timeout`
  // for its "READY <port>" line. Null with a reason in *error on failure
  // (the script's own messages went to the test's standard error).
  static std::unique_ptr<RgwCluster> Start(const std::string& script, const std::string& accessKey,
                                           const std::string& secretKey,
                                           std::chrono::seconds timeout, std::string* error) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      *error = "pipe failed";
      return nullptr;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      *error = "fork failed";
      return nullptr;
    }
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/bin/bash", "bash", script.c_str(), accessKey.c_str(), secretKey.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::unique_ptr<RgwCluster> c(new RgwCluster(pid, in[1]));
    std::string line;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        *error = "the gateway was not ready in time";
        close(out[0]);
        return nullptr;
      }
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out[0], buf, sizeof(buf));
      if (n <= 0) {
        *error = "the cluster script ended before the gateway was ready";
        close(out[0]);
        return nullptr;
      }
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("READY ", 0) != 0) {
      *error = "unexpected line from the cluster script: " + line;
      return nullptr;
    }
    c->port_ = std::stoi(line.substr(6));
    return c;
  }

  ~RgwCluster() {
    close(stdinFd_);  // the script stops its daemons and removes its directory
    for (int i = 0; i < 600; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  RgwCluster(const RgwCluster&) = delete;
  RgwCluster& operator=(const RgwCluster&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  RgwCluster(pid_t pid, int stdinFd) : pid_(pid), stdinFd_(stdinFd) {}

  pid_t pid_;
  int stdinFd_;
  int port_ = 0;
};

}  // namespace tarn::testsupport

#endif  // TARN_TESTS_SUPPORT_RGW_CLUSTER_H_
