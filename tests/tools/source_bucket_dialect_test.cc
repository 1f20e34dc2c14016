// source_emulator's bucket dialects (s3, ks3) as real processes on
// 127.0.0.1, driven by raw requests signed here with the verifiers' own
// signing steps (the verifiers themselves are proven by the published
// vectors and by the vendors' clients in tests/conformance): addressing and
// keys, object headers from the meta file, ACL documents, ranges,
// preconditions, and the fault switches. The new switches of the http
// dialect are checked at the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../agent/temp_dir.h"
#include "emulator_common/ks3_verify.h"
#include "emulator_common/s3_sigv4_verify.h"
#include "launcher.h"

namespace {

using source_emulator::SourceEmulatorProcess;
using tools_common::SignedRequest;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string ErrorCode() const {
    const size_t a = body.find("<Code>");
    const size_t b = body.find("</Code>");
    return a == std::string::npos || b == std::string::npos ? "" : body.substr(a + 6, b - a - 6);
  }
};

// Sends one request ("Connection: close" is added) and reads the answer
// until the server closes; HEAD answers end with their headers.
Reply Exchange(int port, std::string request, bool head = false) {
  request.insert(request.size() - 2, "Connection: close\r\n");
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  Reply reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return reply;
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
    raw.append(buf, static_cast<size_t>(n));
    if (head && raw.find("\r\n\r\n") != std::string::npos) break;
  }
  close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    const size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    std::string name = tools_common::AsciiLower(line.substr(0, colon));
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    reply.headers[name] = line.substr(v);
    pos = eol + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return tools_common::HexEncode(std::string(reinterpret_cast<char*>(digest), len));
}

std::string FormatTime(std::time_t t, const char* format) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof(out), format, &tm);
  return out;
}

std::string PseudoRandom(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Request texts signed the way each store wants them.
struct Client {
  std::string dialect;  // "s3" or "ks3"
  int port = 0;
  std::string accessKey = "AK";
  std::string secretKey = "SK";

  // host: "127.0.0.1" (path style) or "BUCKET.localhost"; bucket names the
  // bucket for the KS3 resource.
  std::string Request(const std::string& method, const std::string& host, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      const std::string& bucket = "bkt") const {
    SignedRequest r;
    r.method = method;
    r.target = target;
    r.headers = std::move(headers);
    r.headers.emplace_back("Host", host + ":" + std::to_string(port));
    const std::time_t now = std::time(nullptr);
    std::string authorization;
    if (dialect == "s3") {
      r.headers.emplace_back("x-amz-date", FormatTime(now, "%Y%m%dT%H%M%SZ"));
      r.headers.emplace_back("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
      std::vector<std::string> names;
      for (const auto& [k, v] : r.headers) names.push_back(tools_common::AsciiLower(k));
      std::sort(names.begin(), names.end());
      authorization = tools_common::S3AuthorizationFor(r, names, accessKey, secretKey, "us-east-1");
    } else {
      r.headers.emplace_back("Date", FormatTime(now, "%a, %d %b %Y %H:%M:%S GMT"));
      const auto resource = tools_common::Ks3CanonicalResource(bucket, target);
      authorization = "KSS " + accessKey + ":" +
                      tools_common::Ks3Signature(secretKey, tools_common::Ks3StringToSign(r, *resource));
    }
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : r.headers) text += k + ": " + v + "\r\n";
    return text + "Authorization: " + authorization + "\r\n\r\n";
  }

  Reply Send(const std::string& method, const std::string& host, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {},
             const std::string& bucket = "bkt") const {
    return Exchange(port, Request(method, host, target, std::move(headers), bucket), method == "HEAD");
  }
};

class BucketDialectTest : public testing::Test {
 protected:
  void SetUp() override {
    plain_ = PseudoRandom(1000, 3);
    Put("bkt/plain.bin", plain_);
    Put("bkt/a b+c%d?e#f \xC3\xA9.bin", "odd key");
    Put("bkt/d/x", "in d");
    std::filesystem::create_directories(root_.Join("objects/bkt/d/sub"));
    Put("outside.bin", "not in a bucket");
    Put("other/y", "another bucket");
    for (const char* k : {"private", "public-read", "public-read-write", "authenticated-read", "glacier",
                          "ongoing", "expired", "literal", "typed", "no-range"}) {
      Put(std::string("bkt/") + k, "meta object");
    }
    meta_ = root_.Write("meta.json", R"({
      "bkt/private": {"acl": "private"},
      "bkt/public-read": {"acl": "public-read"},
      "bkt/public-read-write": {"acl": "public-read-write"},
      "bkt/authenticated-read": {"acl": "authenticated-read"},
      "bkt/glacier": {"storageClass": "GLACIER", "restore": "done"},
      "bkt/ongoing": {"storageClass": "DEEP_ARCHIVE", "restore": "ongoing"},
      "bkt/expired": {"storageClass": "GLACIER", "restore": "expired"},
      "bkt/literal": {"restore": "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2012 00:00:00 GMT\""},
      "bkt/typed": {"contentType": "text/plain", "cacheControl": "no-cache",
                    "contentDisposition": "attachment; filename=\"t.txt\"",
                    "userMeta": {"color": "blue", "size": "L"}},
      "bkt/no-range": {"switches": "ignore-range,explicit-standard"}
    })");
  }

  void Put(const std::string& name, const std::string& data) {
    const std::filesystem::path p = root_.Join("objects/" + name);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  }

  // Starts the emulator in `dialect` with the meta file and `flags`.
  Client Start(const std::string& dialect, std::vector<std::string> flags = {}) {
    flags.push_back("--dialect=" + dialect);
    flags.push_back("--credentials=AK:SK");
    flags.push_back("--meta=" + meta_);
    std::string err;
    emu_ = SourceEmulatorProcess::Start(root_.Join("objects"), flags, &err);
    EXPECT_NE(emu_, nullptr) << err;
    Client c;
    c.dialect = dialect;
    c.port = emu_ ? emu_->port() : 0;
    return c;
  }

  tarn::testutil::TempDir root_;
  std::string meta_;
  std::string plain_;
  std::unique_ptr<SourceEmulatorProcess> emu_;
};

