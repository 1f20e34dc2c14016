// The HTTP-URL source against source_emulator on 127.0.0.1: probe, whole and
// ranged reads, and the ways a URL's server misbehaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "../../agent/temp_dir.h"
#include "launcher.h"
#include "mig_worker/sources/data_source.h"
#include "mig_worker/sources/http_data_source.h"
#include "utils/crypto_util/crypto_util.h"

namespace tarn::mig_worker {
namespace {

using source_emulator::SourceEmulatorProcess;

std::string Md5Of(std::string_view s) { return crypto_util::Base64Encode(crypto_util::Md5(s)); }

std::string ReadAll(const ziv::Body& body) {
  std::string out;
  EXPECT_TRUE(ziv::ReadFull(*body.Stream(), static_cast<size_t>(body.Size()), out).ok());
  return out;
}

class HTTPSourceTest : public ::testing::Test {
 protected:
  static constexpr int64_t kSize = 300000;

  void SetUp() override {
    std::mt19937 rng(11);
    content_.resize(kSize);
    for (char& c : content_) c = static_cast<char>(rng());
    std::ofstream(dir_.Join("obj.bin"), std::ios::binary) << content_;
    std::string error;
    emu_ = SourceEmulatorProcess::Start(dir_.path(), {}, &error);
    ASSERT_NE(emu_, nullptr) << error;
    sink_ = std::make_shared<log::MemorySink>();
    logger_.AddSink(sink_);
    env_ = SourceEnv{&logger_, &clock_, &http_, &maps_};
  }

  common::TaskInfo Task(const std::string& pathAndQuery) const {
    common::TaskInfo t;
    t.SrcType = common::kSrcTypeHTTP;
    t.SrcObjectURL = emu_->baseURL() + pathAndQuery;
    t.SrcObjectName = "obj.bin";
    t.DstACL = "SAME_AS_SOURCE";
    t.ObjectSize = 12345;  // what the list said; the server's answer replaces it
    return t;
  }

  bool Logged(const std::string& text) const {
    for (const std::string& m : sink_->Messages()) {
      if (m == text) return true;
    }
    return false;
  }

