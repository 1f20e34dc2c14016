// source_emulator's FDS dialect as a real process on 127.0.0.1, driven by
// raw requests signed here with the verifier's own signing steps (the
// verifier itself is held to the vendor's example in fds_verify_test): the
// metadata answer's shape, object reads and ranges, the date headers, the
// query parameters it refuses, and its JSON error answers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "../agent/temp_dir.h"
#include "emulator_common/fds_verify.h"
#include "launcher.h"

namespace {

using source_emulator::SourceEmulatorProcess;
using tools_common::SignedRequest;

// Nine bytes, and the expectations below are built on that: the object length "9", the range total
// in "bytes 1-3/9", and "bytes=20-30" lying past the end. Changing the text means changing those
// too.
constexpr char kData[] = "hello fds";

// Formats through gmtime_r, so the text is true GMT whatever the time zone of the machine. The
// zone name is a literal in the format string, not something strftime works out.
std::string HttpDateAt(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Encodes the raw 16 digest bytes, not their hex form, which gives 24 characters. The string is
// built with an explicit length because a digest may contain zero bytes.
std::string Base64Md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return tools_common::Base64Encode(std::string(reinterpret_cast<char*>(digest), len));
}

class FdsDialectTest : public ::testing::Test {
 protected:
  // Everything the emulator serves is written before it starts. The object name has a space and a
  // question mark, so a test can reach it only through a percent-encoded target.
  void SetUp() override {
    const std::string root = dir_.path() + "/root";
    std::filesystem::create_directories(root + "/bkt/dir");
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the
    // bytes are on disk before the process starts.
    std::ofstream(root + "/bkt/dir/a b?.txt", std::ios::binary) << kData;
    // The key is the bucket and the decoded object name, not the encoded form that appears in
    // request targets.
    std::ofstream(dir_.path() + "/meta.json") << nlohmann::json{
        {"bkt/dir/a b?.txt",
         {{"contentType", "text/plain"},
          {"cacheControl", "no-cache"},
          {"storageClass", "ARCHIVE"},
          {"userMeta", {{"origin", "lab"}}}}}}.dump();
    std::string err;
    emu_ = SourceEmulatorProcess::Start(root, {"--dialect=fds", "--credentials=AK:SK", "--meta=" + dir_.path() + "/meta.json"},
                                        &err);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use emu_ without
    // checking it for null.
    ASSERT_NE(emu_, nullptr) << err;
  }

  // Sends target signed with secret; dateHeader names the header that
  // carries the request time (Date or x-xiaomi-date).
  httplib::Result Send(const std::string& method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string& secret = "SK", std::time_t at = std::time(nullptr),
                       const std::string& dateHeader = "Date") {
    // The whole request is gathered in r first, because the signature is computed from r. A header
    // that went straight into the client's headers would not be covered by it.
    SignedRequest r;
    r.method = method;
    r.target = target;
    r.headers = std::move(headers);
    r.headers.emplace_back(dateHeader, HttpDateAt(at));
    // Signed here but kept out of the header list below, because Put takes the content type as its
    // own argument and would otherwise send it twice.
    if (method == "PUT") r.headers.emplace_back("Content-Type", "text/plain");  // sent by Put below
    // A target with no canonical resource is still sent, just without an Authorization header.
    const auto resource = tools_common::FdsCanonicalResource(target);
    if (resource) {
      r.headers.emplace_back("Authorization",
                             "Galaxy-V2 AK:" + tools_common::FdsSignature(secret, tools_common::FdsStringToSign(r, *resource)));
    }
    httplib::Headers h;
    for (const auto& [k, v] : r.headers) {
      if (k != "Content-Type") h.emplace(k, v);
    }
    httplib::Client cli("127.0.0.1", emu_->port());
    // The targets are already percent-encoded. Letting the client encode them again could put a
    // different path on the wire than the one that was signed.
    cli.set_url_encode(false);
    if (method == "HEAD") return cli.Head(target.c_str(), h);
    if (method == "PUT") return cli.Put(target.c_str(), h, "x", "text/plain");
    return cli.Get(target.c_str(), h);
  }

