// One plain HTTP/1.0 GET on loopback, read to the end: what the master's
// pages answer a client that is not a worker (a browser, a scraper).
#ifndef TARN_TESTS_SUPPORT_PLAIN_HTTP_H_
#define TARN_TESTS_SUPPORT_PLAIN_HTTP_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tarn::testsupport {

// Everything the server sent; empty when the connection could not be made.
inline std::string PlainHttpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace tarn::testsupport

#endif  // TARN_TESTS_SUPPORT_PLAIN_HTTP_H_
