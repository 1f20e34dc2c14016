// Child-process control of lum_emulator.
#include "lum_emulator/launcher.h"

#include <cstdlib>
#include <filesystem>

#include "emulator_common/child_process.h"

namespace lum_emulator {

// Builds the handle step by step, recording each resource as soon as it exists, so that an early
// return lets the destructor clean up whatever was acquired.
std::unique_ptr<LumEmulatorProcess> LumEmulatorProcess::Start(const std::vector<std::string>& flags,
                                                              std::string* error,
                                                              const std::string& parentDir) {
  std::unique_ptr<LumEmulatorProcess> p(new LumEmulatorProcess());
  std::string pattern = parentDir + "/lum_emulator_data.XXXXXX";
  // mkdtemp replaces the X's in place and needs a writable, NUL-terminated buffer.
  std::vector<char> tmpl(pattern.begin(), pattern.end());
  tmpl.push_back('\0');
  if (mkdtemp(tmpl.data()) == nullptr) {
    *error = "mkdtemp failed";
    return nullptr;
  }
  p->dataDir_ = tmpl.data();
  std::vector<std::string> args = {LUM_EMULATOR_PATH, "--port=0", "--data-dir=" + p->dataDir_};
  args.insert(args.end(), flags.begin(), flags.end());
  const tools_common::ListeningChild child = tools_common::StartListeningChild(args, error);
  // Stored before the port test, since the destructor finds the child through it.
  p->pid_ = child.pid;
  if (child.port == 0) return nullptr;  // the destructor stops the child
  p->port_ = child.port;
  return p;
}

LumEmulatorProcess::~LumEmulatorProcess() {
  // The child is stopped before its data directory is deleted.
  tools_common::StopChild(pid_);
  if (!dataDir_.empty()) {
    // The error_code overload reports failures without throwing filesystem errors from a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dataDir_, ec);
  }
}

}  // namespace lum_emulator
