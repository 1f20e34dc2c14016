// Answer parsing, retry decisions, the send loop and the API-layer wrapper,
// over a scripted transport and a fake clock.
#include "ziv_sdk/ziv/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "fake_transport.h"
#include "utils/clock.h"
#include "utils/crypto_util/crypto_util.h"
#include "ziv_sdk/services/lum/api/api.h"
#include "ziv_sdk/util/util.h"
#include "ziv_sdk/ziv/body.h"
#include "ziv_sdk/ziv/response.h"

namespace tarn::ziv {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ChunkStream;
using testing::FakeTransport;

constexpr const char* kSecret = "sk-very-secret-value";

ZivClientConfiguration Config(std::string endpoint = "127.0.0.1:9000") {
  ZivClientConfiguration c;
  c.Endpoint = std::move(endpoint);
  c.UserAgent = DEFAULT_USER_AGENT();
  c.Credentials = std::make_shared<const ZivCredentials>(ZivCredentials{"AK", kSecret, ""});
  c.SignOption = std::make_shared<const SignOptions>();
  c.Retry = DEFAULT_RETRY_POLICY();
  return c;
}

ZivServiceError Parse(int code, const std::string& status, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  ZivResponse r;
  r.SetHttpResponse(Answer(code, status, body, std::move(headers)));
  ParseResponse(r);
  EXPECT_TRUE(r.Body()->closed());
  return r.ServiceError() ? *r.ServiceError() : ZivServiceError{"<none>", "", "", 0};
}

TEST(ParseResponseTest, ServiceErrorsByStatusAndBody) {
  struct Case {
    int code;
    std::string status, body, wantCode, wantMessage, wantRid;
  } cases[] = {
      {404, "404 Not Found", "", "NotFound", "404 Not Found", "rid-h"},
      {403, "403 Forbidden", "", "AccessDenied", "403 Forbidden", "rid-h"},
      {400, "400 Bad Request", "", "InvalidHTTPRequest", "400 Bad Request", "rid-h"},
      {412, "412 Precondition Failed", "", "PreconditionFailed", "412 Precondition Failed",
       "rid-h"},
      {500, "500 Internal Server Error", "", "InternalError", "500 Internal Server Error", "rid-h"},
      {503, "503 Service Unavailable", "", "ServiceUnavailable", "503 Service Unavailable",
       "rid-h"},
      {404, "404 Not Found", R"({"code":"NoSuchKey","message":"m","requestId":"r"})", "NoSuchKey",
       "m", "r"},
      {409, "409 Conflict", R"({"CODE":"X"})", "X", "409 Conflict", "rid-h"},
      {404, "404 Not Found", "<html>oops</html>", "MalformedJSON",
       "Service json error message decode failed", "rid-h"},
      {500, "500 Internal Server Error", "[1,2]", "MalformedJSON",
       "Service json error message decode failed", "rid-h"},
  };
  for (const auto& c : cases) {
    ZivServiceError e = Parse(c.code, c.status, c.body, {{"X-Ziv-Request-Id", "rid-h"}});
    EXPECT_EQ(e.Code, c.wantCode) << c.status << " " << c.body;
    EXPECT_EQ(e.Message, c.wantMessage) << c.body;
    EXPECT_EQ(e.RequestId, c.wantRid) << c.body;
    EXPECT_EQ(e.StatusCode, c.code);
  }
  ZivResponse ok;
  ok.SetHttpResponse(Answer(200, "200 OK", "{bad", {{"x-ziv-debug-id", "d"}}));
  ParseResponse(ok);
  EXPECT_FALSE(ok.IsFail());
  EXPECT_EQ(ok.DebugId(), "d");
  nlohmann::json j;
  EXPECT_FALSE(ok.ParseJsonBody(&j).ok());
  EXPECT_TRUE(ok.Body()->closed());  // closed also when decoding fails
}

TEST(RetryPolicyTest, DecisionsAndDelays) {
  const BackOffRetryPolicy& p = *DEFAULT_RETRY_POLICY();
  ZivError transport = ZivError::Transport("reset");
  auto svc = [](int s, std::string code) { return ZivError(ZivServiceError{code, "", "", s}); };
  struct Case {
    ZivError err;
    int attempts;
    bool want;
  } cases[] = {
      {ZivError(), 0, true},
      {transport, 2, true},
      {transport, 3, false},
      {svc(500, ""), 0, true},
      {svc(502, ""), 0, true},
      {svc(503, ""), 2, true},
      {svc(504, ""), 0, false},
      {svc(400, "Http400"), 0, true},
      {svc(400, "Bad"), 0, false},
      {svc(403, "RequestExpired"), 0, true},
      {svc(403, "AccessDenied"), 0, false},
      {ZivError::Client("x"), 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.ShouldRetry(c.err.ok() ? nullptr : &c.err, c.attempts), c.want)
        << c.err.ToString() << " attempts " << c.attempts;
  }
  EXPECT_EQ(p.GetDelayBeforeNextRetryInMillis(nullptr, -1), 0ms);
  EXPECT_EQ(p.GetDelayBeforeNextRetryInMillis(nullptr, 0), 300ms);
  EXPECT_EQ(p.GetDelayBeforeNextRetryInMillis(nullptr, 2), 1200ms);
  EXPECT_EQ(p.GetDelayBeforeNextRetryInMillis(nullptr, 7), 20000ms);  // capped
  EXPECT_EQ(p.GetDelayBeforeNextRetryInMillis(nullptr, 64), 0ms);
}

// A body built chunk by chunk carries the published MD5 of its bytes
// whatever the chunking, and reads back the same bytes.
TEST(BodyBuilderTest, DigestTakenWhileTheBytesArrive) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct Case {
    std::string text;
    std::vector<size_t> cuts;  // chunk boundaries
    std::string md5;
  };
  const std::vector<Case> cases = {
      {"", {}, "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {fox, {}, "nhB9nTcrtoJr2B01QqQZ1g=="},
      {fox, {1, 20, 42}, "nhB9nTcrtoJr2B01QqQZ1g=="},
      {fox, {0, 0, 43}, "nhB9nTcrtoJr2B01QqQZ1g=="},
  };
  for (const Case& c : cases) {
    BodyBuilder b;
    b.Reserve(c.text.size());
    size_t at = 0;
    for (size_t cut : c.cuts) {
      b.Append(std::string_view(c.text).substr(at, cut - at));
      at = cut;
    }
    b.Append(std::string_view(c.text).substr(at));
    EXPECT_EQ(b.size(), c.text.size());
    Body body = b.Finish();
    EXPECT_EQ(body.ContentMD5(), c.md5) << c.text;
    EXPECT_EQ(body.Size(), static_cast<int64_t>(c.text.size()));
    std::string back(c.text.size() + 1, '\0');
    auto n = body.Stream()->Read(back.data(), back.size());
    ASSERT_TRUE(n.ok());
    back.resize(*n);
    EXPECT_EQ(back, c.text);
  }
}

// Large bodies may be built in a buffer a dropped body left behind: the new
// body holds exactly its own bytes and digest, none of the old ones.
TEST(BodyBuilderTest, AReusedBufferHoldsOnlyTheNewBytes) {
  const std::string first(3 * 1024 * 1024, 'a');
  const std::string second(2 * 1024 * 1024 + 7, 'b');
  {
    BodyBuilder b;
    b.Reserve(first.size());
    b.Append(first);
    Body dropped = b.Finish();
  }
  BodyBuilder b;
  b.Reserve(second.size());
  b.Append(std::string_view(second).substr(0, 1000));
  b.Append(std::string_view(second).substr(1000));
  Body body = b.Finish();
  EXPECT_EQ(body.Size(), static_cast<int64_t>(second.size()));
  EXPECT_EQ(body.ContentMD5(), crypto_util::Base64Encode(crypto_util::Md5(second)));
  std::string back(second.size() + 10, '\0');
  auto n = body.Stream()->Read(back.data(), back.size());
  ASSERT_TRUE(n.ok());
  back.resize(*n);
  EXPECT_TRUE(back == second);
}

// Every attempt of one call carries the call's request id and, being sent
// later, a date and signature of its own: a retry is never refused for the
// age of the first attempt's signature.
TEST(SendLoopTest, ServiceAlways503IsTriedFourTimesEachSignedAnew) {
  FakeClock clock;
  FakeTransport t([&](const testing::Sent&, int) {
    clock.Advance(5s);  // a slow answer
    return Answer(503, "503 Service Unavailable");
  });
  ZivClient client(Config(), &t, clock);
  ZivRequest req;
  req.SetMethod("PUT");
  req.SetUri("/b/k");
  req.SetBody(NewBodyFromString("payload"));
  ZivResponse resp;
  ZivError err = client.SendRequest(req, resp);
  ASSERT_NE(err.AsServiceError(), nullptr);
  EXPECT_EQ(err.AsServiceError()->StatusCode, 503);
  ASSERT_EQ(t.sent.size(), 4u);
  EXPECT_EQ(clock.Sleeps(), (std::vector<Clock::Duration>{300ms, 600ms, 1200ms}));
  std::set<std::string> dates, signatures;
  for (const auto& s : t.sent) {
    EXPECT_EQ(s.body, "payload");  // replayed in full
    EXPECT_EQ(s.headers.at("x-ziv-request-id"), t.sent[0].headers.at("x-ziv-request-id"));
    const std::string& date = s.headers.at("x-ziv-date");
    // Signed for the date it carries.
    EXPECT_NE(s.headers.at("Authorization").find("ziv-auth-v1/AK/" + date + "/1800/"), std::string::npos)
        << s.headers.at("Authorization");
    dates.insert(date);
    signatures.insert(s.headers.at("Authorization"));
    for (const auto& [k, v] : s.headers) EXPECT_EQ(v.find(kSecret), std::string::npos) << k;
  }
  EXPECT_EQ(dates.size(), 4u);
  EXPECT_EQ(signatures.size(), 4u);
  EXPECT_EQ(t.sent[0].headers.at("x-ziv-date"), "2020-09-13T12:26:40Z");
  EXPECT_EQ(t.sent[0].headers.at("Host"), "127.0.0.1:9000");
  EXPECT_EQ(t.sent[0].url, "http://127.0.0.1:9000/b/k");
  EXPECT_EQ(t.sent[0].headers.at("User-Agent"), DEFAULT_USER_AGENT());
  EXPECT_EQ(t.sent[0].headers.count("Content-Type"), 0u);
}

// A request that waited past its signature's life is answered
// "RequestExpired"; the retry goes out signed now and is taken.
TEST(SendLoopTest, RequestExpiredIsRetriedWithAFreshSignature) {
  FakeClock clock;
  FakeTransport t([&](const testing::Sent& s, int attempt) {
    if (attempt == 0) {
      clock.Advance(31min);  // held up on the way: older than its 1800 s
      return Answer(403, "403 Forbidden", R"({"code":"RequestExpired"})");
    }
    // The store checks the signature's date against its own clock.
    if (s.headers.at("x-ziv-date") != FormatISO8601Date(clock.NowUnix())) {
      return Answer(403, "403 Forbidden", R"({"code":"RequestExpired"})");
    }
    return Answer(200, "200 OK");
  });
  ZivClient client(Config(), &t, clock);
  ZivRequest req;
  req.SetMethod("GET");
  req.SetUri("/b/k");
  ZivResponse resp;
  ASSERT_TRUE(client.SendRequest(req, resp).ok());
  ASSERT_EQ(t.sent.size(), 2u);
  EXPECT_NE(t.sent[1].headers.at("Authorization"), t.sent[0].headers.at("Authorization"));
}

TEST(SendLoopTest, RetriesOnlyRetryableServiceErrors) {
  struct Case {
    int status;
    std::string body;
    size_t wantAttempts;
  } cases[] = {
      {400, R"({"code":"Http400"})", 2},
      {400, R"({"code":"InvalidArgument"})", 1},
      {403, R"({"code":"RequestExpired"})", 2},
      {404, "", 1},
  };
  for (const auto& c : cases) {
    FakeTransport t([&](const testing::Sent&, int attempt) {
      if (attempt == 0) return Answer(c.status, std::to_string(c.status) + " X", c.body);
      return Answer(200, "200 OK");
    });
    FakeClock clock;
    ZivClient client(Config(), &t, clock);
    ZivRequest req;
    req.SetMethod("GET");
    req.SetUri("/b/k");
    ZivResponse resp;
    ZivError err = client.SendRequest(req, resp);
    EXPECT_EQ(t.sent.size(), c.wantAttempts) << c.body;
    EXPECT_EQ(err.ok(), c.wantAttempts == 2) << c.body;
  }
}

TEST(SendLoopTest, StreamBodyIsReplayedByteForByteAfterATransportFailure) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
  auto stream = std::make_shared<ChunkStream>(data, 113);
  FakeTransport t;
  t.CutBodyOnAttempt(0, 1000);  // reset after 1000 bytes went out
  FakeClock clock;
  ZivClient client(Config(), &t, clock);
  ZivRequest req;
  req.SetMethod("PUT");
  req.SetUri("/b/k");
  req.SetBodyStream(stream);
  req.SetLength(static_cast<int64_t>(data.size()));
  ZivResponse resp;
  ASSERT_TRUE(client.SendRequest(req, resp).ok());
  ASSERT_EQ(t.sent.size(), 2u);
  EXPECT_EQ(t.sent[0].body.size(), 1000u);
  EXPECT_EQ(t.sent[1].body, data);
  EXPECT_EQ(stream->closes, 1);  // the caller's stream is closed once, at the end
  EXPECT_EQ(clock.Sleeps(), (std::vector<Clock::Duration>{300ms}));
}

