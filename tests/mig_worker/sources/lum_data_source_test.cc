// The LUM source against lum_emulator on 127.0.0.1: probe, storage classes,
// "SAME_AS_SOURCE" access control, whole and ranged reads, and the client
// shared with the destination.
#include <gtest/gtest.h>

#include <thread>

#include "lum_emulator/launcher.h"
#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/lum_data_source.h"
#include "utils/crypto_util/crypto_util.h"

namespace tarn::mig_worker {
namespace {

using lum_emulator::LumEmulatorProcess;

// The emulator is started with this pair and the tasks carry it, so both sides must use the same
// constants.
constexpr const char* kAk = "AK-src";
constexpr const char* kSk = "SK-src-secret";

// Gives the same bytes on every run from a fixed seed, so a shorter pattern is the beginning of a
// longer one. The replacement test builds on this.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    // The 32-bit wraparound is intended. The top byte is taken because the low byte of such a
    // generator repeats every 256 steps, and reads from shifted offsets could then look alike.
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Reads as many bytes as the body says it has. The check is an EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::string ReadAll(const ziv::Body& body) {
  std::string out;
  EXPECT_TRUE(ziv::ReadFull(*body.Stream(), static_cast<size_t>(body.Size()), out).ok());
  return out;
}

// Each test gets its own emulator, client cache and log. SetUp starts the emulator first, since
// its endpoint is needed to make the client.
class LumSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    emu_ = LumEmulatorProcess::Start(
        {std::string("--credentials=") + kAk + ":" + kSk, "--bucket=src", "--threads=16"}, &err);
    ASSERT_NE(emu_, nullptr) << err;
    sink_ = std::make_shared<log::MemorySink>();
    logger_.AddSink(sink_);
    env_ = SourceEnv{&logger_, &SystemClock(), &http_, &maps_};
    // Taken from the same cache that env_ hands to the sources, so a source with the same key and
    // endpoint finds this client.
    auto c = getLumClient(kAk, kSk, emu_->endpoint(), maps_);
    ASSERT_TRUE(c.ok()) << c.status().message();
    client_ = *c;
  }

  // A failed ASSERT in here ends only Put; the calling test goes on.
  void Put(const std::string& key, const std::string& bytes, ziv::lum::PutObjectArgs args = {}) {
    auto r = client_->PutObjectFromString("src", key, bytes, &args);
    ASSERT_TRUE(r.ok()) << key << ": " << r.error().ToString();
  }

  common::TaskInfo Task(const std::string& key, const std::string& dstAcl = "") const {
    common::TaskInfo t;
    t.SrcType = 8;
    t.SrcAk = kAk;
    t.SrcSk = kSk;
    t.SrcEndpoint = emu_->endpoint();
    t.SrcBucketName = "src";
    t.SrcObjectName = key;
    // Not a real class, so that a test can tell the task's text, passed through as
    // srcStorageClass, from the class the store reports in args.
    t.SrcStorageClass = "SOURCE_CLASS_TEXT";
    t.DstACL = dstAcl;
    return t;
  }

  // Members are destroyed in reverse order, so the emulator, declared first, goes last, after the
  // clients that talk to it.
  std::unique_ptr<LumEmulatorProcess> emu_;
  net::Client http_{WorkerHTTPOptions(2000)};
  ClientMaps maps_;
  log::Logger logger_;
  std::shared_ptr<log::MemorySink> sink_;
  SourceEnv env_;
  std::shared_ptr<ziv::lum::Client> client_;
};

