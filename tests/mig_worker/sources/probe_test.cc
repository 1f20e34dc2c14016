// The probe that reads the object's start, for every kind served by
// source_emulator: a small object costs one source request (its bytes are
// the first whole read), a larger one a probe and reads, an empty object,
// a store that ignores Range, a refused probe GET that falls back, a
// missing object, and an object replaced after the probe.
//
// Requests are counted through the emulator's change-after switch: an
// object asked for a second time is served replaced (other bytes, another
// ETag), so bytes equal to the original after probe and read prove that
// only one request reached the store.
#include <gtest/gtest.h>

#include "mig_worker/util.h"
#include "source_emulator_fixture.h"
#include "utils/strings.h"
#include "ziv_sdk/ziv/stream.h"

namespace tarn::mig_worker {
namespace {

using namespace source_test;

struct Kind {
  std::string name;     // the emulator's dialect and the test's name
  int32_t srcType;
  std::string bucket;
  std::string hostLabels;  // in front of "localhost" in the endpoint
  bool pathStyleAtIP;      // the endpoint is the emulator's 127.0.0.1 address
  std::string notFound;    // the start of the probe's text for a missing object
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

constexpr int64_t kBlock = 256 * 1024;  // the one-PUT bound of these tests

class ProbeTest : public SourceEmulatorTest<Kind> {
 protected:
  EmulatedStore Store() const override {
    return {GetParam().name, GetParam().srcType, "ap-east-1", GetParam().bucket};
  }

  common::TaskInfo Task(const std::string& key, int64_t listed) const {
    common::TaskInfo t = BaseTask(key, kSk);
    t.SrcEndpoint = GetParam().pathStyleAtIP ? emu_->baseURL() : Endpoint(GetParam().hostLabels);
    t.SrcRegion = "ap-east-1";
    t.DstBucketName = "dst";
    t.ObjectSize = listed;
    EXPECT_TRUE(completeTaskInfo(t).ok());
    return t;
  }

  // Probes key as the worker does (BlockSize kBlock) and reads it whole.
  Result<std::string> ProbeAndReadWhole(const std::string& key, int64_t listed,
                                        std::unique_ptr<DataSource>* keep = nullptr) {
    env_.probeBodyLimit = kBlock;
    auto src = Probe(Task(key, listed));
    if (!src.ok()) return src.status();
    const int64_t size = (*src)->getMeta().args->ContentLength;
    auto body = (*src)->getBodyStream(Whole(size));
    if (!body.ok()) return body.status();
    std::string got;
    if (Status st = ziv::ReadFull(*body->Stream(), static_cast<size_t>(size), got); !st.ok()) {
      return st;
    }
    EXPECT_EQ(body->ContentMD5(), crypto_util::Base64Encode(crypto_util::Md5(got)));
    if (keep != nullptr) *keep = std::move(*src);
    return got;
  }
};

TEST_P(ProbeTest, OneRequestForASmallObjectAndExactBytesForEverySize) {
  const std::string small = Payload(4096, 1);
  const std::string large = Payload(kBlock + 4097, 2);
  Put("small.bin", small, {{"switches", "change-after=1"}, {"contentType", "text/plain"}});
  Put("large.bin", large, {{"contentType", "text/plain"}});
  Put("large-replaced.bin", large, {{"switches", "change-after=1"}});
  Put("empty.bin", "", {{"switches", "change-after=1"}});
  Put("empty-listed-large.bin", "");
  // A store that ignores Range, asked by a probe that expects a large
  // object: the 200 holds the whole (small) object and is kept.
  Put("ignored-range.bin", small, {{"switches", "ignore-range,change-after=1"}});
  // The probe GET is refused once: the fallback asks again.
  Put("refused-once.bin", small, {{"switches", "fail-first=1"}});
  ASSERT_NO_FATAL_FAILURE(Start());

  // One request: the probe's bytes are the whole read, and they are the
  // original ones (a second request would see the replaced object).
  std::unique_ptr<DataSource> src;
  Result<std::string> got = ProbeAndReadWhole("small.bin", small.size(), &src);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(*got == small);
  EXPECT_EQ(src->getMeta().args->ContentType, "text/plain");
  EXPECT_EQ(src->getMeta().args->ContentLength, static_cast<int64_t>(small.size()));
  // A retry asks the source again, pinned to the probed version.
  auto again = src->getBodyStream(Whole(static_cast<int64_t>(small.size())));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.status().message().find("source object changed during migration"),
            std::string::npos)
      << again.status().message();

  // Larger than one PUT: probe, then reads, bytes exact; a part is exact too.
  got = ProbeAndReadWhole("large.bin", large.size(), &src);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(*got == large);
  auto part = src->getBodyStream(Part(kBlock, kBlock + 4096));
  ASSERT_TRUE(part.ok()) << part.status().message();
  std::string partBytes;
  ASSERT_TRUE(ziv::ReadFull(*part->Stream(), 4097, partBytes).ok());
  EXPECT_TRUE(partBytes == large.substr(kBlock));
  // Replaced after the probe: the read is refused, never other bytes.
  got = ProbeAndReadWhole("large-replaced.bin", large.size());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.status().message().find("source object changed during migration"),
            std::string::npos)
      << got.status().message();

