// The Kodo source against source_emulator's kodo dialect (private download
// tokens and management authorizations checked): the probe and whole and
// ranged reads of hostile names, the file types, the probe's refusals, the
// faults of a source, each of which must end as an error and never as
// object bytes, a fresh download address for every read, and no secret or
// token in any text or log line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "mig_worker/sources/kodo_data_source.h"
#include "source_emulator_fixture.h"
#include "utils/crypto_util/crypto_util.h"

namespace tarn::mig_worker {
namespace {

using namespace source_test;

class KodoSourceTest : public SourceEmulatorTest<int> {
 protected:
  EmulatedStore Store() const override { return {"kodo", common::kSrcTypeKodo, ""}; }

  void Start(std::vector<std::string> flags = {}) {
    flags.push_back("--access-log=" + AccessLogPath());
    SourceEmulatorTest::Start(flags);
    if (emu_ != nullptr) setenv("TARN_KODO_RS_HOST", ("http://127.0.0.1:" + std::to_string(emu_->port())).c_str(), 1);
  }
  void TearDown() override { unsetenv("TARN_KODO_RS_HOST"); }

  // The download domain http://bkt.localhost:PORT, which libcurl sends to 127.0.0.1.
  common::TaskInfo Task(const std::string& key, const std::string& sk = kSk) const {
    common::TaskInfo t = BaseTask(key, sk);
    t.SrcEndpoint = Endpoint(store_.bucket + ".");
    return t;
  }

  std::string AccessLogPath() const { return dir_.path() + "/access.log"; }
  // The deadlines ("e") of the downloads of path, in the order received.
  std::vector<std::string> Deadlines(const std::string& path) const {
    std::ifstream in(AccessLogPath());
    std::vector<std::string> out;
    const std::string start = " GET " + path + "?e=";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(start);
      if (at == std::string::npos) continue;
      const size_t from = at + start.size();
      const size_t end = line.find("&token=", from);
      if (end == std::string::npos || end == from) continue;
      const std::string e = line.substr(from, end - from);
      if (e.find_first_not_of("0123456789") == std::string::npos) out.push_back(e);
    }
    return out;
  }

  // The emulator writes a request's line after its answer has gone: waits
  // (up to 5 s) until at least n lines of path are there.
  std::vector<std::string> DeadlinesOnceThere(const std::string& path, size_t n) const {
    for (int i = 0; i < 500; ++i) {
      std::vector<std::string> d = Deadlines(path);
      if (d.size() >= n) return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Deadlines(path);
  }

  // No log line holds the secret key or a download token.
  void ExpectNoSecretsLogged() const {
    for (const std::string& line : LogLines()) {
      EXPECT_EQ(line.find(kSk), std::string::npos) << line;
      EXPECT_EQ(line.find("token="), std::string::npos) << line;
    }
  }
};

TEST_F(KodoSourceTest, ProbeAndReadsOfHostileNames) {
  const std::string data = Payload(300 * 1024 + 17, 1);
  PutHostileKeys(data, {{"storageClass", "1"}, {"contentType", "text/plain"}, {"userMeta", {{"origin", "lab"}}}});
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const auto& key : HostileKeys()) {
    SCOPED_TRACE(key);
    auto src = Probe(Task(key));
    ASSERT_TRUE(src.ok()) << src.status().message();
    const SourceMeta meta = (*src)->getMeta();
    EXPECT_EQ(meta.srcStorageClass, "1");
    EXPECT_EQ(meta.args->StorageClass, "STANDARD_IA");
    EXPECT_EQ(meta.args->ContentLength, static_cast<int64_t>(data.size()));
    // The probe was answered 206: its digest covers one byte and is not taken.
    EXPECT_EQ(meta.args->ContentMD5, "");
    EXPECT_TRUE(meta.args->UserMeta.empty());
    EXPECT_TRUE(parseGMTToUnix((*src)->getLastModified()).ok()) << (*src)->getLastModified();
    ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(**src, data));
  }
  EXPECT_TRUE(Has("[logid:1] head object success"));
  EXPECT_TRUE(Has("[logid:1] resource user meta X-Qn-Meta-origin: X-Qn-Meta-lab"));
  // One credentials object and one bucket manager for every object.
  EXPECT_EQ(clients_.Size(), 2u);
  ExpectNoSecretsLogged();
}

