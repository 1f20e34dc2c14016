// Jobs of all ten source kinds in one run: control_plane_emulator hands an
// HTTP URL-list job, a LUM job and S3 (path-style endpoint, a region of its
// own), KS3, OSS (version 4 signing through an oss-<region> endpoint label),
// COS (the bucket put in front of the endpoint), OBS, TOS, Kodo (a download
// domain per bucket, file information from the store's resource host) and
// FDS jobs to one tarn-agent, which reads them from source_emulator in each
// store's dialect, with signatures checked, and writes them into lum_emulator
// (virtual-host addressing goes through *.localhost). Objects of mixed
// sizes, several of them in parts, and names with blanks, "+", "%", "?", "#"
// and non-ASCII bytes must arrive byte for byte; an archived object that can
// be read is read, and one object of every job fails with its kind's text
// and nothing of it reaches LUM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "migration_fixture.h"
#include "utils/crypto_util/crypto_util.h"

namespace tarn::testing {
namespace {

constexpr const char* kSrcSk = "e2e-src-sk/0123456789+abc";

// One store kind of the run: its dialect, how a job names it, and one
// archived object that can be read and one that cannot.
struct Kind {
  std::string dialect;
  std::string provider;
  std::string bucket;
  std::string region;          // the job's srcRegion and the store's --region ("" = none)
  std::string endpointHost;    // "" = 127.0.0.1 (path style); else HOST of http://HOST:PORT
  std::string listClass;       // class in the list lines of ordinary objects
  json readableArchive;        // meta of the archived object that is read
  std::string readableClass;   // its class in the list line
  json frozenArchive;          // meta of the one that is not
  std::string frozenClass;
  std::string frozenText;      // the failure reported for it
};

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

  // Hands the jobs to one tarn-agent and waits until every job has reported
  // each of its objects; st is the last status seen.
  void RunJobs(const std::vector<Job>& jobs, const std::map<std::string, json>& members,
               json& st, const AgentRole& role = AgentRole{}) {
    ASSERT_NO_FATAL_FAILURE(StartControlPlane(jobs, members));
    ASSERT_NO_FATAL_FAILURE(StartAgent(role));
    std::vector<const Job*> all;
    for (const Job& j : jobs) all.push_back(&j);
    ASSERT_TRUE(WaitForJobs(all, 240s, st)) << st.dump(1) << Logs();
  }

  // A LUM source object stored with its Content-Md5, which LUM then names
  // on every answer.
  void PutLumSourceWithMd5(const std::string& key, const std::string& data) {
    const httplib::Headers h{
        {"Content-Md5", crypto_util::Base64Encode(crypto_util::Md5(data))}};
    auto r = lumHttp_->Put(("/src/" + PathEscape(key)).c_str(), h, data, "application/octet-stream");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    ASSERT_EQ(r->status, 200) << r->body;
  }

