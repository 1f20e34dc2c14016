// The FDS source against source_emulator in the FDS dialect, with
// "Galaxy-V2" signatures checked on every request: the metadata probe and
// whole and ranged reads of hostile names, the class always written
// STANDARD, a missing object and one whose size cannot be read, and the
// faults of a source (an ignored range, a wrong Content-Range, an object
// replaced or deleted between two reads, a body cut short, a redirect, an
// error status with a long body, a wrong secret), each of which must end as
// an error and never as object bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "mig_worker/sources/fds_data_source.h"
#include "source_emulator_fixture.h"
#include "utils/crypto_util/crypto_util.h"

namespace tarn::mig_worker {
namespace {

using namespace source_test;

class FdsSourceTest : public SourceEmulatorTest<int> {
 protected:
  EmulatedStore Store() const override { return {"fds", common::kSrcTypeFDS, ""}; }

  common::TaskInfo Task(const std::string& key, const std::string& sk = kSk) const {
    // Path style on http://localhost:PORT: /bkt/<key>.
    return BaseTask(key, sk);
  }

  // Whether any captured log line contains text.
  bool LogMentions(const std::string& text) const {
    for (const std::string& l : LogLines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(FdsSourceTest, ProbeAndReadsOfHostileNames) {
  const std::string data = Payload(300 * 1024 + 17, 1);
  PutHostileKeys(data, {{"contentType", "text/plain"},
                        {"cacheControl", "no-cache"},
                        {"contentDisposition", "attachment"},
                        {"userMeta", {{"origin", "lab-7"}}}});
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string md5 = crypto_util::Base64Encode(crypto_util::Md5(data));
  // Probed as the worker probes an object that goes in one PUT: the probe
  // reads it whole, and its bytes are the first whole read.
  env_.probeBodyLimit = static_cast<int64_t>(data.size());
  for (const auto& key : HostileKeys()) {
    SCOPED_TRACE(key);
    common::TaskInfo t = Task(key);
    t.ObjectSize = static_cast<int64_t>(data.size());
    auto src = Probe(t);
    ASSERT_TRUE(src.ok()) << src.status().message();
    ExpectPlainMeta(**src, data.size());
    const SourceMeta meta = (*src)->getMeta();
    EXPECT_EQ(meta.srcStorageClass, "STANDARD");
    EXPECT_EQ(meta.args->ContentDisposition, "");
    EXPECT_EQ(meta.args->CannedAcl, "");
    // The probe's digest is the one of the whole object's bytes.
    EXPECT_EQ(meta.args->ContentMD5, md5);
    ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(**src, data, &md5));
    // A second whole read (a retry) asks the store.
    ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(**src, data, &md5));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectPartsProbeHandsOnNoDigest(Task(HostileKeys()[0]), data));
  EXPECT_TRUE(Has("[logid:1] head object success"));
  // User metadata is neither copied nor logged.
  EXPECT_FALSE(LogMentions("origin"));
  EXPECT_FALSE(LogMentions("lab-7"));
  // One client for every object of the same key.
  EXPECT_EQ(clients_.Size(), 1u);
}

TEST_F(FdsSourceTest, ClassIsAlwaysStandard) {
  const char* classes[] = {"ARCHIVE", "COLD", "STANDARD_IA", "NO_SUCH_CLASS", ""};
  for (const char* cls : classes) Put(std::string("c-") + cls + ".bin", "x", {{"storageClass", cls}});
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const char* cls : classes) {
    auto src = Probe(Task(std::string("c-") + cls + ".bin"));
    ASSERT_TRUE(src.ok()) << cls << ": " << src.status().message();
    EXPECT_EQ((*src)->getMeta().args->StorageClass, "STANDARD") << cls;
    EXPECT_EQ((*src)->getMeta().srcStorageClass, "STANDARD") << cls;
  }
}

TEST_F(FdsSourceTest, MissingObjectAndUnreadableSize) {
  Put("sizeless.bin", "abc", {{"switches", "no-length"}});
  ASSERT_NO_FATAL_FAILURE(Start());

  auto missing = Probe(Task("no/such?key#.bin"));
  ASSERT_FALSE(missing.ok());
  const std::string notFound = "fds get object metadata: status 404, code NoSuchObject";
  EXPECT_EQ(missing.status().message().rfind(notFound, 0), 0u) << missing.status().message();
  EXPECT_TRUE(Logged("[logid:1] get object meta error: " + notFound));
  common::TaskInfo otherBucket = Task("sizeless.bin");
  otherBucket.SrcBucketName = "nobucket";
  auto noBucket = Probe(otherBucket);
  ASSERT_FALSE(noBucket.ok());
  EXPECT_EQ(noBucket.status().message().rfind("fds get object metadata: status 404, code NoSuchBucket", 0), 0u)
      << noBucket.status().message();

  // The metadata answer names no size: the probe fails after its success
  // line, with the warning; the answer's own Content-Length is never taken.
  auto sizeless = Probe(Task("sizeless.bin"));
  ASSERT_FALSE(sizeless.ok());
  const std::string why = "the metadata answer has no x-xiaomi-meta-content-length header";
  EXPECT_EQ(sizeless.status().message(), why);
  const std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"[logid:1] head object success",
                                      "[logid:1] parse Content-Length error: " + why}));
}

