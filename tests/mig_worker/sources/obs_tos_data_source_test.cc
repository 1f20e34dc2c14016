// The OBS and TOS sources against source_emulator in each store's dialect,
// with signatures checked: the probe, whole and ranged reads of hostile
// names, access control (TOS's JSON ACL; OBS never asks), storage classes and
// restore states, and the faults of a source (an ignored range, a wrong
// Content-Range, an object replaced between two reads, a body cut short, a
// redirect, a wrong secret), each of which must end as an error with the
// store's own texts and never as object bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mig_worker/sources/obs_data_source.h"
#include "mig_worker/sources/tos_data_source.h"
#include "source_emulator_fixture.h"

namespace tarn::mig_worker {
namespace {

using namespace source_test;

constexpr const char* kRegion = "cn-north-1";

struct Dialect {
  std::string name;
  int32_t srcType;
};
void PrintTo(const Dialect& d, std::ostream* os) { *os << d.name; }

class ObsTosSourceTest : public SourceEmulatorTest<Dialect> {
 protected:
  EmulatedStore Store() const override { return {GetParam().name, GetParam().srcType, kRegion}; }

  bool Obs() const { return GetParam().name == "obs"; }

  void Start() { SourceEmulatorTest::Start({"--access-log=" + AccessLogPath()}); }

