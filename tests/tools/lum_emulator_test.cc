// lum_emulator seen from the wire: malformed requests are refused with 400
// while the server keeps serving, unsigned or badly signed requests get 403
// with a JSON error body, and every request lands in the access log; the
// S3-compatible dialect writes into the same store the object API reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>
#include <vector>

#include "emulator_common/s3_sigv4_verify.h"
#include "lum_emulator/launcher.h"

namespace {

using lum_emulator::LumEmulatorProcess;

// Sends raw bytes on a fresh connection and returns everything the server
// answers until it closes (bounded by a 5 s receive time-out); the answer to
// a HEAD ends with its headers.
std::string Exchange(int port, const std::string& request, bool head = false) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // Without this limit a server that neither answers nor closes would block recv, and with it the
  // whole test run. When the time is up recv returns -1 and the loop below ends with what has
  // arrived so far.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // A failed connection gives an empty string, so the caller's check of the status line fails
  // instead of this helper.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return "";
  }
  // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error return.
  // The default would be a SIGPIPE, which ends the test process.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  // A return of 0 means that the server closed and -1 an error or the time-out. Both end the loop,
  // and the bytes collected until then are returned.
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    // Stop at the end of one answer; the server may keep the connection.
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    // The answer to a HEAD can announce the length of a body that is never sent. Waiting for that
    // body would last until the server closes or the time-out strikes.
    if (head) break;
    size_t cl = out.find("Content-Length: ");
    // The length counts only if it stands before the end of the headers, so the same words inside
    // a body are ignored. 16 is the length of "Content-Length: ", and stoul stops at the carriage
    // return. Without the header the wanted body is 0 bytes and reading ends after the headers.
    size_t want = cl != std::string::npos && cl < end ? std::stoul(out.substr(cl + 16)) : 0;
    // The 4 is the blank line itself. With headers that end at offset 100 and a length of 10,
    // reading stops at 114 bytes. A body shorter than announced never gets there and ends by the
    // close instead.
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
  // A log left over from an earlier run could already hold the lines searched for at the end, and
  // the test would pass without the server writing them.
  std::remove(log.c_str());
  std::string err;
  // Anonymous access is not switched on here, which is what makes the unsigned request a refusal.
  // On failure the pointer is null and err tells the reason.
  auto emu = LumEmulatorProcess::Start({"--credentials=AK:SK", "--access-log=" + log}, &err);
  ASSERT_NE(emu, nullptr) << err;

  // Several requests have more than one thing wrong and so fix the order of the checks. The
  // unknown key also carries an old date but is reported as unknown, the expired one has a sign of
  // just "00" but is reported as expired, and the unsigned PUT with a bad escape gets 400, not
  // 403.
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
    // The garbage request has no expected code, so just its status is checked and its body may
    // have any form.
    if (c.wantCode.empty()) continue;
    // With exceptions turned off, a body that is not JSON gives a discarded value. That value is
    // no object, so the next line reports the response instead of the test ending in an exception.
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
  // The path is logged as it was sent, with its invalid escape, so a request whose address could
  // not be decoded can still be found.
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
  // Both ends of a range are inclusive: 2-5 covers four bytes, not three.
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
  // The object has 10 bytes, so its last offset is 9. Offset 10 is the smallest start with nothing
  // to serve, which tests the boundary exactly.
  EXPECT_EQ(beyond.substr(0, 12), "HTTP/1.1 416");
}

