// Jobs of several source kinds in one run: control_plane_emulator hands an S3
// job (path-style endpoint, a region of its own) and a KS3 job (virtual-host
// addressing through *.localhost) to one tarn-agent, which reads them from
// source_emulator in each store's dialect, with signatures checked, and
// writes them into lum_emulator. Objects of mixed sizes, several of them in
// parts, and names with blanks, "+", "%", "?", "#" and non-ASCII bytes must
// arrive byte for byte; archived objects that are not restored fail with
// their text and nothing of them reaches LUM.
#include <gtest/gtest.h>

#include "migration_fixture.h"

namespace tarn::testing {
namespace {

constexpr const char* kS3Ak = "e2e-s3-ak";
constexpr const char* kS3Sk = "e2e-s3-sk/0123456789+abc";
constexpr const char* kKs3Ak = "e2e-ks3-ak";
constexpr const char* kKs3Sk = "e2e-ks3-sk-0123456789";

class SourceKindsE2ETest : public MigrationFixture {
 protected:
  // A store in the dialect, serving the objects put under root/<bucket>/.
  std::unique_ptr<source_emulator::SourceEmulatorProcess> StartStore(
      const std::string& dialect, const std::string& root, const json& meta,
      std::vector<std::string> flags) {
    WriteText(root + ".meta.json", meta.dump(1));
    flags.push_back("--dialect=" + dialect);
    flags.push_back("--meta=" + root + ".meta.json");
    flags.push_back("--threads=16");
    std::string err;
    auto p = source_emulator::SourceEmulatorProcess::Start(root, flags, &err);
    EXPECT_NE(p, nullptr) << err;
    return p;
  }

