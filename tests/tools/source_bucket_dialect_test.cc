// source_emulator's bucket dialects (s3, ks3, oss, cos, obs, tos) as real processes on
// 127.0.0.1, driven by raw requests signed here with the verifiers' own
// signing steps (the verifiers themselves are proven by the published
// vectors and by the vendors' clients in tests/conformance): addressing and
// keys, object headers from the meta file, ACL documents, ranges,
// preconditions, the S3 bucket listing, and the fault switches. The new switches of the http
// dialect are checked at the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../agent/temp_dir.h"
#include "emulator_common/cos_verify.h"
#include "emulator_common/ks3_verify.h"
#include "emulator_common/obs_verify.h"
#include "emulator_common/oss_verify.h"
#include "emulator_common/s3_sigv4_verify.h"
#include "emulator_common/tos_verify.h"
#include "launcher.h"

namespace {

using source_emulator::SourceEmulatorProcess;
using tools_common::SignedRequest;

// An answer taken apart by Exchange. When there is no connection or no complete header block,
// status stays 0 and the rest stays empty, so a failed exchange shows up as a wrong status in the
// calling test. If a header comes twice, the later value replaces the earlier one.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  // Cuts out the text between the first <Code> and the first </Code>; 6 is the length of the
  // opening tag. "<Code>NoSuchKey</Code>" gives "NoSuchKey", and a body without the pair gives an
  // empty string.
  std::string ErrorCode() const {
    const size_t a = body.find("<Code>");
    const size_t b = body.find("</Code>");
    return a == std::string::npos || b == std::string::npos ? "" : body.substr(a + 6, b - a - 6);
  }
};

// Sends one request ("Connection: close" is added) and reads the answer
// until the server closes; HEAD answers end with their headers.
Reply Exchange(int port, std::string request, bool head = false) {
  // The request must end with its blank line. Two bytes before the end lies between the last
  // header's line end and that blank line, so the new header joins the block. It is added after
  // signing and is in no signature; a request carrying a body would be split at the wrong place.
  request.insert(request.size() - 2, "Connection: close\r\n");
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The connection goes to the loopback address whatever the Host header says, so names like
  // bkt.localhost need no name resolution.
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // Five seconds without data end the read loop, so a silent server fails a test instead of
  // hanging it.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  Reply reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return reply;
  }
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
  // would end the test program.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  ssize_t n;
  // Reads until the server closes, or until an error or the timeout. Content-Length plays no part
  // here, which lets a test see a declared length of 1000 beside a body of 100 bytes.
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
    raw.append(buf, static_cast<size_t>(n));
    // Bytes that arrive in the same read as the headers are kept, so a body sent in answer to HEAD
    // can show up in Reply::body.
    if (head && raw.find("\r\n\r\n") != std::string::npos) break;
  }
  close(fd);
  const size_t end = raw.find("\r\n\r\n");
  // "HTTP/1.1 " takes nine characters and the status three more, so anything shorter than 12 bytes
  // holds no status to parse.
  if (raw.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  // Skips the status line. The last header's line end is also the start of the blank-line mark at
  // `end`, so after that header pos becomes end + 2 and the loop stops.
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

// Computes the MD5 with OpenSSL directly from the bytes a test wrote, so the expected ETag does
// not come from the emulator's answer.
std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return tools_common::HexEncode(std::string(reinterpret_cast<char*>(digest), len));
}

// Formats in UTC. The HTTP date format used below carries a literal "GMT", and the compact one a
// literal "Z", so local time would give a wrong instant. The longest result, such as "Fri, 23 Dec
// 2012 00:00:00 GMT", has 29 characters and fits the buffer.
std::string FormatTime(std::time_t t, const char* format) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof(out), format, &tm);
  return out;
}

// A linear congruential generator: the same seed gives the same bytes on every run. Unsigned
// overflow wraps by definition. The top byte is used because the low bits of such a generator
// repeat after short periods; the lowest byte alone would repeat every 256 steps.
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
  // Selects the signing branch in Request; any value but "s3" is signed the KS3 way.
  std::string dialect;  // "s3" or "ks3"
  int port = 0;
  // Key and secret match the --credentials=AK:SK that Start passes. A test changes the secret in a
  // copy of the client to get a signature mismatch under a known access key.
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
    // Host is added before signing, port included, because the signature has to cover the text
    // that is sent.
    r.headers.emplace_back("Host", host + ":" + std::to_string(port));
    const std::time_t now = std::time(nullptr);
    std::string authorization;
    if (dialect == "s3") {
      // Both x-amz headers have to be in the list before the names are collected, since the loop
      // below signs whatever is there. The payload marker stands in for a body hash.
      r.headers.emplace_back("x-amz-date", FormatTime(now, "%Y%m%dT%H%M%SZ"));
      r.headers.emplace_back("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
      std::vector<std::string> names;
      for (const auto& [k, v] : r.headers) names.push_back(tools_common::AsciiLower(k));
      // Signature version 4 lists the signed header names in sorted order.
      std::sort(names.begin(), names.end());
      // The region is fixed. No s3 test passes --region, so the emulator has to accept us-east-1
      // without being told.
      authorization = tools_common::S3AuthorizationFor(r, names, accessKey, secretKey, "us-east-1");
    } else {
      r.headers.emplace_back("Date", FormatTime(now, "%a, %d %b %Y %H:%M:%S GMT"));
      // With a virtual host the path does not contain the bucket, so the resource gets it
      // separately. A request to nobkt.localhost therefore has to pass "nobkt" as well, or it
      // would be signed for bkt.
      const auto resource = tools_common::Ks3CanonicalResource(bucket, target);
      authorization = "KSS " + accessKey + ":" +
                      tools_common::Ks3Signature(secretKey, tools_common::Ks3StringToSign(r, *resource));
    }
    // Writes the same headers with the same values that were signed. Authorization comes last
    // because it is computed from the others, and the closing blank line is where Exchange inserts
    // its own header.
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : r.headers) text += k + ": " + v + "\r\n";
    return text + "Authorization: " + authorization + "\r\n\r\n";
  }

  Reply Send(const std::string& method, const std::string& host, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {},
             const std::string& bucket = "bkt") const {
    // The method decides how Exchange ends its read: a HEAD answer may declare a length for which
    // no body follows.
    return Exchange(port, Request(method, host, target, std::move(headers), bucket), method == "HEAD");
  }
};

