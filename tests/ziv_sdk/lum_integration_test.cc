// Every LUM operation against a real lum_emulator process on 127.0.0.1, over
// the process-wide libcurl pool: signatures checked by the emulator's own
// verifier, bodies stored on disk, faults injected by the emulator.
// All clients here do not follow redirects (the worker's setting, fixed for
// the process by the first client).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fake_transport.h"
#include "lum_emulator/launcher.h"
#include "utils/crypto_util/crypto_util.h"
#include "ziv_sdk/services/lum/client.h"
#include "ziv_sdk/util/util.h"

namespace tarn::ziv::lum {
namespace {

using lum_emulator::LumEmulatorProcess;

// The process-wide HTTP client of this binary: redirects not followed, and a
// short wait for response headers so the time limit can be seen in a test.
const bool kHttpClientReady = [] {
  http::HttpClientOptions options;
  options.redirectDisabled = true;
  options.responseHeaderTimeout = std::chrono::milliseconds(1000);
  return http::InitClient(options);
}();

constexpr const char* kAk = "AK-test";
constexpr const char* kSk = "SK-test-secret";

std::unique_ptr<LumEmulatorProcess> StartEmulator(std::vector<std::string> extra = {}) {
  std::vector<std::string> flags = {std::string("--credentials=") + kAk + ":" + kSk, "--bucket=bkt",
                                    "--threads=16"};
  flags.insert(flags.end(), extra.begin(), extra.end());
  std::string err;
  auto p = LumEmulatorProcess::Start(flags, &err);
  EXPECT_NE(p, nullptr) << err;
  return p;
}

std::shared_ptr<Client> NewClient(const LumEmulatorProcess& emu, Clock& clock = SystemClock(),
                                  std::string sk = kSk) {
  auto c = NewClientWithConfig({kAk, std::move(sk), emu.endpoint(), true}, nullptr, clock);
  EXPECT_TRUE(c.ok());
  return *c;
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string ReadBack(const Client& cli, const std::string& key, std::vector<int64_t> range = {}) {
  auto r = GetObject(cli, "bkt", key, {}, range);
  EXPECT_TRUE(r.ok()) << r.error().ToString();
  if (!r.ok()) return "";
  std::string data = r->Body->TakeAll();
  r->Body->Close();
  return data;
}

TEST(LumIntegrationTest, SinglePutAndReadsRoundTrip) {
  auto emu = StartEmulator();
  ASSERT_TRUE(emu);
  auto cli = NewClient(*emu);
  const std::string key =
      "dir/a b+c~\xe4\xb8\xad*.txt";  // encoded differently for URL and signature
  std::string data = Pattern(5000, 1);
  Body body = NewBodyFromString(data);
  PutObjectArgs args;
  args.ContentType = "text/plain";
  args.CacheControl = "max-age=60";
  args.ContentDisposition = "attachment";
  args.StorageClass = "COLD";
  args.CannedAcl = "public-read";
  args.UserMeta = {{"owner-name", "x"}};
  auto etag = PutObject(*cli, "bkt", key, &body, &args);
  ASSERT_TRUE(etag.ok()) << etag.error().ToString();
  EXPECT_EQ(*etag, crypto_util::HexEncode(crypto_util::Md5(data)));

  auto meta = GetObjectMeta(*cli, "bkt", key);
  ASSERT_TRUE(meta.ok()) << meta.error().ToString();
  EXPECT_EQ(meta->ContentLength, 5000);
  EXPECT_EQ(meta->ContentType, "text/plain");
  EXPECT_EQ(meta->CacheControl, "max-age=60");
  EXPECT_EQ(meta->ContentDisposition, "attachment");
  EXPECT_EQ(meta->StorageClass, "COLD");
  EXPECT_EQ(meta->ETag, *etag);
  EXPECT_EQ(meta->ContentMD5, crypto_util::Base64Encode(crypto_util::Md5(data)));
  EXPECT_FALSE(meta->LastModified.empty());
  ASSERT_TRUE(meta->UserMeta.has_value());
  EXPECT_EQ(meta->UserMeta->at("Owner-Name"), "x");

  EXPECT_EQ(ReadBack(*cli, key), data);
  EXPECT_EQ(ReadBack(*cli, key, {100, 1123}), data.substr(100, 1024));

  auto acl = GetObjectAcl(*cli, "bkt", key);
  ASSERT_TRUE(acl.ok()) << acl.error().ToString();
  ASSERT_EQ(acl->AccessControlList.size(), 2u);
  EXPECT_EQ(acl->AccessControlList[1].Grantee.at(0).Id, "*");
  EXPECT_EQ(acl->AccessControlList[1].Permission, std::vector<std::string>{"READ"});

  // A folder marker: empty body, no Content-Md5, created empty.
  ASSERT_TRUE(cli->PutObjectFromString("bkt", "folder/", "", nullptr).ok());
  auto marker = GetObjectMeta(*cli, "bkt", "folder/");
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(marker->ContentLength, 0);
  auto noAcl = GetObjectAcl(*cli, "bkt", "folder/");
  EXPECT_NE(noAcl.error().ToString().find("ObjectAclNotExists"), std::string::npos);

  // A 1 MiB body goes with "Expect: 100-continue".
  std::string big = Pattern(1 << 20, 2);
  Body bigBody = NewBodyFromString(big);
  ASSERT_TRUE(PutObject(*cli, "bkt", "big", &bigBody, nullptr).ok());
  EXPECT_EQ(ReadBack(*cli, "big"), big);
}

TEST(LumIntegrationTest, MissingObjectsAndRefusedRequests) {
  auto emu = StartEmulator();
  ASSERT_TRUE(emu);
  auto cli = NewClient(*emu);
  auto head = GetObjectMeta(*cli, "bkt", "nope");
  ASSERT_NE(head.error().AsServiceError(), nullptr);
  EXPECT_EQ(head.error().AsServiceError()->StatusCode, 404);
  EXPECT_EQ(head.error().AsServiceError()->Code, "NotFound");
  auto get = GetObject(*cli, "bkt", "nope", {}, {});
  ASSERT_NE(get.error().AsServiceError(), nullptr);
  EXPECT_EQ(get.error().AsServiceError()->Code, "NoSuchKey");
  EXPECT_FALSE(get.error().AsServiceError()->RequestId.empty());
  EXPECT_EQ(GetObject(*cli, "other-bucket", "k", {}, {}).error().AsServiceError()->Code,
            "NoSuchBucket");

  // A digest the bytes do not match: 400, not retried, nothing stored.
  Body body = NewBodyFromString("hello");
  PutObjectArgs wrongMd5;
  wrongMd5.ContentMD5 = crypto_util::Base64Encode(crypto_util::Md5("other"));
  auto put = PutObject(*cli, "bkt", "k", &body, &wrongMd5);
  ASSERT_NE(put.error().AsServiceError(), nullptr);
  EXPECT_EQ(put.error().AsServiceError()->StatusCode, 400);
  EXPECT_EQ(put.error().AsServiceError()->Code, "BadDigest");
  EXPECT_EQ(GetObjectMeta(*cli, "bkt", "k").error().AsServiceError()->StatusCode, 404);

  // A wrong secret: 403 from the emulator's verifier; the secret is in no text.
  auto bad = NewClient(*emu, SystemClock(), "wrong-secret");
  Body b2 = NewBodyFromString("x");
  auto denied = PutObject(*bad, "bkt", "k", &b2, nullptr);
  ASSERT_NE(denied.error().AsServiceError(), nullptr);
  EXPECT_EQ(denied.error().AsServiceError()->StatusCode, 403);
  EXPECT_EQ(denied.error().AsServiceError()->Code, "SignatureDoesNotMatch");
  EXPECT_EQ(denied.error().ToString().find("wrong-secret"), std::string::npos);

  // An anonymous client is refused when the emulator wants signatures.
  auto anon = NewClientWithConfig({"", "", emu->endpoint(), true});
  ASSERT_TRUE(anon.ok());
  EXPECT_EQ(GetObjectMeta(**anon, "bkt", "k").error().AsServiceError()->StatusCode, 403);
}

// A signing time pinned in the options stays pinned on every retry: a pinned
// time that has expired is refused each time.
TEST(LumIntegrationTest, ExpiredPinnedSigningTimeIsRefusedOnEveryRetry) {
  auto emu = StartEmulator({"--access-log=" + std::string("/dev/null")});
  ASSERT_TRUE(emu);
  FakeClock clock{std::chrono::system_clock::now()};  // signing dates must be current
  ZivClientConfiguration cfg;
  cfg.Endpoint = emu->endpoint();
  cfg.UserAgent = DEFAULT_USER_AGENT();
  cfg.Credentials = std::make_shared<const ZivCredentials>(ZivCredentials{kAk, kSk, ""});
  auto opt = std::make_shared<SignOptions>();
  opt->Timestamp = NowUTCSeconds() - 3600;  // signed an hour ago, valid for 1800 s
  cfg.SignOption = opt;
  cfg.Retry = DEFAULT_RETRY_POLICY();
  cfg.RedirectDisabled = true;
  Client cli(cfg, nullptr, clock);
  auto r = GetObject(cli, "bkt", "k", {}, {});
  ASSERT_NE(r.error().AsServiceError(), nullptr);
  EXPECT_EQ(r.error().AsServiceError()->StatusCode, 403);
  EXPECT_EQ(r.error().AsServiceError()->Code, "RequestExpired");
  EXPECT_EQ(clock.Sleeps().size(), 3u);  // "RequestExpired" is retried, to no avail here
  // A HEAD answer has no body: the same refusal reads as "AccessDenied", not retried.
  auto head = GetObjectMeta(cli, "bkt", "k");
  EXPECT_EQ(head.error().AsServiceError()->Code, "AccessDenied");
  EXPECT_EQ(clock.Sleeps().size(), 3u);
}

TEST(LumIntegrationTest, MultipartWithConcurrentPartsCompleteAndAbort) {
  auto emu = StartEmulator();
  ASSERT_TRUE(emu);
  auto cli = NewClient(*emu);
  InitiateMultipartUploadArgs ia;
  ia.StorageClass = "STANDARD_IA";
  auto init = InitiateMultipartUpload(*cli, "bkt", "mp/obj", "video/mp4", &ia);
  ASSERT_TRUE(init.ok()) << init.error().ToString();
  ASSERT_FALSE(init->UploadId.empty());

  constexpr int kParts = 6;
  std::vector<std::string> parts(kParts);
  std::vector<std::string> etags(kParts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kParts; ++i) {
    parts[i] = Pattern(i == kParts - 1 ? 12345 : (1 << 20) + 7, 10 + i);
    threads.emplace_back([&, i] {
      Body body = NewBodyFromString(parts[i]);
      auto e = UploadPart(*cli, "bkt", "mp/obj", init->UploadId, i + 1, &body, nullptr);
      if (e.ok()) etags[i] = *e;
    });
  }
  for (auto& t : threads) t.join();
  CompleteMultipartUploadArgs args;
  for (int i = 0; i < kParts; ++i) {
    ASSERT_FALSE(etags[i].empty()) << "part " << i + 1;
    args.Parts.push_back({i + 1, etags[i]});
  }

  // Wrong ETag and wrong order are refused and leave the upload usable.
  CompleteMultipartUploadArgs wrong = args;
  wrong.Parts[2].ETag = "0123";
  EXPECT_EQ(cli->CompleteMultipartUploadFromStruct("bkt", "mp/obj", init->UploadId, wrong)
                .error()
                .AsServiceError()
                ->Code,
            "InvalidPart");
  CompleteMultipartUploadArgs reversed = args;
  std::swap(reversed.Parts[0], reversed.Parts[1]);
  EXPECT_EQ(cli->CompleteMultipartUploadFromStruct("bkt", "mp/obj", init->UploadId, reversed)
                .error()
                .AsServiceError()
                ->StatusCode,
            400);
  EXPECT_EQ(GetObjectMeta(*cli, "bkt", "mp/obj").error().AsServiceError()->StatusCode, 404);

  args.UserMeta = {{"origin", "mp"}};
  auto done = cli->CompleteMultipartUploadFromStruct("bkt", "mp/obj", init->UploadId, args);
  ASSERT_TRUE(done.ok()) << done.error().ToString();
  EXPECT_EQ(done->Key, "mp/obj");
  std::string whole;
  for (const auto& p : parts) whole += p;
  EXPECT_EQ(ReadBack(*cli, "mp/obj"), whole);
  auto meta = GetObjectMeta(*cli, "bkt", "mp/obj");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->ContentType, "video/mp4");
  EXPECT_EQ(meta->StorageClass, "STANDARD_IA");
  EXPECT_EQ(meta->UserMeta->at("Origin"), "mp");

  // An aborted upload leaves nothing and cannot be completed.
  auto second = InitiateMultipartUpload(*cli, "bkt", "mp/aborted", "", nullptr);
  ASSERT_TRUE(second.ok());
  Body body = NewBodyFromString("part");
  auto e = UploadPart(*cli, "bkt", "mp/aborted", second->UploadId, 1, &body, nullptr);
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(AbortMultipartUpload(*cli, "bkt", "mp/aborted", second->UploadId).ok());
  CompleteMultipartUploadArgs late;
  late.Parts = {{1, *e}};
  EXPECT_EQ(cli->CompleteMultipartUploadFromStruct("bkt", "mp/aborted", second->UploadId, late)
                .error()
                .AsServiceError()
                ->Code,
            "NoSuchUpload");
  EXPECT_EQ(GetObjectMeta(*cli, "bkt", "mp/aborted").error().AsServiceError()->StatusCode, 404);
  EXPECT_TRUE(std::filesystem::is_empty(emu->dataDir() + "/uploads"));
  EXPECT_TRUE(std::filesystem::is_empty(emu->dataDir() + "/tmp"));
}

TEST(LumIntegrationTest, RetriesRideOutA503BurstAndADroppedConnection) {
  for (std::string fault : {"--fault-first=3", "--drop-first=2"}) {
    SCOPED_TRACE(fault);
    auto emu = StartEmulator({fault});
    ASSERT_TRUE(emu);
    FakeClock clock{std::chrono::system_clock::now()};  // signing dates must be current
    auto cli = NewClient(*emu, clock);
    std::string data = Pattern(300000, 3);
    Body body = NewBodyFromString(data);
    auto put = PutObject(*cli, "bkt", "k", &body, nullptr);
    ASSERT_TRUE(put.ok()) << put.error().ToString();
    EXPECT_EQ(ReadBack(*cli, "k"), data);
    EXPECT_FALSE(clock.Sleeps().empty());
  }
  // A burst longer than the retries: the last 503 comes back.
  auto emu = StartEmulator({"--fault-first=10"});
  ASSERT_TRUE(emu);
  FakeClock clock{std::chrono::system_clock::now()};  // signing dates must be current
  auto cli = NewClient(*emu, clock);
  Body body = NewBodyFromString("x");
  auto put = PutObject(*cli, "bkt", "k", &body, nullptr);
  ASSERT_NE(put.error().AsServiceError(), nullptr);
  EXPECT_EQ(put.error().AsServiceError()->StatusCode, 503);
  EXPECT_EQ(clock.Sleeps().size(), 3u);
}

// The pipeline hands an unfollowed redirect back as an answer; the object
// operations then refuse it (see lum_fault_peers_test.cc).
TEST(LumIntegrationTest, UnfollowedRedirectIsHandedBackAndHeadMayLie) {
  auto emu = StartEmulator({"--redirect-to=http://127.0.0.1:1"});
  ASSERT_TRUE(emu);
  auto cli = NewClient(*emu);
  ZivRequest req;
  req.SetMethod("GET");
  req.SetUri("/bkt/k");
  ZivResponse resp;
  ASSERT_TRUE(SendRequest(*cli, req, resp).ok());
  EXPECT_EQ(resp.StatusCode(), 307);
  EXPECT_EQ(resp.Header("Location"), "http://127.0.0.1:1/bkt/k");
  EXPECT_EQ(GetObject(*cli, "bkt", "k", {}, {}).error().ToString(), "unexpected http status: 307");

  auto liar = StartEmulator({"--head-length-delta=5"});
  ASSERT_TRUE(liar);
  auto c2 = NewClient(*liar);
  ASSERT_TRUE(c2->PutObjectFromString("bkt", "k", "12345", nullptr).ok());
  EXPECT_EQ(GetObjectMeta(*c2, "bkt", "k")->ContentLength, 10);  // what the store said
  EXPECT_EQ(ReadBack(*c2, "k"), "12345");
}

TEST(LumIntegrationTest, SlowAnswerEndsAtTheResponseHeaderLimit) {
  ASSERT_TRUE(kHttpClientReady);
  auto emu = StartEmulator({"--delay-ms=4000"});
  ASSERT_TRUE(emu);
  ZivClientConfiguration cfg;
  cfg.Endpoint = emu->endpoint();
  cfg.UserAgent = DEFAULT_USER_AGENT();
  cfg.Credentials = std::make_shared<const ZivCredentials>(ZivCredentials{kAk, kSk, ""});
  cfg.SignOption = std::make_shared<const SignOptions>();
  cfg.Retry = std::make_shared<const BackOffRetryPolicy>(0, 0, 0);  // one attempt
  Client cli(cfg);
  auto start = std::chrono::steady_clock::now();
  Body body = NewBodyFromString("x");
  auto r = PutObject(cli, "bkt", "slow", &body, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(r.error().AsClientError(), nullptr);
  EXPECT_NE(r.error().ToString().find("execute http request failed! Retried 0 times, error: "),
            std::string::npos);
  EXPECT_NE(r.error().ToString().find("timeout awaiting response headers"), std::string::npos)
      << r.error().ToString();
  EXPECT_LT(took, std::chrono::milliseconds(3500));
}

TEST(LumIntegrationTest, StreamBodiesOfUnknownOrWrongLength) {
  auto emu = StartEmulator();
  ASSERT_TRUE(emu);
  auto cli = NewClient(*emu);
  std::string data = Pattern(200000, 4);
  ZivRequest req;
  req.SetMethod("PUT");
  req.SetUri("/bkt/chunked");
  req.SetBodyStream(std::make_shared<BytesReader>(data));
  req.SetLength(-1);
  ZivResponse resp;
  ZivError err = SendRequest(*cli, req, resp);
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(ReadBack(*cli, "chunked"), data);

  // A stream that ends before its announced length, or fails while read:
  // every attempt is broken off (the store never waits for missing bytes),
  // the call ends as a client error and nothing is stored.
  FakeClock clock{std::chrono::system_clock::now()};  // signing dates must be current
  auto retrying = NewClient(*emu, clock);
  for (bool readError : {false, true}) {
    auto stream = std::make_shared<testing::ChunkStream>(std::string(100, 'z'), 10);
    if (readError) stream->FailAt(50);
    ZivRequest bad;
    bad.SetMethod("PUT");
    bad.SetUri("/bkt/short");
    bad.SetBodyStream(stream);
    bad.SetLength(200);
    ZivResponse r;
    ZivError e = SendRequest(*retrying, bad, r);
    ASSERT_NE(e.AsClientError(), nullptr) << e.ToString();
    EXPECT_NE(e.ToString().find(readError ? "boom" : "unexpected EOF"), std::string::npos)
        << e.ToString();
    EXPECT_EQ(GetObjectMeta(*cli, "bkt", "short").error().AsServiceError()->StatusCode, 404);
  }
}

// Objects keep whatever content type they had at the source, form and
// multipart types included: the store takes them as any other bytes.
TEST(LumIntegrationTest, ObjectsOfEveryContentTypeAreStored) {
  auto emu = StartEmulator();
  ASSERT_TRUE(emu);
  auto cli = NewClient(*emu);
  const std::string data = Pattern(100000, 5);
  for (std::string type : {"application/x-www-form-urlencoded",
                           "multipart/form-data; boundary=xyz", "multipart/form-data",
                           "text/plain; charset=utf-8"}) {
    // Once from memory, once from a stream.
    for (bool streamed : {false, true}) {
      const std::string key = "typed/" + type + (streamed ? "/s" : "/m");
      Body body = NewBodyFromString(data);
      if (streamed) {
        auto sized = NewBodyFromSizedReader(
            std::make_shared<testing::ChunkStream>(data, 7000), static_cast<int64_t>(data.size()));
        ASSERT_TRUE(sized.ok());
        body = *sized;
      }
      PutObjectArgs args;
      args.ContentType = type;
      auto put = PutObject(*cli, "bkt", key, &body, &args);
      ASSERT_TRUE(put.ok()) << key << ": " << put.error().ToString();
      auto meta = GetObjectMeta(*cli, "bkt", key);
      ASSERT_TRUE(meta.ok()) << key;
      EXPECT_EQ(meta->ContentType, type);
      EXPECT_EQ(ReadBack(*cli, key), data) << key;
    }
  }
}

}  // namespace
}  // namespace tarn::ziv::lum
