// Child-process control of lum_emulator.
#include "lum_emulator/launcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace lum_emulator {

std::unique_ptr<LumEmulatorProcess> LumEmulatorProcess::Start(const std::vector<std::string>& flags,
                                                              std::string* error,
                                                              const std::string& parentDir) {
  std::unique_ptr<LumEmulatorProcess> p(new LumEmulatorProcess());
  std::string pattern = parentDir + "/lum_emulator_data.XXXXXX";
  std::vector<char> tmpl(pattern.begin(), pattern.end());
  tmpl.push_back('\0');
  if (mkdtemp(tmpl.data()) == nullptr) {
    *error = "mkdtemp failed";
    return nullptr;
  }
  p->dataDir_ = tmpl.data();
  std::vector<std::string> args = {LUM_EMULATOR_PATH, "--port=0", "--data-dir=" + p->dataDir_};
  args.insert(args.end(), flags.begin(), flags.end());

  int out[2];
  if (pipe(out) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  size_t colon = line.rfind(':');
  if (line.rfind("LISTENING ", 0) != 0 || colon == std::string::npos) {
    *error = "lum_emulator did not start: " + line;
    return nullptr;  // the destructor stops the child
  }
  p->port_ = std::atoi(line.c_str() + colon + 1);
  return p;
}

LumEmulatorProcess::~LumEmulatorProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (!dataDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dataDir_, ec);
  }
}

}  // namespace lum_emulator
