// The S3 source against a real, independently written S3-protocol store:
// Ceph's RADOS Gateway from Debian's packages, a throwaway cluster of one
// monitor, one in-memory OSD and one gateway on 127.0.0.1
// (tests/support/rgw_cluster.sh), which checks Signature V4, gives
// multipart-uploaded objects "<md5>-N" ETags and answers a wrong If-Match
// with 412. Objects are put with the vendor's own client
// (@aws-sdk/client-s3, tests/conformance/rgw_upload.mjs) and migrated by
// tarn-agent into lum_emulator.
//
// Where this gateway departs from S3 (the test adapts the set-up, never the
// adapter):
//   - its minimum part size is set to 4 KiB in the cluster's configuration
//     (S3 and the gateway's default: 5 MiB), to keep multipart sources small;
//   - the answer to CompleteMultipartUpload carries an empty ETag, so the
//     uploader reads ETags from HEAD;
//   - it refuses the client's default aws-chunked bodies with a CRC32
//     trailer (411), so the uploader asks for checksums only where required;
//   - the region of the signing scope is not checked (its zonegroup is
//     "default"); the jobs name "default".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "../support/rgw_cluster.h"
#include "log/logger.h"
#include "mig_worker/sources/data_source.h"
#include "mig_worker/util.h"
#include "migration_fixture.h"
#include "ziv_sdk/ziv/stream.h"

namespace tarn::testing {
namespace {

constexpr const char* kRgwAk = "TARNRGWTESTKEY000001";
constexpr const char* kRgwSk = "tarn-rgw-test-secret/0123456789+abcdef";
constexpr const char* kBucket = "tarn-src";
constexpr int64_t kSmallBlock = 64 * 1024;

// One object put at the gateway.
struct Put {
  std::string key;
  int64_t size;
  std::string storageClass;  // "" = none
  std::string acl;           // "" = the bucket owner's alone
  int64_t partSize = 0;      // 0 = one PUT; else a multipart upload in parts of this size
};

class RgwGatewayE2ETest : public MigrationFixture {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    cluster_ = testsupport::RgwCluster::Start(TARN_RGW_CLUSTER_SCRIPT, kRgwAk, kRgwSk,
                                              std::chrono::seconds(120), &err);
    startError_ = err;
    startSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    ASSERT_NE(cluster_, nullptr) << "the gateway did not start: " << startError_;
    RecordProperty("gateway_start_seconds", std::to_string(startSeconds_));
    MigrationFixture::SetUp();
  }

  // Puts the objects with @aws-sdk/client-s3; gives the store's HEAD facts
  // of each ({"etag", "storageClass", "size"} by key).
  json Upload(const std::vector<Put>& puts, std::map<std::string, std::string>& data,
              uint32_t seed, bool createBucket, const std::string& tag) {
    const std::string work = dir_ + "/upload-" + tag;
    std::filesystem::create_directories(work);
    json objects = json::array();
    int i = 0;
    for (const Put& p : puts) {
      const std::string file = work + "/" + std::to_string(i++);
      data[p.key] = Payload(p.size, seed++);
      WriteText(file, data[p.key]);
      json o = {{"key", p.key}, {"file", file}};
      if (!p.storageClass.empty()) o["storageClass"] = p.storageClass;
      if (!p.acl.empty()) o["acl"] = p.acl;
      if (p.partSize > 0) o["partSize"] = p.partSize;
      objects.push_back(o);
    }
    const json plan = {{"endpoint", cluster_->endpoint()}, {"accessKey", kRgwAk},
                       {"secretKey", kRgwSk},            {"bucket", kBucket},
                       {"createBucket", createBucket},   {"objects", objects}};
    WriteText(work + "/plan.json", plan.dump());
    setenv("NODE_NO_WARNINGS", "1", 1);
    Subprocess node({TARN_NODE_PATH, TARN_RGW_UPLOAD_SCRIPT, work + "/plan.json"}, work);
    const int rc = node.Wait(120s);
    EXPECT_EQ(rc, 0) << node.Stderr();
    if (rc != 0) return json::object();
    return json::parse(node.Stdout(), nullptr, false);
  }

  json AclOf(const std::string& key) {
    auto r = lumHttp_->Get(("/dst/" + PathEscape(key) + "?acl").c_str());
    if (!r || r->status != 200) return json::object();
    return json::parse(r->body, nullptr, false);
  }

  std::string ClassOf(const std::string& key) {
    auto r = lumHttp_->Head(("/dst/" + PathEscape(key)).c_str());
    if (!r || r->status != 200) return "<missing>";
    return r->get_header_value("x-ziv-storage-class");
  }

