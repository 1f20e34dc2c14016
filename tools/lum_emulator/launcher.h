// Starts lum_emulator as a child process on 127.0.0.1 with an ephemeral port
// and a fresh data directory, for tests and benchmarks; stops it and removes
// the directory on destruction.
//
// Thread-compatible: one owner per process handle.
#ifndef TARN_TOOLS_LUM_EMULATOR_LAUNCHER_H_
#define TARN_TOOLS_LUM_EMULATOR_LAUNCHER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace lum_emulator {

class LumEmulatorProcess {
 public:
  // flags are passed as they are; --port and --data-dir are added. Waits up
  // to 10 s for the emulator to report its address. Null on failure.
  // The data directory is made under parentDir (a tmpfs such as /dev/shm
  // keeps disk speed out of a benchmark).
  static std::unique_ptr<LumEmulatorProcess> Start(const std::vector<std::string>& flags,
                                                   std::string* error,
                                                   const std::string& parentDir = "/tmp");
  ~LumEmulatorProcess();
  LumEmulatorProcess(const LumEmulatorProcess&) = delete;
  LumEmulatorProcess& operator=(const LumEmulatorProcess&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dataDir() const { return dataDir_; }

 private:
  LumEmulatorProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dataDir_;
};

}  // namespace lum_emulator

#endif  // TARN_TOOLS_LUM_EMULATOR_LAUNCHER_H_