// SetUp writes an object tree and a meta file into a temporary directory, then a test calls Start
// to run an emulator over them. A test that needs other objects or meta entries must write them
// before Start, because the path in meta_ is handed over there.
class BucketDialectTest : public testing::Test {
 protected:
  void SetUp() override {
    // The size of 1000 bytes is built into the tests: ranges such as 990-999/1000 and the refused
    // start at 1000 depend on it.
    plain_ = PseudoRandom(1000, 3);
    Put("bkt/plain.bin", plain_);
    // The key holds characters that have to be percent-encoded in a URL, and a two-byte UTF-8
    // letter. The dot after \xA9 is no hex digit, so the escape ends there.
    Put("bkt/a b+c%d?e#f \xC3\xA9.bin", "odd key");
    Put("bkt/d/x", "in d");
    // An empty directory, there so that d/./sub/../x can be resolved by the file system. The
    // listing test expects no entry for it.
    std::filesystem::create_directories(root_.Join("objects/bkt/d/sub"));
    // This file and other/y exist outside bkt, so a refused attempt to reach them through ".."
    // cannot be mistaken for a missing file.
    Put("outside.bin", "not in a bucket");
    Put("other/y", "another bucket");
    for (const char* k : {"private", "public-read", "public-read-write", "authenticated-read", "glacier",
                          "ongoing", "expired", "literal", "typed", "no-range"}) {
      Put(std::string("bkt/") + k, "meta object");
    }
    // Entries are named "bucket/key". plain.bin, d/x and the oddly named key have none on purpose
    // and show the defaults: private, no storage class header, no restore header. In "literal",
    // the restore value is a whole header value rather than a state word.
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

  // Writes the file `name` below objects/, replacing any earlier content. The stream is a
  // temporary, closed at the end of its statement, so the data is in the file before a later
  // Start.
  void Put(const std::string& name, const std::string& data) {
    const std::filesystem::path p = root_.Join("objects/" + name);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  }

  // Starts the emulator in `dialect` with the meta file and `flags`.
  Client Start(const std::string& dialect, std::vector<std::string> flags = {}) {
    // Appended after the caller's flags. The credentials are the pair the clients sign with by
    // default.
    flags.push_back("--dialect=" + dialect);
    flags.push_back("--credentials=AK:SK");
    flags.push_back("--meta=" + meta_);
    std::string err;
    // The new process is started first, then the assignment destroys the object of the previous
    // one. After a second Start a test should therefore use only the client returned last.
    emu_ = SourceEmulatorProcess::Start(root_.Join("objects"), flags, &err);
    EXPECT_NE(emu_, nullptr) << err;
    Client c;
    c.dialect = dialect;
    // If the start failed, port 0 lets the test go on to failed requests with status 0 instead of
    // using a null pointer.
    c.port = emu_ ? emu_->port() : 0;
    return c;
  }

  // Members are destroyed in reverse order, so emu_ goes before the directory it was started on.
  tarn::testutil::TempDir root_;
  // The path of the meta file, not its content. The obs, tos, oss and cos tests point it at a file
  // of their own before calling Start.
  std::string meta_;
  std::string plain_;
  std::unique_ptr<SourceEmulatorProcess> emu_;
};

// The s3 dialect takes the bucket from the host or from the first path segment. A plain
// "localhost" counts as path style, while "bkt.s3.emu.test" names the bucket by its first label.
TEST_F(BucketDialectTest, AddressingAndKeys) {
  const Client s3 = Start("s3");
  // A row has either a body or an error code. Dot segments are allowed as long as the result stays
  // in the bucket: /bkt/d/./sub/../x is served, but /bkt/d/../../other/y ends at an existing file
  // of another bucket and gives 403. A directory such as /bkt/d is no object and gives NoSuchKey.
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
  // The code differs from the mismatch below: no signature at all is AccessDenied, a signature
  // that does not fit is SignatureDoesNotMatch.
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(anonymous.ErrorCode(), "AccessDenied");
  Client wrong = s3;
  // The access key stays "AK", so the emulator knows the key and the refusal comes from comparing
  // signatures.
  wrong.secretKey = "not-the-secret";
  const Reply mismatch = wrong.Send("GET", "127.0.0.1", "/bkt/plain.bin");
  EXPECT_EQ(mismatch.status, 403);
  EXPECT_EQ(mismatch.ErrorCode(), "SignatureDoesNotMatch");
  // The canonical request starts with the method and the path on lines of their own; the path
  // style target appears with its bucket.
  EXPECT_NE(mismatch.body.find("<CanonicalRequest>GET\n/bkt/plain.bin\n"), std::string::npos) << mismatch.body;
  EXPECT_EQ(mismatch.body.find("not-the-secret"), std::string::npos);
  EXPECT_EQ(wrong.Send("HEAD", "127.0.0.1", "/bkt/plain.bin").body, "");  // HEAD errors: no body

  // KS3 names buckets by virtual host only.
  const Client ks3 = Start("ks3");
  EXPECT_EQ(ks3.Send("GET", "bkt.localhost", "/a%20b%2Bc%25d%3Fe%23f%20%C3%A9.bin").body, "odd key");
  EXPECT_EQ(ks3.Send("GET", "127.0.0.1", "/bkt/d/x", {}, "").status, 400);
  // The bucket argument has to follow the host here, so that the signature is good and the request
  // gets as far as the bucket lookup.
  EXPECT_EQ(ks3.Send("GET", "nobkt.localhost", "/x", {}, "nobkt").ErrorCode(), "NoSuchBucket");
}

// The same meta entries are served in both dialects; only the prefix of the vendor headers
// differs, so one set of checks runs twice with `p` exchanged.
TEST_F(BucketDialectTest, ObjectHeadersFromTheMetaFile) {
  for (const std::string dialect : {"s3", "ks3"}) {
    SCOPED_TRACE(dialect);
    const std::string p = dialect == "s3" ? "x-amz-" : "x-kss-";
    const Client c = Start(dialect);
    auto head = [&](const std::string& key) { return c.Send("HEAD", "bkt.localhost", "/" + key); };

    const Reply plain = head("plain.bin");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.Header("content-length"), "1000");
    // The ETag is the MD5 of the content in hex, and the quotes are part of the header value.
    EXPECT_EQ(plain.Header("etag"), "\"" + Md5Hex(plain_) + "\"");
    EXPECT_EQ(plain.Header("content-type"), "application/octet-stream");
    // Last-Modified has to be the file's own modification time, so the expected text is built from
    // stat and not from the clock.
    struct stat st {};
    ASSERT_EQ(stat(root_.Join("objects/bkt/plain.bin").c_str(), &st), 0);
    EXPECT_EQ(plain.Header("last-modified"), FormatTime(st.st_mtime, "%a, %d %b %Y %H:%M:%S GMT"));
    // Without a meta entry or a switch, the standard class is shown by the absence of the header.
    EXPECT_FALSE(plain.Has(p + "storage-class"));
    EXPECT_FALSE(plain.Has(p + "restore"));
    EXPECT_TRUE(plain.Has(p + "request-id"));

    const Reply typed = head("typed");
    EXPECT_EQ(typed.Header("content-type"), "text/plain");
    EXPECT_EQ(typed.Header("cache-control"), "no-cache");
    EXPECT_EQ(typed.Header("content-disposition"), "attachment; filename=\"t.txt\"");
    EXPECT_EQ(typed.Header(p + "meta-color"), "blue");
    EXPECT_EQ(typed.Header(p + "meta-size"), "L");

    // Taken before the request, as the restore dates are relative to the time of the answer.
    // "done" must expire one day later, 86400 seconds, with a minute's tolerance for slow runs.
    const std::time_t now = std::time(nullptr);
    const Reply glacier = head("glacier");
    EXPECT_EQ(glacier.Header(p + "storage-class"), "GLACIER");
    const std::string restore = glacier.Header(p + "restore");
    // This prefix is 38 characters long. Checking it first makes the fixed offset in the strptime
    // call valid; the date starts right behind the opening quote.
    ASSERT_EQ(restore.rfind("ongoing-request=\"false\", expiry-date=\"", 0), 0u) << restore;
    // Zeroed because strptime sets only the fields its format names. timegm then reads the result
    // as UTC, in line with the "GMT" in the text.
    struct tm tm {};
    ASSERT_NE(strptime(restore.c_str() + 38, "%a, %d %b %Y %H:%M:%S GMT\"", &tm), nullptr) << restore;
    EXPECT_NEAR(static_cast<double>(timegm(&tm)), static_cast<double>(now + 86400), 60.0);
    const std::string expired = head("expired").Header(p + "restore");
    ASSERT_NE(strptime(expired.c_str() + 38, "%a, %d %b %Y %H:%M:%S GMT\"", &tm), nullptr) << expired;
    // "expired" has the same form as "done", with a date already past.
    EXPECT_LT(timegm(&tm), now);
    // A restore still running has no expiry date.
    EXPECT_EQ(head("ongoing").Header(p + "restore"), "ongoing-request=\"true\"");
    EXPECT_EQ(head("ongoing").Header(p + "storage-class"), "DEEP_ARCHIVE");
    EXPECT_EQ(head("literal").Header(p + "restore"),
              "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2012 00:00:00 GMT\"");
    // This object's meta entry lists explicit-standard among its switches, so it announces the
    // class that plain.bin leaves out.
    EXPECT_EQ(head("no-range").Header(p + "storage-class"), "STANDARD");  // its own switch
  }
  // The same switch as a flag applies to objects without an entry too.
  const Client explicitStandard = Start("s3", {"--explicit-standard"});
  EXPECT_EQ(explicitStandard.Send("HEAD", "127.0.0.1", "/bkt/plain.bin").Header("x-amz-storage-class"),
            "STANDARD");
}