  // Requests of each method the store has taken: {"GET":n,"HEAD":n,...}.
  static json Requests(const source_emulator::SourceEmulatorProcess& store) {
    httplib::Client c("127.0.0.1", store.port());
    auto r = c.Get("/_emulator/requests");
    if (!r || r->status != 200) return json::object();
    return json::parse(r->body, nullptr, false);
  }
};

// A man in the middle of one store: forwards each request unchanged (its
// Host header too, so the signature still holds) and flips one byte in the
// body of every whole-object answer (a 200 to a GET of an object, or a 206
// whose range is all of it), leaving its headers as the store sent them.
// Answers with a part of an object pass untouched.
class ByteFlippingProxy {
 public:
  explicit ByteFlippingProxy(int targetPort) : target_(targetPort) {
    auto forward = [this](const httplib::Request& req, httplib::Response& res) { Forward(req, res); };
    server_.Get(".*", forward);  // HEAD requests too
    server_.Put(".*", forward);
    server_.Post(".*", forward);
    server_.Delete(".*", forward);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ByteFlippingProxy() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int flipped() const { return flipped_.load(); }

 private:
  void Forward(const httplib::Request& req, httplib::Response& res) {
    httplib::Client c("127.0.0.1", target_);
    c.set_url_encode(false);
    c.set_read_timeout(30, 0);
    httplib::Request out;
    out.method = req.method;
    out.path = req.target;
    out.body = req.body;
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT" ||
          k == "Content-Length" || k == "Connection") {
        continue;
      }
      out.headers.emplace(k, v);
    }
    auto r = c.send(out);
    if (!r) {
      res.status = 502;
      return;
    }
    res.status = r->status;
    std::string type = "application/octet-stream";
    for (const auto& [k, v] : r->headers) {
      if (k == "Content-Length" || k == "Transfer-Encoding" || k == "Connection") continue;
      if (k == "Content-Type") {
        type = v;
        continue;
      }
      res.headers.emplace(k, v);
    }
    std::string body = r->body;
    const bool objectQuery = req.target.find("?acl") == std::string::npos &&
                             req.target.find("?metadata") == std::string::npos;
    // A 206 whose range is the whole object ("bytes 0-<n-1>/<n>") is one too.
    const std::string range = r->get_header_value("Content-Range");
    const bool whole = r->status == 200 ||
                       (r->status == 206 &&
                        range == "bytes 0-" + std::to_string(body.size() - 1) + "/" +
                                     std::to_string(body.size()));
    if (req.method == "GET" && whole && objectQuery && !body.empty()) {
      body[body.size() / 2] ^= 0x01;
      ++flipped_;
    }
    if (req.method != "HEAD") res.set_content(body, type);
  }

  const int target_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> flipped_{0};
};

