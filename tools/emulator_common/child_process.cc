/*
 * Forks a server program with its standard output on a pipe, learns its port from the first line
 * it prints, and later ends it. StartListeningChild returns the pid and port, and the caller hands
 * that pid to StopChild, also when a started child never reported, since that failure keeps the
 * pid set. The pipe lives only until the first line is in.
 */
#include "emulator_common/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tools_common {

ListeningChild StartListeningChild(const std::vector<std::string>& args, std::string* error) {
  ListeningChild child;
  const std::string name = args.empty() ? "" : args[0].substr(args[0].rfind('/') + 1);
  int out[2];
  if (pipe(out) != 0) {
    *error = "pipe failed";
    return child;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    *error = "fork failed";
    return child;
  }
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails: _exit leaves the stdio buffers copied from the parent
    // unflushed, and the closed pipe ends the parent's read loop.
    _exit(127);
  }
  // If the parent kept its write end open, read would never see end of file when the child dies
  // early.
  close(out[1]);
  child.pid = pid;

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  const size_t colon = line.rfind(':');
  if (line.rfind("LISTENING ", 0) != 0 || colon == std::string::npos) {
    *error = name + " did not start: " + line;
    return child;
  }
  child.port = std::atoi(line.c_str() + colon + 1);
  return child;
}

void StopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace tools_common