  static std::unique_ptr<testsupport::RgwCluster> cluster_;
  static std::string startError_;
  static double startSeconds_;
};

std::unique_ptr<testsupport::RgwCluster> RgwGatewayE2ETest::cluster_;
std::string RgwGatewayE2ETest::startError_;
double RgwGatewayE2ETest::startSeconds_ = 0;

TEST_F(RgwGatewayE2ETest, MigratesEveryObjectByteForByteAndRefusesAWrongSecret) {
  const std::vector<Put> puts = {
      {"empty.bin", 0, "", ""},
      {"one.bin", 1, "", ""},
      {"kib.bin", 1024, "", ""},
      {"dir/a b+c%d?e#f \xc3\xbc.bin", 3000, "", ""},
      {"dir//double.bin", 2000, "", ""},
      {"~t*i(l)d'e!.bin", 1500, "", ""},
      {"ia.bin", 4096, "STANDARD_IA", ""},
      {"public.bin", 700, "", "public-read"},
      // Multipart-uploaded sources ("-N" ETags): one that goes in one PUT to
      // LUM, one above BlockSize that goes in parts.
      {"multi-small.bin", 3 * 8192 + 100, "", "", 8192},
      {"multi-big.bin", 3 * kSmallBlock + 999, "", "", 50000},
      // Above BlockSize, put whole.
      {"big.bin", 2 * kSmallBlock + 17, "", ""},
  };
  std::map<std::string, std::string> data;
  const json facts = Upload(puts, data, 7100, true, "all");
  ASSERT_EQ(facts.size(), puts.size()) << facts.dump();
  // What the store says of the sources it was given.
  EXPECT_THAT(facts["multi-small.bin"].value("etag", ""), ::testing::EndsWith("-4\""));
  EXPECT_THAT(facts["multi-big.bin"].value("etag", ""), ::testing::EndsWith("-4\""));
  EXPECT_EQ(facts["ia.bin"].value("storageClass", ""), "STANDARD_IA");

  auto job = [&](const std::string& id, const std::string& sk, const std::string& prefix) {
    Job j{id, 100, {}};
    for (const Put& p : puts) {
      j.Add(ListEscape(p.key) + " STANDARD " + std::to_string(p.size),
            sk == kRgwSk ? prefix + "/" + p.key : "", data[p.key]);
    }
    return j;
  };
  std::vector<Job> jobs = {job("job-rgw", kRgwSk, "from-rgw"),
                           job("job-wrong", "not-the-secret-0123456789", "from-wrong")};
  std::map<std::string, json> members;
  for (const auto& [id, sk, prefix] :
       {std::tuple{"job-rgw", kRgwSk, "from-rgw"},
        std::tuple{"job-wrong", "not-the-secret-0123456789", "from-wrong"}}) {
    members[id] = {{"srcProvider", "S3"},     {"srcBucket", kBucket},
                   {"srcEndpoint", cluster_->endpoint()}, {"srcRegion", "default"},
                   {"srcAk", kRgwAk},         {"srcSk", sk},
                   {"dstPrefix", prefix},     {"dstAcl", "SAME_AS_SOURCE"},
                   {"dstStorageClass", "SAME_AS_SOURCE"}};
  }
  ASSERT_NO_FATAL_FAILURE(StartControlPlane(jobs, members));
  // A small BlockSize, so that objects of a few hundred KiB go in parts.
  std::string conf = AgentConf(AgentRole{}, confDir_);
  const std::string block = "BlockSize = " + std::to_string(kBlockSize) + "\n";
  ASSERT_NE(conf.find(block), std::string::npos);
  conf.replace(conf.find(block), block.size(), "BlockSize = " + std::to_string(kSmallBlock) + "\n");
  WriteText(confDir_ + "/agent.conf", conf);
  agent_ = std::make_unique<Subprocess>(std::vector<std::string>{kAgent, "-c", confDir_}, confDir_);

  // Every object's outcome, from the worker's access log (one line per
  // task), so that the check does not wait for the master's next report.
  const std::string workerLog = confDir_ + "/log/worker.log";
  auto outcomes = [&] {
    std::map<std::string, std::string> out;  // "<job> <key>" -> "<status> <err_msg>"
    std::istringstream in(ReadText(workerLog));
    for (std::string line; std::getline(in, line);) {
      auto field = [&](const std::string& name, const std::string& next) {
        const size_t at = line.find(" " + name + "=");
        if (at == std::string::npos) return std::string();
        const size_t from = at + name.size() + 2;
        const size_t end = next.empty() ? line.size() : line.find(" " + next + "=", from);
        return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
      };
      const std::string job = field("taskid", "task_type");
      if (job.empty()) continue;
      out[job + " " + field("src_object", "src_endpoint")] =
          field("status", "cost_time") + " " + field("err_msg", "");
    }
    return out;
  };
  std::map<std::string, std::string> seen;
  ASSERT_TRUE(WaitUntil(
      [&] {
        seen = outcomes();
        return seen.size() >= 2 * puts.size();
      },
      120s))
      << seen.size() << " outcomes\n" << Logs();

  for (const Put& p : puts) {
    EXPECT_EQ(seen["job-rgw " + p.key], "LUM_OK success") << p.key;
    const std::string got = GetDst("from-rgw/" + p.key);
    EXPECT_TRUE(got == data[p.key]) << p.key << ": " << got.substr(0, 60) << " (" << got.size()
                                    << " bytes, want " << p.size << ")";
  }
  // SAME_AS_SOURCE: the class and the access the gateway reports.
  EXPECT_EQ(ClassOf("from-rgw/ia.bin"), "STANDARD_IA");
  EXPECT_EQ(ClassOf("from-rgw/kib.bin"), "STANDARD");
  auto everyoneReads = [](const json& acl) {
    return acl.dump().find("\"id\":\"*\"") != std::string::npos;
  };
  EXPECT_TRUE(everyoneReads(AclOf("from-rgw/public.bin"))) << AclOf("from-rgw/public.bin").dump();
  EXPECT_FALSE(everyoneReads(AclOf("from-rgw/kib.bin"))) << AclOf("from-rgw/kib.bin").dump();

  // A wrong secret: every object fails with the store's own refusal, and
  // nothing is written. A refused probe GET falls back to the HEAD, whose
  // refusal has no body (the gateway, like S3, sends neither the error
  // document nor its code), so the text names the status as it always did.
  for (const Put& p : puts) {
    EXPECT_EQ(seen["job-wrong " + p.key], "INIT_TASK_INSTANCE_ERROR s3 head object: status 403")
        << p.key;
    EXPECT_EQ(GetDst("from-wrong/" + p.key), "<HTTP 404>") << p.key;
  }

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(30s), 1) << Logs();
}

