// A loopback TCP port that was free a moment ago: bound, never listened on,
// closed. For tests that need a port where nothing listens, or a port to
// hand to a process that binds it itself.
#ifndef TARN_TESTS_SUPPORT_FREE_PORT_H_
#define TARN_TESTS_SUPPORT_FREE_PORT_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarn::testsupport {

// 0 when no socket could be made.
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace tarn::testsupport

#endif  // TARN_TESTS_SUPPORT_FREE_PORT_H_