TEST_F(LumSourceTest, ProbeAndReadsShareTheDestinationClient) {
  const std::string content = Pattern(200000);
  ziv::lum::PutObjectArgs put;
  put.ContentType = "image/png";
  put.CacheControl = "max-age=60";
  put.ContentDisposition = "inline";
  put.UserMeta = {{"owner", "alice"}};
  Put("a/obj", content, put);

  // Probed as the worker probes an object that goes in one PUT: the probe
  // reads it whole, and its bytes are the first whole read.
  common::TaskInfo task = Task("a/obj");
  task.ObjectSize = 200000;
  env_.probeBodyLimit = 200000;
  auto s = newDataSource(task, 21, env_);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(maps_.Size(), 1u) << "source and destination with one key share one client";
  auto again = getLumClient(kAk, kSk, emu_->endpoint(), maps_);
  EXPECT_EQ(again->get(), client_.get());

  SourceMeta meta = (*s)->getMeta();
  EXPECT_EQ(meta.srcStorageClass, "SOURCE_CLASS_TEXT");
  const ziv::lum::PutObjectArgs& a = *meta.args;
  EXPECT_EQ(a.ContentLength, 200000);
  EXPECT_EQ(a.ContentType, "image/png");
  EXPECT_EQ(a.CacheControl, "max-age=60");
  EXPECT_EQ(a.ContentDisposition, "inline");
  // The digest is the base64 of the 16 raw bytes, not of their hex text.
  EXPECT_EQ(a.ContentMD5, crypto_util::Base64Encode(crypto_util::Md5(content)));
  EXPECT_EQ(a.StorageClass, "STANDARD");
  EXPECT_TRUE(a.UserMeta.empty()) << "user metadata is not carried";
  EXPECT_TRUE(parseGMTToUnix((*s)->getLastModified()).ok()) << (*s)->getLastModified();

  // The probe's bytes, then (a retry) the store's.
  for (int read = 0; read < 2; ++read) {
    // The end of the range is inclusive: 0 to 199999 is 200000 bytes.
    auto whole = (*s)->getBodyStream({"", 0, 0, 199999, 200000});
    ASSERT_TRUE(whole.ok()) << whole.status().message();
    EXPECT_TRUE(ReadAll(*whole) == content);
    EXPECT_EQ(whole->ContentMD5(), a.ContentMD5);
  }

  constexpr int64_t kPart = 50000;
  std::vector<std::string> got(4);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      // Four threads read from one source at once, as getBodyStream must allow. For i = 2 this
      // asks for part 3, bytes 100000 to 149999. The index is captured by value because the loop
      // goes on changing it, and each thread writes only its own element of got.
      auto b = (*s)->getBodyStream({"up", i + 1, i * kPart, (i + 1) * kPart - 1, kPart});
      if (b.ok()) {
        got[i] = ReadAll(*b);
      } else {
        ADD_FAILURE() << b.status().message();
      }
    });
  }
  // All threads must be joined before got is read, and a std::thread destroyed while still
  // joinable ends the process.
  for (auto& w : workers) w.join();
  EXPECT_TRUE(got[0] + got[1] + got[2] + got[3] == content);

  // A missing object fails the probe.
  common::TaskInfo missing = Task("a/none");
  auto m = newDataSource(missing, 22, env_);
  ASSERT_FALSE(m.ok());
  bool logged = false;
  for (const std::string& msg : sink_->Messages()) {
    // The second argument of newDataSource is the id in the log line, here 22, and the line
    // repeats the text of the returned status.
    if (msg == "[logid:22] head object error: " + m.status().message()) logged = true;
  }
  EXPECT_TRUE(logged);
}

