// Starts control_plane_emulator as a child process on 127.0.0.1 with an
// ephemeral port, for tests and the demo; stops it on destruction.
//
// Thread-compatible: one owner per process handle.
#ifndef TARN_TOOLS_CONTROL_PLANE_EMULATOR_LAUNCHER_H_
#define TARN_TOOLS_CONTROL_PLANE_EMULATOR_LAUNCHER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace control_plane_emulator {

class ControlPlaneEmulatorProcess {
 public:
  // flags are passed as they are (--jobs, --public-key and --credentials
  // are needed); --port=0 is added. Waits up to 10 s for the emulator to
  // report its address. Null on failure, with the reason in *error.
  static std::unique_ptr<ControlPlaneEmulatorProcess> Start(const std::vector<std::string>& flags,
                                                            std::string* error);
  ~ControlPlaneEmulatorProcess();
  ControlPlaneEmulatorProcess(const ControlPlaneEmulatorProcess&) = delete;
  ControlPlaneEmulatorProcess& operator=(const ControlPlaneEmulatorProcess&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", the agent's Server.Host.
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:PORT", for the unsigned status and switches.
  std::string baseURL() const { return "http://" + endpoint(); }
  pid_t pid() const { return pid_; }

 private:
  ControlPlaneEmulatorProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace control_plane_emulator

#endif  // TARN_TOOLS_CONTROL_PLANE_EMULATOR_LAUNCHER_H_