// An object overwritten at the gateway after the probe: the next part read
// must not take the new bytes as the probed version's (the adapter sends
// If-Match with the probe's ETag; the gateway answers 412).
TEST_F(RgwGatewayE2ETest, AnObjectOverwrittenAfterTheProbeFailsItsPartReads) {
  const int64_t size = 3 * kSmallBlock;
  std::map<std::string, std::string> first, second;
  ASSERT_FALSE(Upload({{"swapped.bin", size, "", "", 70000}}, first, 9100, true, "first").empty());

  log::Logger logger;
  mig_worker::ClientMaps maps;
  net::Client http(mig_worker::WorkerHTTPOptions(5000));
  mig_worker::SourceEnv env{&logger, &SystemClock(), &http, &maps};
  common::TaskInfo task;
  task.SrcType = common::kSrcTypeS3;
  task.SrcAk = kRgwAk;
  task.SrcSk = kRgwSk;
  task.SrcEndpoint = cluster_->endpoint();
  task.SrcRegion = "default";
  task.SrcBucketName = kBucket;
  task.SrcObjectName = "swapped.bin";
  task.SrcStorageClass = "STANDARD";
  task.ObjectSize = size;
  auto src = mig_worker::newDataSource(task, 1, env);
  ASSERT_TRUE(src.ok()) << src.status().message();

  // Read before the overwrite: the probed bytes.
  auto part = (*src)->getBodyStream(mig_worker::LumUploadInfo{"u", 1, 0, kSmallBlock - 1, kSmallBlock});
  ASSERT_TRUE(part.ok()) << part.status().message();
  std::string got;
  ASSERT_TRUE(ziv::ReadFull(*part->Stream(), kSmallBlock, got).ok());
  EXPECT_TRUE(got == first["swapped.bin"].substr(0, kSmallBlock));

  // Same key, same size, other bytes, put as one object (a plain ETag now).
  ASSERT_FALSE(Upload({{"swapped.bin", size, "", ""}}, second, 9200, false, "second").empty());
  ASSERT_NE(first["swapped.bin"], second["swapped.bin"]);
  auto later = (*src)->getBodyStream(
      mig_worker::LumUploadInfo{"u", 2, kSmallBlock, 2 * kSmallBlock - 1, kSmallBlock});
  ASSERT_FALSE(later.ok()) << "a part of the new version was taken for the probed one";
  EXPECT_THAT(later.status().message(),
              ::testing::AnyOf(::testing::HasSubstr("412"),
                               ::testing::HasSubstr("source object changed during migration")));
}

}  // namespace
}  // namespace tarn::testing