TEST(SendLoopTest, TransportFailuresAndClientErrors) {
  FakeTransport t([](const testing::Sent&, int) -> Result<http::HttpResponse> {
    return Status::Error("dial tcp 127.0.0.1:9: connection refused");
  });
  FakeClock clock;
  ZivClient client(Config(), &t, clock);
  ZivRequest req;
  req.SetMethod("GET");
  req.SetUri("/b/k");
  ZivResponse resp;
  ZivError err = client.SendRequest(req, resp);
  ASSERT_NE(err.AsClientError(), nullptr);
  EXPECT_EQ(err.ToString(),
            "execute http request failed! Retried 3 times, error: dial tcp 127.0.0.1:9: "
            "connection refused");
  EXPECT_EQ(t.sent.size(), 4u);

  ZivRequest bad;
  bad.SetClientError(ZivClientError{"built wrong"});
  EXPECT_EQ(client.SendRequest(bad, resp).ToString(), "built wrong");
  EXPECT_EQ(t.sent.size(), 4u);  // nothing more sent
}

TEST(SendLoopTest, FromBytesSendsTheSameBytesOnEveryAttempt) {
  FakeTransport t([](const testing::Sent&, int attempt) {
    return attempt < 2 ? Answer(500, "500 Internal Server Error") : Answer(200, "200 OK");
  });
  FakeClock clock;
  ZivClient client(Config(), &t, clock);
  ZivRequest req;
  req.SetMethod("POST");
  req.SetUri("/v1/agent");
  req.SetLength(5);
  ZivResponse resp;
  ASSERT_TRUE(
      client.SendRequestFromBytes(req, resp, std::make_shared<const std::string>("bytes")).ok());
  ASSERT_EQ(t.sent.size(), 3u);
  for (const auto& s : t.sent) EXPECT_EQ(s.body, "bytes");
}

