// The libcurl foundation against a small HTTP server in this process on
// 127.0.0.1: body limits, redirects, connection reuse, the path on the wire,
// sinks, streamed uploads and the header parser.
#include "net/http_client.h"
#include "../support/free_port.h"
#include "raw_peer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarn::net {
namespace {

class TestServer {
 public:
  TestServer() {
    svr_.set_keep_alive_max_count(1000);
    svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      targets_.push_back(req.target);
      ports_.insert(req.remote_port);
      (void)res;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    svr_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'b'), "application/octet-stream");
    });
    svr_.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::string part(1000, 'c');
        for (int i = 0; i < 5; ++i) sink.write(part.data(), part.size());
        sink.done();
        return true;
      });
    });
    svr_.Get("/error-page", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(std::string(200 * 1024, 'e'), "text/html");
    });
    svr_.Get("/small-error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    svr_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/final");
      res.set_content("moved", "text/plain");
    });
    svr_.Get("/final", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Final", "yes");
      res.set_content("final body", "text/plain");
    });
    svr_.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Expect", req.get_header_value("Expect"));
      res.set_content(req.body, "application/octet-stream");
    });
    svr_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("any", "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    for (int i = 0; i < 500 && !svr_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~TestServer() {
    svr_.stop();
    thread_.join();
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }
  std::set<int> ports() {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::set<int> ports_;
};

Request Get(const std::string& url, int64_t limit = kErrorBodyLimit) {
  Request r;
  r.url = url;
  r.bodyLimit = limit;
  return r;
}

TEST(NetClientTest, BodyLimits) {
  TestServer server;
  Client client;
  // A 2xx body past its limit, declared or chunked, breaks the exchange off
  // and names the limit; exactly at the limit it is whole.
  for (const char* path : {"/big", "/big-chunked"}) {
    auto r = client.Do(Get(server.URL(path), 4999));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_NE(r.status().message().find("limit of 4999 bytes"), std::string::npos)
        << r.status().message();
    EXPECT_EQ(r.status().message().rfind("GET \"" + server.URL(path) + "\": ", 0), 0u)
        << r.status().message();
    auto whole = client.Do(Get(server.URL(path), 5000));
    ASSERT_TRUE(whole.ok()) << whole.status().message();
    EXPECT_EQ(whole->body.size(), 5000u);
  }
  // An error page is kept up to 64 KiB whatever the request's limit, and the
  // exchange still succeeds with its status.
  auto err = client.Do(Get(server.URL("/error-page"), 10));
  ASSERT_TRUE(err.ok()) << err.status().message();
  EXPECT_EQ(err->status, 500);
  EXPECT_FALSE(err->ok());
  EXPECT_EQ(err->body.size(), static_cast<size_t>(kErrorBodyLimit));
  EXPECT_TRUE(err->bodyTruncated);
  EXPECT_EQ(err->declaredLength, 200 * 1024);
  auto small = client.Do(Get(server.URL("/small-error"), 1));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->status, 404);
  EXPECT_EQ(small->statusLine, "404 Not Found");
  EXPECT_EQ(small->body, "no such thing");
  EXPECT_FALSE(small->bodyTruncated);
}

TEST(NetClientTest, RedirectsOnlyWhenAsked) {
  TestServer server;
  Client client;
  auto r = client.Do(Get(server.URL("/redirect")));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("location"), "/final");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/redirect"});

  Request follow = Get(server.URL("/redirect"));
  follow.followRedirects = true;
  auto f = client.Do(follow);
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "final body");
  EXPECT_EQ(f->headers.Get("X-Final"), "yes");
  EXPECT_FALSE(f->headers.Has("Location"));  // only the final answer's headers
  EXPECT_EQ(f->effectiveURL, server.URL("/final"));
}