  // Declared before emu_ and so destroyed after it: the process handle goes away while the
  // directory still exists.
  tarn::testutil::TempDir dir_;
  std::unique_ptr<SourceEmulatorProcess> emu_;
};

// The encoded form of "a b?.txt": %20 is the space and %3F the question mark. A raw question mark
// would end the path and start the query.
const std::string kObject = "/bkt/dir/a%20b%3F.txt";

TEST_F(FdsDialectTest, MetadataAnswerAndReads) {
  // The metadata query: everything in headers, an empty body.
  auto md = Send("GET", kObject + "?metadata");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->status, 200);
  EXPECT_EQ(md->body, "");
  // Content-Length describes the empty answer itself, so the size of the object has to travel in
  // the separate header checked next.
  EXPECT_EQ(md->get_header_value("Content-Length"), "0");
  EXPECT_EQ(md->get_header_value("x-xiaomi-meta-content-length"), "9");
  EXPECT_EQ(md->get_header_value("x-xiaomi-meta-storage-class"), "ARCHIVE");
  EXPECT_EQ(md->get_header_value("x-xiaomi-meta-origin"), "lab");
  EXPECT_EQ(md->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(md->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(md->get_header_value("Content-MD5"), Base64Md5(kData));
  EXPECT_TRUE(md->has_header("Last-Modified"));

  auto whole = Send("GET", kObject);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, kData);
  EXPECT_EQ(whole->get_header_value("Content-MD5"), Base64Md5(kData));
  // Both ways of asking must report the same modification time for an object that has not changed
  // in between.
  EXPECT_EQ(whole->get_header_value("Last-Modified"), md->get_header_value("Last-Modified"));

  // Both ends of a range are inclusive and count from zero, so 1-3 of "hello fds" is the three
  // bytes "ell".
  auto part = Send("GET", kObject, {{"Range", "bytes=1-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "ell");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 1-3/9");
  EXPECT_FALSE(part->has_header("Content-MD5"));  // a part's digest would mislead

  auto head = Send("HEAD", kObject);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  // The request time may travel in x-xiaomi-date instead of Date.
  auto ownDate = Send("GET", kObject + "?metadata", {}, "SK", std::time(nullptr), "x-xiaomi-date");
  ASSERT_TRUE(ownDate);
  EXPECT_EQ(ownDate->status, 200);
}

TEST_F(FdsDialectTest, RefusalsAreJsonErrors) {
  // Read once, so that each case in the table is dated from the same moment.
  const std::time_t now = std::time(nullptr);
  // One request and the answer it must get. A null code marks a request that is accepted, for
  // which only the status is compared.
  struct Case {
    const char* what;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string secret;
    std::time_t at;
    int status;
    const char* code;
  };
  // Apart from the wrong secret, the requests are signed correctly for what they send, so each
  // refusal comes from the rule named in the case. The late request, for example, is signed with
  // its own old date and fails only on its age.
  const Case cases[] = {
      {"a parameter the signature does not cover", "GET", kObject + "?metadata&foo=1", {}, "SK", now, 400,
       "InvalidArgument"},
      {"response-* is not an FDS sub-resource", "GET", kObject + "?response-content-type=x", {}, "SK", now, 400,
       "InvalidArgument"},
      {"a signed sub-resource not served", "GET", kObject + "?acl", {}, "SK", now, 501, "NotImplemented"},
      {"wrong secret", "GET", kObject + "?metadata", {}, "other", now, 403, "SignatureDoesNotMatch"},
      {"16 minutes late", "GET", kObject, {}, "SK", now - 16 * 60, 403, "RequestTimeTooSkewed"},
      {"a signed x-xiaomi header", "GET", kObject,
       {{"x-xiaomi-meta-x", "1"}}, "SK", now, 200, nullptr},
      {"missing object", "GET", "/bkt/dir/nothing", {}, "SK", now, 404, "NoSuchObject"},
      {"missing bucket", "GET", "/nob/k", {}, "SK", now, 404, "NoSuchBucket"},
      {"a bucket request", "GET", "/bkt/", {}, "SK", now, 501, "NotImplemented"},
      {"writes", "PUT", kObject, {}, "SK", now, 405, "MethodNotAllowed"},
      {"beyond the object", "GET", kObject, {{"Range", "bytes=20-30"}}, "SK", now, 416, "InvalidRange"},
  };
  for (const Case& c : cases) {
    // Adds the case's description to any failure inside the loop, which would otherwise not say
    // which row failed.
    SCOPED_TRACE(c.what);
    auto res = Send(c.method, c.target, c.headers, c.secret, c.at);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.code == nullptr) continue;
    // With exceptions turned off, a body that is not JSON gives a discarded value. The object
    // check below then fails and prints the body instead of the test ending in a throw.
    const auto doc = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << res->body;
    EXPECT_EQ(doc.value("code", ""), c.code) << res->body;
    EXPECT_FALSE(doc.value("message", "").empty());
    // The id in the body must equal the one in the header, so either can be used to identify the
    // request.
    EXPECT_EQ(doc.value("requestId", ""), res->get_header_value("x-xiaomi-request-id"));
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // The refusal never holds the object's bytes.
    EXPECT_EQ(res->body.find(kData), std::string::npos);
  }

  // The header a request adds after signing is refused: x-xiaomi-* are signed.
  SignedRequest r;
  // Built by hand because Send signs each header it is given, while this request needs one that
  // the signature does not know about. Only Date goes into the signed form.
  r.method = "GET";
  r.target = kObject;
  r.headers = {{"Date", HttpDateAt(now)}};
  const std::string auth =
      "Galaxy-V2 AK:" + tools_common::FdsSignature("SK", tools_common::FdsStringToSign(r, *tools_common::FdsCanonicalResource(kObject)));
  httplib::Client cli("127.0.0.1", emu_->port());
  cli.set_url_encode(false);
  // The Date text must be the signed one, so both are made from the same now; the x-xiaomi-meta-x
  // header is then the only difference from what was signed.
  auto added = cli.Get(kObject.c_str(), {{"Date", HttpDateAt(now)}, {"Authorization", auth}, {"x-xiaomi-meta-x", "1"}});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 403);
  // The same client without any Authorization header. The code tells this apart from a signature
  // that is present but wrong.
  auto unsignedReq = cli.Get(kObject.c_str(), {{"Date", HttpDateAt(now)}});
  ASSERT_TRUE(unsignedReq);
  EXPECT_EQ(unsignedReq->status, 403);
  EXPECT_EQ(nlohmann::json::parse(unsignedReq->body, nullptr, false).value("code", ""), "AccessDenied");
}

}  // namespace