TEST_F(FdsSourceTest, FaultsEndAsErrorsNeverAsBytes) {
  const std::string data = Payload(64 * 1024, 2);
  PutFaultyObjects(data);
  Put("replaced-part.bin", data, {{"switches", "change-after=1"}});
  Put("vanishing.bin", data);
  Put("failing.bin", data, {{"switches", "status=503,error-body-bytes=1000000"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  const int64_t n = static_cast<int64_t>(data.size());

  struct Case {
    std::string key;
    LumUploadInfo read;
    std::string want;  // the whole text, or its beginning when prefixOnly
    bool prefixOnly;
  };
  const Case reads[] = {
      // Refused at the headers: no byte of the wrong answer is taken.
      {"ignore-range.bin", Part(0, 1023), "get body stream size: 0 not match the actual content length: 1024",
       false},
      {"wrong-range.bin", Part(1024, 2047),
       "get source object error: unexpected Content-Range \"bytes 1025-2048/65536\", asked for bytes 1024-2047",
       false},
      {"replaced.bin", Whole(n), "get source object error: source object changed during migration", false},
      {"replaced-part.bin", Part(0, 1023), "get source object error: source object changed during migration",
       false},
      {"cut.bin", Whole(n), "init bodyStream error: ", true},
      {"short.bin", Whole(n), "get body stream size: 0 not match the actual content length: 65536", false},
      // Deleted after the probe: the store's error answer is the error.
      {"vanishing.bin", Part(0, 1023), "get source object error: fds get object: status 404, code NoSuchObject",
       true},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.key);
    auto src = Probe(Task(c.key));
    ASSERT_TRUE(src.ok()) << src.status().message();
    if (c.key == "vanishing.bin") std::filesystem::remove(std::filesystem::path(root_) / "bkt" / c.key);
    auto body = (*src)->getBodyStream(c.read);
    ASSERT_FALSE(body.ok());
    if (c.prefixOnly) {
      EXPECT_EQ(body.status().message().rfind(c.want, 0), 0u) << body.status().message();
    } else {
      EXPECT_EQ(body.status().message(), c.want);
    }
  }

  // A redirect is never followed by a signed request; the status is the error.
  auto moved = Probe(Task("moved.bin"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.status().message().rfind("fds get object metadata: status 301, code Redirect", 0), 0u)
      << moved.status().message();
  EXPECT_NE(moved.status().message().find("redirect to \"http://127.0.0.2:"), std::string::npos);

  // An error status with a body past the error limit: read only up to the
  // limit, so the status alone is the error.
  auto failing = Probe(Task("failing.bin"));
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.status().message(), "fds get object metadata: status 503");

  // A wrong secret is refused by the store; no secret reaches the text or the log.
  const std::string wrongSk = "wrong-secret-0123456789";
  auto refused = Probe(Task("ok.bin", wrongSk));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message().rfind("fds get object metadata: status 403, code SignatureDoesNotMatch", 0),
            0u)
      << refused.status().message();
  for (const std::string& secret : {wrongSk, std::string(kSk)}) {
    EXPECT_EQ(refused.status().message().find(secret), std::string::npos);
    EXPECT_FALSE(LogMentions(secret));
  }
  EXPECT_TRUE(Logged("[logid:1] get object meta error: fds get object metadata: status 403"));

  // The well-behaved object still reads, whole and as one part.
  auto ok = Probe(Task("ok.bin"));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_TRUE((*ok)->getBodyStream(Part(0, n - 1)).ok());
  EXPECT_TRUE((*ok)->getBodyStream(Whole(n)).ok());
}

}  // namespace
}  // namespace tarn::mig_worker
