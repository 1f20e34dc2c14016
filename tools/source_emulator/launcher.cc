// Child-process control of source_emulator (see launcher.h).
#include "launcher.h"

#include "emulator_common/child_process.h"

namespace source_emulator {

// Runs the emulator binary as a child process and ties its life to the returned handle, whose
// destructor stops it.
std::unique_ptr<SourceEmulatorProcess> SourceEmulatorProcess::Start(
    const std::string& root, const std::vector<std::string>& flags, std::string* error) {
  std::unique_ptr<SourceEmulatorProcess> p(new SourceEmulatorProcess());
  std::vector<std::string> args = {SOURCE_EMULATOR_PATH, "--port=0", "--root=" + root};
  // The emulator's parser lets later flags win, so a --port or --root given here replaces the one
  // set above.
  args.insert(args.end(), flags.begin(), flags.end());
  const tools_common::ListeningChild child = tools_common::StartListeningChild(args, error);
  // Stored before the port check, so that the early return leaves the destructor a pid to stop.
  p->pid_ = child.pid;
  if (child.port == 0) return nullptr;  // the destructor stops the child
  p->port_ = child.port;
  return p;
}

SourceEmulatorProcess::~SourceEmulatorProcess() { tools_common::StopChild(pid_); }

}  // namespace source_emulator
