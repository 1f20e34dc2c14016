// LUM operations against peers on 127.0.0.1 that misbehave on purpose: a
// redirect for every request, bodies far larger than anything the call
// expects, error pages without end. No redirect is followed and no answer
// but the documented one counts as success; no body is held past its bound.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../net/raw_peer.h"
#include "ziv_sdk/services/lum/client.h"

namespace tarn::ziv::lum {
namespace {

using testsupport::RawPeer;

std::shared_ptr<Client> NewClient(const std::string& endpoint, Clock& clock) {
  auto c = NewClientWithConfig({"AK", "SK-secret", endpoint, true}, nullptr, clock);
  EXPECT_TRUE(c.ok());
  return *c;
}

struct Op {
  const char* name;
  std::function<ZivError(const Client&)> call;
};

// Every operation the worker and the LUM source use, each with what it needs.
std::vector<Op> Operations() {
  return {
      {"PutObject",
       [](const Client& c) {
         Body body = NewBodyFromString("hello");
         return PutObject(c, "b", "k", &body, nullptr).error();
       }},
      {"PutObjectFromString (folder marker)",
       [](const Client& c) { return c.PutObjectFromString("b", "dir/", "", nullptr).error(); }},
      {"InitiateMultipartUpload",
       [](const Client& c) { return InitiateMultipartUpload(c, "b", "k", "", nullptr).error(); }},
      {"UploadPart",
       [](const Client& c) {
         Body body = NewBodyFromString("part");
         return UploadPart(c, "b", "k", "up", 1, &body, nullptr).error();
       }},
      {"CompleteMultipartUpload",
       [](const Client& c) {
         CompleteMultipartUploadArgs args;
         args.Parts = {{1, "e1"}};
         return c.CompleteMultipartUploadFromStruct("b", "k", "up", args).error();
       }},
      {"AbortMultipartUpload",
       [](const Client& c) { return AbortMultipartUpload(c, "b", "k", "up"); }},
      {"GetObjectMeta", [](const Client& c) { return GetObjectMeta(c, "b", "k").error(); }},
      {"GetObject",  // of an object known to hold 1000 bytes, as the LUM source reads
       [](const Client& c) { return GetObject(c, "b", "k", {}, {}, 1000).error(); }},
      {"GetObject (range)",
       [](const Client& c) {
         return GetObject(c, "b", "k", {}, {0, 9}).error();
       }},
      {"GetObjectAcl", [](const Client& c) { return GetObjectAcl(c, "b", "k").error(); }},
  };
}

// A signed request is never sent on to another place: every kind of
// redirect ends the call as an error naming the status, and the place it
// points at never hears from the client.
TEST(LumFaultPeersTest, NoRedirectIsFollowedOrTakenForSuccess) {
  RawPeer elsewhere([](RawPeer::Conn& c) {
    c.Discard(c.contentLength());
    c.Send("HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 0\r\n\r\n");
  });
  for (int status : {301, 302, 303, 307, 308}) {
    RawPeer redirecting([&](RawPeer::Conn& c) {
      c.Discard(c.contentLength());
      c.Send("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " +
             elsewhere.URL(c.target()) + "\r\nETag: \"e\"\r\nContent-Length: 0\r\n\r\n");
    });
    FakeClock clock{std::chrono::system_clock::now()};
    auto cli = NewClient(redirecting.endpoint(), clock);
    for (const Op& op : Operations()) {
      ZivError err = op.call(*cli);
      ASSERT_FALSE(err.ok()) << op.name << " took a " << status << " for success";
      EXPECT_EQ(err.ToString(), "unexpected http status: " + std::to_string(status)) << op.name;
    }
    EXPECT_GE(redirecting.requests(), static_cast<int>(Operations().size()));
  }
  EXPECT_EQ(elsewhere.requests(), 0) << "a redirect was followed";
}

// Answers bigger than the call can use: a success answer with a 200 MiB
// body, an error page of 200 MiB and a success body without end. Each call
// fails soon with a text that says why, the peer gets to send only a small
// share of what it offers, and the process does not grow by the sizes sent.
TEST(LumFaultPeersTest, BodiesAreReadOnlyUpToTheirBound) {
  constexpr int64_t kOffered = 200LL << 20;
  // The bytes sent over and over, made once (so that the test itself
  // allocates nothing per connection): 1 MiB, bare or as one chunk.
  const std::string chunk(1 << 20, 'z');
  const std::string chunkFrame = "100000\r\n" + chunk + "\r\n";
  struct Answer {
    const char* name;
    std::string head;
    bool chunked;
  };
  const std::vector<Answer> answers = {
      {"200 with a huge body",
       "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: " + std::to_string(kOffered) + "\r\n\r\n",
       false},
      {"500 with a huge error page",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(kOffered) +
           "\r\n\r\n",
       false},
      {"200 with an endless chunked body",
       "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nTransfer-Encoding: chunked\r\n\r\n", true},
  };
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (const Answer& a : answers) {
    std::atomic<int64_t> mostSent{0};
    RawPeer peer([&](RawPeer::Conn& c) {
      c.Discard(c.contentLength());
      c.Send(a.head);
      int64_t sent = 0;
      const std::string& frame = a.chunked ? chunkFrame : chunk;
      while (sent < kOffered && !c.stopping() && c.Send(frame)) sent += 1 << 20;
      if (sent > mostSent.load()) mostSent.store(sent);
      c.End();
    });
    FakeClock clock{std::chrono::system_clock::now()};
    auto cli = NewClient(peer.endpoint(), clock);
    const auto start = std::chrono::steady_clock::now();
    for (const Op& op : Operations()) {
      if (std::string(op.name) == "GetObjectMeta") continue;  // a HEAD has no body
      ZivError err = op.call(*cli);
      ASSERT_FALSE(err.ok()) << a.name << ": " << op.name;
      const std::string text = err.ToString();
      if (std::string(a.name).rfind("500", 0) == 0) {
        // The first bytes of the page are read; it is not JSON.
        EXPECT_NE(text.find("MalformedJSON"), std::string::npos) << op.name << ": " << text;
      } else {
        EXPECT_NE(text.find("exceeds the limit of"), std::string::npos) << op.name << ": " << text;
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << a.name;
    // What sat in the socket buffers when the client hung up, no more.
    EXPECT_LT(mostSent.load(), 32LL << 20) << a.name;
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Far below what a body read to the sizes offered would take (with room
  // for what a sanitizer keeps of freed memory).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 96L << 10) << "peak memory grew by that many KiB";
}

}  // namespace
}  // namespace tarn::ziv::lum