  static void PutFile(const std::string& root, const std::string& bucket, const std::string& key,
                      const std::string& data) {
    const std::filesystem::path p = std::filesystem::path(root) / bucket / key;
    std::filesystem::create_directories(p.parent_path());
    WriteText(p.string(), data);
  }
};

TEST_F(SourceKindsE2ETest, S3AndKs3JobsArriveByteForByte) {
  const std::string s3Root = dir_ + "/s3", ks3Root = dir_ + "/ks3";
  const std::vector<std::string> names = {
      "plain.bin",           "dir/a b+c%d.bin", "q?x#y/z.bin", "\xc3\xbcnic\xc3\xb8" "de/f.txt",
      "deep/er/still/1.bin", "empty.bin",       "big one.bin", "bigger+one.bin",
  };
  auto sizeOf = [&](size_t i) -> int64_t {
    if (names[i] == "empty.bin") return 0;
    if (names[i] == "big one.bin") return kBlockSize + 4097;          // two parts
    if (names[i] == "bigger+one.bin") return 2 * kBlockSize + 12345;  // three parts
    return 1 + static_cast<int64_t>(i) * 7919 % 50000;
  };

  Job s3{"job-s3", 100, {}};
  Job ks3{"job-ks3", 100, {}};
  json s3Meta = json::object(), ks3Meta = json::object();
  for (size_t i = 0; i < names.size(); ++i) {
    std::string a = Payload(sizeOf(i), static_cast<uint32_t>(300 + i));
    std::string b = Payload(sizeOf(i), static_cast<uint32_t>(400 + i));
    PutFile(s3Root, "s3src", names[i], a);
    PutFile(ks3Root, "ks3src", names[i], b);
    const std::string size = std::to_string(a.size());
    s3.Add(ListEscape(names[i]) + " STANDARD " + size, "from-s3/" + names[i], std::move(a));
    ks3.Add(ListEscape(names[i]) + " STANDARD " + size, "from-ks3/" + names[i], std::move(b));
  }
  s3Meta["s3src/plain.bin"] = {{"contentType", "text/plain"}, {"acl", "public-read"}};
  s3Meta["s3src/dir/a b+c%d.bin"] = {{"storageClass", "STANDARD_IA"},
                                     {"userMeta", {{"owner", "someone"}}}};
  ks3Meta["ks3src/plain.bin"] = {{"acl", "public-read"}};

  // Archived objects: restored ones are read, the others fail with their text.
  const std::string thaw = " not allow download, it must be retrieved after thawing";
  {
    std::string data = Payload(777, 1);
    PutFile(s3Root, "s3src", "cold/restored.bin", data);
    s3Meta["s3src/cold/restored.bin"] = {{"storageClass", "GLACIER"}, {"restore", "done"}};
    s3.Add("cold%2Frestored.bin STANDARD 777", "from-s3/cold/restored.bin", std::move(data));
    PutFile(s3Root, "s3src", "cold/frozen.bin", Payload(555, 2));
    s3Meta["s3src/cold/frozen.bin"] = {{"storageClass", "DEEP_ARCHIVE"}};
    s3.Add("cold%2Ffrozen.bin STANDARD 555", "", Payload(555, 2));

    data = Payload(888, 3);
    PutFile(ks3Root, "ks3src", "cold/retrieved.bin", data);
    ks3Meta["ks3src/cold/retrieved.bin"] = {{"storageClass", "ARCHIVE"}};
    ks3.Add("cold%2Fretrieved.bin ARCHIVE 888", "from-ks3/cold/retrieved.bin", std::move(data));
    PutFile(ks3Root, "ks3src", "cold/thawing.bin", Payload(666, 4));
    ks3Meta["ks3src/cold/thawing.bin"] = {{"storageClass", "ARCHIVE"}, {"restore", "ongoing"}};
    ks3.Add("cold%2Fthawing.bin ARCHIVE 666", "", Payload(666, 4));
  }

  auto s3Store = StartStore("s3", s3Root, s3Meta,
                            {std::string("--credentials=") + kS3Ak + ":" + kS3Sk,
                             "--region=eu-central-1"});
  auto ks3Store =
      StartStore("ks3", ks3Root, ks3Meta, {std::string("--credentials=") + kKs3Ak + ":" + kKs3Sk});
  ASSERT_TRUE(s3Store && ks3Store);

  std::map<std::string, json> members = {
      {s3.id,
       {{"srcProvider", "S3"}, {"srcBucket", "s3src"}, {"srcEndpoint", s3Store->baseURL()},
        {"srcRegion", "eu-central-1"}, {"srcAk", kS3Ak}, {"srcSk", kS3Sk},
        {"dstPrefix", "from-s3"}, {"dstAcl", "SAME_AS_SOURCE"}}},
      {ks3.id,
       {{"srcProvider", "KS3"}, {"srcBucket", "ks3src"},
        {"srcEndpoint", "http://localhost:" + std::to_string(ks3Store->port())},
        {"srcAk", kKs3Ak}, {"srcSk", kKs3Sk}, {"dstPrefix", "from-ks3"},
        {"dstAcl", "SAME_AS_SOURCE"}}},
  };
  ASSERT_NO_FATAL_FAILURE(StartControlPlane({s3, ks3}, members));
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  json st;
  const bool done = WaitForJobs({&s3, &ks3}, 180s, st);
  ASSERT_TRUE(done) << st.dump(1) << Logs();

  const std::map<std::string, std::string> wantFailed = {
      {"cold/frozen.bin", "source storage class: DEEP_ARCHIVE" + thaw},
      {"cold/thawing.bin", "source storage class: ARCHIVE" + thaw},
  };
  for (const Job* j : {&s3, &ks3}) {
    SCOPED_TRACE(j->id);
    const json s = JobOf(st, j->id);
    EXPECT_EQ(s.value("failedCount", -1), 1) << s["failedObjects"].dump();
    EXPECT_EQ(s.value("finishedCount", -1), static_cast<int64_t>(j->objects.size()) - 1);
    // The listed sizes of every object reported, failed ones included.
    int64_t listed = 0;
    for (const auto& o : j->objects) listed += static_cast<int64_t>(o.data.size());
    EXPECT_EQ(s.value("totalBytes", int64_t{-1}), listed);
    ASSERT_EQ(s["failedObjects"].size(), 1u) << s["failedObjects"].dump();
    const json& f = s["failedObjects"][0];
    ASSERT_EQ(wantFailed.count(f.value("objectName", "")), 1u) << f.dump();
    EXPECT_EQ(f.value("errInfo", ""), wantFailed.at(f.value("objectName", "")));
    for (const auto& o : j->objects) {
      if (o.dstKey.empty()) continue;
      const std::string got = GetDst(o.dstKey);
      EXPECT_TRUE(got == o.data) << o.dstKey << ": " << got.substr(0, 80) << " (" << got.size()
                                 << " bytes, want " << o.data.size() << ")";
    }
  }
  EXPECT_EQ(GetDst("from-s3/cold/frozen.bin"), "<HTTP 404>");
  EXPECT_EQ(GetDst("from-ks3/cold/thawing.bin"), "<HTTP 404>");

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(30s), 1) << Logs();
}

}  // namespace
}  // namespace tarn::testing
