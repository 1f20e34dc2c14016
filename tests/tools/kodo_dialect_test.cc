// source_emulator's kodo dialect as a real process on 127.0.0.1, driven by
// raw requests signed with the checks' own signing steps (the checks are
// proven by the published vectors and by the vendor's client in
// tests/conformance): the stat record and its refusals at the management
// host, private downloads with ranges, digests and metadata at a bucket's
// download domain, and the refusals of a stale, wrong or altered address.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../agent/temp_dir.h"
#include "emulator_common/kodo_verify.h"
#include "launcher.h"
#include "net/http_client.h"

namespace {

namespace net = tarn::net;
using nlohmann::json;
using source_emulator::SourceEmulatorProcess;
using tools_common::KodoPrivateURL;
using tools_common::KodoSign;

constexpr const char* kAk = "kodo-ak";
constexpr const char* kSk = "kodo-sk/0123+456";

// UTC in the compact form, for example 20261215T103640Z.
std::string CompactDate(std::time_t t) {
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Turns standard Base64 into the URL-safe alphabet and leaves the '=' padding in place. An
// unconverted '/' would split an entry into two path segments.
std::string UrlSafe(std::string s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

class KodoDialectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path bucket = std::filesystem::path(dir_.path()) / "root" / "bkt";
    std::filesystem::create_directories(bucket / "d");
    // The bytes run 3, 10, 17 and so on, wrapping at 256. Since 7 is odd, no value returns within
    // 256 positions, so a range served from a slightly wrong offset cannot match by chance.
    for (int i = 0; i < 1000; ++i) data_ += static_cast<char>(i * 7 + 3);
    std::ofstream(bucket / "d/a b.bin", std::ios::binary) << data_;
    // The name holds characters that have a meaning in a URL. If the key were cut at its '?', the
    // request would reach the object "h" written next, whose different content would give the
    // mistake away.
    std::ofstream(bucket / "h?#%ü.bin", std::ios::binary) << "hostile";
    std::ofstream(bucket / "h", std::ios::binary) << "another object";
    // Only this object gets an entry; the other two show what is served without one.
    json meta = {{"bkt/d/a b.bin",
                  {{"storageClass", "2"}, {"contentType", "text/plain"}, {"userMeta", {{"origin", "lab"}}}}}};
    std::ofstream(dir_.path() + "/meta.json") << meta.dump();
    std::string err;
    emu_ = SourceEmulatorProcess::Start(
        dir_.path() + "/root",
        {"--dialect=kodo", std::string("--credentials=") + kAk + ":" + kSk, "--meta=" + dir_.path() + "/meta.json"},
        &err);
    // Stops the test here if the process did not start, since the helpers below dereference emu_.
    ASSERT_NE(emu_, nullptr) << err;
  }

  // Both addresses lead to the same port; the host name is what differs. The plain IP address is
  // the management host, and a name with the bucket as its first label is that bucket's download
  // domain.
  std::string RsHost() const { return "127.0.0.1:" + std::to_string(emu_->port()); }
  std::string Domain() const { return "http://bkt.localhost:" + std::to_string(emu_->port()); }

  // GET /stat/<entry> at the management host; sign: "qiniu", "qbox" or "".
  net::Response Stat(const std::string& entry, const std::string& sign, const std::string& secret = kSk,
                     const std::string& sentEntry = "") {
    // The path that gets signed. The URL below uses sentEntry when one is given, which lets a test
    // sign one entry and ask for another.
    const std::string path = "/stat/" + entry;
    net::Request req;
    req.url = "http://" + RsHost() + "/stat/" + (sentEntry.empty() ? entry : sentEntry);
    // Read once, because the same text must be both signed and sent.
    const std::string date = CompactDate(std::time(nullptr));
    if (sign == "qiniu") {
      tools_common::SignedRequest s;
      s.method = "GET";
      s.target = path;
      s.headers = {{"Host", RsHost()}, {"X-Qiniu-Date", date}};
      req.headers = {{"X-Qiniu-Date", date},
                     {"Authorization", std::string("Qiniu ") + kAk + ":" +
                                           KodoSign(secret, tools_common::KodoQiniuSigningText(s, RsHost()))}};
    } else if (sign == "qbox") {
      // This form signs only the path and a newline, so neither the host nor a date is covered.
      // Any other value of sign leaves the request without Authorization.
      req.headers = {{"Authorization", std::string("QBox ") + kAk + ":" + KodoSign(secret, path + "\n")}};
    }
    return Do(req);
  }

  net::Response Do(net::Request req) {
    req.bodyLimit = 1 << 20;
    auto r = http_.Do(req);
    // A transport error is recorded as a failure and an empty response is returned, so callers can
    // go on to compare fields. An ASSERT would not compile here, because the function returns a
    // value.
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : net::Response{};
  }

  net::Response Get(const std::string& url, const std::string& range = "") {
    net::Request req;
    req.url = url;
    if (!range.empty()) req.headers = {{"Range", range}};
    return Do(req);
  }

  static std::string ErrorText(const net::Response& r) {
    const json doc = json::parse(r.body, nullptr, false);
    // The placeholder makes a missing error text fail the caller's prefix comparison with a
    // readable value instead of throwing.
    return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : "<no JSON error>";
  }

  // Declared before emu_, so the directory is still there when the process handle is destroyed.
  tarn::testutil::TempDir dir_;
  std::string data_;
  std::unique_ptr<SourceEmulatorProcess> emu_;
  net::Client http_;
};

// The EncodedEntryURI of "bucket:key".
std::string Entry(const std::string& bucketAndKey) { return UrlSafe(tools_common::Base64Encode(bucketAndKey)); }

TEST_F(KodoDialectTest, StatAnswersAndRefusals) {
  // Both signature forms must lead to the same record.
  for (const char* form : {"qiniu", "qbox"}) {
    const net::Response r = Stat(Entry("bkt:d/a b.bin"), form);
    ASSERT_EQ(r.status, 200) << form << ": " << r.body;
    const json doc = json::parse(r.body);
    EXPECT_EQ(doc["fsize"], 1000);
    // A number in the answer, although the meta file gives the storage class as the string "2".
    EXPECT_EQ(doc["type"], 2);
    EXPECT_EQ(doc["mimeType"], "text/plain");
    // Hex form, two characters for each of the 16 bytes; the download headers carry Base64
    // instead.
    EXPECT_EQ(doc["md5"].get<std::string>().size(), 32u);
    // The bound is one billion seconds, a moment in 2001, times ten million ticks per second. A
    // time given in seconds, milliseconds or microseconds would fall short of it.
    EXPECT_GT(doc["putTime"].get<int64_t>(), int64_t{1'000'000'000} * 10'000'000);
  }
  // An object without a meta entry is a standard file.
  EXPECT_EQ(json::parse(Stat(Entry("bkt:h"), "qiniu").body)["type"], 0);

  // Holds the answer itself, so the requests are sent while the table is being built and the loop
  // afterwards only compares.
  struct Case {
    const char* what;
    net::Response got;
    int status;
    std::string error;  // the start of the JSON error text
  };
  const Case cases[] = {
      {"not signed", Stat(Entry("bkt:d/a b.bin"), ""), 401, "the request is not signed"},
      {"wrong secret", Stat(Entry("bkt:d/a b.bin"), "qiniu", "other"), 401, "the Qiniu signature does not match"},
      {"wrong secret, QBox", Stat(Entry("bkt:d/a b.bin"), "qbox", "other"), 401, "the QBox signature"},
      {"another entry sent than signed", Stat(Entry("bkt:d/a b.bin"), "qiniu", kSk, Entry("bkt:h")), 401,
       "the Qiniu signature does not match"},
      {"no such file", Stat(Entry("bkt:d/none"), "qiniu"), 612, "no such file or directory"},
      {"no such bucket", Stat(Entry("nob:d/a b.bin"), "qiniu"), 631, "no such bucket"},
      {"not an entry", Stat("not*base64", "qiniu"), 400, "invalid EncodedEntryURI"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.what << ": " << c.got.body;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message may change freely.
    EXPECT_EQ(ErrorText(c.got).rfind(c.error, 0), 0u) << c.what << ": " << c.got.body;
    // No refusal may repeat the secret key to the caller.
    EXPECT_EQ(c.got.body.find(kSk), std::string::npos) << c.what;
  }
}

TEST_F(KodoDialectTest, PrivateDownloads) {
  // An absolute time in Unix seconds, ten minutes ahead, so that the addresses made from it stay
  // valid for the whole test.
  const int64_t deadline = std::time(nullptr) + 600;
  const std::string url = KodoPrivateURL(Domain() + "/d/a%20b.bin", kAk, kSk, deadline);

  net::Response whole = Get(url);
  ASSERT_EQ(whole.status, 200) << whole.body;
  // Compared inside EXPECT_TRUE so that a failure does not print a thousand binary bytes.
  EXPECT_TRUE(whole.body == data_);
  const std::string md5 = whole.headers.Get("Content-Md5");
  // The Base64 length of a 16-byte digest.
  EXPECT_EQ(md5.size(), 24u);
  EXPECT_EQ(whole.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(whole.headers.Get("X-Qn-Meta-origin"), "lab");
  EXPECT_FALSE(whole.headers.Get("ETag").empty());

  // A partial answer's digest covers the bytes it carries.
  net::Response part = Get(url, "bytes=10-19");
  ASSERT_EQ(part.status, 206);
  // The range includes both ends, so 10-19 is ten bytes starting at offset 10.
  EXPECT_TRUE(part.body == data_.substr(10, 10));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 10-19/1000");
  EXPECT_NE(part.headers.Get("Content-Md5"), md5);
  // Asking for the same range again must give the same digest.
  EXPECT_EQ(part.headers.Get("Content-Md5"), Get(url, "bytes=10-19").headers.Get("Content-Md5"));

  // A key with ? # % and non-ASCII bytes, encoded; a raw "?" would name
  // another object ("h") with a query of its own, which is refused.
  net::Response hostile = Get(KodoPrivateURL(Domain() + "/h%3F%23%25%C3%BC.bin", kAk, kSk, deadline));
  ASSERT_EQ(hostile.status, 200) << hostile.body;
  EXPECT_EQ(hostile.body, "hostile");
  EXPECT_EQ(Get(KodoPrivateURL(Domain() + "/h?x.bin", kAk, kSk, deadline)).status, 400);

  struct Case {
    const char* what;
    std::string url;
    int status;
    std::string error;
  };
  // Signed with the right key for a deadline five seconds ago, so its age is the only thing wrong
  // with it.
  const std::string past = KodoPrivateURL(Domain() + "/d/a%20b.bin", kAk, kSk, std::time(nullptr) - 5);
  // Most rows start from a good address and break one thing. The altered key is edited in a copy
  // of url, from "a%20b" to "a%20c", and keeps the token made for the first name; "no such object"
  // has a fitting token, so its 404 is about the key.
  const Case cases[] = {
      {"deadline past", past, 401, "the download token is out of date"},
      {"wrong secret", KodoPrivateURL(Domain() + "/d/a%20b.bin", kAk, "other", deadline), 401,
       "the download token does not match"},
      {"another key than signed", std::string(url).replace(url.find("a%20b"), 5, "a%20c"), 401,
       "the download token does not match"},
      {"no token", Domain() + "/d/a%20b.bin?e=" + std::to_string(deadline), 401, "the address carries no"},
      {"an extra parameter", url + "&x=1", 400, "a private download address has exactly"},
      {"no such object", KodoPrivateURL(Domain() + "/d/none", kAk, kSk, deadline), 404, "Document not found"},
  };
  for (const Case& c : cases) {
    // Here the requests are sent one by one in the loop, since the table holds only addresses.
    const net::Response r = Get(c.url);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(ErrorText(r).rfind(c.error, 0), 0u) << c.what << ": " << r.body;
  }
}

}  // namespace
