// The S3 and KS3 sources against source_emulator in each store's dialect,
// with signatures checked: the probe, whole and ranged reads of hostile
// names, access control, storage classes, and the faults of a source (an
// ignored range, a wrong Content-Range, an object replaced between two reads,
// a body cut short, a redirect, a wrong secret), each of which must end as an
// error and never as object bytes.
#include <gtest/gtest.h>

#include "mig_worker/sources/ks3_data_source.h"
#include "mig_worker/sources/s3_data_source.h"
#include "source_emulator_fixture.h"

namespace tarn::mig_worker {
namespace {

using namespace source_test;

struct Dialect {
  std::string name;
  int32_t srcType;
};
void PrintTo(const Dialect& d, std::ostream* os) { *os << d.name; }

class S3Ks3SourceTest : public SourceEmulatorTest<Dialect> {
 protected:
  EmulatedStore Store() const override {
    return {GetParam().name, GetParam().srcType, "ap-east-1"};
  }

  common::TaskInfo Task(const std::string& key, const std::string& sk = kSk) const {
    common::TaskInfo t = BaseTask(key, sk);
    // S3 on 127.0.0.1 goes path style; KS3 always virtual host (bkt.localhost).
    if (GetParam().name == "s3") t.SrcEndpoint = emu_->baseURL();
    t.SrcRegion = "ap-east-1";
    return t;
  }
};

TEST_P(S3Ks3SourceTest, ProbeAndReadsOfHostileNames) {
  const std::string data = Payload(300 * 1024 + 17, 1);
  PutHostileKeys(data, {{"contentType", "text/plain"},
                        {"cacheControl", "no-cache"},
                        {"userMeta", {{"k", "v"}}}});
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const auto& key : HostileKeys()) {
    SCOPED_TRACE(key);
    auto src = Probe(Task(key));
    ASSERT_TRUE(src.ok()) << src.status().message();
    ExpectPlainMeta(**src, data.size());
    ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(**src, data));
  }
  // One client per key, shared by every object.
  EXPECT_EQ(clients_.Size(), 1u);
}

TEST_P(S3Ks3SourceTest, AccessControlAndStorageClasses) {
  const bool s3 = GetParam().name == "s3";
  Put("public.bin", "p", {{"acl", "public-read"}});
  Put("private.bin", "q", {{"acl", "authenticated-read"}});
  Put("explicit.bin", "r", {{"switches", "explicit-standard"}});
  Put("ia.bin", "s", {{"storageClass", "STANDARD_IA"}});
  Put("thawed.bin", "t", {{"storageClass", s3 ? "GLACIER" : "ARCHIVE"}, {"restore", "done"}});
  Put("frozen.bin", "u",
      {{"storageClass", s3 ? "DEEP_ARCHIVE" : "ARCHIVE"}, {"restore", s3 ? "expired" : "ongoing"}});
  ASSERT_NO_FATAL_FAILURE(Start());

  for (const auto& [key, acl] : {std::pair{"public.bin", "public-read"}, {"private.bin", "private"}}) {
    common::TaskInfo t = Task(key);
    t.DstACL = "SAME_AS_SOURCE";
    auto src = Probe(t);
    ASSERT_TRUE(src.ok()) << src.status().message();
    EXPECT_EQ((*src)->getMeta().args->CannedAcl, acl) << key;
    t.DstACL = "private";  // no ACL query at all
    src = Probe(t);
    ASSERT_TRUE(src.ok());
    EXPECT_EQ((*src)->getMeta().args->CannedAcl, "") << key;
  }

  struct Case {
    std::string key, taskClass, want;  // want: the class, or the error text
    bool ok;
  };
  const std::string thaw = " not allow download, it must be retrieved after thawing";
  std::vector<Case> cases = {{"explicit.bin", "STANDARD", "STANDARD", true}};
  if (s3) {
    cases.push_back({"ia.bin", "STANDARD", "STANDARD_IA", true});
    cases.push_back({"thawed.bin", "STANDARD", "COLD", true});
    cases.push_back({"frozen.bin", "STANDARD", "source storage class: DEEP_ARCHIVE" + thaw, false});
  } else {  // KS3 reads the task's class, not the store's
    cases.push_back({"ia.bin", "STANDARD_IA", "STANDARD_IA", true});
    cases.push_back({"thawed.bin", "ARCHIVE", "COLD", true});
    cases.push_back({"frozen.bin", "ARCHIVE", "source storage class: ARCHIVE" + thaw, false});
    cases.push_back({"ia.bin", "GLACIER", "source storage class: GLACIER not support", false});
  }
  for (const Case& c : cases) {
    common::TaskInfo t = Task(c.key);
    t.SrcStorageClass = c.taskClass;
    auto src = Probe(t);
    ASSERT_EQ(src.ok(), c.ok) << c.key << ": " << src.status().message();
    const std::string got = c.ok ? (*src)->getMeta().args->StorageClass : src.status().message();
    EXPECT_EQ(got, c.want) << c.key;
  }
}

TEST_P(S3Ks3SourceTest, FaultsEndAsErrorsNeverAsBytes) {
  const std::string data = Payload(64 * 1024, 2);
  PutFaultyObjects(data);
  ASSERT_NO_FATAL_FAILURE(Start());
  const int64_t n = static_cast<int64_t>(data.size());

  struct Case {
    std::string key;
    LumUploadInfo read;
    std::string wantInError;
  };
  const Case reads[] = {
      // Refused at the headers: no byte of the whole object is taken.
      {"ignore-range.bin", Part(0, 1023),
       "get body stream size: 0 not match the actual content length: 1024, or content_length: 65536"},
      {"wrong-range.bin", Part(1024, 2047),
       "get source object error: unexpected Content-Range \"bytes 1025-2048/65536\""},
      {"replaced.bin", Whole(n), "get source object error: source object changed during migration"},
      {"cut.bin", Whole(n), "init bodyStream error: "},
      {"short.bin", Whole(n),
       "get body stream size: 0 not match the actual content length: 65536, or content_length: 65526"},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.key);
    auto src = Probe(Task(c.key));
    ASSERT_TRUE(src.ok()) << src.status().message();
    auto body = (*src)->getBodyStream(c.read);
    ASSERT_FALSE(body.ok());
    EXPECT_NE(body.status().message().find(c.wantInError), std::string::npos)
        << body.status().message();
  }

  // A redirect is never followed by a signed request; the status is the error.
  auto moved = Probe(Task("moved.bin"));
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.status().message().find("301"), std::string::npos) << moved.status().message();
  if (GetParam().name == "s3") {
    EXPECT_NE(moved.status().message().find("eu-west-1"), std::string::npos)
        << moved.status().message();
  }

  // A wrong secret is refused by the store, and no secret reaches the text.
  const std::string wrongSk = "wrong-secret-0123456789";
  auto refused = Probe(Task("ok.bin", wrongSk));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("403"), std::string::npos) << refused.status().message();
  EXPECT_EQ(refused.status().message().find(wrongSk), std::string::npos);
  EXPECT_EQ(refused.status().message().find(kSk), std::string::npos);

  // The well-behaved object still reads.
  auto ok = Probe(Task("ok.bin"));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_TRUE((*ok)->getBodyStream(Part(0, n - 1)).ok());
}

INSTANTIATE_TEST_SUITE_P(Dialects, S3Ks3SourceTest,
                         ::testing::Values(Dialect{"s3", common::kSrcTypeS3},
                                           Dialect{"ks3", common::kSrcTypeKS3}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::mig_worker
