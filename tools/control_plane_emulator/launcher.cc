// Child-process control of control_plane_emulator.
#include "control_plane_emulator/launcher.h"

#include "emulator_common/child_process.h"

namespace control_plane_emulator {

// Ties the emulator's process to an object: Start launches it and stores its pid before looking at
// the port, so a failed start also ends in the destructor.
std::unique_ptr<ControlPlaneEmulatorProcess> ControlPlaneEmulatorProcess::Start(
    const std::vector<std::string>& flags, std::string* error) {
  std::unique_ptr<ControlPlaneEmulatorProcess> p(new ControlPlaneEmulatorProcess());
  std::vector<std::string> args = {CONTROL_PLANE_EMULATOR_PATH, "--port=0"};
  // Caller flags come last and the emulator keeps the last value it parses, so a --port among them
  // would replace the 0.
  args.insert(args.end(), flags.begin(), flags.end());
  const tools_common::ListeningChild child = tools_common::StartListeningChild(args, error);
  p->pid_ = child.pid;
  if (child.port == 0) return nullptr;  // the destructor stops the child
  p->port_ = child.port;
  return p;
}

ControlPlaneEmulatorProcess::~ControlPlaneEmulatorProcess() { tools_common::StopChild(pid_); }

}  // namespace control_plane_emulator