TEST_F(BucketDialectTest, AclDocuments) {
  // The start of the owner's grant up to the ID. The ID itself is not fixed by this test; only its
  // place in the document is checked.
  const std::string owner =
      "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\">";
  // Builds one complete group grant. The groups are compared as exact text, so element order and
  // the namespace attribute count.
  auto group = [](const std::string& base, const std::string& name, const std::string& permission) {
    return "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>" +
           base + name + "</URI></Grantee><Permission>" + permission + "</Permission></Grant>";
  };
  for (const std::string dialect : {"s3", "ks3"}) {
    SCOPED_TRACE(dialect);
    const std::string base = dialect == "s3" ? "http://acs.amazonaws.com/groups/global/"
                                             : "http://acs.ksyun.com/groups/global/";
    const Client c = Start(dialect);
    // Grants are listed in the order expected in the document: public-read-write is a READ grant
    // followed by a WRITE grant, not one combined permission.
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
      // The document is compared in two parts around the owner ID: the text up to the ID, then
      // everything after the owner's FULL_CONTROL grant.
      const size_t list = r.body.find("<AccessControlList>");
      ASSERT_NE(list, std::string::npos) << r.body;
      EXPECT_NE(r.body.find("<Owner><ID>"), std::string::npos);
      std::string want = "<AccessControlList>" + owner;
      const size_t full = r.body.find("<Permission>FULL_CONTROL</Permission></Grant>", list);
      ASSERT_NE(full, std::string::npos) << r.body;
      EXPECT_EQ(r.body.substr(list, want.size()), want);
      // 45 is the length of "<Permission>FULL_CONTROL</Permission></Grant>". What is left must be
      // exactly the group grants and the closing tags, so a surplus grant fails the case; for a
      // private object only the closing tags remain.
      std::string rest = r.body.substr(full + 45);
      std::string groups;
      for (const auto& g : k.groups) groups += g;
      EXPECT_EQ(rest, groups + "</AccessControlList></AccessControlPolicy>\n") << k.key;
    }
    // An ACL request looks up the object first and does not fall back to a private document for a
    // missing key.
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
  // Both ends of a range are inclusive: 10-19 is ten bytes.
  Reply r = get({{"Range", "bytes=10-19"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("content-range"), "bytes 10-19/1000");
  EXPECT_EQ(r.body, plain_.substr(10, 10));
  // An end past the object is cut to the last byte, 999, so ten bytes come instead of 1011.
  r = get({{"Range", "bytes=990-2000"}});
  EXPECT_EQ(r.Header("content-range"), "bytes 990-999/1000");
  EXPECT_EQ(r.body, plain_.substr(990));
  // Byte 1000 is one past the last, so nothing can be served. The 416 answer still tells the size,
  // with "*" in place of a range.
  r = get({{"Range", "bytes=1000-1001"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.ErrorCode(), "InvalidRange");
  EXPECT_EQ(r.Header("content-range"), "bytes */1000");
  r = get({{"Range", "bytes=0-9"}}, "no-range");  // the object's own ignore-range
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "meta object");

  EXPECT_EQ(get({{"If-Match", etag}}).status, 200);
  // If-Match may hold a list, and one matching tag is enough.
  EXPECT_EQ(get({{"If-Match", "\"0\", " + etag}}).status, 200);
  r = get({{"If-Match", "\"00000000000000000000000000000000\""}});
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.ErrorCode(), "PreconditionFailed");

  // As a flag, ignore-range affects plain.bin too, which has no switches of its own. The answer is
  // the whole object with 200, not 206.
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

// With change-after=1 the first request sees the original and the following ones a replacement of
// the same length. The replacement stays stable: the range read by the fourth request has to match
// the body from the second.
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
    // The ETag belongs to the new bytes, so a reader can notice the change although the length is
    // the same.
    EXPECT_EQ(second.Header("etag"), "\"" + Md5Hex(second.body) + "\"");
    EXPECT_NE(second.Header("last-modified"), first.Header("last-modified"));
    // A reader that pins the first version is told it is gone.
    const Reply pinned = c.Send("GET", "bkt.localhost", "/plain.bin", {{"If-Match", first.Header("etag")}});
    EXPECT_EQ(pinned.status, 412);
    const Reply ranged = c.Send("GET", "bkt.localhost", "/plain.bin", {{"Range", "bytes=5-9"}});
    EXPECT_EQ(ranged.body, second.body.substr(5, 5));
  }
}

// The texts of every <tag> element of an XML answer, in order.
std::vector<std::string> Elements(const std::string& body, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  // A plain text search for the tag without attributes, at any depth. "Prefix" therefore finds the
  // echo of the query as well as the entries inside common prefixes. The texts are returned as
  // they stand in the document, with entities such as &quot; left in.
  for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    const size_t from = at + open.size();
    out.push_back(body.substr(from, body.find(close, from) - from));
  }
  return out;
}