TEST_F(SourceKindsE2ETest, EverySourceKindArrivesByteForByte) {
  const std::string thaw = " not allow download, it must be retrieved after thawing";
  const json done = {{"restore", "done"}};
  auto with = [](json base, const json& more) {
    base.update(more);
    return base;
  };
  const std::vector<Kind> kinds = {
      {"s3", "S3", "s3src", "eu-central-1", "", "STANDARD",
       with(done, {{"storageClass", "GLACIER"}}), "STANDARD", {{"storageClass", "DEEP_ARCHIVE"}},
       "STANDARD", "source storage class: DEEP_ARCHIVE" + thaw},
      // KS3 reads the class of the list line; an archive without a restore
      // status counts as retrieved.
      {"ks3", "KS3", "ks3src", "", "localhost", "STANDARD", {{"storageClass", "ARCHIVE"}},
       "ARCHIVE", {{"storageClass", "ARCHIVE"}, {"restore", "ongoing"}}, "ARCHIVE",
       "source storage class: ARCHIVE" + thaw},
      {"oss", "OSS", "osssrc", "cn-hangzhou", "oss-cn-hangzhou.localhost", "STANDARD",
       with(done, {{"storageClass", "Archive"}}), "STANDARD", {{"storageClass", "Archive"}},
       "STANDARD", "source storage class: ARCHIVE" + thaw},
      {"cos", "COS", "cossrc-1250000000", "", "cos.localhost", "STANDARD",
       with(done, {{"storageClass", "ARCHIVE"}}), "STANDARD",
       {{"storageClass", "DEEP_ARCHIVE"}, {"restore", "ongoing"}}, "STANDARD",
       "source storage class: DEEP_ARCHIVE" + thaw},
      // OBS writes restore expiry dates with a one-digit day.
      {"obs", "OBS", "obssrc", "", "localhost", "STANDARD",
       {{"storageClass", "COLD"},
        {"restore", "ongoing-request=\"false\", expiry-date=\"Wed, 7 Nov 2029 00:00:00 GMT\""}},
       "STANDARD", {{"storageClass", "COLD"}}, "STANDARD", "source storage class: COLD" + thaw},
      {"tos", "TOS", "tossrc", "cn-beijing", "localhost", "STANDARD",
       {{"storageClass", "ARCHIVE_FR"}}, "STANDARD", {{"storageClass", "ARCHIVE"}}, "STANDARD",
       "source storage class: ARCHIVE not support"},
      // Kodo reads archived files directly; a file type it does not know
      // fails. Each bucket has its own download domain.
      {"kodo", "KODO", "kodosrc", "", "kodosrc.localhost", "STANDARD", {{"storageClass", "3"}},
       "STANDARD", {{"storageClass", "4"}}, "STANDARD", "source storage class: 4 not support"},
      // FDS writes everything STANDARD; an answer without the object's size
      // fails.
      {"fds", "FDS", "fdssrc", "", "", "STANDARD", {{"storageClass", "ARCHIVE"}}, "STANDARD",
       {{"switches", "no-length"}}, "STANDARD",
       "the metadata answer has no x-xiaomi-meta-content-length header"},
  };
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

  std::vector<Job> jobs;
  std::vector<std::unique_ptr<source_emulator::SourceEmulatorProcess>> stores;
  std::map<std::string, json> members;
  // job id -> the one object that fails and the start of the text it is
  // reported with
  std::map<std::string, std::pair<std::string, std::string>> failure;
  uint32_t seed = 300;

  // An HTTP URL-list job: the URLs' paths name the objects; one is missing.
  {
    Job job{"job-http", 100, {}};
    const std::vector<std::pair<std::string, int64_t>> files = {
        {"plain.bin", 7919}, {"one-byte.bin", 1}, {"empty.bin", 0}, {"big.bin", kBlockSize + 4097}};
    for (const auto& [name, size] : files) {
      std::string data = Payload(size, seed++);
      WriteText(srcRoot_ + "/" + name, data);
      const std::string line = SrcURL(name) + " STANDARD " + std::to_string(data.size());
      job.Add(line, "from-http/" + name, std::move(data));
    }
    job.Add(SrcURL("missing.bin") + " STANDARD 5", "", std::string(5, '-'));  // listed, never read
    members[job.id] = {{"srcProvider", "HTTP"}, {"urlList", source_->baseURL() + "/"},
                       {"dstPrefix", "from-http"}};
    failure[job.id] = {"missing.bin", "source object: missing.bin not exits"};
    jobs.push_back(std::move(job));
  }
  // A LUM job reading the bucket "src" of the same LUM; one object is not
  // there.
  {
    Job job{"job-lum", 100, {}};
    for (size_t i = 0; i < names.size(); ++i) {
      std::string data = Payload(sizeOf(i), seed++);
      ASSERT_NO_FATAL_FAILURE(PutLumSource("lum/" + names[i], data));
      const std::string line = ListEscape("lum/" + names[i]) + " STANDARD " + std::to_string(data.size());
      job.Add(line, "from-lum/lum/" + names[i], std::move(data));
    }
    job.Add(ListEscape("lum/cold/frozen.bin") + " STANDARD 9", "", std::string(9, '-'));
    members[job.id] = {{"srcProvider", "LUM"}, {"srcBucket", "src"},
                       {"srcEndpoint", lum_->endpoint()}, {"srcRegion", "bj"},
                       {"srcAk", kLumAk}, {"srcSk", kLumSk}, {"dstPrefix", "from-lum"}};
    // LUM's own answer is the text, with a request id of its own at the end.
    failure[job.id] = {"lum/cold/frozen.bin", "[Code: NotFound; Message: 404 Not Found; RequestId: "};
    jobs.push_back(std::move(job));
  }

  for (const Kind& k : kinds) {
    const std::string root = dir_ + "/" + k.dialect;
    Job job{"job-" + k.dialect, 100, {}};
    json meta = json::object();
    for (size_t i = 0; i < names.size(); ++i) {
      std::string data = Payload(sizeOf(i), seed++);
      PutFile(root, k.bucket, names[i], data);
      const std::string line =
          ListEscape(names[i]) + " " + k.listClass + " " + std::to_string(data.size());
      job.Add(line, "from-" + k.dialect + "/" + names[i], std::move(data));
    }
    meta[k.bucket + "/plain.bin"] = {{"contentType", "text/plain"}, {"acl", "public-read"},
                                     {"userMeta", {{"owner", "someone"}}}};
    for (const auto& [name, m, cls, arrives] :
         {std::tuple{"cold/restored.bin", k.readableArchive, k.readableClass, true},
          std::tuple{"cold/frozen.bin", k.frozenArchive, k.frozenClass, false}}) {
      std::string data = Payload(500 + seed % 300, seed);
      ++seed;
      PutFile(root, k.bucket, name, data);
      meta[k.bucket + "/" + name] = m;
      const std::string line = ListEscape(name) + " " + cls + " " + std::to_string(data.size());
      job.Add(line, arrives ? "from-" + k.dialect + "/" + name : "", std::move(data));
    }
    std::vector<std::string> flags = {std::string("--credentials=") + k.dialect + "-ak:" + kSrcSk};
    if (!k.region.empty()) flags.push_back("--region=" + k.region);
    stores.push_back(StartStore(k.dialect, root, meta, flags));
    ASSERT_NE(stores.back(), nullptr) << k.dialect;
    const std::string endpoint =
        k.endpointHost.empty()
            ? stores.back()->baseURL()
            : "http://" + k.endpointHost + ":" + std::to_string(stores.back()->port());
    members[job.id] = {{"srcProvider", k.provider}, {"srcBucket", k.bucket},
                       {"srcEndpoint", endpoint},   {"srcRegion", k.region},
                       {"srcAk", k.dialect + "-ak"}, {"srcSk", kSrcSk},
                       {"dstPrefix", "from-" + k.dialect}, {"dstAcl", "SAME_AS_SOURCE"}};
    failure[job.id] = {"cold/frozen.bin", k.frozenText};
    // Kodo's file information comes from the store's resource host, which
    // the worker takes from its environment.
    if (k.dialect == "kodo") setenv("TARN_KODO_RS_HOST", stores.back()->baseURL().c_str(), 1);
    jobs.push_back(std::move(job));
  }
  json st;
  ASSERT_NO_FATAL_FAILURE(RunJobs(jobs, members, st));

  for (const Job& j : jobs) {
    SCOPED_TRACE(j.id);
    const json s = JobOf(st, j.id);
    EXPECT_EQ(s.value("failedCount", -1), 1) << s["failedObjects"].dump();
    EXPECT_EQ(s.value("finishedCount", -1), static_cast<int64_t>(j.objects.size()) - 1);
    // The listed sizes of every object reported, failed ones included.
    int64_t listed = 0;
    for (const auto& o : j.objects) listed += static_cast<int64_t>(o.data.size());
    EXPECT_EQ(s.value("totalBytes", int64_t{-1}), listed);
    ASSERT_EQ(s["failedObjects"].size(), 1u) << s["failedObjects"].dump();
    const json& f = s["failedObjects"][0];
    const auto& [failName, failText] = failure[j.id];
    EXPECT_EQ(f.value("objectName", ""), failName);
    EXPECT_THAT(f.value("errInfo", ""), ::testing::StartsWith(failText));
    for (const auto& o : j.objects) {
      if (o.dstKey.empty()) continue;
      const std::string got = GetDst(o.dstKey);
      EXPECT_TRUE(got == o.data) << o.dstKey << ": " << got.substr(0, 80) << " (" << got.size()
                                 << " bytes, want " << o.data.size() << ")";
    }
    EXPECT_EQ(GetDst("from-" + j.id.substr(4) + "/" + failName), "<HTTP 404>");
  }

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(30s), 1) << Logs();
}

