// Starts an emulator as a child process and waits for the first line of its
// standard output, "LISTENING 127.0.0.1:PORT"; stops it with SIGTERM (then
// SIGKILL after 5 s). Shared by the emulators' launchers.
//
// Thread-compatible: one owner per child.
#ifndef TARN_TOOLS_COMMON_CHILD_PROCESS_H_
#define TARN_TOOLS_COMMON_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tools_common {

struct ListeningChild {
  pid_t pid = -1;  // -1 when the child could not be started
  int port = 0;    // 0 when it did not report its address
};

// args[0] is the program. Waits up to 10 s for the address. On failure
// *error says why; a child that started is left running for StopChild.
ListeningChild StartListeningChild(const std::vector<std::string>& args, std::string* error);

// Ends the child, if any, and reaps it.
void StopChild(pid_t pid);

}  // namespace tools_common

#endif  // TARN_TOOLS_COMMON_CHILD_PROCESS_H_