TEST_F(KodoSourceTest, FileTypesAndProbeAnswers) {
  const std::string data = Payload(4096, 3);
  for (const char* type : {"0", "1", "2", "3", "4", "5", "x"}) Put(std::string("t") + type, "v", {{"storageClass", type}});
  Put("whole.bin", data, {{"switches", "ignore-range"}});
  Put("empty.bin", "");
  Put("forbidden.bin", data, {{"switches", "status=403"}});
  Put("broken.bin", data, {{"switches", "status=503"}});
  Put("moved.bin", data, {{"switches", "redirect=302"}});
  ASSERT_NO_FATAL_FAILURE(Start());

  struct Case {
    std::string key;
    std::string want;  // the class, or the error text
    bool ok;
  };
  const Case types[] = {
      {"t0", "STANDARD", true},
      {"t1", "STANDARD_IA", true},
      {"t2", "COLD", true},  // no restore check
      {"t3", "ARCHIVE", true},
      {"t4", "source storage class: 4 not support", false},
      {"t5", "source storage class: 5 not support", false},
      {"tx", "kodo stat: type \"x\" is not a non-negative integer", false},
  };
  for (const Case& c : types) {
    auto src = Probe(Task(c.key));
    ASSERT_EQ(src.ok(), c.ok) << c.key << ": " << src.status().message();
    EXPECT_EQ(c.ok ? (*src)->getMeta().args->StorageClass : src.status().message(), c.want) << c.key;
    if (c.ok) {
      EXPECT_EQ((*src)->getMeta().srcStorageClass, c.key.substr(1));
    }
  }

  // A store that answers the probe's range with the whole object: its
  // digest is the object's and is taken (the body is not read).
  auto whole = Probe(Task("whole.bin"));
  ASSERT_TRUE(whole.ok()) << whole.status().message();
  EXPECT_EQ((*whole)->getMeta().args->ContentMD5, crypto_util::Base64Encode(crypto_util::Md5(data)));

  // An empty object answers the one-byte range with 416 "bytes */0".
  auto empty = Probe(Task("empty.bin"));
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_EQ((*empty)->getMeta().args->ContentLength, 0);
  auto nothing = (*empty)->getBodyStream(Whole(0));
  ASSERT_TRUE(nothing.ok()) << nothing.status().message();
  EXPECT_EQ(nothing->Size(), 0);

  const std::pair<std::string, std::string> refused[] = {
      {"none.bin", "source object: none.bin not exits"},
      {"forbidden.bin", "head source object: forbidden.bin ret code: 403 Forbidden"},
      {"broken.bin", "head source object: broken.bin ret code: 503 Service Unavailable"},
      // A signed request never follows a redirect.
      {"moved.bin", "head source object: moved.bin ret code: 302 Found"},
  };
  for (const auto& [key, want] : refused) {
    auto src = Probe(Task(key));
    ASSERT_FALSE(src.ok()) << key;
    EXPECT_EQ(src.status().message(), want);
    EXPECT_TRUE(Has("[logid:1] " + want)) << key;
  }

  // The stat's own refusal: the domain serves the object, the bucket named
  // to the management host does not exist.
  common::TaskInfo other = Task("t0");
  other.SrcBucketName = "nob";
  auto noBucket = Probe(other);
  ASSERT_FALSE(noBucket.ok());
  EXPECT_EQ(noBucket.status().message(), "kodo stat: status 631, message \"no such bucket\"");
  EXPECT_TRUE(Has("[logid:1] kodo get file info error: kodo stat: status 631, message \"no such bucket\""));
}