TEST_F(BucketDialectTest, S3ListsBucketsPageByPage) {
  const Client s3 = Start("s3");
  // The files the fixture wrote below bkt/, in byte order.
  std::vector<std::string> all = {"plain.bin", "a b+c%d?e#f \xC3\xA9.bin", "d/x", "private", "public-read",
                                  "public-read-write", "authenticated-read", "glacier", "ongoing", "expired",
                                  "literal", "typed", "no-range"};
  // std::string compares bytes as unsigned values, the order in which the listing is expected.
  std::sort(all.begin(), all.end());

  // Small pages with URL-encoded keys, followed by their tokens, give every key once.
  std::vector<std::string> listed;
  std::string token;
  // Thirteen keys at four per page make four pages: 4, 4, 4 and 1. The limit of ten keeps a token
  // that does not advance from looping forever.
  for (int page = 0; page < 10; ++page) {
    const Reply r = s3.Send("GET", "127.0.0.1", "/bkt?list-type=2&max-keys=4&encoding-type=url" +
                                                    (token.empty() ? "" : "&continuation-token=" + token));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_LE(Elements(r.body, "Key").size(), 4u);
    // encoding-type=url makes the server percent-encode the keys, so they are decoded before the
    // comparison with the real names.
    for (const std::string& k : Elements(r.body, "Key")) listed.push_back(*tools_common::DecodePercent(k));
    const std::vector<std::string> next = Elements(r.body, "NextContinuationToken");
    // The two signs of a further page must agree: IsTruncated is true exactly when a token is
    // present.
    EXPECT_EQ(Elements(r.body, "IsTruncated"), std::vector<std::string>{next.empty() ? "false" : "true"});
    if (next.empty()) break;
    token = next[0];
  }
  // Comparing the whole sequence catches a key that is lost, repeated at a page border or out of
  // order.
  EXPECT_EQ(listed, all);

  // Each listed object carries the facts a GET would give.
  const Reply one = s3.Send("GET", "bkt.localhost", "/?list-type=2&prefix=plain");
  EXPECT_EQ(Elements(one.body, "Key"), std::vector<std::string>{"plain.bin"}) << one.body;
  // The quotes around the ETag are escaped in the XML text, and Elements does not undo that.
  EXPECT_EQ(Elements(one.body, "ETag"), std::vector<std::string>{"&quot;" + Md5Hex(plain_) + "&quot;"});
  EXPECT_EQ(Elements(one.body, "Size"), std::vector<std::string>{std::to_string(plain_.size())});
  EXPECT_EQ(Elements(s3.Send("GET", "127.0.0.1", "/bkt?list-type=2&prefix=glacier").body, "StorageClass"),
            std::vector<std::string>{"GLACIER"});

  // No row sets a delimiter, so the Prefix echo is the only Prefix element, empty when none was
  // asked for. start-after leaves out the named key itself: "private" gives public-read,
  // public-read-write and typed. Of the four keys starting with "p", max-keys=2 keeps the first
  // two.
  struct Case {
    const char* query;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;  // the Prefix echo first, then the common prefixes
  } cases[] = {
      {"prefix=d%2F", {"d/x"}, {"d/"}},
      {"start-after=private", {"public-read", "public-read-write", "typed"}, {""}},
      {"prefix=p&max-keys=2", {"plain.bin", "private"}, {"p"}},
      {"prefix=zzz", {}, {"zzz"}},
  };
  for (const Case& c : cases) {
    const Reply r = s3.Send("GET", "127.0.0.1", std::string("/bkt?list-type=2&") + c.query);
    EXPECT_EQ(r.status, 200) << c.query << "\n" << r.body;
    EXPECT_EQ(Elements(r.body, "Key"), c.keys) << c.query;
    EXPECT_EQ(Elements(r.body, "Prefix"), c.prefixes) << c.query;
  }
  // With a delimiter, d/x is rolled up into its directory.
  std::vector<std::string> top = all;
  // What remains are the keys without a slash, still in order.
  top.erase(std::find(top.begin(), top.end(), "d/x"));
  const Reply dirs = s3.Send("GET", "127.0.0.1", "/bkt?list-type=2&delimiter=%2F");
  EXPECT_EQ(Elements(dirs.body, "Key"), top);
  // The empty text is the echo of the absent prefix; "d/" is the only common prefix.
  EXPECT_EQ(Elements(dirs.body, "Prefix"), (std::vector<std::string>{"", "d/"}));

  // HEAD on the bucket succeeds without list-type, while GET on the same target is refused below.
  EXPECT_EQ(s3.Send("HEAD", "127.0.0.1", "/bkt").status, 200);
  struct Refused {
    const char* target;
    int status;
    const char* code;
  } refused[] = {
      {"/bkt", 501, "NotImplemented"},  // the version 1 listing
      {"/bkt?list-type=2&max-keys=-1", 400, "InvalidArgument"},
      {"/bkt?list-type=2&continuation-token=zz", 400, "InvalidArgument"},
      {"/bkt?list-type=2&encoding-type=base64", 400, "InvalidArgument"},
      {"/nobkt?list-type=2", 404, "NoSuchBucket"},
  };
  for (const Refused& c : refused) {
    const Reply r = s3.Send("GET", "127.0.0.1", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << "\n" << r.body;
    EXPECT_EQ(r.ErrorCode(), c.code) << c.target;
  }
  // Listings are signed like every other request.
  Client wrong = s3;
  wrong.secretKey = "not-the-secret";
  const Reply mismatch = wrong.Send("GET", "127.0.0.1", "/bkt?list-type=2");
  EXPECT_EQ(mismatch.status, 403);
  EXPECT_EQ(mismatch.ErrorCode(), "SignatureDoesNotMatch");
  // The refusal must not carry any part of the listing.
  EXPECT_TRUE(Elements(mismatch.body, "Key").empty());
  const Reply anonymous = Exchange(s3.port, "GET /bkt?list-type=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(anonymous.ErrorCode(), "AccessDenied");
}

TEST_F(BucketDialectTest, FaultSwitches) {
  // A long error answer, and nothing for HEAD.
  Client c = Start("s3", {"--status=503", "--error-body-bytes=100000"});
  Reply r = c.Send("GET", "127.0.0.1", "/bkt/plain.bin");
  EXPECT_EQ(r.status, 503);
  // The size is that of the whole document, not of the filler alone. The checks below show that it
  // is still a document with its usual elements: a code, a message and the request ID after it.
  EXPECT_EQ(r.body.size(), 100000u);
  EXPECT_EQ(r.ErrorCode(), "SlowDown");
  EXPECT_NE(r.body.find("</Message><RequestId>"), std::string::npos);
  // The requested error size must not lead to a body here, since a HEAD answer ends with its
  // headers.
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
  // Unlike the s3 redirect above, this one has no region header.
  EXPECT_FALSE(r.Has("x-kss-bucket-region"));

  // A body cut short: the full length is declared, 100 bytes come.
  c = Start("s3", {"--drop-after=100"});
  r = c.Send("GET", "127.0.0.1", "/bkt/plain.bin");
  // Exchange reads until the connection closes and does not enforce the length, so the declared
  // size and the short body can be compared side by side.
  EXPECT_EQ(r.Header("content-length"), "1000");
  EXPECT_EQ(r.body, plain_.substr(0, 100));

  // A failure burst per object, then normal service.
  c = Start("ks3", {"--fail-first=2", "--fault-status=500"});
  // fail-first=2 uses up its two failures on these two requests, with the status from
  // fault-status. The third request gets the complete object.
  EXPECT_EQ(c.Send("GET", "bkt.localhost", "/plain.bin").ErrorCode(), "InternalError");
  EXPECT_EQ(c.Send("GET", "bkt.localhost", "/plain.bin").status, 500);
  EXPECT_EQ(c.Send("GET", "bkt.localhost", "/plain.bin").body, plain_);
}

// Start reports a failed start by returning null, for a switch name it does not know in the meta
// file and for a bucket dialect without credentials.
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
  // Without flags there is no --dialect, no credentials and no meta file, so requests are sent
  // unsigned. The bucket name is then simply the first directory in the path.
  auto emu = SourceEmulatorProcess::Start(root_.Join("objects"), {}, &err);
  ASSERT_NE(emu, nullptr) << err;
  // `extra` is put in just before the blank line, so a header passed in it must bring its own line
  // end.
  auto get = [&](const std::string& target, const std::string& extra = "") {
    return Exchange(emu->port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
  };
  // Switches stand in a first path segment that begins with "~". The false range is one lower
  // here, 989-998, while 10-19 became 11-20 in the s3 dialect: one higher would name byte 1000,
  // past the last one.
  Reply r = get("/~wrong-content-range/bkt/plain.bin", "Range: bytes=990-999\r\n");
  EXPECT_EQ(r.Header("content-range"), "bytes 989-998/1000");
  EXPECT_EQ(r.body, plain_.substr(990));
  // The switches can also come in the emu parameter, percent-encoded: it decodes to
  // status=500,error-body-bytes=5000. In the s3 dialect the same parameter is refused.
  r = get("/bkt/plain.bin?emu=status%3D500%2Cerror-body-bytes%3D5000");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.size(), 5000u);
  r = get("/~redirect=302/bkt/plain.bin");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("location").rfind("http://127.0.0.2:", 0), 0u);
  // With 0 even the first request gets the replaced content, of the same length as the original.
  r = get("/~change-after=0/bkt/plain.bin");
  EXPECT_EQ(r.body.size(), plain_.size());
  EXPECT_NE(r.body, plain_);
}