// Answers that are not the bytes of the probed object end as errors, never
// as content: the object replaced after the probe (its ETag changes), and a
// redirect (signed requests never follow one).
TEST_F(LumSourceTest, ReadsOfAnotherVersionOrPlaceFail) {
  const std::string content = Pattern(1000);
  const LumUploadInfo whole{"", 0, 0, 999, 1000};
  const LumUploadInfo part{"up", 1, 100, 199, 100};
  for (const LumUploadInfo& info : {whole, part}) {
    const std::string key = "replaced/" + std::to_string(info.partNumber);
    Put(key, content);
    common::TaskInfo task = Task(key);
    auto s = newDataSource(task, 1, env_);
    ASSERT_TRUE(s.ok()) << key << ": " << s.status().message();
    // The read works before the replacement, so the later refusal cannot come from the range or
    // the key.
    ASSERT_TRUE((*s)->getBodyStream(info).ok()) << key;
    // Pattern(999) equals the first 999 bytes of content, so only the last byte can differ. Bytes
    // 100 to 199 are the same in both versions: the part read can notice the change only by the
    // object's version, not by its size or data.
    Put(key, Pattern(999) + "x");  // same size, other bytes
    auto b = (*s)->getBodyStream(info);
    ASSERT_FALSE(b.ok()) << key;
    EXPECT_EQ(b.status().message(), "source object changed during migration") << key;
  }

  // A store that redirects every request: the 307 is neither followed nor read as bytes.
  std::string err;
  auto redirecting = LumEmulatorProcess::Start(
      {std::string("--credentials=") + kAk + ":" + kSk, "--bucket=src",
       "--redirect-to=" + emu_->endpoint()},
      &err);
  ASSERT_NE(redirecting, nullptr) << err;
  // The emulator that is redirected to does hold this key, so the failure is not that of a missing
  // object.
  common::TaskInfo task = Task("replaced/0");
  task.SrcEndpoint = redirecting->endpoint();
  // The probe itself is refused: a redirect's headers are not the object's.
  auto s = newDataSource(task, 1, env_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "unexpected http status: 307");
}

// The MAZ_ classes come out without their prefix. The source's ACL is taken over only when the
// task says SAME_AS_SOURCE: "cold" is stored as public-read but yields an empty CannedAcl, because
// its task asks for private.
TEST_F(LumSourceTest, StorageClassesAndAccessControl) {
  struct Case {
    std::string key, cls, acl, dstAcl;
    std::string wantClass, wantAcl, error;
  };
  const std::string thaw =
      "source storage class: ARCHIVE not allow download, it must be retrieved after thawing";
  const Case cases[] = {
      {"plain", "", "", "SAME_AS_SOURCE", "STANDARD", "", ""},  // no ACL of its own
      {"maz", "MAZ_STANDARD", "public-read", "SAME_AS_SOURCE", "STANDARD", "public-read", ""},
      {"ia", "MAZ_STANDARD_IA", "private", "SAME_AS_SOURCE", "STANDARD_IA", "private", ""},
      {"cold", "COLD", "public-read", "private", "COLD", "", ""},  // no query without SAME_AS_SOURCE
      {"archive", "ARCHIVE", "", "", "", "", thaw},
  };
  for (const Case& c : cases) {
    ziv::lum::PutObjectArgs put;
    put.StorageClass = c.cls;
    put.CannedAcl = c.acl;
    Put(c.key, "x", put);
    common::TaskInfo task = Task(c.key, c.dstAcl);
    auto s = newDataSource(task, 1, env_);
    if (!c.error.empty()) {
      // An archived object is already refused by the probe, before any read is tried.
      ASSERT_FALSE(s.ok()) << c.key;
      EXPECT_EQ(s.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.key << ": " << s.status().message();
    EXPECT_EQ((*s)->getMeta().args->StorageClass, c.wantClass) << c.key;
    EXPECT_EQ((*s)->getMeta().args->CannedAcl, c.wantAcl) << c.key;
  }

  common::TaskInfo wrongKey = Task("plain", "SAME_AS_SOURCE");
  wrongKey.SrcSk = "not-the-secret";
  auto refused = newDataSource(wrongKey, 2, env_);
  ASSERT_FALSE(refused.ok());
  // The store's refusal must be recognisable in the message, while the secret that was tried must
  // not appear in it.
  EXPECT_NE(refused.status().message().find("AccessDenied"), std::string::npos)
      << refused.status().message();
  EXPECT_EQ(refused.status().message().find("not-the-secret"), std::string::npos);
  // One client for the right secret and one for the wrong: the cache tells them apart by secret,
  // and the refused probe's client stays in it.
  EXPECT_EQ(maps_.Size(), 2u);
}

}  // namespace
}  // namespace tarn::mig_worker