  std::string AccessLogPath() const { return dir_.path() + "/access.log"; }
  std::string AccessLog() const {
    std::ifstream in(AccessLogPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  common::TaskInfo Task(const std::string& key, const std::string& sk = kSk) const {
    // Virtual host: bkt.localhost:PORT, which libcurl sends to 127.0.0.1.
    common::TaskInfo t = BaseTask(key, sk);
    t.SrcRegion = kRegion;
    return t;
  }
};

TEST_P(ObsTosSourceTest, ProbeAndReadsOfHostileNames) {
  const std::string data = Payload(300 * 1024 + 17, 1);
  PutHostileKeys(data, {{"contentType", "text/plain"},
                        {"cacheControl", "no-cache"},
                        {"contentDisposition", "attachment"},
                        {"userMeta", {{"origin", "lab"}}}});
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const auto& key : HostileKeys()) {
    SCOPED_TRACE(key);
    auto src = Probe(Task(key));
    ASSERT_TRUE(src.ok()) << src.status().message();
    ExpectPlainMeta(**src, data.size());
    SourceMeta meta = (*src)->getMeta();
    EXPECT_EQ(meta.args->ContentDisposition, "attachment");
    // OBS names the class the store reported (none for STANDARD); TOS the task's.
    EXPECT_EQ(meta.srcStorageClass, Obs() ? "" : "STANDARD");
    ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(**src, data));
  }
  // User metadata is only logged, under its own name.
  EXPECT_TRUE(Logged("[logid:1] resource user meta origin: lab"));
  // One OBS client, or one TOS client factory, for every object.
  EXPECT_EQ(clients_.Size(), 1u);
}

TEST_P(ObsTosSourceTest, AccessControlAndStorageClasses) {
  Put("public.bin", "p", {{"acl", "public-read"}});
  Put("public-rw.bin", "p", {{"acl", "public-read-write"}});
  Put("private.bin", "q", {{"acl", "authenticated-read"}});
  Put("explicit.bin", "r", {{"switches", "explicit-standard"}});
  // OBS: WARM and COLD with the restore states; TOS: IA and ARCHIVE_FR.
  Put("ia.bin", "s", {{"storageClass", Obs() ? "WARM" : "IA"}});
  Put("thawed.bin", "t", {{"storageClass", Obs() ? "COLD" : "ARCHIVE_FR"}, {"restore", "done"}});
  Put("frozen.bin", "u",
      {{"storageClass", Obs() ? "COLD" : "ARCHIVE_FR"}, {"restore", Obs() ? "expired" : "ongoing"}});
  // A restored copy whose expiry date carries a one-digit day.
  Put("one-digit.bin", "v",
      {{"storageClass", "COLD"},
       {"restore", "ongoing-request=\"false\", expiry-date=\"Wed, 7 Nov 2040 00:00:00 GMT\""}});
  Put("glacier.bin", "w", {{"storageClass", Obs() ? "GLACIER" : "COLD_ARCHIVE"}});
  ASSERT_NO_FATAL_FAILURE(Start());

  const std::pair<const char*, const char*> acls[] = {
      {"public.bin", "public-read"}, {"public-rw.bin", "public-read"}, {"private.bin", "private"}};
  for (const auto& [key, acl] : acls) {
    common::TaskInfo t = Task(key);
    t.DstACL = "SAME_AS_SOURCE";
    auto src = Probe(t);
    ASSERT_TRUE(src.ok()) << src.status().message();
    // OBS has no access-control step at all.
    EXPECT_EQ((*src)->getMeta().args->CannedAcl, Obs() ? "" : acl) << key;
    t.DstACL = "private";
    src = Probe(t);
    ASSERT_TRUE(src.ok());
    EXPECT_EQ((*src)->getMeta().args->CannedAcl, "") << key;
  }
  if (!Obs()) {
    EXPECT_TRUE(Logged("[logid:1] start to get object public.bin acl"));
    EXPECT_TRUE(Logged("[logid:1] object public.bin acl is public-read"));
  }

  struct Case {
    std::string key, want;  // want: the class, or the error text
    bool ok;
  };
  const std::string thaw = " not allow download, it must be retrieved after thawing";
  std::vector<Case> cases = {{"explicit.bin", "STANDARD", true}, {"ia.bin", "STANDARD_IA", true}};
  if (Obs()) {
    cases.push_back({"thawed.bin", "COLD", true});
    cases.push_back({"one-digit.bin", "COLD", true});
    cases.push_back({"frozen.bin", "source storage class: COLD" + thaw, false});
    cases.push_back({"glacier.bin", "source storage class: GLACIER not support", false});
  } else {
    // Readable at once: a restore state, even an ongoing one, is not looked at.
    cases.push_back({"thawed.bin", "COLD", true});
    cases.push_back({"frozen.bin", "COLD", true});
    cases.push_back({"glacier.bin", "source storage class: COLD_ARCHIVE not support", false});
  }
  for (const Case& c : cases) {
    auto src = Probe(Task(c.key));
    ASSERT_EQ(src.ok(), c.ok) << c.key << ": " << src.status().message();
    const std::string got = c.ok ? (*src)->getMeta().args->StorageClass : src.status().message();
    EXPECT_EQ(got, c.want) << c.key;
  }
  if (Obs()) {
    EXPECT_EQ(AccessLog().find("acl"), std::string::npos) << "OBS asked for an ACL";
  }
}

TEST_P(ObsTosSourceTest, FaultsEndAsErrorsNeverAsBytes) {
  const std::string data = Payload(64 * 1024, 2);
  PutFaultyObjects(data);
  ASSERT_NO_FATAL_FAILURE(Start());
  const int64_t n = static_cast<int64_t>(data.size());

  // OBS names the declared length in its size text; TOS only the body's.
  const std::string failed = Obs() ? "get object error: " : "get source object body error: ";
  const std::string ignoredRange =
      Obs() ? "get body stream size: 0 not match the actual content length: 1024, or "
              "content_length: 65536"
            : "get body stream size: 0 not match the actual content length: 1024";
  const std::string shortBody =
      Obs() ? "get body stream size: 0 not match the actual content length: 65536, or "
              "content_length: 65526"
            : "get body stream size: 0 not match the actual content length: 65536";
  struct Case {
    std::string key;
    LumUploadInfo read;
    std::string want;  // the whole text, or its beginning when prefixOnly
    bool prefixOnly;
  };
  const Case reads[] = {
      // Refused at the headers: no byte of the wrong answer is taken.
      {"ignore-range.bin", Part(0, 1023), ignoredRange, false},
      {"wrong-range.bin", Part(1024, 2047),
       failed + "unexpected Content-Range \"bytes 1025-2048/65536\", asked for bytes 1024-2047",
       false},
      {"replaced.bin", Whole(n), failed + "source object changed during migration", false},
      {"cut.bin", Whole(n), "init bodyStream error: ", true},
      {"short.bin", Whole(n), shortBody, false},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.key);
    auto src = Probe(Task(c.key));
    ASSERT_TRUE(src.ok()) << src.status().message();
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
  EXPECT_EQ(moved.status().message().rfind(GetParam().name + " head object: status 301", 0), 0u)
      << moved.status().message();
  EXPECT_TRUE(Logged(Obs() ? "[logid:1] get object meta data error: obs head object: status 301"
                           : "[logid:1] tos head object: moved.bin occur err: tos head object: "
                             "status 301"));

  // A wrong secret is refused by the store, and no secret reaches the text.
  const std::string wrongSk = "wrong-secret-0123456789";
  auto refused = Probe(Task("ok.bin", wrongSk));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message().rfind(GetParam().name + " head object: status 403", 0), 0u)
      << refused.status().message();
  EXPECT_EQ(refused.status().message().find(wrongSk), std::string::npos);
  EXPECT_EQ(refused.status().message().find(kSk), std::string::npos);

  // The well-behaved object still reads, whole and as one part.
  auto ok = Probe(Task("ok.bin"));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_TRUE((*ok)->getBodyStream(Part(0, n - 1)).ok());
  EXPECT_TRUE((*ok)->getBodyStream(Whole(n)).ok());
}

INSTANTIATE_TEST_SUITE_P(Dialects, ObsTosSourceTest,
                         ::testing::Values(Dialect{"obs", common::kSrcTypeOBS},
                                           Dialect{"tos", common::kSrcTypeTOS}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::mig_worker
