// The whole migration on one machine: control_plane_emulator hands out jobs,
// one tarn-agent (master with an in-process worker) turns their list slices
// into transfers from source_emulator (HTTP URL lists) and from a LUM bucket
// into lum_emulator, and reports progress back. A job is removed while it
// runs, the agent's token is expired, and the agent is killed and started
// again midway; every object must still end in LUM or among the reported failures.
//
// Single-threaded test body; the processes run on their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migration_fixture.h"

namespace tarn::testing {
namespace {

using ::testing::HasSubstr;

class MasterE2ETest : public MigrationFixture {};

// Four jobs on one agent: a URL-list job and a LUM-to-LUM job of three
// slices each, a job with a missing and an unusable URL, and a job removed
// while its list is being read. Midway its token expires, then the agent is
// killed and started again.
TEST_F(MasterE2ETest, JobsCompleteThroughKillRestartTokenExpiryAndRemoval) {
  Job url{"job-url", 10, {}};
  for (int i = 0; i < 30; ++i) {
    const std::string name = Sprintf("u-%02d.bin", i);
    std::string data = Payload(1 + (i * 7919) % 40000, static_cast<uint32_t>(i));
    WriteText(srcRoot_ + "/" + name, data);
    const std::string line = SrcURL(name) + " STANDARD " + std::to_string(data.size());
    url.Add(line, "from-url/" + name, std::move(data));
  }
  Job lumJob{"job-lum", 10, {}};
  for (int i = 0; i < 30; ++i) {
    const std::string name = "photos/" + std::to_string(2020 + i % 3) + Sprintf("/img %02d.jpg", i);
    // One object above the block size goes in parts.
    std::string data = Payload(i == 13 ? kBlockSize + 123457 : 1 + (i * 4099) % 30000,
                               static_cast<uint32_t>(100 + i));
    ASSERT_NO_FATAL_FAILURE(PutLumSource(name, data));
    const std::string line = ListEscape(name) + " STANDARD " + std::to_string(data.size());
    lumJob.Add(line, "from-lum/" + name, std::move(data));
  }
  Job fail{"job-fail", 10, {}};
  for (int i = 0; i < 3; ++i) {
    const std::string name = Sprintf("f-%d.bin", i);
    std::string data = Payload(100 + i, static_cast<uint32_t>(200 + i));
    WriteText(srcRoot_ + "/" + name, data);
    const std::string line = SrcURL(name) + " STANDARD " + std::to_string(data.size());
    fail.Add(line, "from-fail/" + name, std::move(data));
  }
  fail.Add(SrcURL("f-missing.bin") + " STANDARD 5", "", "");  // the source answers 404
  fail.Add(SrcURL("dir/") + " STANDARD 6", "", "");           // names no object
  // Larger than the agent's buffer, so its list file stays while it is read.
  Job removed{"job-removed", 1000, {}};
  for (int i = 0; i < 300; ++i) removed.Add(SrcURL(Sprintf("r-%03d.bin", i)) + " STANDARD 1", "", "");

  auto With = [](json base, const json& more) {
    base.update(more);
    return base;
  };
  const json httpJob = {{"srcProvider", "HTTP"}, {"urlList", source_->baseURL() + "/"}};
  std::map<std::string, json> members = {
      {url.id, With(httpJob, {{"dstPrefix", "from-url"}, {"agentNamesSliceFile", true}})},
      {lumJob.id,
       {{"srcProvider", "LUM"}, {"srcBucket", "src"}, {"srcEndpoint", lum_->endpoint()},
        {"srcRegion", "bj"}, {"srcAk", kLumAk}, {"srcSk", kLumSk}, {"dstPrefix", "from-lum"}}},
      {fail.id, With(httpJob, {{"dstPrefix", "from-fail"}})},
      {removed.id, With(httpJob, {{"dstPrefix", "from-removed"}})},
  };
  ASSERT_NO_FATAL_FAILURE(StartControlPlane({url, lumJob, fail, removed}, members));
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  // A removed job loses its local list file.
  {
    SCOPED_TRACE("removed job");
    ASSERT_TRUE(WaitUntil([&] { return !DataFiles(removed.id).empty(); }, 30s)) << Logs();
    ASSERT_TRUE(Admin("/admin/remove-job?taskId=" + removed.id));
    EXPECT_TRUE(WaitUntil([&] { return DataFiles(removed.id).empty(); }, 30s))
        << ::testing::PrintToString(DataFiles(removed.id)) << Logs();
  }

  // SIGKILL once the URL job has reported progress; what it reported as done
  // must not be transferred again by the next run.
  json atKill;
  size_t lumLogAtKill = 0;
  {
    SCOPED_TRACE("kill");
    ASSERT_TRUE(WaitUntil(
        [&] {
          atKill = JobOf(Status(), url.id);
          return atKill.value("finishedCount", 0) > 0 &&
                 (atKill.value("offset", 0) > 0 || atKill.value("currentSlice", 0) > 0);
        },
        60s))
        << atKill.dump() << Logs();
    agent_->Signal(SIGKILL);
    agent_->Wait(10s);
    ASSERT_TRUE(agent_->signaled());
    atKill = JobOf(Status(), url.id);  // nothing can change it now
    lumLogAtKill = LumLogSize();
  }
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(WaitUntil([&] { return Status().value("initializations", 0) >= 2; }, 30s)) << Logs();

  // A token expiry right after the restart makes the agent initialize again;
  // the records made afresh must report where they resume, not offset 0 with
  // the carried-over counts (which would hand the slice out again).
  {
    SCOPED_TRACE("token expiry");
    ASSERT_TRUE(Admin("/admin/expire-token"));
    ASSERT_TRUE(WaitUntil([&] { return Status().value("initializations", 0) >= 3; }, 40s)) << Logs();
  }

  json st;
  const bool done = WaitForJobs({&url, &lumJob, &fail}, 240s, st);
  ASSERT_TRUE(done) << st.dump(1) << Logs();

  for (const Job* j : {&url, &lumJob}) {
    SCOPED_TRACE(j->id);
    const json s = JobOf(st, j->id);
    EXPECT_EQ(s.value("totalCount", -1), 30);
    EXPECT_EQ(s.value("finishedCount", -1), 30);
    EXPECT_EQ(s.value("failedCount", -1), 0);
    EXPECT_EQ(s.value("totalBytes", int64_t{-1}), j->Bytes());
    EXPECT_EQ(s.value("currentSlice", -1), 2);
    // The last report counts the whole last slice.
    EXPECT_EQ(s.value("offset", int64_t{-1}), j->objects.back().lineEnd);
    EXPECT_TRUE(s["failedObjects"].empty()) << s["failedObjects"].dump();
    for (const auto& o : j->objects) {
      const std::string got = GetDst(o.dstKey);
      EXPECT_TRUE(got == o.data) << o.dstKey << ": " << got.substr(0, 80) << " (" << got.size()
                                 << " bytes, want " << o.data.size() << ")";
    }
  }

  // Resumed from the reported offset: the next run put nothing of the
  // finished prefix again.
  {
    SCOPED_TRACE("resume " + atKill.dump());
    const int64_t slice = atKill.value("currentSlice", 0), offset = atKill.value("offset", 0);
    int prefix = 0;
    for (const auto& o : url.objects) {
      if (o.slice < slice || (o.slice == slice && o.lineEnd <= offset)) {
        ++prefix;
        EXPECT_EQ(PutCount(o.dstKey, lumLogAtKill), 0) << o.dstKey;
      }
    }
    EXPECT_GT(prefix, 0);
  }

  {
    SCOPED_TRACE("failures");
    const json s = JobOf(st, fail.id);
    EXPECT_EQ(s.value("totalCount", -1), 5);
    EXPECT_EQ(s.value("finishedCount", -1), 3);
    EXPECT_EQ(s.value("failedCount", -1), 2);
    std::map<std::string, std::string> failed;
    for (const auto& f : s["failedObjects"]) failed[f.value("objectName", "")] = f.value("errInfo", "");
    ASSERT_EQ(failed.size(), 2u) << s["failedObjects"].dump();
    ASSERT_EQ(failed.count("f-missing.bin"), 1u) << s["failedObjects"].dump();
    EXPECT_EQ(failed["f-missing.bin"], "source object: f-missing.bin not exits");
    for (const auto& [name, text] : failed) EXPECT_FALSE(text.empty()) << name;
    for (const auto& o : fail.objects) {
      if (!o.dstKey.empty()) {
        EXPECT_TRUE(GetDst(o.dstKey) == o.data) << o.dstKey;
      }
    }
  }

  const json removedStatus = JobOf(st, removed.id);
  EXPECT_TRUE(removedStatus.value("removed", false));
  EXPECT_GE(st.value("initializations", 0), 3);

  // A clean stop tells the control plane.
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(30s), 1) << Logs();
  EXPECT_TRUE(Status().value("quitCalled", false));
  EXPECT_TRUE(DataFiles("").empty()) << ::testing::PrintToString(DataFiles(""));
}

// A job whose slices come without a name, from URLs with a deeper path (as
// storage URLs are), and whose source prefix is long and not ASCII: the
// agent names each list file after the job, and that name must still be
// one the file system takes.
TEST_F(MasterE2ETest, JobNamedAfterALongNonAsciiPrefixMigratesEveryObject) {
  const std::string prefix = "备份/2023年/项目资料/设计稿/最终版本/归档文件夹/甲乙/x";
  ASSERT_EQ(prefix.size(), 75u);
  Job job{"job-cjk", 32, {}};
  for (int i = 0; i < 64; ++i) {
    const std::string name = prefix + Sprintf("/文件 %02d.bin", i);
    std::string data = Payload(1 + (i * 613) % 5000, static_cast<uint32_t>(300 + i));
    ASSERT_NO_FATAL_FAILURE(PutLumSource(name, data));
    const std::string line = ListEscape(name) + " STANDARD " + std::to_string(data.size());
    job.Add(line, "cjk/" + name, std::move(data));
  }
  const std::map<std::string, json> members = {
      {job.id,
       {{"srcProvider", "LUM"}, {"srcBucket", "src"}, {"srcPrefix", prefix},
        {"srcEndpoint", lum_->endpoint()}, {"srcRegion", "bj"}, {"srcAk", kLumAk}, {"srcSk", kLumSk},
        {"dstPrefix", "cjk"}, {"agentNamesSliceFile", true}, {"slicePath", "lists-bucket/exports/2023"}}},
  };
  ASSERT_NO_FATAL_FAILURE(StartControlPlane({job}, members));
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  json st;
  ASSERT_TRUE(WaitForJobs({&job}, 180s, st)) << st.dump(1) << Logs();
  const json s = JobOf(st, job.id);
  EXPECT_EQ(s.value("finishedCount", -1), 64) << s.dump();
  EXPECT_EQ(s.value("failedCount", -1), 0);
  for (const auto& o : job.objects) EXPECT_TRUE(GetDst(o.dstKey) == o.data) << o.dstKey;
  EXPECT_EQ(ReadText(confDir_ + "/log/agent.wf.log").find("open local file"), std::string::npos);
}

}  // namespace
}  // namespace tarn::testing