// Requests signed for the obs and tos dialects.
struct ObsTosClient {
  // Selects the signing branch in Send; any value but "obs" is signed the TOS way.
  std::string dialect;  // "obs" or "tos"
  int port = 0;
  std::string secretKey = "SK";
  // Part of the TOS signature. It has to equal the region the emulator works with, or the request
  // is refused.
  std::string region = "cn-beijing";  // tos
  bool obsDate = false;               // obs: x-obs-date instead of Date

  // host: "BUCKET.localhost" or (tos) "127.0.0.1"; bucket names the bucket
  // for the OBS resource.
  Reply Send(const std::string& method, const std::string& host, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {},
             const std::string& bucket = "bkt") const {
    SignedRequest r;
    r.method = method;
    r.target = target;
    r.headers = std::move(headers);
    // Goes in before signing, as the TOS branch signs every header in the list at that point.
    r.headers.emplace_back("Host", host + ":" + std::to_string(port));
    const std::time_t now = std::time(nullptr);
    std::string authorization;
    if (dialect == "obs") {
      // The same date text under one of two names, never both.
      r.headers.emplace_back(obsDate ? "x-obs-date" : "Date", FormatTime(now, "%a, %d %b %Y %H:%M:%S GMT"));
      const auto resource = tools_common::ObsCanonicalResource(bucket, target);
      authorization =
          "OBS AK:" + tools_common::ObsSignature(secretKey, tools_common::ObsStringToSign(r, *resource));
    } else {
      r.headers.emplace_back("x-tos-date", FormatTime(now, "%Y%m%dT%H%M%SZ"));
      // Both x-tos headers must be there before the names are collected, so that they are signed
      // too. The names are then sorted, as in the s3 branch of Client.
      r.headers.emplace_back("x-tos-content-sha256", "UNSIGNED-PAYLOAD");
      std::vector<std::string> names;
      for (const auto& [k, v] : r.headers) names.push_back(tools_common::AsciiLower(k));
      std::sort(names.begin(), names.end());
      authorization = tools_common::TosAuthorizationFor(r, names, "AK", secretKey, region);
    }
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : r.headers) text += k + ": " + v + "\r\n";
    text += "Authorization: " + authorization + "\r\n\r\n";
    return Exchange(port, text, method == "HEAD");
  }
};

// The "Code" of a JSON error document.
std::string JsonErrorCode(const Reply& r) {
  // The document must begin with this nine-character text, and the code runs to the next quote.
  // {"Code":"NoSuchKey"... gives "NoSuchKey". If the text is missing or stands further in, a is
  // not 0 and the result is empty.
  const size_t a = r.body.find("{\"Code\":\"");
  const size_t b = r.body.find('"', a + 9);
  return a != 0 || b == std::string::npos ? "" : r.body.substr(9, b - 9);
}