TEST(NetClientTest, ConnectionsAreKeptAliveAcrossRequestsAndThreads) {
  TestServer server;
  Client client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do(Get(server.URL("/any"))).ok());
  // An error answer does not cost the connection either.
  ASSERT_TRUE(client.Do(Get(server.URL("/small-error"))).ok());
  for (int i = 0; i < 2; ++i) {
    std::thread([&] { EXPECT_TRUE(client.Do(Get(server.URL("/any"))).ok()); }).join();
  }
  EXPECT_EQ(server.ports().size(), 1u);

  // Concurrent exchanges open one connection each, and keep them afterwards.
  auto burst = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 5; ++j) EXPECT_TRUE(client.Do(Get(server.URL("/any"))).ok());
      });
    }
    for (auto& t : threads) t.join();
  };
  burst();
  size_t afterFirst = server.ports().size();
  EXPECT_LE(afterFirst, 4u);
  burst();
  EXPECT_EQ(server.ports().size(), afterFirst);

  client.CloseIdle();
  ASSERT_TRUE(client.Do(Get(server.URL("/any"))).ok());
  EXPECT_EQ(server.ports().size(), afterFirst + 1);
}

TEST(NetClientTest, PathGoesOnTheWireAsGiven) {
  TestServer server;
  Client client;
  const std::string path = "/a/./b/../c//d%20e?x=%2F&y";
  auto r = client.Do(Get(server.URL(path)));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(server.targets(), std::vector<std::string>{path});
}

TEST(NetClientTest, SinkReceivesTheBodyAndItsErrorAbortsTheExchange) {
  TestServer server;
  Client client;
  std::string got;
  Request r = Get(server.URL("/big-chunked"), 1 << 20);
  r.sink = [&](std::string_view chunk) {
    got.append(chunk);
    return Status::OK();
  };
  auto ok = client.Do(r);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(got, std::string(5000, 'c'));
  EXPECT_TRUE(ok->body.empty());

  // A failing sink ends the exchange with its text; the URL in the error has
  // neither its query nor its user information.
  int calls = 0;
  Request bad = Get("http://user:pw@127.0.0.1:" +
                    server.URL("/big").substr(std::string("http://127.0.0.1:").size()) +
                    "?Signature=secret");
  bad.bodyLimit = 1 << 20;
  bad.sink = [&](std::string_view) {
    ++calls;
    return Status::Error("disk full");
  };
  auto failed = client.Do(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failed.status().message(), "GET \"" + server.URL("/big") + "\": disk full");

  // A sink that throws does not unwind through libcurl.
  Request throwing = Get(server.URL("/big"), 1 << 20);
  throwing.sink = [](std::string_view) -> Status { throw std::runtime_error("boom"); };
  auto thrown = client.Do(throwing);
  ASSERT_FALSE(thrown.ok());
  EXPECT_NE(thrown.status().message().find("boom"), std::string::npos);

  // Error bodies never reach the sink.
  Request errSink = Get(server.URL("/small-error"));
  errSink.sink = [&](std::string_view) {
    ++calls;
    return Status::OK();
  };
  auto e = client.Do(errSink);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->body, "no such thing");
  EXPECT_EQ(calls, 1);
}

TEST(NetClientTest, HeadersHookAndHeadersOnly) {
  TestServer server;
  Client client;
  // Only the headers of a big answer: the body limit does not apply.
  Request probe = Get(server.URL("/big"), 10);
  probe.headersOnly = true;
  auto p = client.Do(probe);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(p->status, 200);
  EXPECT_EQ(p->declaredLength, 5000);
  EXPECT_TRUE(p->body.empty());

  // The hook sees the final answer only, before any byte of its body.
  std::vector<int> seen;
  int chunks = 0;
  Request follow = Get(server.URL("/redirect"));
  follow.followRedirects = true;
  follow.onHeaders = [&](const Response& head) {
    seen.push_back(head.status);
    EXPECT_EQ(head.headers.Get("X-Final"), "yes");
    EXPECT_EQ(head.declaredLength, 10);
    return Status::Error("not this one");
  };
  follow.sink = [&](std::string_view) {
    ++chunks;
    return Status::OK();
  };
  auto f = client.Do(follow);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.status().message(), "GET \"" + server.URL("/redirect") + "\": not this one");
  EXPECT_EQ(seen, std::vector<int>{200});
  EXPECT_EQ(chunks, 0);
}