  testutil::TempDir dir_;
  std::string content_;
  std::unique_ptr<SourceEmulatorProcess> emu_;
  FakeClock clock_;
  net::Client http_{WorkerHTTPOptions(2000)};
  ClientMaps maps_;
  log::Logger logger_;
  std::shared_ptr<log::MemorySink> sink_;
  SourceEnv env_;
};

TEST_F(HTTPSourceTest, ProbeThenWholeAndConcurrentRangedReads) {
  common::TaskInfo task = Task("/obj.bin?X-Signature=s3cr3t");
  auto s = newDataSource(task, 9, env_);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(task.ObjectSize, kSize);
  SourceMeta meta = (*s)->getMeta();
  EXPECT_EQ(meta.srcStorageClass, "unknown");
  EXPECT_EQ(meta.args->ContentLength, kSize);
  EXPECT_EQ(meta.args->ContentMD5, Md5Of(content_));
  EXPECT_TRUE(meta.args->ContentType.empty());
  EXPECT_TRUE(meta.args->StorageClass.empty());
  EXPECT_TRUE(meta.args->CannedAcl.empty()) << "HTTP never sets an ACL";
  EXPECT_TRUE(parseGMTToUnix((*s)->getLastModified()).ok()) << (*s)->getLastModified();
  EXPECT_TRUE(Logged("[logid:9] object url is " + emu_->baseURL() +
                     "/obj.bin,  object name is obj.bin"));
  EXPECT_TRUE(Logged("[logid:9] res.contentlenth:300000"));
  for (const std::string& m : sink_->Messages()) EXPECT_EQ(m.find("s3cr3t"), std::string::npos);

  auto whole = (*s)->getBodyStream({"", 0, 0, kSize - 1, kSize});
  ASSERT_TRUE(whole.ok()) << whole.status().message();
  EXPECT_EQ(whole->ContentMD5(), Md5Of(content_));
  EXPECT_TRUE(ReadAll(*whole) == content_);

  constexpr int64_t kPart = 65536;
  const int parts = static_cast<int>((kSize + kPart - 1) / kPart);
  std::vector<std::string> got(parts);
  std::vector<std::thread> workers;
  for (int i = 0; i < parts; ++i) {
    workers.emplace_back([&, i] {
      const int64_t start = i * kPart;
      const int64_t end = std::min(kSize, start + kPart) - 1;
      auto b = (*s)->getBodyStream({"upload-1", i + 1, start, end, end - start + 1});
      if (b.ok()) {
        got[i] = ReadAll(*b);
        EXPECT_EQ(b->ContentMD5(), Md5Of(got[i]));
      } else {
        ADD_FAILURE() << b.status().message();
      }
    });
  }
  for (auto& w : workers) w.join();
  std::string joined;
  for (const auto& g : got) joined += g;
  EXPECT_TRUE(joined == content_);
}

// An object that goes in one PUT is read once: the probe's own body serves
// the first whole read. The source here serves the object replaced from its
// second request on, so any second GET shows as a changed object.
TEST_F(HTTPSourceTest, TheProbeBodyServesTheFirstWholeRead) {
  struct Case {
    int64_t keep;           // SourceEnv::probeBodyLimit
    bool firstReadIsProbe;  // the first whole read needs no request
  };
  const Case cases[] = {{kSize, true}, {kSize - 1, false}, {0, false}};
  const LumUploadInfo whole{"", 0, 0, kSize - 1, kSize};
  for (const Case& c : cases) {
    env_.probeBodyLimit = c.keep;
    // The emulator counts requests per object: each case reads its own copy.
    const std::string name = "keep" + std::to_string(c.keep) + ".bin";
    std::ofstream(dir_.Join(name), std::ios::binary) << content_;
    common::TaskInfo task = Task("/~change-after=1/" + name);
    auto s = newDataSource(task, 1, env_);
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(task.ObjectSize, kSize);
    EXPECT_EQ((*s)->getMeta().args->ContentMD5, Md5Of(content_));
    // A part read never takes the probe's bytes.
    auto part = (*s)->getBodyStream({"u", 1, 0, 9, 10});
    ASSERT_FALSE(part.ok());
    EXPECT_EQ(part.status().message(), "source object changed during migration");
    auto first = (*s)->getBodyStream(whole);
    if (c.firstReadIsProbe) {
      ASSERT_TRUE(first.ok()) << first.status().message();
      EXPECT_EQ(first->Size(), kSize);
      EXPECT_EQ(first->ContentMD5(), Md5Of(content_));
      EXPECT_TRUE(ReadAll(*first) == content_);
    } else {
      ASSERT_FALSE(first.ok()) << "keep " << c.keep;
      EXPECT_EQ(first.status().message(), "source object changed during migration");
    }
    // A later whole read (another attempt) asks the source again.
    auto again = (*s)->getBodyStream(whole);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.status().message(), "source object changed during migration");
  }
}

TEST_F(HTTPSourceTest, ReadsThatMustFail) {
  struct Case {
    std::string path;
    LumUploadInfo info;  // contentLength -2: the probed length
    std::string error;   // exact, or a prefix when it ends in "*"
  };
  const std::string size = std::to_string(kSize);
  const Case cases[] = {
      // A server that ignores Range sends the whole object: refused before its body is read.
      {"/~ignore-range/obj.bin", {"u", 1, 0, 999, 1000},
       "get body stream size: " + size + " not match the actual content length: 1000"},
      // The same without a declared length: a 200 is no answer to a range.
      {"/~ignore-range,no-length/obj.bin", {"u", 1, 0, 999, 1000},
       "http GET privateAccessURL error: unexpected http status: 200 for a range request"},
      // No declared length: the whole read cannot match -1.
      {"/~no-length/obj.bin", {"", 0, 0, 0, -2},
       "get body stream size: " + size + " not match the actual content length: -1"},
      // A body shorter than declared, and a connection dropped mid-body.
      {"/~length-delta=10/obj.bin", {"", 0, 0, 0, -2}, "init bodyStream error: *"},
      {"/~drop-after=1000/obj.bin", {"", 0, 0, 0, -2}, "init bodyStream error: *"},
  };
  // The same outcome whether the probe keeps its body or not: a probe body
  // that is not exactly the object is dropped and the read asks again.
  const std::vector<std::pair<Case, int64_t>> runs = [&] {
    std::vector<std::pair<Case, int64_t>> out;
    for (const Case& c : cases) {
      for (const int64_t keep : {int64_t{0}, 2 * kSize}) out.emplace_back(c, keep);
    }
    return out;
  }();
  for (const auto& [c, keep] : runs) {
    env_.probeBodyLimit = keep;
    common::TaskInfo task = Task(c.path);
    auto s = newDataSource(task, 1, env_);
    ASSERT_TRUE(s.ok()) << c.path << ": " << s.status().message();
    LumUploadInfo info = c.info;
    if (info.contentLength == -2) info.contentLength = task.ObjectSize;
    auto b = (*s)->getBodyStream(info);
    ASSERT_FALSE(b.ok()) << c.path;
    const std::string& msg = b.status().message();
    const size_t star = c.error.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(msg, c.error) << c.path << " keep " << keep;
    } else {
      EXPECT_EQ(msg.substr(0, star), c.error.substr(0, star)) << c.path << ": " << msg;
      EXPECT_TRUE(msg.size() >= c.error.size() - star - 1 &&
                  msg.compare(msg.size() - (c.error.size() - star - 1), std::string::npos,
                              c.error.substr(star + 1)) == 0)
          << c.path << ": " << msg;
    }
  }
  env_.probeBodyLimit = 0;
  // Ranged reads of an undeclared length are fine when the range is honoured.
  common::TaskInfo task = Task("/~no-length/obj.bin");
  auto s = newDataSource(task, 1, env_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(task.ObjectSize, -1);
  EXPECT_EQ((*s)->getMeta().args->ContentLength, -1);
  auto b = (*s)->getBodyStream({"u", 3, 100, 199, 100});
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_TRUE(ReadAll(*b) == content_.substr(100, 100));
}

TEST_F(HTTPSourceTest, ErrorAnswersAreNeverContent) {
  // Probes.
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/missing.bin", "source object: obj.bin not exits"},
      {"/~status=403/obj.bin", "source object: obj.bin get http status: 403"},
      {"/~status=500/obj.bin", "source object: obj.bin get http status: 500"},
  };
  for (const Case& c : cases) {
    common::TaskInfo task = Task(c.path);
    auto s = newDataSource(task, 3, env_);
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.status().message(), c.error);
    EXPECT_TRUE(Logged("[logid:3] " + c.error)) << c.path;
    EXPECT_EQ(task.ObjectSize, 12345) << "a failed probe leaves the task as it was";
  }
  EXPECT_EQ(clock_.Sleeps().size(), 2u) << "the 500 was tried three times";

  // A burst of 503 answers is ridden out by the probe.
  common::TaskInfo burst = Task("/~fail-first=2/obj.bin");
  auto ok = newDataSource(burst, 4, env_);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(burst.ObjectSize, kSize);

  // Reads: the object disappears, then is replaced by a link out of the root (403).
  common::TaskInfo task = Task("/obj.bin");
  auto s = newDataSource(task, 5, env_);
  ASSERT_TRUE(s.ok());
  const LumUploadInfo whole{"", 0, 0, kSize - 1, kSize};
  ASSERT_EQ(unlink(dir_.Join("obj.bin").c_str()), 0);
  auto gone = (*s)->getBodyStream(whole);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.status().message(), "source object: obj.bin not exits");
  ASSERT_EQ(symlink("/etc/hostname", dir_.Join("obj.bin").c_str()), 0);
  auto refused = (*s)->getBodyStream(whole);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(),
            "http GET privateAccessURL error: unexpected http status: 403");
}