TEST_F(BucketDialectTest, ObsHeadersAddressingAndSignatures) {
  // meta_ is replaced before Start, so the fixture's entries do not apply in this test; only the
  // objects named below have properties.
  for (const char* k : {"warm", "cold", "standard"}) Put(std::string("bkt/") + k, "obs object");
  meta_ = root_.Write("obs-meta.json", R"({
    "bkt/warm": {"storageClass": "WARM", "userMeta": {"color": "blue"}, "cacheControl": "no-cache"},
    "bkt/cold": {"storageClass": "COLD",
                 "restore": "ongoing-request=\"false\", expiry-date=\"Wed, 7 Nov 2029 00:00:00 GMT\""},
    "bkt/standard": {"storageClass": "STANDARD"}
  })");
  // Start is used for the port only; the Client it returns cannot sign for this dialect. The
  // fields left out keep their defaults.
  ObsTosClient c{"obs", Start("obs").port};

  // The class header only for WARM and COLD; the restore literal as given.
  const Reply plain = c.Send("HEAD", "bkt.localhost", "/plain.bin");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("etag"), "\"" + Md5Hex(plain_) + "\"");
  EXPECT_TRUE(plain.Has("last-modified"));
  EXPECT_TRUE(plain.Has("x-obs-request-id"));
  EXPECT_FALSE(plain.Has("x-obs-storage-class"));
  // STANDARD is not announced even when the meta entry names it.
  EXPECT_FALSE(c.Send("HEAD", "bkt.localhost", "/standard").Has("x-obs-storage-class"));
  const Reply warm = c.Send("HEAD", "bkt.localhost", "/warm");
  EXPECT_EQ(warm.Header("x-obs-storage-class"), "WARM");
  EXPECT_EQ(warm.Header("x-obs-meta-color"), "blue");
  EXPECT_EQ(warm.Header("cache-control"), "no-cache");
  const Reply cold = c.Send("HEAD", "bkt.localhost", "/cold");
  EXPECT_EQ(cold.Header("x-obs-storage-class"), "COLD");
  EXPECT_EQ(cold.Header("x-obs-restore"),
            "ongoing-request=\"false\", expiry-date=\"Wed, 7 Nov 2029 00:00:00 GMT\"");

  // Keys as sent (escaped), ranges, preconditions; x-obs-date replaces Date.
  EXPECT_EQ(c.Send("GET", "bkt.localhost", "/a%20b%2Bc%25d%3Fe%23f%20%C3%A9.bin").body, "odd key");
  Reply r = c.Send("GET", "bkt.localhost", "/plain.bin", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("content-range"), "bytes 10-19/1000");
  EXPECT_EQ(r.body, plain_.substr(10, 10));
  r = c.Send("GET", "bkt.localhost", "/plain.bin", {{"If-Match", "\"00000000000000000000000000000000\""}});
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.ErrorCode(), "PreconditionFailed");
  ObsTosClient dated = c;
  dated.obsDate = true;
  // The request carries a user header as well as x-obs-date, and both are handed to the signing
  // step.
  EXPECT_EQ(dated.Send("GET", "bkt.localhost", "/d/x", {{"x-obs-meta-a", "1"}}).body, "in d");

  // Virtual host only: an IP host is refused before anything else.
  EXPECT_EQ(c.Send("GET", "127.0.0.1", "/bkt/d/x", {}, "").status, 400);

  // Refusals: a wrong secret (the document shows what the store signed),
  // and the store's S3-compatible form, which is not accepted here.
  ObsTosClient wrong = c;
  wrong.secretKey = "not-the-secret";
  r = wrong.Send("GET", "bkt.localhost", "/plain.bin");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.ErrorCode(), "SignatureDoesNotMatch");
  // The string to sign starts with the method and two empty lines, for Content-MD5 and
  // Content-Type, which these requests do not send.
  EXPECT_NE(r.body.find("<StringToSign>GET\n\n\n"), std::string::npos) << r.body;
  // The signed resource names the bucket although the path on the wire is only /plain.bin.
  EXPECT_NE(r.body.find("\n/bkt/plain.bin</StringToSign>"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("not-the-secret"), std::string::npos);
  // One text for both the Date header and the signed string. A second call to the clock could give
  // another second and spoil the signature.
  const std::string date = FormatTime(std::time(nullptr), "%a, %d %b %Y %H:%M:%S GMT");
  // Signed with the right secret over the string the request calls for, so that the "AWS" scheme
  // is the reason for the refusal.
  const std::string awsSignature = tools_common::ObsSignature("SK", "GET\n\n\n" + date + "\n/bkt/plain.bin");
  r = Exchange(c.port, "GET /plain.bin HTTP/1.1\r\nHost: bkt.localhost\r\nDate: " + date +
                           "\r\nAuthorization: AWS AK:" + awsSignature + "\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.ErrorCode(), "UnsupportedSignatureScheme");
}

TEST_F(BucketDialectTest, TosHeadersAddressingAclAndJsonErrors) {
  // As in the obs test, the meta file below replaces the fixture's, so the canned ACL entries are
  // repeated in it.
  for (const char* k : {"ia", "no-class"}) Put(std::string("bkt/") + k, "tos object");
  meta_ = root_.Write("tos-meta.json", R"({
    "bkt/private": {"acl": "private"},
    "bkt/public-read": {"acl": "public-read"},
    "bkt/public-read-write": {"acl": "public-read-write"},
    "bkt/authenticated-read": {"acl": "authenticated-read"},
    "bkt/ia": {"storageClass": "IA", "userMeta": {"color": "blue"}},
    "bkt/no-class": {"storageClass": ""}
  })");
  ObsTosClient c{"tos", Start("tos").port};

  // The class is always announced (STANDARD too) unless the meta entry
  // names an empty one.
  EXPECT_EQ(c.Send("HEAD", "bkt.localhost", "/plain.bin").Header("x-tos-storage-class"), "STANDARD");
  // TOS serves both address styles, so the two hosts are mixed freely in this test.
  const Reply ia = c.Send("HEAD", "127.0.0.1", "/bkt/ia");
  EXPECT_EQ(ia.Header("x-tos-storage-class"), "IA");
  EXPECT_EQ(ia.Header("x-tos-meta-color"), "blue");
  EXPECT_TRUE(ia.Has("x-tos-request-id"));
  EXPECT_FALSE(c.Send("HEAD", "127.0.0.1", "/bkt/no-class").Has("x-tos-storage-class"));

  // Path style for an IP host, where the SDK sends a key's '/' as %2F.
  EXPECT_EQ(c.Send("GET", "127.0.0.1", "/bkt/d%2Fx").body, "in d");
  EXPECT_EQ(c.Send("GET", "bkt.localhost", "/d/x").body, "in d");
  // A range without an end runs to the last byte, here ten bytes.
  Reply r = c.Send("GET", "127.0.0.1", "/bkt/plain.bin", {{"Range", "bytes=990-"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("content-range"), "bytes 990-999/1000");
  EXPECT_EQ(r.body, plain_.substr(990));

  // ACLs as JSON documents.
  const Reply first = c.Send("GET", "127.0.0.1", "/bkt/private?acl");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("content-type"), "application/json");
  const std::string ownerAt = "{\"Owner\":{\"ID\":\"";
  // The owner ID is taken from this first answer and then used to build the expected documents, so
  // its value is not fixed here, only its length of 64 characters and its reuse in the grants.
  ASSERT_EQ(first.body.rfind(ownerAt, 0), 0u) << first.body;
  const size_t idEnd = first.body.find('"', ownerAt.size());
  const std::string owner = first.body.substr(ownerAt.size(), idEnd - ownerAt.size());
  EXPECT_EQ(owner.size(), 64u);
  const std::string ownerGrant = "{\"Grantee\":{\"ID\":\"" + owner +
                                 "\",\"DisplayName\":\"source-emulator\",\"Type\":\"CanonicalUser\"},"
                                 "\"Permission\":\"FULL_CONTROL\"}";
  // Starts with a comma because it follows the owner's grant in the array. A private object adds
  // an empty string and leaves a list of one.
  auto group = [](const std::string& canned, const std::string& permission) {
    return ",{\"Grantee\":{\"Type\":\"Group\",\"Canned\":\"" + canned + "\"},\"Permission\":\"" + permission +
           "\"}";
  };
  const std::pair<std::string, std::string> acls[] = {
      {"private", ""},
      {"plain.bin", ""},  // no entry: private
      {"public-read", group("AllUsers", "READ")},
      {"public-read-write", group("AllUsers", "READ") + group("AllUsers", "WRITE")},
      {"authenticated-read", group("AuthenticatedUsers", "READ")},
  };
  // The complete documents are compared, so field order and spacing count. "?acl=" has to work as
  // well as the "?acl" used for the first answer.
  for (const auto& [key, groups] : acls) {
    EXPECT_EQ(c.Send("GET", "127.0.0.1", "/bkt/" + key + "?acl=").body,
              "{\"Owner\":{\"ID\":\"" + owner + "\"},\"Grants\":[" + ownerGrant + groups + "]}")
        << key;
  }

  // Errors as JSON documents, with what the store signed on a mismatch.
  r = c.Send("GET", "bkt.localhost", "/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(JsonErrorCode(r), "NoSuchKey") << r.body;
  // The ID in the document must be the one in the header of the same answer, and HostId is the
  // host without its port.
  EXPECT_NE(r.body.find(",\"RequestId\":\"" + r.Header("x-tos-request-id") + "\",\"HostId\":\"bkt.localhost\""),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(",\"Key\":\"missing\"}"), std::string::npos) << r.body;
  r = c.Send("GET", "127.0.0.1", "/bkt/plain.bin", {{"If-Match", "\"0\""}});
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(JsonErrorCode(r), "PreconditionFailed");
  ObsTosClient wrong = c;
  wrong.secretKey = "not-the-secret";
  r = wrong.Send("GET", "127.0.0.1", "/bkt/d%2Fx");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(JsonErrorCode(r), "SignatureDoesNotMatch");
  // The key went out as d%2Fx but appears as d/x in the canonical request. In JSON the line ends
  // are written as a backslash and an n, hence the doubled backslashes here.
  EXPECT_NE(r.body.find("\"CanonicalRequest\":\"GET\\n/bkt/d/x\\n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("not-the-secret"), std::string::npos);
  r = c.Send("GET", "127.0.0.1", "/bkt/plain.bin", {{"x-tos-meta-a", "1"}});
  EXPECT_EQ(r.status, 200);  // signed: accepted
  r = Exchange(c.port, "GET /bkt/plain.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(JsonErrorCode(r), "AccessDenied");

  // Bucket names: 3 to 63 of a-z 0-9 '-'; refused before the signature check.
  EXPECT_EQ(JsonErrorCode(c.Send("GET", "Bad_Bucket.localhost", "/x")), "InvalidBucketName");
  // "ab" is one character short of the minimum.
  EXPECT_EQ(c.Send("GET", "127.0.0.1", "/ab/x").status, 400);

  // The signing region: cn-beijing unless --region names another.
  ObsTosClient elsewhere = c;
  // Only the client changes region at first, so it signs for one that the running emulator does
  // not expect.
  elsewhere.region = "cn-shanghai";
  EXPECT_EQ(JsonErrorCode(elsewhere.Send("GET", "127.0.0.1", "/bkt/d/x")), "AccessDenied");
  // The same client against an emulator for its own region: now the request passes, which shows
  // that nothing but the region was in the way.
  elsewhere.port = Start("tos", {"--region=cn-shanghai"}).port;
  EXPECT_EQ(elsewhere.Send("GET", "127.0.0.1", "/bkt/d/x").body, "in d");

  // A long error answer stays one JSON document with the filler in its message.
  c.port = Start("tos", {"--status=503", "--error-body-bytes=5000"}).port;
  r = c.Send("GET", "127.0.0.1", "/bkt/plain.bin");
  EXPECT_EQ(r.status, 503);
  // As in the s3 dialect, the size covers the complete document, here including the final newline.
  EXPECT_EQ(r.body.size(), 5000u);
  EXPECT_EQ(r.body.rfind("{\"Code\":\"SlowDown\",\"Message\":\"Emulated status. The emulated store", 0), 0u)
      << r.body;
  // The last 22 characters are the HostId field, the closing brace and the newline, so the
  // document is complete despite its fixed size.
  EXPECT_EQ(r.body.substr(r.body.size() - 22), "\"HostId\":\"127.0.0.1\"}\n");
}

// Requests signed for the oss (version 1 or 4) and cos dialects.
struct OssCosClient {
  // "cos" selects its own branch in Send; any other value is signed as OSS, with v4 choosing the
  // version.
  std::string dialect;  // "oss" or "cos"
  int port = 0;
  std::string secretKey = "SK";
  bool v4 = true;                      // oss
  // Used in version 4 signatures only; version 1 has no region.
  std::string region = "cn-hangzhou";  // oss version 4
  bool signHost = true;                // cos

  // host: "BUCKET.localhost" (the bucket is its first label).
  Reply Send(const std::string& method, const std::string& host, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {}) const {
    SignedRequest r;
    r.method = method;
    r.target = target;
    r.headers = std::move(headers);
    r.headers.emplace_back("Host", host + ":" + std::to_string(port));
    const std::time_t now = std::time(nullptr);
    std::string authorization;
    if (dialect == "cos") {
      std::vector<std::string> names;
      for (const auto& [k, v] : r.headers) {
        // With signHost off the Host header is still sent but is missing from the list of signed
        // names.
        if (signHost || k != "Host") names.push_back(tools_common::AsciiLower(k));
      }
      // COS gets its time from a window in the signature rather than from a date header. It opens
      // a minute before now, which allows for small clock differences, and closes 15 minutes
      // after.
      authorization = tools_common::CosAuthorizationFor(
          r, names, "AK", secretKey, std::to_string(now - 60) + ";" + std::to_string(now + 900));
    } else if (v4) {
      r.headers.emplace_back("x-oss-date", FormatTime(now, "%Y%m%dT%H%M%SZ"));
      r.headers.emplace_back("x-oss-content-sha256", "UNSIGNED-PAYLOAD");
      // The bucket is the host up to its first dot, "bkt" for bkt.localhost. It is passed
      // separately because the path does not contain it.
      authorization =
          tools_common::OssV4AuthorizationFor(r, host.substr(0, host.find('.')), {}, "AK", secretKey, region);
    } else {
      r.headers.emplace_back("Date", FormatTime(now, "%a, %d %b %Y %H:%M:%S GMT"));
      // Version 1 signs a resource made from the bucket and the target, with the time in an
      // ordinary Date header.
      const auto resource = tools_common::OssV1CanonicalResource(host.substr(0, host.find('.')), target);
      authorization =
          "OSS AK:" + tools_common::OssV1Signature(secretKey, tools_common::OssV1StringToSign(r, *resource));
    }
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : r.headers) text += k + ": " + v + "\r\n";
    text += "Authorization: " + authorization + "\r\n\r\n";
    return Exchange(port, text, method == "HEAD");
  }
};

std::string Md5Base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  // The 16 digest bytes become 24 characters of base64. EVP_EncodeBlock also writes a terminating
  // zero, which the buffer has room for and the returned length leaves out.
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string UpperHex(std::string hex) {
  // The lambda takes an unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

TEST_F(BucketDialectTest, OssClassesAclAndErrors) {
  // Objects besides the fixture's, one for each class or ACL form that the meta file below gives
  // them.
  for (const char* k : {"ia", "archive", "upper", "no-class", "default-acl"}) Put(std::string("bkt/") + k, "oss");
  meta_ = root_.Write("oss-meta.json", R"({
    "bkt/public-read": {"acl": "public-read"},
    "bkt/public-read-write": {"acl": "public-read-write"},
    "bkt/default-acl": {"acl": "default"},
    "bkt/ia": {"storageClass": "IA", "userMeta": {"color": "blue"}},
    "bkt/archive": {"storageClass": "Archive", "restore": "ongoing"},
    "bkt/upper": {"storageClass": "STANDARD"},
    "bkt/no-class": {"storageClass": ""}
  })");
  // Version 4 signing is the default of the client; version 1 is used through a copy further down.
  OssCosClient c{"oss", Start("oss").port};

  // The class is always announced ("Standard" by default); a meta value is
  // sent as given, an empty one not at all.
  const Reply plain = c.Send("HEAD", "bkt.localhost", "/plain.bin");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("x-oss-storage-class"), "Standard");
  // OSS writes the hex digits of the ETag in upper case, unlike the other dialects tested here.
  EXPECT_EQ(plain.Header("etag"), "\"" + UpperHex(Md5Hex(plain_)) + "\"");
  // The same digest as the ETag, but in base64.
  EXPECT_EQ(plain.Header("content-md5"), Md5Base64(plain_));
  EXPECT_TRUE(plain.Has("x-oss-request-id"));
  const Reply ia = c.Send("HEAD", "bkt.localhost", "/ia");
  EXPECT_EQ(ia.Header("x-oss-storage-class"), "IA");
  EXPECT_EQ(ia.Header("x-oss-meta-color"), "blue");
  const Reply archive = c.Send("HEAD", "bkt.localhost", "/archive");
  EXPECT_EQ(archive.Header("x-oss-storage-class"), "Archive");
  EXPECT_EQ(archive.Header("x-oss-restore"), "ongoing-request=\"true\"");
  EXPECT_EQ(c.Send("HEAD", "bkt.localhost", "/upper").Header("x-oss-storage-class"), "STANDARD");
  EXPECT_FALSE(c.Send("HEAD", "bkt.localhost", "/no-class").Has("x-oss-storage-class"));

  // Content-MD5 names the whole object: not sent with a part.
  Reply r = c.Send("GET", "bkt.localhost", "/plain.bin", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, plain_.substr(10, 10));
  EXPECT_FALSE(r.Has("content-md5"));
  r = c.Send("GET", "bkt.localhost", "/plain.bin", {{"If-Match", "\"0\""}});
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.ErrorCode(), "PreconditionFailed");

  // The canned ACL document, in both signature versions.
  OssCosClient v1 = c;
  // The copy differs in the signature version only and talks to the same emulator.
  v1.v4 = false;
  const std::pair<std::string, std::string> acls[] = {
      {"plain.bin", "private"},
      {"public-read", "public-read"},
      {"public-read-write", "public-read-write"},
      {"default-acl", "default"},
  };
  // The grant is a single word and repeats the canned name, also for "default". An object without
  // an entry is "private".
  for (const auto& [key, grant] : acls) {
    // Both clients must get the same document. For version 1 this also checks that "acl" is signed
    // as part of the resource.
    for (const OssCosClient* client : {&c, &v1}) {
      EXPECT_EQ(client->Send("GET", "bkt.localhost", "/" + key + "?acl").body,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy><Owner><ID>1000000000000001</ID>"
                "<DisplayName>1000000000000001</DisplayName></Owner><AccessControlList><Grant>" +
                    grant + "</Grant></AccessControlList></AccessControlPolicy>\n")
          << key;
    }
  }

  // OSS error documents end with RequestId and HostId; no query parameter
  // other than acl is served.
  r = c.Send("GET", "bkt.localhost", "/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.ErrorCode(), "NoSuchKey");
  // The request ID is compared with the header of the same answer, and Key is the last element of
  // the document.
  EXPECT_NE(r.body.find("</Message><RequestId>" + r.Header("x-oss-request-id") +
                        "</RequestId><HostId>bkt.localhost</HostId><Key>missing</Key></Error>"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(c.Send("GET", "bkt.localhost", "/plain.bin?x-id=GetObject").ErrorCode(), "InvalidArgument");
  OssCosClient wrong = v1;
  wrong.secretKey = "not-the-secret";
  r = wrong.Send("GET", "bkt.localhost", "/d/x?acl");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.ErrorCode(), "SignatureDoesNotMatch");
  // The string to sign ends with the bucket, the key and the acl parameter, although the bucket
  // came in the host.
  EXPECT_NE(r.body.find("\n/bkt/d/x?acl</StringToSign>"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("not-the-secret"), std::string::npos);

  // Virtual host only; bucket names of 3 to 63 a-z 0-9 '-'.
  EXPECT_EQ(c.Send("GET", "127.0.0.1", "/bkt/d/x").status, 400);
  // The capital letter makes the name invalid.
  EXPECT_EQ(c.Send("GET", "Bkt.localhost", "/d/x").ErrorCode(), "InvalidBucketName");

  // The version 4 region: cn-hangzhou unless --region names another.
  OssCosClient elsewhere = c;
  // As with TOS, first only the client changes region and is refused, then an emulator started for
  // that region accepts it.
  elsewhere.region = "cn-beijing";
  EXPECT_EQ(elsewhere.Send("GET", "bkt.localhost", "/d/x").ErrorCode(), "AccessDenied");
  elsewhere.port = Start("oss", {"--region=cn-beijing"}).port;
  EXPECT_EQ(elsewhere.Send("GET", "bkt.localhost", "/d/x").body, "in d");
}

TEST_F(BucketDialectTest, CosBucketsClassesAclAndErrors) {
  // The bucket carries a numeric suffix, so the fixture's bkt objects cannot be used; this test
  // writes its own.
  const std::string bucket = "bkt-1250000000";
  const std::string host = bucket + ".localhost";
  // The content has ten bytes; the ETag, range and Content-Range checks below are built on that.
  for (const char* k : {"plain", "public-read", "deep", "maz", "standard"}) Put(bucket + "/" + k, "cos object");
  meta_ = root_.Write("cos-meta.json", R"({
    "bkt-1250000000/public-read": {"acl": "public-read"},
    "bkt-1250000000/deep": {"storageClass": "DEEP_ARCHIVE", "restore": "done"},
    "bkt-1250000000/maz": {"storageClass": "MAZ_STANDARD", "userMeta": {"color": "blue"}},
    "bkt-1250000000/standard": {"storageClass": "STANDARD"}
  })");
  OssCosClient c{"cos", Start("cos").port};

  // STANDARD is announced by the header's absence.
  const Reply plain = c.Send("HEAD", host, "/plain");
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.Has("x-cos-storage-class"));
  EXPECT_TRUE(plain.Has("x-cos-request-id"));
  EXPECT_EQ(plain.Header("etag"), "\"" + Md5Hex("cos object") + "\"");
  // An entry that names STANDARD and an object with no entry look alike.
  EXPECT_FALSE(c.Send("HEAD", host, "/standard").Has("x-cos-storage-class"));
  const Reply maz = c.Send("HEAD", host, "/maz");
  EXPECT_EQ(maz.Header("x-cos-storage-class"), "MAZ_STANDARD");
  EXPECT_EQ(maz.Header("x-cos-meta-color"), "blue");
  const Reply deep = c.Send("HEAD", host, "/deep");
  EXPECT_EQ(deep.Header("x-cos-storage-class"), "DEEP_ARCHIVE");
  // Only the fixed part is compared, as the date that follows depends on when the request is made.
  EXPECT_EQ(deep.Header("x-cos-restore").rfind("ongoing-request=\"false\", expiry-date=\"", 0), 0u);

  // ACLs: the owner's grant, and the all-users group by URI alone.
  const std::string xsi = "<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=";
  const std::string owner =
      "<ID>qcs::cam::uin/100000000001:uin/100000000001</ID>"
      "<DisplayName>qcs::cam::uin/100000000001:uin/100000000001</DisplayName>";
  // The document up to and including the owner's grant. The owner text appears twice in it, as the
  // owner and as the grantee. For a private object the tail follows directly; public-read has one
  // group grant in between.
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy><Owner>" + owner +
                           "</Owner><AccessControlList><Grant>" + xsi + "\"CanonicalUser\">" + owner +
                           "</Grantee><Permission>FULL_CONTROL</Permission></Grant>";
  const std::string tail = "</AccessControlList></AccessControlPolicy>\n";
  EXPECT_EQ(c.Send("GET", host, "/plain?acl").body, head + tail);
  EXPECT_EQ(c.Send("GET", host, "/public-read?acl=").body,
            head + "<Grant>" + xsi + "\"Group\"><URI>http://cam.qcloud.com/groups/global/AllUsers</URI></Grantee>" +
                "<Permission>READ</Permission></Grant>" + tail);

  // "cos object" has "object" at bytes 4 to 9.
  Reply r = c.Send("GET", host, "/plain", {{"Range", "bytes=4-9"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("content-range"), "bytes 4-9/10");
  EXPECT_EQ(r.body, "object");
  EXPECT_EQ(c.Send("GET", host, "/plain", {{"If-Match", "\"0\""}}).status, 412);

  // COS error documents: Resource, RequestId and TraceId after the message.
  r = c.Send("GET", host, "/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.ErrorCode(), "NoSuchKey");
  // Resource is the host without the port, followed by the path. The TraceId value is not
  // compared, only its place behind the request ID.
  EXPECT_NE(r.body.find("<Key>missing</Key><Resource>" + host + "/missing</Resource><RequestId>" +
                        r.Header("x-cos-request-id") + "</RequestId><TraceId>"),
            std::string::npos)
      << r.body;

  // Signatures bind the bucket through the signed host; a wrong secret shows
  // the HttpString the store signed.
  OssCosClient unbound = c;
  // The signature itself is computed correctly; it just does not cover Host. The refusal is
  // therefore AccessDenied and not a mismatch.
  unbound.signHost = false;
  EXPECT_EQ(unbound.Send("GET", host, "/plain").ErrorCode(), "AccessDenied");
  OssCosClient wrong = c;
  wrong.secretKey = "not-the-secret";
  r = wrong.Send("GET", host, "/plain?acl");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.ErrorCode(), "SignatureDoesNotMatch");
  // The signed text has the method in lower case, the path, the parameters as name=value with an
  // empty value for acl, and then the headers, beginning with host.
  EXPECT_NE(r.body.find("<CanonicalRequest>get\n/plain\nacl=\nhost="), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("not-the-secret"), std::string::npos);

  // Buckets are name-APPID, by virtual host only.
  EXPECT_EQ(c.Send("GET", "bkt.localhost", "/d/x").ErrorCode(), "InvalidBucketName");
  EXPECT_EQ(c.Send("GET", "127.0.0.1", "/" + bucket + "/plain").status, 400);
}

}  // namespace
