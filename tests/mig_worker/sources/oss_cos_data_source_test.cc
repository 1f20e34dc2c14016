// The OSS and COS sources against source_emulator in each store's dialect,
// with signatures checked (OSS in both versions: version 4 for an endpoint
// that names its region, version 1 for one that does not): the probe, whole
// and ranged reads of hostile names, access control, storage classes, and
// the faults of a source (an ignored range, a wrong Content-Range, an object
// replaced between two reads, a body cut short, a redirect, a HEAD without
// a length, a wrong secret), each of which must end as an error and never
// as object bytes.
#include <gtest/gtest.h>

#include "mig_worker/sources/cos_data_source.h"
#include "mig_worker/sources/oss_data_source.h"
#include "source_emulator_fixture.h"
#include "utils/crypto_util/crypto_util.h"

namespace tarn::mig_worker {
namespace {

using namespace source_test;

constexpr const char* kRegion = "ap-east-1";

struct Kind {
  std::string name;
  std::string dialect;  // the emulator's
  int32_t srcType;
  std::string bucket;
  // Labels in front of "localhost" in the endpoint: "oss-<region>." makes
  // the OSS client sign with version 4; none leaves it version 1. COS gets
  // its bucket put in front of "cos." by completeTaskInfo.
  std::string hostLabels;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

bool IsOss(const Kind& k) { return k.dialect == "oss"; }

class OssCosSourceTest : public SourceEmulatorTest<Kind> {
 protected:
  EmulatedStore Store() const override {
    return {GetParam().dialect, GetParam().srcType, kRegion, GetParam().bucket};
  }

  common::TaskInfo Task(const std::string& key, const std::string& sk = kSk) const {
    common::TaskInfo t = BaseTask(key, sk);
    t.SrcEndpoint = Endpoint(GetParam().hostLabels);
    t.DstBucketName = "dst";
    EXPECT_TRUE(completeTaskInfo(t).ok());
    return t;
  }
};

TEST_P(OssCosSourceTest, ProbeAndReadsOfHostileNames) {
  const std::string data = Payload(300 * 1024 + 17, 1);
  PutHostileKeys(data, {{"contentType", "text/plain"},
                        {"cacheControl", "no-cache"},
                        {"contentDisposition", "attachment"},
                        {"userMeta", {{"origin", "lab"}}}});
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
    SourceMeta meta = (*src)->getMeta();
    EXPECT_EQ(meta.srcStorageClass, "STANDARD");  // the task's
    EXPECT_EQ(meta.args->ContentDisposition, "attachment");
    // Only OSS hands on the store's Content-MD5.
    EXPECT_EQ(meta.args->ContentMD5, IsOss(GetParam()) ? md5 : "");
    EXPECT_EQ(meta.args->CannedAcl, "");
    ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(**src, data, &md5));
    // A second whole read (a retry) asks the store.
    ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(**src, data, &md5));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectPartsProbeHandsOnNoDigest(Task(HostileKeys()[0]), data));
  // One client per key shared by every object (OSS: and one bucket handle).
  EXPECT_EQ(clients_.Size(), IsOss(GetParam()) ? 2u : 1u);
  // User metadata is only logged, with the store's prefix.
  const std::string metaLine = IsOss(GetParam()) ? "X-Oss-Meta-lab" : "X-Cos-Meta-lab";
  bool logged = false;
  for (const std::string& l : LogLines()) {
    logged = logged ||
             (l.rfind("[logid:1] resource user meta ", 0) == 0 && l.size() >= metaLine.size() &&
              l.compare(l.size() - metaLine.size(), metaLine.size(), metaLine) == 0);
  }
  EXPECT_TRUE(logged);
}

TEST_P(OssCosSourceTest, AccessControlAndStorageClasses) {
  const bool oss = IsOss(GetParam());
  Put("public.bin", "p", {{"acl", "public-read"}});
  Put("public-rw.bin", "p", {{"acl", "public-read-write"}});
  Put("private.bin", "q", {{"acl", oss ? "private" : "authenticated-read"}});
  Put("explicit.bin", "r", {{"switches", "explicit-standard"}});
  Put("ia.bin", "s", {{"storageClass", oss ? "IA" : "MAZ_STANDARD_IA"}});
  Put("thawed.bin", "t", {{"storageClass", oss ? "Archive" : "DEEP_ARCHIVE"}, {"restore", "done"}});
  Put("frozen.bin", "u", {{"storageClass", oss ? "Archive" : "ARCHIVE"}, {"restore", "ongoing"}});
  Put("expired.bin", "u",
      {{"storageClass", oss ? "Archive" : "DEEP_ARCHIVE"}, {"restore", "expired"}});
  Put("other.bin", "v", {{"storageClass", oss ? "ColdArchive" : "INTELLIGENT_TIERING"}});
  ASSERT_NO_FATAL_FAILURE(Start());

  for (const auto& [key, acl] : {std::pair{"public.bin", "public-read"},
                                 {"public-rw.bin", "public-read"},
                                 {"private.bin", "private"}}) {
    common::TaskInfo t = Task(key);
    t.DstACL = "SAME_AS_SOURCE";
    auto src = Probe(t);
    ASSERT_TRUE(src.ok()) << src.status().message();
    EXPECT_EQ((*src)->getMeta().args->CannedAcl, acl) << key;
    EXPECT_TRUE(Has(oss ? Sprintf("[logid:1] object %s acl is %s", key, acl)
                               : Sprintf("object %s acl: %s", key, acl)))
        << key;
    t.DstACL = "private";  // no ACL query at all
    src = Probe(t);
    ASSERT_TRUE(src.ok());
    EXPECT_EQ((*src)->getMeta().args->CannedAcl, "") << key;
  }

  struct Case {
    std::string key, want;  // want: the class, or the error text
    bool ok;
  };
  const std::string thaw = " not allow download, it must be retrieved after thawing";
  std::vector<Case> cases;
  if (oss) {
    cases = {{"explicit.bin", "STANDARD", true},
             {"ia.bin", "STANDARD_IA", true},
             {"thawed.bin", "COLD", true},
             {"frozen.bin", "source storage class: ARCHIVE" + thaw, false},
             {"expired.bin", "source storage class: ARCHIVE" + thaw, false},
             {"other.bin", "source storage class: ColdArchive not support", false}};
  } else {
    cases = {{"explicit.bin", "STANDARD", true},
             {"private.bin", "STANDARD", true},  // no class header at all
             {"ia.bin", "STANDARD_IA", true},
             {"thawed.bin", "ARCHIVE", true},
             {"frozen.bin", "source storage class: ARCHIVE" + thaw, false},
             {"expired.bin", "source storage class: DEEP_ARCHIVE" + thaw, false},
             {"other.bin", "source storage class: INTELLIGENT_TIERING not support", false}};
  }
  for (const Case& c : cases) {
    auto src = Probe(Task(c.key));
    ASSERT_EQ(src.ok(), c.ok) << c.key << ": " << src.status().message();
    const std::string got = c.ok ? (*src)->getMeta().args->StorageClass : src.status().message();
    EXPECT_EQ(got, c.want) << c.key;
  }
}