// Answers of the right length that are still not the bytes asked for: a
// whole object for a range, another range, another version of the object.
TEST_F(HTTPSourceTest, ReadRulesAreKept) {
  struct Case {
    std::string path;
    LumUploadInfo info;
    std::string error;  // a prefix when it ends in "*"
  };
  const Case cases[] = {
      {"/~ignore-range/obj.bin", {"u", 1, 0, kSize - 1, kSize},
       "http GET privateAccessURL error: unexpected http status: 200 for a range request"},
      {"/~wrong-content-range/obj.bin", {"u", 1, 100, 199, 100},
       "http GET privateAccessURL error: unexpected Content-Range \"bytes 101-200/300000\", "
       "asked for bytes 100-199"},
      // Replaced after the probe: the Last-Modified of the read differs.
      {"/~change-after=1/obj.bin", {"", 0, 0, kSize - 1, kSize},
       "source object changed during migration"},
      {"/~change-after=1/copy.bin", {"u", 2, 0, 9, 10}, "source object changed during migration"},
  };
  std::ofstream(dir_.Join("copy.bin"), std::ios::binary) << content_;
  for (const Case& c : cases) {
    common::TaskInfo task = Task(c.path);
    auto s = newDataSource(task, 1, env_);
    ASSERT_TRUE(s.ok()) << c.path << ": " << s.status().message();
    auto b = (*s)->getBodyStream(c.info);
    ASSERT_FALSE(b.ok()) << c.path << " " << c.info.uploadID;
    EXPECT_EQ(b.status().message(), c.error) << c.path << " " << c.info.uploadID;
  }

  // The file rewritten on disk between the probe and a part read.
  common::TaskInfo task = Task("/obj.bin");
  auto s = newDataSource(task, 1, env_);
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_TRUE((*s)->getBodyStream({"u", 1, 0, 9, 10}).ok());
  std::string rewritten = content_;
  rewritten[0] ^= 1;
  std::ofstream(dir_.Join("obj.bin"), std::ios::binary | std::ios::trunc) << rewritten;
  const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.Join("obj.bin").c_str(), times, 0), 0);
  auto changed = (*s)->getBodyStream({"u", 1, 0, 9, 10});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.status().message(), "source object changed during migration");
}

TEST_F(HTTPSourceTest, UnusableAddresses) {
  common::TaskInfo bad = Task("");
  bad.SrcObjectURL = "ftp://127.0.0.1/obj.bin";
  auto s = newDataSource(bad, 6, env_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Logged("[logid:6] new http request error: " + s.status().message()));

  // Nothing listens on the port any more.
  common::TaskInfo down = Task("/obj.bin");
  emu_.reset();
  auto d = newDataSource(down, 7, env_);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(Logged("[logid:7] Do http request error: " + d.status().message()));
  EXPECT_TRUE(clock_.Sleeps().empty());
}

}  // namespace
}  // namespace tarn::mig_worker