TEST_F(BucketDialectTest, AddressingAndKeys) {
  const Client s3 = Start("s3");
  struct Case {
    const char* host;
    const char* target;
    int status;
    const char* body;  // nullptr: an error document with `code`
    const char* code;
  } cases[] = {
      {"127.0.0.1", "/bkt/a%20b%2Bc%25d%3Fe%23f%20%C3%A9.bin", 200, "odd key", nullptr},
      {"bkt.localhost", "/a%20b%2Bc%25d%3Fe%23f%20%C3%A9.bin", 200, "odd key", nullptr},
      {"localhost", "/bkt/d/x", 200, "in d", nullptr},
      {"bkt.s3.emu.test", "/d//x", 200, "in d", nullptr},          // the file system folds "//"
      {"127.0.0.1", "/bkt/d/./sub/../x", 200, "in d", nullptr},  // and resolves dot segments
      {"127.0.0.1", "/bkt/../outside.bin", 403, nullptr, "AccessDenied"},
      {"127.0.0.1", "/bkt/d/../../other/y", 403, nullptr, "AccessDenied"},
      {"127.0.0.1", "/bkt/missing", 404, nullptr, "NoSuchKey"},
      {"127.0.0.1", "/bkt/d", 404, nullptr, "NoSuchKey"},
      {"127.0.0.1", "/nobkt/x", 404, nullptr, "NoSuchBucket"},
      {"127.0.0.1", "/bkt/plain.bin?x-id=GetObject&tagging", 400, nullptr, "InvalidArgument"},
      // Switches are no query parameters here: the query is signed data.
      {"127.0.0.1", "/bkt/plain.bin?emu=status%3D500", 400, nullptr, "InvalidArgument"},
  };
  for (const auto& c : cases) {
    const Reply r = s3.Send("GET", c.host, c.target);
    EXPECT_EQ(r.status, c.status) << c.host << c.target << "\n" << r.body;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.target;
    } else {
      EXPECT_EQ(r.ErrorCode(), c.code) << c.target << "\n" << r.body;
      EXPECT_NE(r.body.find("<RequestId>"), std::string::npos) << r.body;
    }
  }

  // Unsigned or badly signed requests never reach the objects; the
  // mismatch shows what the store signed, never the secret.
  const Reply anonymous = Exchange(s3.port, "GET /bkt/plain.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(anonymous.ErrorCode(), "AccessDenied");
  Client wrong = s3;
  wrong.secretKey = "not-the-secret";
  const Reply mismatch = wrong.Send("GET", "127.0.0.1", "/bkt/plain.bin");
  EXPECT_EQ(mismatch.status, 403);
  EXPECT_EQ(mismatch.ErrorCode(), "SignatureDoesNotMatch");
  EXPECT_NE(mismatch.body.find("<CanonicalRequest>GET\n/bkt/plain.bin\n"), std::string::npos) << mismatch.body;
  EXPECT_EQ(mismatch.body.find("not-the-secret"), std::string::npos);
  EXPECT_EQ(wrong.Send("HEAD", "127.0.0.1", "/bkt/plain.bin").body, "");  // HEAD errors: no body

  // KS3 names buckets by virtual host only.
  const Client ks3 = Start("ks3");
  EXPECT_EQ(ks3.Send("GET", "bkt.localhost", "/a%20b%2Bc%25d%3Fe%23f%20%C3%A9.bin").body, "odd key");
  EXPECT_EQ(ks3.Send("GET", "127.0.0.1", "/bkt/d/x", {}, "").status, 400);
  EXPECT_EQ(ks3.Send("GET", "nobkt.localhost", "/x", {}, "nobkt").ErrorCode(), "NoSuchBucket");
}