  // Empty: one request when listed empty; a ranged probe's 416 falls back.
  got = ProbeAndReadWhole("empty.bin", 0);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "");
  got = ProbeAndReadWhole("empty-listed-large.bin", kBlock + 1, &src);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(src->getMeta().args->ContentLength, 0);

  // Range ignored: the whole 200 is the read.
  got = ProbeAndReadWhole("ignored-range.bin", -1);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(*got == small);

  // A refused probe GET falls back and the object still reads exactly.
  got = ProbeAndReadWhole("refused-once.bin", small.size());
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(*got == small);

  // A missing object fails with the text the metadata request gives.
  got = ProbeAndReadWhole("none.bin", 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message().rfind(GetParam().notFound, 0), 0u) << got.status().message();
}

TEST_P(ProbeTest, ArchivedObjectKeepsItsOutcome) {
  // The probe GET answers the store's class and restore headers as its HEAD
  // does: the thaw rule decides exactly as before.
  const std::string& kind = GetParam().name;
  std::string cls, want;
  if (kind == "s3") cls = "GLACIER", want = "source storage class: GLACIER not allow download, it must be retrieved after thawing";
  if (kind == "oss") cls = "Archive", want = "source storage class: ARCHIVE not allow download, it must be retrieved after thawing";
  if (kind == "cos") cls = "ARCHIVE", want = "source storage class: ARCHIVE not allow download, it must be retrieved after thawing";
  if (kind == "obs") cls = "COLD", want = "source storage class: COLD not allow download, it must be retrieved after thawing";
  if (cls.empty()) GTEST_SKIP() << "no restore rule for " << kind;
  Put("frozen.bin", "x", {{"storageClass", cls}, {"restore", "ongoing"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int64_t listed : {int64_t{1}, kBlock + 1}) {
    env_.probeBodyLimit = kBlock;
    auto src = Probe(Task("frozen.bin", listed));
    ASSERT_FALSE(src.ok()) << listed;
    EXPECT_EQ(src.status().message(), want) << listed;
  }
}

// A store whose GET answers leave the storage class and the restore state
// to its HEAD answers (the emulator's head-only-meta): the probe asks the
// HEAD for what its GET lacks, and every outcome is the one a HEAD gives. An
// archived object is listed with its class, as listings name it.
TEST_P(ProbeTest, WhatAGetAnswerLacksTheHeadGives) {
  const std::string& kind = GetParam().name;
  std::string cls, want;
  if (kind == "s3") cls = "GLACIER", want = "source storage class: GLACIER not allow download, it must be retrieved after thawing";
  if (kind == "ks3") cls = "ARCHIVE", want = "source storage class: ARCHIVE not allow download, it must be retrieved after thawing";
  if (kind == "oss") cls = "Archive", want = "source storage class: ARCHIVE not allow download, it must be retrieved after thawing";
  if (kind == "cos") cls = "ARCHIVE", want = "source storage class: ARCHIVE not allow download, it must be retrieved after thawing";
  if (kind == "obs") cls = "COLD", want = "source storage class: COLD not allow download, it must be retrieved after thawing";
  const std::string data = Payload(4096, 7);
  Put("plain.bin", data, {{"switches", "head-only-meta"}});
  if (!cls.empty()) {
    Put("frozen.bin", "x", {{"storageClass", cls}, {"restore", "ongoing"}, {"switches", "head-only-meta"}});
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int64_t listed : {static_cast<int64_t>(data.size()), kBlock + 1}) {
    SCOPED_TRACE(listed);
    // A standard object: written STANDARD, its bytes exact.
    std::unique_ptr<DataSource> src;
    Result<std::string> got = ProbeAndReadWhole("plain.bin", listed, &src);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_TRUE(*got == data);
    EXPECT_EQ(src->getMeta().args->StorageClass, "STANDARD");
    if (cls.empty()) continue;
    env_.probeBodyLimit = kBlock;
    common::TaskInfo t = Task("frozen.bin", listed == kBlock + 1 ? listed : 1);
    t.SrcStorageClass = kind == "oss" ? "ARCHIVE" : cls;
    auto frozen = Probe(t);
    ASSERT_FALSE(frozen.ok());
    EXPECT_EQ(frozen.status().message(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProbeTest,
    ::testing::Values(Kind{"s3", common::kSrcTypeS3, "bkt", "", true, "s3 head object: "},
                      Kind{"ks3", common::kSrcTypeKS3, "bkt", "", false, "ks3 head object: "},
                      Kind{"oss", common::kSrcTypeOSS, "bkt", "oss-ap-east-1.", false,
                           "oss head object: "},
                      Kind{"cos", common::kSrcTypeCOS, "bkt-1250000000", "cos.", false,
                           "cos head object: "},
                      Kind{"obs", common::kSrcTypeOBS, "bkt", "", false, "obs head object: "},
                      Kind{"tos", common::kSrcTypeTOS, "bkt", "", false, "tos head object: "},
                      Kind{"fds", common::kSrcTypeFDS, "bkt", "", false,
                           "fds get object metadata: status 404"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::mig_worker