TEST_F(KodoSourceTest, ASmallObjectIsDownloadedOnceByItsProbe) {
  const std::string data = Payload(8192, 6);
  Put("small.bin", data);
  Put("empty.bin", "");
  ASSERT_NO_FATAL_FAILURE(Start());
  // Probed as the worker probes objects that go in one PUT.
  env_.probeBodyLimit = 64 * 1024;
  for (const std::string& content : {data, std::string()}) {
    const std::string key = content.empty() ? "empty.bin" : "small.bin";
    SCOPED_TRACE(key);
    common::TaskInfo t = Task(key);
    t.ObjectSize = static_cast<int64_t>(content.size());
    auto src = Probe(t);
    ASSERT_TRUE(src.ok()) << src.status().message();
    // The whole object was asked for: its answer's digest is the object's.
    const std::string md5 = crypto_util::Base64Encode(crypto_util::Md5(content));
    EXPECT_EQ((*src)->getMeta().args->ContentMD5, md5);
    for (size_t read = 1; read <= 2; ++read) {
      auto body = (*src)->getBodyStream(Whole(static_cast<int64_t>(content.size())));
      ASSERT_TRUE(body.ok()) << body.status().message();
      std::string got;
      ASSERT_TRUE(ziv::ReadFull(*body->Stream(), content.size(), got).ok());
      EXPECT_TRUE(got == content);
      EXPECT_EQ(body->ContentMD5(), md5);
      // The first read is the probe's download; the second (a retry) another.
      EXPECT_EQ(DeadlinesOnceThere("/" + key, read).size(), read);
    }
  }
}