TEST_P(OssCosSourceTest, FaultsEndAsErrorsNeverAsBytes) {
  const bool oss = IsOss(GetParam());
  const std::string data = Payload(64 * 1024, 2);
  PutFaultyObjects(data);
  Put("no-length.bin", data, {{"switches", "no-length"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  const int64_t n = static_cast<int64_t>(data.size());

  // OSS words a failed read "get source object body error" and its size
  // text names only the body's size and the expected one.
  const std::string failed = oss ? "get source object body error: " : "get source object error: ";
  struct Case {
    std::string key;
    LumUploadInfo read;
    std::string wantInError;
  };
  const Case reads[] = {
      // Refused at the headers: no byte of the whole object is taken.
      {"ignore-range.bin", Part(0, 1023),
       oss ? "get body stream size: 0 not match the actual content length: 1024"
           : "get body stream size: 0 not match the actual content length: 1024, or "
             "content_length: 65536"},
      {"wrong-range.bin", Part(1024, 2047),
       failed + "unexpected Content-Range \"bytes 1025-2048/65536\""},
      {"replaced.bin", Whole(n), failed + "source object changed during migration"},
      {"cut.bin", Whole(n), "init bodyStream error: "},
      {"short.bin", Whole(n),
       oss ? "get body stream size: 0 not match the actual content length: 65536"
           : "get body stream size: 0 not match the actual content length: 65536, or "
             "content_length: 65526"},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.key);
    auto src = Probe(Task(c.key));
    ASSERT_TRUE(src.ok()) << src.status().message();
    auto body = (*src)->getBodyStream(c.read);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.status().message().rfind(c.wantInError, 0), 0u) << body.status().message();
  }

  // A redirect is never followed by a signed request; the status is the error.
  auto moved = Probe(Task("moved.bin"));
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.status().message().find("301"), std::string::npos) << moved.status().message();

  // A HEAD answer without a length fails the probe after the warning line.
  auto noLength = Probe(Task("no-length.bin"));
  ASSERT_FALSE(noLength.ok());
  EXPECT_EQ(noLength.status().message(), "Content-Length \"\" is not a decimal number");
  EXPECT_TRUE(Has(
      oss ? "[logid:1] get oss meta Content-Length error: Content-Length \"\" is not a decimal "
            "number"
          : "[logid:1] parse Content-Length:  error: Content-Length \"\" is not a decimal number"));

  // A wrong secret is refused by the store, and no secret reaches a text.
  const std::string wrongSk = "wrong-secret-0123456789";
  auto refused = Probe(Task("ok.bin", wrongSk));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("403"), std::string::npos)
      << refused.status().message();
  EXPECT_TRUE(
      Has((oss ? "[logid:1] oss get object error: " : "[logid:1] head object error: ") +
                 refused.status().message()));
  if (oss && !GetParam().hostLabels.empty()) {
    // Version 4 takes the region from the endpoint: another region's
    // endpoint signs a scope the store refuses.
    common::TaskInfo t = Task("ok.bin");
    t.SrcEndpoint = Endpoint("oss-cn-hangzhou.");
    auto otherRegion = Probe(t);
    ASSERT_FALSE(otherRegion.ok());
    EXPECT_NE(otherRegion.status().message().find("403"), std::string::npos)
        << otherRegion.status().message();
  }
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find(wrongSk), std::string::npos) << line;
    EXPECT_EQ(line.find(kSk), std::string::npos) << line;
  }

  // The well-behaved object still reads.
  auto ok = Probe(Task("ok.bin"));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_TRUE((*ok)->getBodyStream(Part(0, n - 1)).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Dialects, OssCosSourceTest,
    ::testing::Values(Kind{"oss_v4", "oss", common::kSrcTypeOSS, "bkt", "oss-ap-east-1."},
                      Kind{"oss_v1", "oss", common::kSrcTypeOSS, "bkt", ""},
                      Kind{"cos", "cos", common::kSrcTypeCOS, "bkt-1250000000", "cos."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::mig_worker