// Objects keep the content type they had at the source; form and multipart
// types are stored like any other bytes, not parsed.
TEST(LumEmulatorTest, StoresBodiesOfEveryContentType) {
  std::string err;
  auto emu = LumEmulatorProcess::Start({"--allow-anonymous"}, &err);
  ASSERT_NE(emu, nullptr) << err;
  // The tail looks like form fields followed by a delimiter for the boundary "x", so a server that
  // parsed the body would change or lose it. The length is well above the 4096 bytes Exchange
  // reads at a time, so the way back needs several reads.
  const std::string data = std::string(20000, 'a') + "&b=c&--x\r\n";
  int n = 0;
  // One multipart type comes without a boundary, which a multipart parser could not handle. It has
  // to be stored like the others.
  for (std::string type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                           "multipart/form-data", "text/plain"}) {
    // A key for each type keeps an object from an earlier round from answering for one that was
    // not stored.
    const std::string key = "/b/k" + std::to_string(n++);
    std::string put = Exchange(emu->port(), "PUT " + key + " HTTP/1.1\r\nHost: x\r\n" +
                                                "Content-Type: " + type + "\r\nContent-Length: " +
                                                std::to_string(data.size()) +
                                                "\r\nConnection: close\r\n\r\n" + data);
    EXPECT_EQ(put.substr(0, 12), "HTTP/1.1 200") << type << "\n" << put;
    std::string get =
        Exchange(emu->port(), "GET " + key + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(get.substr(0, 12), "HTTP/1.1 200") << type;
    // The line end in the search text makes the match exact. Without it "multipart/form-data"
    // would also be found in a type that goes on with a boundary.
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
  // One request arms both counters. Its own answer is complete and reports them as 2 and 1, so
  // setting the switches does not use any of them up.
  std::string set = request("POST /_emulator/faults?fail-next=2&fail-status=500&drop-next=1");
  ASSERT_EQ(set.substr(0, 12), "HTTP/1.1 200") << set;
  nlohmann::json state = nlohmann::json::parse(Body(set), nullptr, false);
  // The default of -1 tells a missing field from a counter that is really 0, which matters for the
  // checks after the faults have run out.
  EXPECT_EQ(state.value("failNext", -1), 2) << set;
  EXPECT_EQ(state.value("dropNext", -1), 1) << set;

  // Drops come first, then the failures, then normal service.
  std::string dropped = request("GET /b/missing");
  // The answer promises 1024 bytes and delivers the 7 of "partial" before the connection closes. A
  // client must notice this by comparing lengths, as the header part looks normal.
  EXPECT_NE(dropped.find("Content-Length: 1024"), std::string::npos) << dropped;
  EXPECT_EQ(Body(dropped), "partial");
  for (int i = 0; i < 2; ++i) {
    std::string failed = request("GET /b/missing");
    EXPECT_EQ(failed.substr(0, 12), "HTTP/1.1 500") << failed;
    nlohmann::json j = nlohmann::json::parse(Body(failed), nullptr, false);
    EXPECT_EQ(j.value("code", ""), "InternalError") << failed;
  }
  // The object never existed, so 404 is the normal answer. It shows that the faults are used up
  // and the request reached the store.
  EXPECT_EQ(request("GET /b/missing").substr(0, 12), "HTTP/1.1 404");

  std::string now = request("GET /_emulator/faults");
  state = nlohmann::json::parse(Body(now), nullptr, false);
  EXPECT_EQ(state.value("failNext", -1), 0) << now;
  EXPECT_EQ(state.value("dropNext", -1), 0) << now;
  // The status stays at 500 after the failures have run out: only the counters go down.
  EXPECT_EQ(state.value("failStatus", -1), 500) << now;

  // A value that is not a count is refused and changes nothing.
  EXPECT_EQ(request("POST /_emulator/faults?fail-next=many").substr(0, 12), "HTTP/1.1 400");
  // If the refused value had armed a failure, this request would get the failure status instead of
  // 404.
  EXPECT_EQ(request("GET /b/missing").substr(0, 12), "HTTP/1.1 404");
}

// The S3-compatible dialect: requests signed here with the verifier's own
// signing steps (proven by the published vectors in source_verify_test).
struct S3Client {
  // The port comes first so that S3Client{port} sets it alone and leaves the default keys in
  // place. Tests replace a key afterwards to produce a refusal.
  int port = 0;
  std::string accessKey = "S3AK";
  std::string secretKey = "S3SK";

  std::string Send(const std::string& method, const std::string& target, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   const std::string& payloadHash = "") const {
    tools_common::SignedRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.headers = std::move(headers);
    // The Host value is part of what is signed, so it has to be written on the wire exactly as it
    // stands here, port included.
    r.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port));
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The date format ends in Z, so the time must be broken down as UTC. Local time would shift
    // the signed date by the zone's offset.
    gmtime_r(&now, &tm);
    char date[32];
    std::strftime(date, sizeof(date), "%Y%m%dT%H%M%SZ", &tm);
    r.headers.emplace_back("x-amz-date", date);
    // The hash describes the body unless the caller passes another one. In that case the signature
    // is still valid for the stated hash and just the body disagrees with it, which separates the
    // two checks of the server.
    r.headers.emplace_back("x-amz-content-sha256",
                           payloadHash.empty() ? tools_common::HexEncode(tools_common::Sha256(body)) : payloadHash);
    // The list of signed headers must be in lower case and sorted. It takes in each header set so
    // far, the caller's own included, while Authorization, Content-Length and Connection are added
    // later and stay unsigned.
    std::vector<std::string> names;
    for (const auto& [k, v] : r.headers) names.push_back(tools_common::AsciiLower(k));
    std::sort(names.begin(), names.end());
    const std::string authorization = tools_common::S3AuthorizationFor(r, names, accessKey, secretKey, "us-east-1");
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    // Writes the very list that was signed. A header changed or added to r after the signature was
    // made would break it.
    for (const auto& [k, v] : r.headers) text += k + ": " + v + "\r\n";
    text += "Authorization: " + authorization + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
    return Exchange(port, text, method == "HEAD");
  }
};

