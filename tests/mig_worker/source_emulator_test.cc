// source_emulator's HTTP dialect as a real process on 127.0.0.1, read through
// plain libcurl handles with the worker's client settings.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "../agent/temp_dir.h"
#include "launcher.h"
#include "mig_worker/util.h"
#include "utils/crypto_util/crypto_util.h"
#include "utils/strings.h"

namespace tarn::mig_worker {
namespace {

using source_emulator::SourceEmulatorProcess;

// Fetch fills one of these per request. A transfer that breaks off midway still leaves its status,
// headers and the bytes that did arrive, so a test can check a failed code and a partial body
// together. declaredLength stays -1 when the answer names no length.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  curl_off_t declaredLength = -1;
  // Number of new connections libcurl opened for this transfer; 0 means an earlier one was reused.
  long connects = 0;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// libcurl may hand over a body in many pieces, so each is appended. Returning any count other than
// size * n would abort the transfer with a write error.
size_t OnBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  std::string_view line(p, size * n);
  const size_t colon = line.find(':');
  // The status line and the blank line that ends the headers have no colon and are skipped.
  // Splitting at the first colon keeps a value such as "Tue, 10 Mar 2020 08:05:09 GMT" whole, and
  // a repeated name keeps its last value.
  if (colon != std::string_view::npos) {
    (*static_cast<std::map<std::string, std::string>*>(user))[ToLower(line.substr(0, colon))] =
        std::string(TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;

// A handle with the plain-client settings: short connect limit, redirects
// followed, http and https only.
CurlEasyPtr NewHandle() {
  CurlEasyPtr h(curl_easy_init());
  if (!h) return h;
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  return h;
}

// One request on `handle` (reused between calls when given).
Reply Fetch(const std::string& url, const std::string& range = "", bool head = false,
            CURL* handle = nullptr) {
  // Owns the handle made for a single call and frees it on return; a handle passed in stays with
  // the caller, along with its open connection.
  CurlEasyPtr own;
  if (handle == nullptr) {
    own = NewHandle();
    handle = own.get();
  }
  Reply r;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Without this libcurl would resolve the dots in "/d/../../etc/passwd" before sending, and the
  // emulator would never see the path it has to refuse.
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  // Options stick to a reused handle, so this one and the range are set on each call, also to
  // their neutral values.
  curl_easy_setopt(handle, CURLOPT_NOBODY, head ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  // The handle keeps this pointer after Fetch returns, when r is gone. A reused handle must
  // therefore go through Fetch again, which replaces both data pointers before it performs.
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(handle, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  r.code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &r.declaredLength);
  curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &r.connects);
  return r;
}

class SourceEmulatorTest : public ::testing::Test {
 protected:
  static constexpr int64_t kMtime = 1583827509;  // Tue, 10 Mar 2020 08:05:09 GMT

  void SetUp() override {
    // The fixed seed gives the same bytes on every run, and random bytes make a slice taken at a
    // wrong offset show up as a mismatch.
    std::mt19937 rng(7);
    content_.resize(300000);
    for (char& c : content_) c = static_cast<char>(rng());
    // The directory has to exist before Put, because ofstream does not create parent directories.
    mkdir(dir_.Join("d").c_str(), 0755);
    Put("d/obj.bin", content_);
    Put("empty", "");
    std::string error;
    emu_ = SourceEmulatorProcess::Start(dir_.path(), {}, &error);
    ASSERT_NE(emu_, nullptr) << error;
  }

  void Put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Join(name);
    // The temporary stream is flushed and closed at the end of this statement, before the time is
    // set below. A stream still open could write later and move the modification time away from
    // kMtime.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  std::string Url(const std::string& pathAndQuery) const { return emu_->baseURL() + pathAndQuery; }

  testutil::TempDir dir_;
  std::string content_;
  // Declared after dir_ and so destroyed before it: the emulator handle goes first, the directory
  // it serves last.
  std::unique_ptr<SourceEmulatorProcess> emu_;
};

TEST_F(SourceEmulatorTest, WholeObjectWithLengthDateAndDigest) {
  const Reply r = Fetch(Url("/d/obj.bin"));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content_);
  EXPECT_EQ(r.declaredLength, 300000);
  EXPECT_EQ(r.Header("last-modified"), "Tue, 10 Mar 2020 08:05:09 GMT");
  EXPECT_EQ(*parseGMTToUnix(r.Header("last-modified")), kMtime);
  EXPECT_EQ(r.Header("content-md5"), crypto_util::Base64Encode(crypto_util::Md5(content_)));

  // A HEAD answer declares the object's full length while carrying no body.
  const Reply head = Fetch(Url("/d/obj.bin"), "", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.declaredLength, 300000);
  EXPECT_TRUE(head.body.empty());

  // An object without bytes still declares length 0 and carries a digest, rather than leaving the
  // headers out.
  const Reply empty = Fetch(Url("/empty"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.declaredLength, 0);
  EXPECT_EQ(empty.Header("content-md5"), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST_F(SourceEmulatorTest, SingleRangesAndTheSwitchThatIgnoresThem) {
  struct Case {
    std::string range;
    int64_t start, length;
  };
  // Both ends of a range are inclusive, so 1000-1999 is 1000 bytes. An end past the object is
  // clipped: 299990-400000 yields 300000 - 299990 = 10 bytes. "-5" asks for the last five, which
  // start at 300000 - 5 = 299995.
  const Case cases[] = {{"0-0", 0, 1},
                        {"1000-1999", 1000, 1000},
                        {"299990-400000", 299990, 10},
                        {"299000-", 299000, 1000},
                        {"-5", 299995, 5}};
  for (const Case& c : cases) {
    const Reply r = Fetch(Url("/d/obj.bin"), c.range);
    EXPECT_EQ(r.status, 206) << c.range;
    EXPECT_EQ(r.body, content_.substr(c.start, c.length)) << c.range;
    EXPECT_EQ(r.Header("content-range"), "bytes " + std::to_string(c.start) + "-" +
                                             std::to_string(c.start + c.length - 1) + "/300000");
    EXPECT_EQ(r.Header("content-md5"), "") << "a part is not the object";
  }
  // The last byte is at 299999, so a range starting at 300000 has nothing to return, and the 416
  // names the total size instead.
  const Reply beyond = Fetch(Url("/d/obj.bin"), "300000-300001");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("content-range"), "bytes */300000");

  // The same switch can be given in the query or as a "/~" path prefix.
  for (const std::string url : {"/d/obj.bin?emu=ignore-range", "/~ignore-range/d/obj.bin"}) {
    const Reply r = Fetch(Url(url), "1000-1999");
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.body, content_) << url;
  }
}

TEST_F(SourceEmulatorTest, BodyShapingSwitches) {
  struct Case {
    std::string url;
    CURLcode code;
    curl_off_t declared;
    std::string body;
  };
  // A declared length 10 too small ends cleanly, since libcurl stops reading at 299990. One 10 too
  // large makes it wait for bytes that never come, hence CURLE_PARTIAL_FILE with the whole object
  // received. "%3D" is an encoded "=", so the switch must be decoded before it is parsed.
  const Case cases[] = {
      {"/~no-length/d/obj.bin", CURLE_OK, -1, content_},
      {"/d/obj.bin?emu=no-length,drop-after=1000", CURLE_PARTIAL_FILE, -1, content_.substr(0, 1000)},
      {"/d/obj.bin?emu=length-delta%3D-10", CURLE_OK, 299990, content_.substr(0, 299990)},
      {"/d/obj.bin?emu=length-delta=10", CURLE_PARTIAL_FILE, 300010, content_},
      {"/d/obj.bin?emu=drop-after=70000", CURLE_PARTIAL_FILE, 300000, content_.substr(0, 70000)},
      {"/d/obj.bin?emu=delay-ms=50,rate=2000000", CURLE_OK, 300000, content_},
  };
  for (const Case& c : cases) {
    const Reply r = Fetch(Url(c.url));
    EXPECT_EQ(r.code, c.code) << c.url;
    EXPECT_EQ(r.declaredLength, c.declared) << c.url;
    EXPECT_EQ(r.body.size(), c.body.size()) << c.url;
    // Comparing inside EXPECT_TRUE keeps a failure from printing up to 300000 random bytes; the
    // size check above gives the readable hint.
    EXPECT_TRUE(r.body == c.body) << c.url;
  }
  const Reply ranged = Fetch(Url("/~no-length/d/obj.bin"), "10-19");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.declaredLength, -1);
  EXPECT_EQ(ranged.body, content_.substr(10, 10));
}

TEST_F(SourceEmulatorTest, ErrorStatusesAnswerWithAnErrorPage) {
  struct Case {
    std::string url;
    long status;
  };
  // A directory is answered like a missing object, a path that climbs out of the root gets 403,
  // and an unknown switch gets 400 rather than being ignored.
  const Case cases[] = {
      {"/d/missing.bin", 404},
      {"/d", 404},
      {"/d/../../etc/passwd", 403},
      {"/d/obj.bin?emu=status=403", 403},
      {"/~status=500/d/obj.bin", 500},
      {"/d/obj.bin?emu=status=503", 503},
      {"/d/obj.bin?emu=bogus", 400},
  };
  for (const Case& c : cases) {
    const Reply r = Fetch(Url(c.url));
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_NE(r.body, content_) << c.url;
    EXPECT_NE(r.body.find("<html>"), std::string::npos) << c.url;
  }
}

TEST_F(SourceEmulatorTest, FailureBurstIsCountedPerObject) {
  Put("other.bin", "other");
  std::vector<long> seen;
  // The first two requests fail with the default 503 and the third gets through.
  for (int i = 0; i < 3; ++i) seen.push_back(Fetch(Url("/d/obj.bin?emu=fail-first=2")).status);
  EXPECT_EQ(seen, (std::vector<long>{503, 503, 200}));
  // obj.bin has already used up its failures, yet other.bin still fails once: the count belongs to
  // the object, not to the process.
  EXPECT_EQ(Fetch(Url("/other.bin?emu=fail-first=1,fault-status=502")).status, 502);
  EXPECT_EQ(Fetch(Url("/other.bin?emu=fail-first=1,fault-status=502")).body, "other");
}

TEST_F(SourceEmulatorTest, RunFlagsApplyToEveryRequestAndRequestsCanAddMore) {
  std::string error;
  // A second emulator over the same directory, started with its own flags; requests must use its
  // base URL, since Url() points at the fixture's.
  auto emu = SourceEmulatorProcess::Start(dir_.path(), {"--no-md5", "--ignore-range"}, &error);
  ASSERT_NE(emu, nullptr) << error;
  const Reply r = Fetch(emu->baseURL() + "/d/obj.bin", "0-9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content_);
  EXPECT_EQ(r.Header("content-md5"), "");
  EXPECT_EQ(r.Header("last-modified"), "Tue, 10 Mar 2020 08:05:09 GMT");
  EXPECT_EQ(Fetch(emu->baseURL() + "/d/obj.bin?emu=no-last-modified").Header("last-modified"), "");

  // A missing directory or an unknown flag makes Start return null instead of a process that
  // answers with errors.
  EXPECT_EQ(SourceEmulatorProcess::Start(dir_.Join("nope"), {}, &error), nullptr);
  EXPECT_EQ(SourceEmulatorProcess::Start(dir_.path(), {"--unknown"}, &error), nullptr);
}

TEST_F(SourceEmulatorTest, ConnectionsAreKeptAliveForTheWorkersPool) {
  // The worker's client keeps connections alive and reuses them: the
  // emulator serves a second request on the first one's connection.
  CurlEasyPtr h = NewHandle();
  ASSERT_NE(h, nullptr);
  // libcurl keeps open connections in the easy handle, so reuse can be seen only when both calls
  // share h.
  const Reply first = Fetch(Url("/d/obj.bin"), "0-9", false, h.get());
  const Reply second = Fetch(Url("/d/obj.bin"), "10-19", false, h.get());
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(second.status, 206);
  EXPECT_EQ(first.connects, 1);
  EXPECT_EQ(second.connects, 0);  // the first connection was reused
  EXPECT_EQ(second.body, content_.substr(10, 10));

  // Only http and https are spoken.
  const Reply file = Fetch("file:///etc/hostname");
  EXPECT_EQ(file.code, CURLE_UNSUPPORTED_PROTOCOL);
}

}  // namespace
}  // namespace tarn::mig_worker