// readBody decides at the headers whether the body is worth reading; a body
// read whole leaves its connection alive for the next exchange, a body left
// unread closes it.
TEST(NetClientTest, ReadBodyDecidesAtTheHeaders) {
  TestServer server;
  struct Case {
    int64_t keepUpTo;
    bool read;
  };
  for (const Case c : {Case{5000, true}, Case{4999, false}}) {
    Client client;  // no connection kept from the case before
    std::vector<int64_t> seen;
    Request req = Get(server.URL("/big"), 10000);
    req.readBody = [&](const Response& head) {
      seen.push_back(head.declaredLength);
      return head.declaredLength <= c.keepUpTo;
    };
    const size_t portsBefore = server.ports().size();
    auto r = client.Do(req);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(seen, std::vector<int64_t>{5000});
    EXPECT_EQ(r->body, c.read ? std::string(5000, 'b') : std::string()) << c.keepUpTo;
    auto next = client.Do(Get(server.URL("/final")));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(server.ports().size(), portsBefore + (c.read ? 1 : 2))
        << "keepUpTo " << c.keepUpTo;
  }
}

TEST(NetClientTest, StreamedUploadAndInterimAnswer) {
  TestServer server;
  Client client;
  const std::string data(100000, 'u');
  size_t pos = 0;
  Request put;
  put.method = "PUT";
  put.url = server.URL("/echo");
  put.bodyLimit = 1 << 20;
  put.headers = {{"Expect", "100-continue"}};
  put.uploadLength = static_cast<int64_t>(data.size());
  put.upload = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data.size() - pos);
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  };
  auto r = client.Do(put);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusLine, "200 OK");
  EXPECT_EQ(r->headers.Get("X-Expect"), "100-continue");
  EXPECT_EQ(r->body, data);

  // A stream that ends before its declared length is an error, not a short body.
  pos = 0;
  put.uploadLength = static_cast<int64_t>(data.size()) + 10;
  put.headers.clear();
  auto shortBody = client.Do(put);
  ASSERT_FALSE(shortBody.ok());
  EXPECT_NE(shortBody.status().message().find("unexpected EOF"), std::string::npos);

  // A header value that would split the request is refused before sending.
  Request split = Get(server.URL("/any"));
  split.headers = {{"X-A", "v\r\nX-Injected: 1"}};
  auto refused = client.Do(split);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message().find("X-Injected"), std::string::npos);
}

TEST(NetClientTest, RefusesOtherSchemesAndReportsTransportErrors) {
  ClientOptions options;
  options.connectTimeout = std::chrono::milliseconds(2000);
  Client client(options);
  auto file = client.Do(Get("file:///etc/passwd"));
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.status().message().find("unsupported protocol"), std::string::npos);

  // A port where nothing listens.
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  auto refused = client.Do(Get("http://127.0.0.1:" + std::to_string(port) + "/x?token=abc"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message().rfind(
                "GET \"http://127.0.0.1:" + std::to_string(port) + "/x\": ", 0),
            0u)
      << refused.status().message();
  EXPECT_EQ(refused.status().message().find("abc"), std::string::npos);
}