// A slow source and a short expiry: the worker renews the task while its
// probe reads the whole object (it goes in one PUT, so the probe keeps the
// bytes), so the master hands it out once: one download, one PUT, reported
// migrated, byte for byte.
TEST_F(SourceKindsE2ETest, ASlowProbeKeepsItsTaskAlive) {
  const std::string root = dir_ + "/oss";
  const std::string data = Payload(480000, 901);
  PutFile(root, "osssrc", "slow.bin", data);
  const json meta = {{"osssrc/slow.bin", {{"switches", "rate=40000"}}}};
  auto store = StartStore("oss", root, meta,
                          {std::string("--credentials=oss-ak:") + kSrcSk, "--region=cn-hangzhou"});
  ASSERT_NE(store, nullptr);
  Job job{"job-slow", 100, {}};
  job.Add(ListEscape("slow.bin") + " STANDARD " + std::to_string(data.size()), "slow/slow.bin",
          data);
  const std::map<std::string, json> members = {
      {job.id,
       {{"srcProvider", "OSS"}, {"srcBucket", "osssrc"},
        {"srcEndpoint", "http://oss-cn-hangzhou.localhost:" + std::to_string(store->port())},
        {"srcRegion", "cn-hangzhou"}, {"srcAk", "oss-ak"}, {"srcSk", kSrcSk},
        {"dstPrefix", "slow"}, {"strategy", 0}}}};
  AgentRole role;
  role.taskExpireSeconds = 3;
  role.renewSeconds = 1;
  role.dispatchRetries = 3;
  const size_t lumFrom = LumLogSize();
  json st;
  ASSERT_NO_FATAL_FAILURE(RunJobs({job}, members, st, role));
  const json s = JobOf(st, job.id);
  EXPECT_EQ(s.value("finishedCount", -1), 1) << s.dump();
  EXPECT_EQ(s.value("failedCount", -1), 0) << s.dump();
  EXPECT_TRUE(GetDst("slow/slow.bin") == data);
  const json requests = Requests(*store);
  EXPECT_EQ(requests.value("GET", -1), 1) << requests.dump();
  EXPECT_EQ(requests.value("HEAD", -1), 0) << requests.dump();
  EXPECT_EQ(PutCount("slow/slow.bin", lumFrom), 1);
}

