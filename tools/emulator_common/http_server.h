// The serving loop shared by the emulators: thread pool and time limits,
// binding with the "LISTENING host:port" line their launchers wait for, and
// an orderly end on SIGINT or SIGTERM.
#ifndef TARN_TOOLS_EMULATOR_COMMON_HTTP_SERVER_H_
#define TARN_TOOLS_EMULATOR_COMMON_HTTP_SERVER_H_

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tools_common {

// The time now in UTC as "YYYY-MM-DDTHH:MM:SSZ", for access-log lines.
inline std::string UtcStamp() {
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return when;
}

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// afterwards (so that only ServeUntilSignal takes them) and ignores SIGPIPE.
// Call before the server exists.
inline sigset_t BlockTerminationSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return sigs;
}

inline void ConfigureServer(httplib::Server& svr, int threads) {
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  svr.set_keep_alive_max_count(1000000);
  svr.set_keep_alive_timeout(30);
  svr.set_read_timeout(60);
  svr.set_write_timeout(60);
  svr.set_tcp_nodelay(true);
}

// Sends every request of the methods the emulators serve to one handler.
inline void RouteAll(httplib::Server& svr, const httplib::Server::Handler& handler) {
  svr.Get(".*", handler);
  svr.Put(".*", handler);
  svr.Post(".*", handler);
  svr.Delete(".*", handler);
}

// The request's headers as the client sent them, in order: the HTTP library
// files the peer's and its own address as headers too, and those are left out.
inline std::vector<std::pair<std::string, std::string>> ClientHeaders(const httplib::Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    out.emplace_back(k, v);
  }
  return out;
}

// Binds host:port (0: an ephemeral port), calls onBound with the port, and
// prints "LISTENING host:port". On failure prints "<name>: cannot bind
// <host>" on standard error.
inline bool BindAndAnnounce(httplib::Server& svr, const std::string& host, int port,
                            const char* name, const std::function<void(int)>& onBound = {}) {
  if (port == 0) {
    port = svr.bind_to_any_port(host);
    if (port < 0) port = 0;
  } else if (!svr.bind_to_port(host, port)) {
    port = 0;
  }
  if (port == 0) {
    std::fprintf(stderr, "%s: cannot bind %s\n", name, host.c_str());
    return false;
  }
  if (onBound) onBound(port);
  std::printf("LISTENING %s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  return true;
}

// Serves until the first signal of sigs. Then it stops accepting, gives open
// exchanges a moment, runs onExit and leaves with status 0 without waiting
// for idle keep-alive connections of clients to time out.
inline int ServeUntilSignal(httplib::Server& svr, sigset_t sigs, std::function<void()> onExit = {}) {
  std::thread([&svr, sigs, onExit = std::move(onExit)] {
    int sig = 0;
    sigwait(&sigs, &sig);
    svr.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (onExit) onExit();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
  svr.listen_after_bind();
  return 0;
}

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_HTTP_SERVER_H_
