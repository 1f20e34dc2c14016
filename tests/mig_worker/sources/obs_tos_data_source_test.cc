// The OBS and TOS sources against source_emulator in each store's dialect,
// with signatures checked: the probe, whole and ranged reads of hostile
// names, access control (TOS's JSON ACL; OBS never asks), storage classes and
// restore states, and the faults of a source (an ignored range, a wrong
// Content-Range, an object replaced between two reads, a body cut short, a
// redirect, a wrong secret), each of which must end as an error with the
// store's own texts and never as object bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../../agent/temp_dir.h"
#include "mig_worker/sources/obs_data_source.h"
#include "mig_worker/sources/tos_data_source.h"
#include "source_emulator/launcher.h"

namespace tarn::mig_worker {
namespace {

using json = nlohmann::json;

constexpr const char* kAk = "test-ak";
constexpr const char* kSk = "test-sk/0123+456789";
constexpr const char* kRegion = "cn-north-1";

std::string Payload(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct Dialect {
  std::string name;
  int32_t srcType;
};
void PrintTo(const Dialect& d, std::ostream* os) { *os << d.name; }

class ObsTosSourceTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    meta_ = json::object();
  }

  bool Obs() const { return GetParam().name == "obs"; }

  void Put(const std::string& key, const std::string& data, json meta = json::object()) {
    const std::filesystem::path p = std::filesystem::path(root_) / "bkt" / key;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    if (!meta.empty()) meta_["bkt/" + key] = meta;
  }

  void Start() {
    std::ofstream(dir_.path() + "/meta.json") << meta_.dump();
    std::string err;
    emu_ = source_emulator::SourceEmulatorProcess::Start(
        root_,
        {"--dialect=" + GetParam().name, std::string("--credentials=") + kAk + ":" + kSk,
         std::string("--region=") + kRegion, "--meta=" + dir_.path() + "/meta.json",
         "--access-log=" + AccessLogPath(), "--threads=8"},
        &err);
    ASSERT_NE(emu_, nullptr) << err;
    sink_ = std::make_shared<log::MemorySink>();
    logger_.AddSink(sink_);
    env_.logger = &logger_;
    env_.clock = &SystemClock();
    env_.clients = &clients_;
    env_.http = &http_;
  }

  std::string AccessLogPath() const { return dir_.path() + "/access.log"; }
  std::string AccessLog() const {
    std::ifstream in(AccessLogPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  common::TaskInfo Task(const std::string& key, const std::string& sk = kSk) const {
    common::TaskInfo t;
    t.SrcType = GetParam().srcType;
    t.SrcAk = kAk;
    t.SrcSk = sk;
    // Virtual host: bkt.localhost:PORT, which libcurl sends to 127.0.0.1.
    t.SrcEndpoint = "http://localhost:" + std::to_string(emu_->port());
    t.SrcRegion = kRegion;
    t.SrcBucketName = "bkt";
    t.SrcObjectName = key;
    t.SrcStorageClass = "STANDARD";
    return t;
  }

  Result<std::unique_ptr<DataSource>> Probe(common::TaskInfo task) {
    return newDataSource(task, 1, env_);
  }

  bool Logged(const std::string& prefix) const {
    for (const std::string& m : sink_->Messages()) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  static LumUploadInfo Whole(int64_t n) { return LumUploadInfo{"", 0, 0, 0, n}; }
  static LumUploadInfo Part(int64_t first, int64_t last) {
    return LumUploadInfo{"upload-1", 1, first, last, last - first + 1};
  }

  testutil::TempDir dir_;
  std::string root_;
  json meta_;
  std::unique_ptr<source_emulator::SourceEmulatorProcess> emu_;
  log::Logger logger_;
  std::shared_ptr<log::MemorySink> sink_;
  ClientMaps clients_;
  net::Client http_;
  SourceEnv env_;
};

TEST_P(ObsTosSourceTest, ProbeAndReadsOfHostileNames) {
  const std::string data = Payload(300 * 1024 + 17, 1);
  const std::vector<std::string> keys = {
      "plain.bin", "h/a b+c%d?e#f \xc3\xbc.bin", "h/x/./y/../z.bin", "h//double.bin", "~t*i(l)d'e!.bin"};
  std::filesystem::create_directories(std::filesystem::path(root_) / "bkt/h/x/y");
  for (const auto& k : keys) {
    Put(k, data,
        {{"contentType", "text/plain"},
         {"cacheControl", "no-cache"},
         {"contentDisposition", "attachment"},
         {"userMeta", {{"origin", "lab"}}}});
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    auto src = Probe(Task(key));
    ASSERT_TRUE(src.ok()) << src.status().message();
    SourceMeta meta = (*src)->getMeta();
    EXPECT_EQ(meta.args->ContentLength, static_cast<int64_t>(data.size()));
    EXPECT_EQ(meta.args->ContentType, "text/plain");
    EXPECT_EQ(meta.args->CacheControl, "no-cache");
    EXPECT_EQ(meta.args->ContentDisposition, "attachment");
    EXPECT_EQ(meta.args->StorageClass, "STANDARD");
    EXPECT_TRUE(meta.args->UserMeta.empty());
    // OBS names the class the store reported (none for STANDARD); TOS the task's.
    EXPECT_EQ(meta.srcStorageClass, Obs() ? "" : "STANDARD");
    EXPECT_TRUE(parseGMTToUnix((*src)->getLastModified()).ok()) << (*src)->getLastModified();

    auto whole = (*src)->getBodyStream(Whole(static_cast<int64_t>(data.size())));
    ASSERT_TRUE(whole.ok()) << whole.status().message();
    std::string got;
    ASSERT_TRUE(ziv::ReadFull(*whole->Stream(), data.size(), got).ok());
    EXPECT_TRUE(got == data);

    auto part = (*src)->getBodyStream(Part(100000, 199999));
    ASSERT_TRUE(part.ok()) << part.status().message();
    got.clear();
    ASSERT_TRUE(ziv::ReadFull(*part->Stream(), 100000, got).ok());
    EXPECT_TRUE(got == data.substr(100000, 100000));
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
  Put("ok.bin", data);
  Put("ignore-range.bin", data, {{"switches", "ignore-range"}});
  Put("wrong-range.bin", data, {{"switches", "wrong-content-range"}});
  Put("replaced.bin", data, {{"switches", "change-after=1"}});
  Put("cut.bin", data, {{"switches", "drop-after=1000"}});
  Put("short.bin", data, {{"switches", "length-delta=-10"}});
  Put("moved.bin", data, {{"switches", "redirect=301"}});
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
