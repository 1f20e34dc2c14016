// lum_emulator seen from the wire: malformed requests are refused with 400
// while the server keeps serving, unsigned or badly signed requests get 403
// with a JSON error body, and every request lands in the access log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lum_emulator/launcher.h"

namespace {

using lum_emulator::LumEmulatorProcess;

// Sends raw bytes on a fresh connection and returns everything the server
// answers until it closes (bounded by a 5 s receive time-out).
std::string Exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return "";
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    // Stop at the end of one answer; the server may keep the connection.
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t cl = out.find("Content-Length: ");
    size_t want = cl != std::string::npos && cl < end ? std::stoul(out.substr(cl + 16)) : 0;
    if (out.size() >= end + 4 + want) break;
  }
  close(fd);
  return out;
}

std::string Body(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST(LumEmulatorTest, RefusesBadRequestsAndKeepsServing) {
  std::string log = testing::TempDir() + "/lum_emulator_access.log";
  std::remove(log.c_str());
  std::string err;
  auto emu = LumEmulatorProcess::Start({"--credentials=AK:SK", "--access-log=" + log}, &err);
  ASSERT_NE(emu, nullptr) << err;

  struct Case {
    std::string request, wantStatus, wantCode;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400", ""},
      {"GET /b/k HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 403", "AccessDenied"},
      {"GET /b/k HTTP/1.1\r\nHost: x\r\nAuthorization: ziv-auth-v1/AK/bad\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 403", "InvalidAuthorization"},
      {"GET /b/k HTTP/1.1\r\nHost: x\r\nAuthorization: ziv-auth-v1/NOPE/2020-03-01T08:05:09Z/"
       "1800/host/00\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403", "InvalidAccessKeyId"},
      {"GET /b/k HTTP/1.1\r\nHost: x\r\nAuthorization: ziv-auth-v1/AK/2020-03-01T08:05:09Z/"
       "1800/host/00\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403", "RequestExpired"},
      {"PUT /b/%zz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400", "InvalidURI"},
  };
  for (const auto& c : cases) {
    std::string resp = Exchange(emu->port(), c.request);
    EXPECT_EQ(resp.substr(0, 12), c.wantStatus) << c.request;
    if (c.wantCode.empty()) continue;
    nlohmann::json j = nlohmann::json::parse(Body(resp), nullptr, false);
    ASSERT_TRUE(j.is_object()) << resp;
    EXPECT_EQ(j.value("code", ""), c.wantCode);
    EXPECT_TRUE(j.contains("message") && j.contains("requestId")) << resp;
  }
  emu.reset();  // stops it; the log is complete
  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_NE(all.str().find("GET /b/k 403"), std::string::npos) << all.str();
  EXPECT_NE(all.str().find("PUT /b/%zz 400"), std::string::npos) << all.str();
}

TEST(LumEmulatorTest, AnonymousModeStoresAndServesRanges) {
  std::string err;
  auto emu = LumEmulatorProcess::Start({"--allow-anonymous"}, &err);
  ASSERT_NE(emu, nullptr) << err;
  std::string put = Exchange(emu->port(),
                             "PUT /b/k HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
                             "Connection: close\r\n\r\n0123456789");
  EXPECT_EQ(put.substr(0, 12), "HTTP/1.1 200");
  std::string get = Exchange(emu->port(),
                             "GET /b/k HTTP/1.1\r\nHost: x\r\nRange: bytes=2-5\r\n"
                             "Connection: close\r\n\r\n");
  EXPECT_EQ(get.substr(0, 12), "HTTP/1.1 206");
  EXPECT_EQ(Body(get), "2345");
  // A range past the end is cut at the last byte; one starting past it is refused.
  std::string tail = Exchange(emu->port(),
                              "GET /b/k HTTP/1.1\r\nHost: x\r\nRange: bytes=7-99\r\n"
                              "Connection: close\r\n\r\n");
  EXPECT_EQ(tail.substr(0, 12), "HTTP/1.1 206");
  EXPECT_EQ(Body(tail), "789");
  std::string beyond = Exchange(emu->port(),
                                "GET /b/k HTTP/1.1\r\nHost: x\r\nRange: bytes=10-12\r\n"
                                "Connection: close\r\n\r\n");
  EXPECT_EQ(beyond.substr(0, 12), "HTTP/1.1 416");
}

// Objects keep the content type they had at the source; form and multipart
// types are stored like any other bytes, not parsed.
TEST(LumEmulatorTest, StoresBodiesOfEveryContentType) {
  std::string err;
  auto emu = LumEmulatorProcess::Start({"--allow-anonymous"}, &err);
  ASSERT_NE(emu, nullptr) << err;
  const std::string data = std::string(20000, 'a') + "&b=c&--x\r\n";
  int n = 0;
  for (std::string type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                           "multipart/form-data", "text/plain"}) {
    const std::string key = "/b/k" + std::to_string(n++);
    std::string put = Exchange(emu->port(), "PUT " + key + " HTTP/1.1\r\nHost: x\r\n" +
                                                "Content-Type: " + type + "\r\nContent-Length: " +
                                                std::to_string(data.size()) +
                                                "\r\nConnection: close\r\n\r\n" + data);
    EXPECT_EQ(put.substr(0, 12), "HTTP/1.1 200") << type << "\n" << put;
    std::string get =
        Exchange(emu->port(), "GET " + key + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(get.substr(0, 12), "HTTP/1.1 200") << type;
    EXPECT_NE(get.find("Content-Type: " + type + "\r\n"), std::string::npos) << type << "\n" << get;
    EXPECT_EQ(Body(get), data) << type;
  }
}

// The fault switches of the chaos runs, set while the emulator runs: the
// next N requests fail with a status, the next N connections are dropped in
// the middle of their answer; the counters run down as requests come.
TEST(LumEmulatorTest, FaultSwitchesAreSetWhileItRuns) {
  std::string err;
  auto emu = LumEmulatorProcess::Start({"--allow-anonymous"}, &err);
  ASSERT_NE(emu, nullptr) << err;
  auto request = [&](const std::string& line) {
    return Exchange(emu->port(), line + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                        "Connection: close\r\n\r\n");
  };
  std::string set = request("POST /_emulator/faults?fail-next=2&fail-status=500&drop-next=1");
  ASSERT_EQ(set.substr(0, 12), "HTTP/1.1 200") << set;
  nlohmann::json state = nlohmann::json::parse(Body(set), nullptr, false);
  EXPECT_EQ(state.value("failNext", -1), 2) << set;
  EXPECT_EQ(state.value("dropNext", -1), 1) << set;

  // Drops come first, then the failures, then normal service.
  std::string dropped = request("GET /b/missing");
  EXPECT_NE(dropped.find("Content-Length: 1024"), std::string::npos) << dropped;
  EXPECT_EQ(Body(dropped), "partial");
  for (int i = 0; i < 2; ++i) {
    std::string failed = request("GET /b/missing");
    EXPECT_EQ(failed.substr(0, 12), "HTTP/1.1 500") << failed;
    nlohmann::json j = nlohmann::json::parse(Body(failed), nullptr, false);
    EXPECT_EQ(j.value("code", ""), "InternalError") << failed;
  }
  EXPECT_EQ(request("GET /b/missing").substr(0, 12), "HTTP/1.1 404");

  std::string now = request("GET /_emulator/faults");
  state = nlohmann::json::parse(Body(now), nullptr, false);
  EXPECT_EQ(state.value("failNext", -1), 0) << now;
  EXPECT_EQ(state.value("dropNext", -1), 0) << now;
  EXPECT_EQ(state.value("failStatus", -1), 500) << now;

  // A value that is not a count is refused and changes nothing.
  EXPECT_EQ(request("POST /_emulator/faults?fail-next=many").substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(request("GET /b/missing").substr(0, 12), "HTTP/1.1 404");
}

}  // namespace