TEST_F(BucketDialectTest, ObjectHeadersFromTheMetaFile) {
  for (const std::string dialect : {"s3", "ks3"}) {
    SCOPED_TRACE(dialect);
    const std::string p = dialect == "s3" ? "x-amz-" : "x-kss-";
    const Client c = Start(dialect);
    auto head = [&](const std::string& key) { return c.Send("HEAD", "bkt.localhost", "/" + key); };

    const Reply plain = head("plain.bin");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.Header("content-length"), "1000");
    EXPECT_EQ(plain.Header("etag"), "\"" + Md5Hex(plain_) + "\"");
    EXPECT_EQ(plain.Header("content-type"), "application/octet-stream");
    struct stat st {};
    ASSERT_EQ(stat(root_.Join("objects/bkt/plain.bin").c_str(), &st), 0);
    EXPECT_EQ(plain.Header("last-modified"), FormatTime(st.st_mtime, "%a, %d %b %Y %H:%M:%S GMT"));
    EXPECT_FALSE(plain.Has(p + "storage-class"));
    EXPECT_FALSE(plain.Has(p + "restore"));
    EXPECT_TRUE(plain.Has(p + "request-id"));

    const Reply typed = head("typed");
    EXPECT_EQ(typed.Header("content-type"), "text/plain");
    EXPECT_EQ(typed.Header("cache-control"), "no-cache");
    EXPECT_EQ(typed.Header("content-disposition"), "attachment; filename=\"t.txt\"");
    EXPECT_EQ(typed.Header(p + "meta-color"), "blue");
    EXPECT_EQ(typed.Header(p + "meta-size"), "L");

    const std::time_t now = std::time(nullptr);
    const Reply glacier = head("glacier");
    EXPECT_EQ(glacier.Header(p + "storage-class"), "GLACIER");
    const std::string restore = glacier.Header(p + "restore");
    ASSERT_EQ(restore.rfind("ongoing-request=\"false\", expiry-date=\"", 0), 0u) << restore;
    struct tm tm {};
    ASSERT_NE(strptime(restore.c_str() + 38, "%a, %d %b %Y %H:%M:%S GMT\"", &tm), nullptr) << restore;
    EXPECT_NEAR(static_cast<double>(timegm(&tm)), static_cast<double>(now + 86400), 60.0);
    const std::string expired = head("expired").Header(p + "restore");
    ASSERT_NE(strptime(expired.c_str() + 38, "%a, %d %b %Y %H:%M:%S GMT\"", &tm), nullptr) << expired;
    EXPECT_LT(timegm(&tm), now);
    EXPECT_EQ(head("ongoing").Header(p + "restore"), "ongoing-request=\"true\"");
    EXPECT_EQ(head("ongoing").Header(p + "storage-class"), "DEEP_ARCHIVE");
    EXPECT_EQ(head("literal").Header(p + "restore"),
              "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2012 00:00:00 GMT\"");
    EXPECT_EQ(head("no-range").Header(p + "storage-class"), "STANDARD");  // its own switch
  }
  const Client explicitStandard = Start("s3", {"--explicit-standard"});
  EXPECT_EQ(explicitStandard.Send("HEAD", "127.0.0.1", "/bkt/plain.bin").Header("x-amz-storage-class"),
            "STANDARD");
}