std::string Header(const std::string& response, const std::string& name) {
  const size_t end = response.find("\r\n\r\n");
  const size_t at = response.find("\r\n" + name + ": ");
  // The marker tells an absent header from an empty one. A match behind the end of the headers
  // belongs to the body and counts as absent. The name is compared with its case, so callers must
  // spell it as the server does.
  if (at == std::string::npos || at > end) return "<none>";
  // The 4 stands for the line end in front of the name plus the colon and space behind it.
  const size_t from = at + 4 + name.size();
  return response.substr(from, response.find("\r\n", from) - from);
}

// The texts of every <tag> element of an XML answer, in order.
std::vector<std::string> Elements(const std::string& body, const std::string& tag) {
  // A plain text search, which is enough for tags without attributes. Entities are left as they
  // are, so a quoted ETag comes back with &quot; around it and the expected values have to be
  // written that way.
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    const size_t from = at + open.size();
    out.push_back(body.substr(from, body.find(close, from) - from));
  }
  return out;
}

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  // The buffer has room for the largest digest, so only the first len bytes are used. For MD5
  // these are 16, which gives 32 hex digits.
  return tools_common::HexEncode(std::string(reinterpret_cast<char*>(digest), len));
}

// Skips the 9 characters of "HTTP/1.1 ". The response must be at least that long, since substr
// throws when its start lies past the end.
std::string Status(const std::string& response) { return response.substr(9, 3); }