// Read faults, end to end. A proxy flipping one byte of every whole-object
// answer sits before an OSS, a TOS, a LUM and an FDS source; each object is
// migrated by a job that overwrites (it is probed whole: keep bound
// BlockSize) and by one that keeps the destination's copy (keep bound
// 256 KiB, so the 500,000-byte object is probed by a range and read whole
// later): nothing corrupted reaches LUM, and each object is reported failed
// with a digest text. An HTTP object served without ETag or Last-Modified
// that changes after its second request arrives as one version.
TEST_F(SourceKindsE2ETest, CorruptOrChangingReadsNeverLand) {
  struct Store {
    std::string dialect, provider, bucket, region, hostLabel;
  };
  const std::vector<Store> stores = {{"oss", "OSS", "osssrc", "cn-hangzhou", "oss-cn-hangzhou."},
                                     {"tos", "TOS", "tossrc", "cn-beijing", ""},
                                     {"fds", "FDS", "fdssrc", "", ""}};
  const std::vector<std::pair<std::string, int64_t>> objects = {{"small.bin", 100000},
                                                                {"mid.bin", 500000}};
  std::vector<Job> jobs;
  std::map<std::string, json> members;
  std::vector<std::unique_ptr<source_emulator::SourceEmulatorProcess>> running;
  std::vector<std::unique_ptr<ByteFlippingProxy>> proxies;
  uint32_t seed = 700;
  // Two jobs of the same objects: one that overwrites, one that keeps the
  // destination's copy. keyPrefix: where the objects lie in the source.
  auto addJobs = [&](const std::string& kind, const std::string& keyPrefix, json base,
                     const std::function<void(const std::string&, const std::string&)>& put) {
    std::vector<std::string> data;
    for (const auto& [name, size] : objects) {
      data.push_back(Payload(size, seed++));
      put(keyPrefix + name, data.back());
    }
    for (int strategy : {0, 1}) {
      Job job{"job-" + kind + "-" + std::to_string(strategy), 100, {}};
      for (size_t i = 0; i < objects.size(); ++i) {
        job.Add(ListEscape(keyPrefix + objects[i].first) + " STANDARD " +
                    std::to_string(objects[i].second),
                "", data[i]);
      }
      base["dstPrefix"] = "flip-" + kind + "-" + std::to_string(strategy);
      base["strategy"] = strategy;
      members[job.id] = base;
      jobs.push_back(std::move(job));
    }
  };
  for (const Store& k : stores) {
    const std::string root = dir_ + "/" + k.dialect;
    std::vector<std::string> flags = {std::string("--credentials=") + k.dialect + "-ak:" + kSrcSk};
    if (!k.region.empty()) flags.push_back("--region=" + k.region);
    std::filesystem::create_directories(root + "/" + k.bucket);
    running.push_back(StartStore(k.dialect, root, json::object(), flags));
    ASSERT_NE(running.back(), nullptr);
    proxies.push_back(std::make_unique<ByteFlippingProxy>(running.back()->port()));
    const std::string endpoint =
        k.dialect == "fds" ? "http://127.0.0.1:" + std::to_string(proxies.back()->port())
        : "http://" + k.hostLabel + "localhost:" + std::to_string(proxies.back()->port());
    addJobs(k.dialect, "",
            {{"srcProvider", k.provider}, {"srcBucket", k.bucket}, {"srcEndpoint", endpoint},
             {"srcRegion", k.region}, {"srcAk", k.dialect + "-ak"}, {"srcSk", kSrcSk}},
            [&](const std::string& name, const std::string& data) {
              PutFile(root, k.bucket, name, data);
            });
  }
  // LUM: the same LUM as the destination, read through the proxy.
  proxies.push_back(std::make_unique<ByteFlippingProxy>(lum_->port()));
  addJobs("lum", "flip/",
          {{"srcProvider", "LUM"}, {"srcBucket", "src"},
           {"srcEndpoint", "127.0.0.1:" + std::to_string(proxies.back()->port())},
           {"srcRegion", "bj"}, {"srcAk", kLumAk}, {"srcSk", kLumSk}},
          [&](const std::string& name, const std::string& data) {
            PutLumSourceWithMd5(name, data);
          });
  // HTTP: no ETag, no Last-Modified, no digest, three parts; from its third
  // request on the object is served replaced (every byte inverted).
  const std::string big = Payload(2 * kBlockSize + 12345, seed++);
  WriteText(srcRoot_ + "/unpinned.bin", big);
  {
    Job job{"job-http-unpinned", 100, {}};
    job.Add(SrcURL("~no-last-modified,no-md5,change-after=2/unpinned.bin") + " STANDARD " +
                std::to_string(big.size()),
            "unpinned/unpinned.bin", big);
    members[job.id] = {{"srcProvider", "HTTP"}, {"urlList", source_->baseURL() + "/"},
                       {"dstPrefix", "unpinned"}};
    jobs.push_back(std::move(job));
  }
  json st;
  ASSERT_NO_FATAL_FAILURE(RunJobs(jobs, members, st));

  for (const Job& j : jobs) {
    SCOPED_TRACE(j.id);
    const json s = JobOf(st, j.id);
    if (j.id == "job-http-unpinned") {
      // One read of the whole: the bytes of one version, never a mix.
      EXPECT_EQ(s.value("finishedCount", -1), 1) << s.dump();
      EXPECT_TRUE(GetDst("unpinned/unpinned.bin") == big) << "a mix of versions landed";
      continue;
    }
    EXPECT_EQ(s.value("finishedCount", -1), 0) << s.dump();
    EXPECT_EQ(s["failedObjects"].size(), j.objects.size()) << s.dump();
    for (const json& f : s["failedObjects"]) {
      EXPECT_THAT(f.value("errInfo", ""), ::testing::HasSubstr("source object digest mismatch"))
          << f.dump();
    }
    const std::string prefix = members[j.id]["dstPrefix"];
    for (const auto& [name, size] : objects) {
      const std::string key = prefix + "/" + (j.id.rfind("job-lum", 0) == 0 ? "flip/" : "") + name;
      EXPECT_EQ(GetDst(key), "<HTTP 404>") << key;
    }
  }
  for (const auto& p : proxies) EXPECT_GT(p->flipped(), 0);
}

}  // namespace
}  // namespace tarn::testing
