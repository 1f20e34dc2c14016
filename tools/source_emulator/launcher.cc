// Child-process control of source_emulator (see launcher.h).
#include "launcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace source_emulator {

std::unique_ptr<SourceEmulatorProcess> SourceEmulatorProcess::Start(
    const std::string& root, const std::vector<std::string>& flags, std::string* error) {
  std::unique_ptr<SourceEmulatorProcess> p(new SourceEmulatorProcess());
  std::vector<std::string> args = {SOURCE_EMULATOR_PATH, "--port=0", "--root=" + root};
  args.insert(args.end(), flags.begin(), flags.end());

  int out[2];
  if (pipe(out) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    *error = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  p->pid_ = pid;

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
    *error = "source_emulator did not start: " + line;
    return nullptr;  // the destructor stops the child
  }
  p->port_ = std::atoi(line.c_str() + colon + 1);
  return p;
}

SourceEmulatorProcess::~SourceEmulatorProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace source_emulator
