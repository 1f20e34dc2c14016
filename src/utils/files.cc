/*
 * Wraps POSIX calls that query, create and read paths, and reports their failures as Status texts
 * of the form "operation path: reason". The joining and base-name helpers work on text alone,
 * while AbsPath asks for the working directory and leaves the joining to JoinPath. No state is
 * kept between calls.
 */
#include "utils/files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

PathInfo StatPath(const std::string& path) {
  PathInfo info;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    info.state = PathState::kExists;
    info.is_dir = S_ISDIR(st.st_mode);
    return info;
  }
  const int err = errno;
  // Only ENOENT counts as missing. A path that runs through a regular file fails with ENOTDIR and
  // is reported as kError.
  info.state = err == ENOENT ? PathState::kMissing : PathState::kError;
  info.error = Status::Errorf("stat %s: %s", path, ErrnoText(err));
  return info;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::Error("mkdir : no such file or directory");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return Status::Errorf("mkdir %s: not a directory", path);
  }
  // Create each missing prefix in turn.
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" yields "/a", then the whole path
    // once find returns npos.
    pos = path.find('/', pos + 1);
    prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) != 0) {
      const int err = errno;
      // The prefix may have been there from the start or been created by another process
      // meanwhile, so EEXIST is accepted as long as it is a directory.
      if (err == EEXIST) {
        if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return Status::Errorf("mkdir %s: not a directory", prefix);
      }
      return Status::Errorf("mkdir %s: %s", prefix, ErrnoText(err));
    }
  }
  return Status::OK();
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  // A root "/" still has its slash here, and adding another would give "//b" instead of "/b".
  if (out != "/") out += '/';
  out += b;
  return out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  // "a/b/" gives "b", while "/" and "///" both give "/" because one character is left.
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  // Without a working directory the relative path comes back unchanged, so a leading slash is not
  // guaranteed.
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return JoinPath(buf, path);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Errorf("open %s: %s", path, ErrnoText(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return Status::Errorf("read %s: %s", path, ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace tarn