// A peer that refuses an upload at once and stops reading (its buffers
// full, the connection still open): the exchange ends with its answer
// instead of waiting for the rest of the body to be taken.
TEST(NetClientTest, AnErrorAnsweredBeforeTheBodyIsReadEndsTheUpload) {
  testsupport::RawPeer peer([](testsupport::RawPeer::Conn& c) {
    c.Send("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n\r\ntoo large");
    c.Hold();
  });
  Client client;
  const std::string data(64 << 20, 'u');
  struct Case {
    const char* name;
    bool streamed;
    bool expect100;
  };
  for (const Case& c : {Case{"from memory", false, false}, Case{"streamed", true, false},
                        Case{"from memory, 100-continue", false, true},
                        Case{"streamed, 100-continue", true, true}}) {
    size_t pos = 0;
    Request put;
    put.method = "PUT";
    put.url = peer.URL("/upload");
    put.timeout = std::chrono::seconds(30);  // a hang shows as a failure, not a stuck test
    if (c.expect100) put.headers = {{"Expect", "100-continue"}};
    if (c.streamed) {
      put.uploadLength = static_cast<int64_t>(data.size());
      put.upload = [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min(n, data.size() - pos);
        std::copy_n(data.data() + pos, k, buf);
        pos += k;
        return k;
      };
    } else {
      put.body = data;
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Do(put);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
    EXPECT_EQ(r->status, 413) << c.name;
    EXPECT_EQ(r->body, "too large") << c.name;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
  }
}

// A failed exchange's text names the method and the place without anything
// that may be a credential: a query (tokens, signatures), user information
// of the URL or of the proxy, or a header value that authorises. libcurl's
// own texts quote some of these (a proxy it cannot use, say).
TEST(NetClientTest, TransportErrorsCarryNoCredential) {
  ClientOptions options;
  options.connectTimeout = std::chrono::milliseconds(2000);
  Client client(options);
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  struct Case {
    const char* name;
    std::string url;
    std::string proxy;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"token in the query", "http://" + closed + "/v1/agent?agentToken=tok-secret&listTask=", "",
       {}},
      {"signed URL", "http://" + closed + "/list.txt?e=1700000000&token=ak:sig-secret", "", {}},
      {"user information", "http://user:pw-secret@" + closed + "/x", "", {}},
      {"authorization header", "http://" + closed + "/x", "",
       {{"Authorization", "ziv-auth-v1/AK/2024-01-01T00:00:00Z/1800/host/sig-secret"}}},
      {"proxy with a bad syntax", "http://" + closed + "/x", "http://user:pw-secret@[bad", {}},
      {"proxy of an unknown scheme", "http://" + closed + "/x",
       "socks9://user:pw-secret@127.0.0.1:1", {}},
      {"proxy that refuses", "http://" + closed + "/x?sig=sig-secret",
       "http://user:pw-secret@" + closed, {}},
      {"malformed URL", "http://" + closed + ":99/x?agentToken=tok-secret", "", {}},
  };
  for (const Case& c : cases) {
    Request r = Get(c.url);
    r.proxy = c.proxy;
    r.headers = c.headers;
    auto res = client.Do(r);
    ASSERT_FALSE(res.ok()) << c.name;
    const std::string& text = res.status().message();
    for (const char* secret : {"tok-secret", "sig-secret", "pw-secret"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": " << text;
    }
    EXPECT_EQ(text.rfind("GET \"http://", 0), 0u) << c.name << ": " << text;
  }
}

TEST(NetHeaderListTest, ParsesLinesAsLibcurlHandsThemOver) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int finalCode;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"interim then final",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "ETag: \"e1\"\r\n", "\r\n"},
       200,
       "200 OK",
       {{"ETag", "\"e1\""}}},
      {"redirect then final",
       {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "Content-Length: 5\r\n", "\r\n",
        "HTTP/1.1 404 Not Found\r\n", "Content-Length: 9\r\n", "\r\n"},
       404,
       "404 Not Found",
       {{"Content-Length", "9"}}},
      {"folded, spaced and odd lines",
       {"HTTP/1.0 200 OK\r\n", "X-Long: first\r\n", " \t second part\r\n", "Empty:\r\n",
        "Spaced :  v  \r\n", "no colon here\r\n", ": no name\r\n", "X-Colon: a: b\n", "\r\n"},
       200,
       "200 OK",
       {{"X-Long", "first second part"}, {"Empty", ""}, {"X-Colon", "a: b"}}},
      {"HTTP/2 status line without reason",
       {"HTTP/2 204\r\n", "x-a: 1\r\n", "\r\n"},
       204,
       "204",
       {{"x-a", "1"}}},
      {"malformed status code", {"HTTP/1.1 2x0 Odd\r\n", "\r\n"}, 0, "2x0 Odd", {}},
  };
  for (const Case& c : cases) {
    HeaderList list;
    std::string statusLine;
    int last = 0;
    for (const std::string& line : c.lines) {
      int code = list.ParseLine(line, &statusLine);
      if (line.rfind("HTTP/", 0) == 0) last = code;
    }
    EXPECT_EQ(last, c.finalCode) << c.name;
    EXPECT_EQ(statusLine, c.statusLine) << c.name;
    EXPECT_EQ(list.items(), c.headers) << c.name;
  }
  HeaderList list;
  list.Add("Content-Type", "text/plain");
  EXPECT_EQ(list.Get("content-type"), "text/plain");
  EXPECT_TRUE(list.Has("CONTENT-TYPE"));
  EXPECT_FALSE(list.Has("ETag"));
  EXPECT_EQ(list.Get("ETag"), "");
}

TEST(NetRedactURLTest, DropsQueryAndUserInformation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/p?X-Sig=abc", "http://h/p"},
      {"https://user:secret@h:8443/a/b#frag", "https://h:8443/a/b"},
      {"http://u@h", "http://h"},
      {"http://h/a@b", "http://h/a@b"},
      {"http://h/p?q=1@x", "http://h/p"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

}  // namespace
}  // namespace tarn::net