TEST_F(KodoSourceTest, AProbeThatDisagreesWithTheStatHashIsAStaleCopy) {
  const std::string data = Payload(8192, 5);
  Put("same.bin", data);
  // The stat (the object's second request) already sees the new version,
  // while the download domain still serves the old one: a stale CDN copy.
  Put("stale.bin", data, {{"switches", "change-after=1"}});
  // No ETag on the download: nothing to compare, the stat's hash alone.
  Put("no-etag.bin", data, {{"switches", "no-md5"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    std::string key;
    std::string error;  // empty: the probe passes
  };
  const Case cases[] = {
      {"same.bin", ""},
      {"stale.bin", "source object changed during migration"},
      {"no-etag.bin", ""},
  };
  for (const Case& c : cases) {
    auto src = Probe(Task(c.key));
    if (c.error.empty()) {
      ASSERT_TRUE(src.ok()) << c.key << ": " << src.status().message();
      auto body = (*src)->getBodyStream(Whole(static_cast<int64_t>(data.size())));
      ASSERT_TRUE(body.ok()) << c.key << ": " << body.status().message();
      std::string got;
      ASSERT_TRUE(ziv::ReadFull(*body->Stream(), data.size(), got).ok());
      EXPECT_TRUE(got == data) << c.key;
    } else {
      ASSERT_FALSE(src.ok()) << c.key;
      EXPECT_EQ(src.status().message(), c.error) << c.key;
      EXPECT_TRUE(Has("[logid:1] " + c.error)) << c.key;
    }
  }
}

// The stale-copy check compares like with like: the download's ETag with
// the stat's hash only when both have the same form; a CDN's own ETag is
// not compared, and the stat's md5 and size decide instead.
TEST(KodoVersionCheckTest, ComparesTheEtagOnlyInTheHashsForm) {
  const std::string data = "the object's bytes";
  const std::string md5Hex = crypto_util::HexEncode(crypto_util::Md5(data));
  const std::string md5B64 = crypto_util::Base64Encode(crypto_util::Md5(data));
  const std::string otherB64 = crypto_util::Base64Encode(crypto_util::Md5("other bytes"));
  const std::string qetag = "FtX6eZOyLbq3Lxh1hR5V2yA4h7sd";  // the store's own etag form
  const int64_t size = static_cast<int64_t>(data.size());
  const ziv::Body kept = ziv::NewBodyFromString(data);
  const ziv::Body keptOther = ziv::NewBodyFromString("other bytes!!!!!!!");
  struct Case {
    const char* name;
    std::string etag, contentMd5, hash, statMd5;
    bool whole;
    int64_t probeSize, statSize;
    const ziv::Body* kept;
    bool compared, same;
  };
  const std::vector<Case> cases = {
      {"hex etag equal to hex hash", "\"" + md5Hex + "\"", "", md5Hex, "", false, -1, size,
       nullptr, true, true},
      {"hex etag of another version", "\"" + std::string(32, 'a') + "\"", "", md5Hex, "", false,
       -1, size, nullptr, true, false},
      {"store etag equal", "\"" + qetag + "\"", "", qetag, "", false, -1, size, nullptr, true,
       true},
      {"CDN etag, md5 agrees with Content-Md5", "\"5f1c-9a3b\"", md5B64, qetag, md5Hex, true, size,
       size, nullptr, false, true},
      {"CDN etag, md5 refutes Content-Md5", "\"5f1c-9a3b\"", otherB64, qetag, md5Hex, true, size,
       size, nullptr, false, false},
      {"md5 etag against the store's hash, bytes kept agree", "\"" + md5Hex + "\"", "", qetag,
       md5Hex, true, size, size, &kept, false, true},
      {"md5 etag against the store's hash, bytes kept refute", "\"" + md5Hex + "\"", "", qetag,
       md5Hex, true, size, size, &keptOther, false, false},
      {"CDN etag, other size", "\"5f1c-9a3b\"", "", qetag, "", false, size + 1, size, nullptr,
       false, false},
      {"CDN etag, stat offers nothing more", "W/\"cdn\"", "", qetag, "", false, -1, size, nullptr,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::HeaderList probe;
    probe.Add("ETag", c.etag);
    if (!c.contentMd5.empty()) probe.Add("Content-Md5", c.contentMd5);
    KodoFileInfo info;
    info.fsize = c.statSize;
    info.hash = c.hash;
    info.md5 = c.statMd5;
    const KodoVersionCheck got =
        kodoCheckProbeAgainstStat(probe, c.whole, c.probeSize, c.kept, info);
    EXPECT_EQ(got.etagCompared, c.compared);
    EXPECT_EQ(got.status.ok() ? "" : got.status.message(),
              c.same ? "" : "source object changed during migration");
  }
}

TEST_F(KodoSourceTest, SettingsThatCannotWork) {
  Put("ok.bin", "v");
  ASSERT_NO_FATAL_FAILURE(Start());

  common::TaskInfo noSecret = Task("ok.bin", "");
  auto a = Probe(noSecret);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(Logged("[logid:1] get kodoClient error: wrong source information, init error: "));

  common::TaskInfo noScheme = Task("ok.bin");
  noScheme.SrcEndpoint = "bkt.localhost:" + std::to_string(emu_->port());
  auto b = Probe(noScheme);
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(Logged("[logid:1] get privateAccessURL error: kodo domain "));

  setenv("TARN_KODO_RS_HOST", "127.0.0.1", 1);
  auto c = Probe(Task("ok.bin"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message().rfind("TARN_KODO_RS_HOST \"127.0.0.1\": ", 0), 0u) << c.status().message();
  EXPECT_TRUE(Logged("[logid:1] get kod693oBucketManager error: TARN_KODO_RS_HOST"));
}

TEST_F(KodoSourceTest, FaultsEndAsErrorsNeverAsBytes) {
  const std::string data = Payload(64 * 1024, 2);
  PutFaultyObjects(data);
  // Replaced after the probe and the stat (the stat is the object's second request).
  Put("replaced.bin", data, {{"switches", "change-after=2"}});
  Put("gone.bin", data);
  ASSERT_NO_FATAL_FAILURE(Start());
  const int64_t n = static_cast<int64_t>(data.size());
  const std::string domain = Endpoint(store_.bucket + ".");

  struct Case {
    std::string key;
    LumUploadInfo read;
    std::string want;  // the whole text, or its beginning when prefixOnly
    bool prefixOnly;
  };
  const Case reads[] = {
      // Refused at the headers: no byte of the wrong answer is taken.
      {"ignore-range.bin", Part(0, 1023), "get body stream size: 0 not match the actual content length: 1024", false},
      {"wrong-range.bin", Part(1024, 2047),
       "http GET privateAccessURL: " + domain +
           "/wrong-range.bin error: unexpected Content-Range \"bytes 1025-2048/65536\", asked for bytes 1024-2047",
       false},
      {"replaced.bin", Whole(n), "source object changed during migration", false},
      {"cut.bin", Whole(n), "init bodyStream error: ", true},
      {"short.bin", Whole(n), "get body stream size: 0 not match the actual content length: 65536", false},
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

  // An object gone after the probe.
  auto gone = Probe(Task("gone.bin"));
  ASSERT_TRUE(gone.ok());
  std::filesystem::remove(std::filesystem::path(root_) / store_.bucket / "gone.bin");
  EXPECT_EQ((*gone)->getBodyStream(Whole(n)).status().message(), "source object: gone.bin not exits");

  // A read whose address the store refuses (signed by a clock an hour
  // behind, so already out of date): the status is the error, the address
  // is named without its token; the store's error body is not taken.
  const int64_t now = SystemClock().NowUnix();
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(now))};
  env_.clock = &clock;
  auto ok = Probe(Task("ok.bin"));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  clock.SetUnix(now - 3600);
  EXPECT_EQ((*ok)->getBodyStream(Whole(n)).status().message(),
            "http GET privateAccessURL: " + domain + "/ok.bin error: unexpected http status: 401 Unauthorized");
  // The same for the probe.
  auto stale = Probe(Task("ok.bin"));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.status().message(), "head source object: ok.bin ret code: 401 Unauthorized");
  env_.clock = &SystemClock();

  // A wrong secret is refused by the store; no secret or token reaches a
  // text or the log.
  auto refused = Probe(Task("ok.bin", "wrong-secret-0123456789"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "head source object: ok.bin ret code: 401 Unauthorized");
  EXPECT_EQ(refused.status().message().find("wrong-secret"), std::string::npos);
  ExpectNoSecretsLogged();
}

TEST_F(KodoSourceTest, EveryReadSignsAFreshAddress) {
  const std::string data = Payload(256 * 1024, 4);
  Put("big.bin", data);
  ASSERT_NO_FATAL_FAILURE(Start());

  // Probed ten minutes "ago"; the reads happen now and an hour on.
  const int64_t now = SystemClock().NowUnix();
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(now - 600)));
  env_.clock = &clock;
  auto src = Probe(Task("big.bin"));
  ASSERT_TRUE(src.ok()) << src.status().message();
  clock.SetUnix(now);
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(**src, data));
  clock.SetUnix(now + 3600);
  // An hour after the probe its address would be out of date; this read
  // signs its own, which the store (whose clock is still at now) accepts.
  auto later = (*src)->getBodyStream(Part(0, 9));
  ASSERT_TRUE(later.ok()) << later.status().message();

  // The emulator logs a request after answering it: give the last line a
  // moment to land.
  std::vector<std::string> deadlines = Deadlines("/big.bin");
  for (int i = 0; i < 100 && deadlines.size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    deadlines = Deadlines("/big.bin");
  }
  const auto e = [](int64_t t) { return std::to_string(t + kKodoDownloadTTLSeconds); };
  EXPECT_EQ(deadlines, (std::vector<std::string>{e(now - 600), e(now), e(now), e(now + 3600)}));
}

}  // namespace
}  // namespace tarn::mig_worker