TEST_F(BucketDialectTest, AclDocuments) {
  const std::string owner =
      "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\">";
  auto group = [](const std::string& base, const std::string& name, const std::string& permission) {
    return "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>" +
           base + name + "</URI></Grantee><Permission>" + permission + "</Permission></Grant>";
  };
  for (const std::string dialect : {"s3", "ks3"}) {
    SCOPED_TRACE(dialect);
    const std::string base = dialect == "s3" ? "http://acs.amazonaws.com/groups/global/"
                                             : "http://acs.ksyun.com/groups/global/";
    const Client c = Start(dialect);
    struct Case {
      std::string key;
      std::vector<std::string> groups;
    } cases[] = {
        {"private", {}},
        {"plain.bin", {}},  // no entry: private
        {"public-read", {group(base, "AllUsers", "READ")}},
        {"public-read-write", {group(base, "AllUsers", "READ"), group(base, "AllUsers", "WRITE")}},
        {"authenticated-read", {group(base, "AuthenticatedUsers", "READ")}},
    };
    for (const auto& k : cases) {
      // The S3 SDK asks "?acl=", the KS3 one "?acl".
      const Reply r = c.Send("GET", "bkt.localhost", "/" + k.key + (dialect == "s3" ? "?acl=" : "?acl"));
      ASSERT_EQ(r.status, 200) << k.key << r.body;
      EXPECT_EQ(r.Header("content-type"), "application/xml");
      const size_t list = r.body.find("<AccessControlList>");
      ASSERT_NE(list, std::string::npos) << r.body;
      EXPECT_NE(r.body.find("<Owner><ID>"), std::string::npos);
      std::string want = "<AccessControlList>" + owner;
      const size_t full = r.body.find("<Permission>FULL_CONTROL</Permission></Grant>", list);
      ASSERT_NE(full, std::string::npos) << r.body;
      EXPECT_EQ(r.body.substr(list, want.size()), want);
      std::string rest = r.body.substr(full + 45);
      std::string groups;
      for (const auto& g : k.groups) groups += g;
      EXPECT_EQ(rest, groups + "</AccessControlList></AccessControlPolicy>\n") << k.key;
    }
    EXPECT_EQ(c.Send("GET", "bkt.localhost", "/missing?acl").ErrorCode(), "NoSuchKey");
  }
}

