// Shared pieces of the source adapters' tests against source_emulator: a
// fixture that lays objects out under ROOT/<bucket>/<key> with their --meta
// record, starts the emulator in one store's dialect and builds the SourceEnv
// (logger with a captured log, ClientMaps, net::Client) the adapters probe
// with; the payload generator, the read requests, the hostile names, the
// faulty objects and the read-back check every store's test repeats.
//
// Threads: the test's own thread only (the emulator is a child process).
#ifndef TARN_TESTS_MIG_WORKER_SOURCES_SOURCE_EMULATOR_FIXTURE_H_
#define TARN_TESTS_MIG_WORKER_SOURCES_SOURCE_EMULATOR_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "../../agent/temp_dir.h"
#include "log/logger.h"
#include "mig_worker/sources/data_source.h"
#include "source_emulator/launcher.h"
#include "utils/crypto_util/crypto_util.h"
#include "ziv_sdk/ziv/stream.h"

namespace tarn::mig_worker::source_test {

using json = nlohmann::json;

inline constexpr const char* kAk = "test-ak";
inline constexpr const char* kSk = "test-sk/0123+456789";

// n bytes of every value, the same for the same seed.
inline std::string Payload(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A read of the whole object of n bytes, and one of bytes first..last as a part.
inline LumUploadInfo Whole(int64_t n) { return LumUploadInfo{"", 0, 0, 0, n}; }
inline LumUploadInfo Part(int64_t first, int64_t last) {
  return LumUploadInfo{"upload-1", 1, first, last, last - first + 1};
}

// Names that signing and addressing must carry through untouched.
inline const std::vector<std::string>& HostileKeys() {
  static const std::vector<std::string> keys = {"plain.bin", "h/a b+c%d?e#f \xc3\xbc.bin",
                                                "h/x/./y/../z.bin", "h//double.bin",
                                                "~t*i(l)d'e!.bin"};
  return keys;
}

// The metadata every store reports for an object of size bytes put with
// contentType text/plain and cacheControl no-cache, in the STANDARD class.
inline void ExpectPlainMeta(DataSource& src, size_t size) {
  const SourceMeta meta = src.getMeta();
  EXPECT_EQ(meta.args->ContentLength, static_cast<int64_t>(size));
  EXPECT_EQ(meta.args->ContentType, "text/plain");
  EXPECT_EQ(meta.args->CacheControl, "no-cache");
  EXPECT_EQ(meta.args->StorageClass, "STANDARD");
  EXPECT_TRUE(meta.args->UserMeta.empty());
  EXPECT_TRUE(parseGMTToUnix(src.getLastModified()).ok()) << src.getLastModified();
}

// Reads the whole object and bytes 100000..199999 back through src and
// compares them with data; wantMd5, when given, is the whole read's Content-MD5.
// Each body's digest is that of its own bytes.
inline void ExpectReadsBack(const DataSource& src, const std::string& data,
                            const std::string* wantMd5 = nullptr) {
  auto digest = [](std::string_view bytes) {
    return crypto_util::Base64Encode(crypto_util::Md5(bytes));
  };
  auto whole = src.getBodyStream(Whole(static_cast<int64_t>(data.size())));
  ASSERT_TRUE(whole.ok()) << whole.status().message();
  if (wantMd5 != nullptr) {
    EXPECT_EQ(whole->ContentMD5(), *wantMd5);
  }
  EXPECT_EQ(whole->ContentMD5(), digest(data));
  std::string got;
  ASSERT_TRUE(ziv::ReadFull(*whole->Stream(), data.size(), got).ok());
  EXPECT_TRUE(got == data);

  auto part = src.getBodyStream(Part(100000, 199999));
  ASSERT_TRUE(part.ok()) << part.status().message();
  EXPECT_EQ(part->ContentMD5(), digest(std::string_view(data).substr(100000, 100000)));
  got.clear();
  ASSERT_TRUE(ziv::ReadFull(*part->Stream(), 100000, got).ok());
  EXPECT_TRUE(got == data.substr(100000, 100000));
}

// The store a suite runs against: the emulator's dialect and region, the
// task's SrcType and bucket.
struct EmulatedStore {
  std::string dialect;
  int32_t srcType;
  std::string region;
  std::string bucket = "bkt";
};

// Param is the suite's parameter; the suite says through Store() which store
// it names, and builds its tasks from BaseTask.
template <class Param>
class SourceEmulatorTest : public ::testing::TestWithParam<Param> {
 protected:
  virtual EmulatedStore Store() const = 0;

  void SetUp() override {
    store_ = Store();
    root_ = dir_.path() + "/root";
    meta_ = json::object();
    logger_.AddSink(sink_);
  }

  // The object under ROOT/<bucket>/<key>, with its --meta record when meta
  // is not empty.
  void Put(const std::string& key, const std::string& data, json meta = json::object()) {
    const std::filesystem::path p = std::filesystem::path(root_) / store_.bucket / key;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    if (!meta.empty()) meta_[store_.bucket + "/" + key] = meta;
  }

  // Every hostile name with data and meta ("h/x/y" exists so that the dot
  // segments of a name resolve on disk).
  void PutHostileKeys(const std::string& data, const json& meta) {
    std::filesystem::create_directories(std::filesystem::path(root_) / store_.bucket / "h/x/y");
    for (const std::string& k : HostileKeys()) Put(k, data, meta);
  }

  // ok.bin and one object for each fault of a source the reads must refuse.
  void PutFaultyObjects(const std::string& data) {
    Put("ok.bin", data);
    Put("ignore-range.bin", data, {{"switches", "ignore-range"}});
    Put("wrong-range.bin", data, {{"switches", "wrong-content-range"}});
    Put("replaced.bin", data, {{"switches", "change-after=1"}});
    Put("cut.bin", data, {{"switches", "drop-after=1000"}});
    Put("short.bin", data, {{"switches", "length-delta=-10"}});
    Put("moved.bin", data, {{"switches", "redirect=301"}});
  }

  // Writes the --meta file and starts the emulator with the store's
  // dialect, region and credentials, then fills in env_.
  void Start(const std::vector<std::string>& extraFlags = {}) {
    std::ofstream(dir_.path() + "/meta.json") << meta_.dump();
    std::vector<std::string> flags = {
        "--dialect=" + store_.dialect, std::string("--credentials=") + kAk + ":" + kSk,
        "--region=" + store_.region, "--meta=" + dir_.path() + "/meta.json", "--threads=8"};
    flags.insert(flags.end(), extraFlags.begin(), extraFlags.end());
    std::string err;
    emu_ = source_emulator::SourceEmulatorProcess::Start(root_, flags, &err);
    ASSERT_NE(emu_, nullptr) << err;
    env_.logger = &logger_;
    env_.clock = &SystemClock();
    env_.clients = &clients_;
    env_.http = &http_;
  }

  // http://<labels>localhost:PORT; a bucket in front of "localhost" still
  // reaches 127.0.0.1 through libcurl.
  std::string Endpoint(const std::string& labels = "") const {
    return "http://" + labels + "localhost:" + std::to_string(emu_->port());
  }

  // The task for key in the store's bucket, STANDARD class, virtual-host
  // endpoint and no region; the suite adds what its store needs.
  common::TaskInfo BaseTask(const std::string& key, const std::string& sk) const {
    common::TaskInfo t;
    t.SrcType = store_.srcType;
    t.SrcAk = kAk;
    t.SrcSk = sk;
    t.SrcEndpoint = Endpoint();
    t.SrcBucketName = store_.bucket;
    t.SrcObjectName = key;
    t.SrcStorageClass = "STANDARD";
    return t;
  }

  Result<std::unique_ptr<DataSource>> Probe(common::TaskInfo task) {
    return newDataSource(task, 1, env_);
  }

  // An object that goes in parts is probed by its first bytes: the digest of
  // those is not the object's, so none is handed on; its size is the
  // object's and its bytes read back exactly.
  void ExpectPartsProbeHandsOnNoDigest(common::TaskInfo task, const std::string& data) {
    env_.probeBodyLimit = 64 * 1024;
    task.ObjectSize = static_cast<int64_t>(data.size());
    auto parted = Probe(task);
    ASSERT_TRUE(parted.ok()) << parted.status().message();
    EXPECT_EQ((*parted)->getMeta().args->ContentLength, static_cast<int64_t>(data.size()));
    EXPECT_EQ((*parted)->getMeta().args->ContentMD5, "");
    ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(**parted, data));
  }

  std::vector<std::string> LogLines() const { return sink_->Messages(); }
  // Whether a log line is exactly line.
  bool Has(const std::string& line) const {
    for (const std::string& l : LogLines()) {
      if (l == line) return true;
    }
    return false;
  }
  // Whether a log line begins with prefix.
  bool Logged(const std::string& prefix) const {
    for (const std::string& l : LogLines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  EmulatedStore store_;
  testutil::TempDir dir_;
  std::string root_;
  json meta_;
  std::unique_ptr<source_emulator::SourceEmulatorProcess> emu_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_;
  ClientMaps clients_;
  net::Client http_;
  SourceEnv env_;
};

}  // namespace tarn::mig_worker::source_test

#endif  // TARN_TESTS_MIG_WORKER_SOURCES_SOURCE_EMULATOR_FIXTURE_H_