// What an S3 client writes (single PUT, multipart, metadata) is what the
// object API serves, and the S3 side reads it back, heads it and lists it.
TEST(LumEmulatorS3Test, WritesThroughS3ReadBackEitherWay) {
  std::string err;
  // The two dialects have separate keys. Anonymous access lets the test read through the object
  // API without signing, while the S3 requests still carry their signatures.
  auto emu = LumEmulatorProcess::Start(
      {"--credentials=AK:SK", "--s3-credentials=S3AK:S3SK", "--allow-anonymous", "--bucket=dst"}, &err);
  ASSERT_NE(emu, nullptr) << err;
  const S3Client s3{emu->port()};
  auto anonymousGet = [&](const std::string& target) {
    return Exchange(emu->port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };

  const std::string small = "one small object\n";
  const std::string put = s3.Send("PUT", "/dst/dir/small.txt", small,
                                  {{"Content-Type", "text/plain"}, {"x-amz-meta-color", "blue"}});
  ASSERT_EQ(Status(put), "200") << put;
  // For an object written in one piece the ETag is the MD5 of its content in quotes. The multipart
  // object further down follows another rule.
  EXPECT_EQ(Header(put, "ETag"), "\"" + Md5Hex(small) + "\"");
  const std::string viaApi = anonymousGet("/dst/dir/small.txt");
  EXPECT_EQ(Body(viaApi), small);
  // The prefix of the metadata name changes with the dialect: written as x-amz-meta-color, it is
  // served here as x-ziv-meta-color, and the S3 side gets its own prefix back.
  EXPECT_EQ(Header(viaApi, "x-ziv-meta-color"), "blue") << viaApi;
  EXPECT_EQ(Header(viaApi, "Content-Type"), "text/plain");
  const std::string head = s3.Send("HEAD", "/dst/dir/small.txt");
  EXPECT_EQ(Status(head), "200") << head;
  EXPECT_EQ(Header(head, "Content-Length"), std::to_string(small.size()));
  EXPECT_EQ(Header(head, "x-amz-meta-color"), "blue");
  EXPECT_EQ(Status(s3.Send("HEAD", "/dst/missing")), "404");

  // Multipart: the metadata comes with the initiation, the parts in any
  // order, the completion names them in order with quoted ETags.
  const std::string init = s3.Send("POST", "/dst/big.bin?uploads", "", {{"x-amz-meta-origin", "mp"}});
  ASSERT_EQ(Status(init), "200") << init;
  const std::vector<std::string> ids = Elements(Body(init), "UploadId");
  ASSERT_EQ(ids.size(), 1u) << init;
  const std::string part1(70000, 'x'), part2 = "tail bytes";
  // Part 2 is sent before part 1, so an upload that joined its parts in order of arrival would
  // fail the comparison of the whole body.
  const std::string p2 = s3.Send("PUT", "/dst/big.bin?partNumber=2&uploadId=" + ids[0], part2);
  const std::string p1 = s3.Send("PUT", "/dst/big.bin?partNumber=1&uploadId=" + ids[0], part1);
  ASSERT_EQ(Status(p1) + Status(p2), "200200") << p1 << p2;
  // The two parts use different spellings on purpose: part 1 has its quotes as entities, part 2
  // has the literal quotes of its header. The server has to accept both.
  auto completion = [&](const std::string& etag1) {
    return "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;" + etag1 +
           "&quot;</ETag></Part><Part><PartNumber>2</PartNumber><ETag>" + Header(p2, "ETag") +
           "</ETag></Part></CompleteMultipartUpload>";
  };
  // The completion names a wrong ETag for part 1 and is refused. The upload must survive this,
  // because the correct completion that follows uses the same upload id.
  const std::string wrong = s3.Send("POST", "/dst/big.bin?uploadId=" + ids[0], completion(Md5Hex("other")));
  EXPECT_EQ(Status(wrong), "400");
  EXPECT_EQ(Elements(Body(wrong), "Code"), std::vector<std::string>{"InvalidPart"}) << wrong;
  const std::string done = s3.Send("POST", "/dst/big.bin?uploadId=" + ids[0], completion(Md5Hex(part1)));
  ASSERT_EQ(Status(done), "200") << done;
  const std::string partMd5s = [&] {
    std::string raw;
    for (const std::string* p : {&part1, &part2}) {
      const std::string hex = Md5Hex(*p);
      // Turns two hex digits at a time back into one byte. The 32 digits of each part become 16
      // bytes, so raw holds 32 bytes in the order of the part numbers.
      for (size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return raw;
  }();
  // The ETag of a multipart object is the MD5 of the parts' raw MD5 values joined together,
  // followed by a dash and the number of parts. Hashing the hex text instead would give another
  // value.
  EXPECT_EQ(Elements(Body(done), "ETag"), std::vector<std::string>{"&quot;" + Md5Hex(partMd5s) + "-2&quot;"});
  const std::string whole = anonymousGet("/dst/big.bin");
  EXPECT_EQ(Body(whole), part1 + part2);
  EXPECT_EQ(Header(whole, "x-ziv-meta-origin"), "mp") << whole;
  EXPECT_EQ(Body(s3.Send("GET", "/dst/big.bin")), part1 + part2);

  // An aborted upload takes no more parts.
  const std::string other = Elements(Body(s3.Send("POST", "/dst/gone?uploads")), "UploadId").at(0);
  EXPECT_EQ(Status(s3.Send("DELETE", "/dst/gone?uploadId=" + other)), "204");
  EXPECT_EQ(Status(s3.Send("PUT", "/dst/gone?partNumber=1&uploadId=" + other, "late")), "404");

  // The listing pages through what either API wrote.
  const std::string viaZiv = Exchange(emu->port(), "PUT /dst/a-first HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                                   "Connection: close\r\n\r\nabc");
  ASSERT_EQ(Status(viaZiv), "200") << viaZiv;
  std::vector<std::string> listed;
  std::string token;
  // Three keys at two to a page need two rounds, and the missing token ends the loop. The limit of
  // five keeps a server that hands out tokens without end from hanging the test.
  for (int page = 0; page < 5; ++page) {
    const std::string list = s3.Send("GET", "/dst?list-type=2&max-keys=2" +
                                                (token.empty() ? "" : "&continuation-token=" + token));
    ASSERT_EQ(Status(list), "200") << list;
    for (const std::string& k : Elements(Body(list), "Key")) listed.push_back(k);
    const std::vector<std::string> next = Elements(Body(list), "NextContinuationToken");
    if (next.empty()) break;
    token = next[0];
  }
  // The order is that of the keys, not of the writes: "a-first" was stored last. The aborted
  // upload must leave no "gone" in the list.
  EXPECT_EQ(listed, (std::vector<std::string>{"a-first", "big.bin", "dir/small.txt"}));
  const std::string dirs = s3.Send("GET", "/dst?list-type=2&delimiter=%2F");
  // The empty first element is the prefix of the listing itself and "dir/" is the group formed by
  // the delimiter. Both use the same tag, so the search finds them together.
  EXPECT_EQ(Elements(Body(dirs), "Prefix"), (std::vector<std::string>{"", "dir/"})) << dirs;
  // Only the two objects outside the group are listed with a size: 3 bytes and 70010 bytes. The
  // small object is folded into "dir/".
  EXPECT_EQ(Elements(Body(dirs), "Size"), (std::vector<std::string>{"3", std::to_string(part1.size() + part2.size())}));
}

// Refused S3 requests change nothing: a wrong secret, a body other than
// the one whose hash was signed, a Content-MD5 that does not match.
TEST(LumEmulatorS3Test, RefusedRequestsStoreNothing) {
  std::string err;
  auto emu = LumEmulatorProcess::Start({"--s3-credentials=S3AK:S3SK", "--allow-anonymous"}, &err);
  ASSERT_NE(emu, nullptr) << err;
  S3Client wrongSecret{emu->port()};
  wrongSecret.secretKey = "not-the-secret";
  S3Client unknownKey{emu->port()};
  unknownKey.accessKey = "NOBODY";
  const S3Client s3{emu->port()};
  // The responses are part of the initializers, so all the requests have been sent before the
  // first check runs.
  struct Case {
    const char* what;
    std::string response;
    const char* status;
    const char* code;
  } cases[] = {
      {"wrong secret", wrongSecret.Send("PUT", "/b/k", "data"), "403", "SignatureDoesNotMatch"},
      {"unknown key", unknownKey.Send("PUT", "/b/k", "data"), "403", "InvalidAccessKeyId"},
      {"other body", s3.Send("PUT", "/b/k", "data", {}, tools_common::HexEncode(tools_common::Sha256("atad"))),
       "400", "XAmzContentSHA256Mismatch"},
      {"bad md5", s3.Send("PUT", "/b/k", "data", {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}}), "400",
       "BadDigest"},
      {"listing v1", s3.Send("GET", "/b?prefix=k"), "501", "NotImplemented"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Status(c.response), c.status) << c.what << "\n" << c.response;
    EXPECT_EQ(Elements(Body(c.response), "Code"), std::vector<std::string>{c.code}) << c.what;
    // An answer that explains a mismatch must not reveal the secret the client signed with.
    EXPECT_EQ(c.response.find("not-the-secret"), std::string::npos);
  }
  // The four PUTs all aimed at this key, so one 404 at the end proves that none of them stored
  // anything. Reading without a signature keeps the S3 checks out of this result.
  const std::string get =
      Exchange(emu->port(), "GET /b/k HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(get), "404") << get;
}

}  // namespace