TEST_F(BucketDialectTest, RangesAndPreconditions) {
  const Client s3 = Start("s3");
  const std::string etag = "\"" + Md5Hex(plain_) + "\"";
  auto get = [&](std::vector<std::pair<std::string, std::string>> headers,
                 const std::string& key = "plain.bin") {
    return s3.Send("GET", "127.0.0.1", "/bkt/" + key, std::move(headers));
  };
  Reply r = get({{"Range", "bytes=10-19"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("content-range"), "bytes 10-19/1000");
  EXPECT_EQ(r.body, plain_.substr(10, 10));
  r = get({{"Range", "bytes=990-2000"}});
  EXPECT_EQ(r.Header("content-range"), "bytes 990-999/1000");
  EXPECT_EQ(r.body, plain_.substr(990));
  r = get({{"Range", "bytes=1000-1001"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.ErrorCode(), "InvalidRange");
  EXPECT_EQ(r.Header("content-range"), "bytes */1000");
  r = get({{"Range", "bytes=0-9"}}, "no-range");  // the object's own ignore-range
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "meta object");

  EXPECT_EQ(get({{"If-Match", etag}}).status, 200);
  EXPECT_EQ(get({{"If-Match", "\"0\", " + etag}}).status, 200);
  r = get({{"If-Match", "\"00000000000000000000000000000000\""}});
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.ErrorCode(), "PreconditionFailed");

  const Client ignoring = Start("s3", {"--ignore-range"});
  r = ignoring.Send("GET", "127.0.0.1", "/bkt/plain.bin", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, plain_);
  const Client wrongRange = Start("s3", {"--wrong-content-range"});
  r = wrongRange.Send("GET", "127.0.0.1", "/bkt/plain.bin", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("content-range"), "bytes 11-20/1000");
  EXPECT_EQ(r.body, plain_.substr(10, 10));  // the bytes asked for, under a wrong name
}

TEST_F(BucketDialectTest, ObjectReplacedBetweenReads) {
  for (const std::string dialect : {"s3", "ks3"}) {
    SCOPED_TRACE(dialect);
    const Client c = Start(dialect, {"--change-after=1"});
    const Reply first = c.Send("HEAD", "bkt.localhost", "/plain.bin");
    const Reply second = c.Send("GET", "bkt.localhost", "/plain.bin");
    EXPECT_EQ(first.Header("etag"), "\"" + Md5Hex(plain_) + "\"");
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.body.size(), plain_.size());
    EXPECT_NE(second.body, plain_);
    EXPECT_EQ(second.Header("etag"), "\"" + Md5Hex(second.body) + "\"");
    EXPECT_NE(second.Header("last-modified"), first.Header("last-modified"));
    // A reader that pins the first version is told it is gone.
    const Reply pinned = c.Send("GET", "bkt.localhost", "/plain.bin", {{"If-Match", first.Header("etag")}});
    EXPECT_EQ(pinned.status, 412);
    const Reply ranged = c.Send("GET", "bkt.localhost", "/plain.bin", {{"Range", "bytes=5-9"}});
    EXPECT_EQ(ranged.body, second.body.substr(5, 5));
  }
}

TEST_F(BucketDialectTest, FaultSwitches) {
  // A long error answer, and nothing for HEAD.
  Client c = Start("s3", {"--status=503", "--error-body-bytes=100000"});
  Reply r = c.Send("GET", "127.0.0.1", "/bkt/plain.bin");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body.size(), 100000u);
  EXPECT_EQ(r.ErrorCode(), "SlowDown");
  EXPECT_NE(r.body.find("</Message><RequestId>"), std::string::npos);
  r = c.Send("HEAD", "127.0.0.1", "/bkt/plain.bin");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "");

  // A redirect to another host; S3 names the bucket's region.
  c = Start("s3", {"--redirect=301"});
  r = c.Send("GET", "127.0.0.1", "/bkt/plain.bin?x-id=GetObject");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"),
            "http://127.0.0.2:" + std::to_string(c.port) + "/bkt/plain.bin?x-id=GetObject");
  EXPECT_EQ(r.Header("x-amz-bucket-region"), "eu-west-1");
  EXPECT_EQ(r.ErrorCode(), "PermanentRedirect");
  c = Start("ks3", {"--redirect=307"});
  r = c.Send("GET", "bkt.localhost", "/plain.bin");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.Header("location"), "http://127.0.0.2:" + std::to_string(c.port) + "/bkt/plain.bin");
  EXPECT_FALSE(r.Has("x-kss-bucket-region"));

  // A body cut short: the full length is declared, 100 bytes come.
  c = Start("s3", {"--drop-after=100"});
  r = c.Send("GET", "127.0.0.1", "/bkt/plain.bin");
  EXPECT_EQ(r.Header("content-length"), "1000");
  EXPECT_EQ(r.body, plain_.substr(0, 100));

  // A failure burst per object, then normal service.
  c = Start("ks3", {"--fail-first=2", "--fault-status=500"});
  EXPECT_EQ(c.Send("GET", "bkt.localhost", "/plain.bin").ErrorCode(), "InternalError");
  EXPECT_EQ(c.Send("GET", "bkt.localhost", "/plain.bin").status, 500);
  EXPECT_EQ(c.Send("GET", "bkt.localhost", "/plain.bin").body, plain_);
}

TEST_F(BucketDialectTest, BadMetaOrMissingCredentialsStopTheStart) {
  std::string err;
  const std::string bad = root_.Write("bad.json", R"({"bkt/x": {"switches": "no-such-switch"}})");
  EXPECT_EQ(SourceEmulatorProcess::Start(root_.Join("objects"),
                                         {"--dialect=s3", "--credentials=AK:SK", "--meta=" + bad}, &err),
            nullptr);
  EXPECT_EQ(SourceEmulatorProcess::Start(root_.Join("objects"), {"--dialect=ks3"}, &err), nullptr);
}

// The switches that came with the bucket dialects also work per request in
// the http dialect.
TEST_F(BucketDialectTest, HttpDialectTakesTheNewSwitches) {
  std::string err;
  auto emu = SourceEmulatorProcess::Start(root_.Join("objects"), {}, &err);
  ASSERT_NE(emu, nullptr) << err;
  auto get = [&](const std::string& target, const std::string& extra = "") {
    return Exchange(emu->port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
  };
  Reply r = get("/~wrong-content-range/bkt/plain.bin", "Range: bytes=990-999\r\n");
  EXPECT_EQ(r.Header("content-range"), "bytes 989-998/1000");
  EXPECT_EQ(r.body, plain_.substr(990));
  r = get("/bkt/plain.bin?emu=status%3D500%2Cerror-body-bytes%3D5000");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.size(), 5000u);
  r = get("/~redirect=302/bkt/plain.bin");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("location").rfind("http://127.0.0.2:", 0), 0u);
  r = get("/~change-after=0/bkt/plain.bin");
  EXPECT_EQ(r.body.size(), plain_.size());
  EXPECT_NE(r.body, plain_);
}

}  // namespace
