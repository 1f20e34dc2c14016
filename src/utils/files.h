// File-system helpers returning Status values instead of throwing.
#ifndef TARN_UTILS_FILES_H_
#define TARN_UTILS_FILES_H_

#include <string>
#include <string_view>
#include <sys/types.h>

#include "utils/status.h"

namespace tarn {

// Outcome of querying a path.
enum class PathState { kExists, kMissing, kError };
struct PathInfo {
  PathState state = PathState::kError;
  bool is_dir = false;
  Status error;  // set for kMissing and kError: "stat PATH: reason"
};
PathInfo StatPath(const std::string& path);

// Creates a directory and its missing parents with the given permissions
// (before the umask; the agent runs with umask 077 and passes 0700).
// Succeeds when it already exists as a directory.
Status MkdirAll(const std::string& path, mode_t mode);

// Joins two path pieces with exactly one separator.
std::string JoinPath(std::string_view a, std::string_view b);
std::string BaseName(std::string_view path);
std::string AbsPath(const std::string& path);

// Whole file into a string.
Result<std::string> ReadFile(const std::string& path);

// The text of errno as Go's syscall errors print it ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace tarn

#endif  // TARN_UTILS_FILES_H_