TEST(SendLoopTest, AnonymousClientSendsNoAuthorization) {
  FakeTransport t;
  FakeClock clock;
  ZivClientConfiguration cfg = Config();
  cfg.Credentials = nullptr;
  ZivClient client(cfg, &t, clock);
  ZivRequest req;
  req.SetMethod("GET");
  req.SetUri("/b/k");
  ZivResponse resp;
  ASSERT_TRUE(client.SendRequest(req, resp).ok());
  EXPECT_EQ(t.sent[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(t.sent[0].headers.at("x-ziv-date"), "2020-09-13T12:26:40Z");  // the fake clock's time
}

TEST(ApiSendRequestTest, CnameRewriteAndBackupEndpoint) {
  struct Case {
    std::string endpoint;
    bool cname;
    std::string uri, wantUri;
  } cases[] = {
      {"lum.example", true, "/bucket/dir/key", "/dir/key"},
      {"lum.example", true, "/bucket", "/"},
      {"b.CDN.TARNCLOUD.EXAMPLE", false, "/bucket/key", "/key"},
      {"lum.example", false, "/bucket/key", "/bucket/key"},
  };
  for (const auto& c : cases) {
    FakeTransport t;
    FakeClock clock;
    ZivClientConfiguration cfg = Config(c.endpoint);
    cfg.CnameEnabled = c.cname;
    ZivClient client(cfg, &t, clock);
    ZivRequest req;
    req.SetMethod("GET");
    req.SetUri(c.uri);
    ZivResponse resp;
    ASSERT_TRUE(lum::SendRequest(client, req, resp).ok());
    EXPECT_EQ(t.sent[0].uri, c.wantUri) << c.endpoint << c.uri;
  }
  EXPECT_EQ(lum::getCnameUri(""), "");

  // 503 until the retries run out on the main endpoint; the backup gets the
  // whole body once more. A 404 never goes to the backup.
  for (int status : {503, 404}) {
    FakeTransport t([](const testing::Sent& s, int) {
      if (s.url.rfind("http://main", 0) == 0) return Answer(503, "503 Service Unavailable");
      return Answer(404, "404 Not Found");
    });
    if (status == 404)
      t.SetScript([](const testing::Sent&, int) { return Answer(404, "404 Not Found"); });
    FakeClock clock;
    ZivClientConfiguration cfg = Config("main:1");
    cfg.BackupEndpoint = "backup:2";
    ZivClient client(cfg, &t, clock);
    ZivRequest req;
    req.SetMethod("PUT");
    req.SetUri("/b/k");
    req.SetBody(NewBodyFromString("abc"));
    ZivResponse resp;
    ZivError err = lum::SendRequest(client, req, resp);
    ASSERT_NE(err.AsServiceError(), nullptr);
    EXPECT_EQ(err.AsServiceError()->StatusCode, 404);
    if (status == 503) {
      ASSERT_EQ(t.sent.size(), 5u);
      EXPECT_EQ(t.sent[4].url, "http://backup:2/b/k");
      EXPECT_EQ(t.sent[4].headers.at("Host"), "backup:2");
      EXPECT_EQ(t.sent[4].body, "abc");
    } else {
      EXPECT_EQ(t.sent.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace tarn::ziv
