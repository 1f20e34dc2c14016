// The HTTP-URL source reading from a server on 127.0.0.1 that sends far
// more than the object it declared: an endless body, a huge error page, a
// body announced at 200 MiB. Each read fails soon with a text that says
// why, and neither the bytes offered nor the process grow past a bound.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "../net/raw_peer.h"
#include "common/type_defs.h"
#include "mig_worker/sources/data_source.h"
#include "mig_worker/util.h"

namespace tarn::mig_worker {
namespace {

using testsupport::RawPeer;

TEST(HttpSourceBoundsTest, OversizedAnswersFailSoonAndHoldLittle) {
  constexpr int64_t kOffered = 200LL << 20;
  // Made once, so that the test allocates nothing per connection.
  const std::string chunk(1 << 20, 'z');
  const std::string chunkFrame = "100000\r\n" + chunk + "\r\n";
  struct Answer {
    const char* name;
    std::string head;
    bool chunked;
    const char* wantError;
  };
  const std::vector<Answer> answers = {
      {"endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       "not match the actual content length: 1000"},
      {"huge error page",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(kOffered) +
           "\r\n\r\n",
       false, "unexpected http status: 500"},
      {"announced 200 MiB",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kOffered) + "\r\n\r\n", false,
       "not match the actual content length: 1000"},
  };
  log::Logger logger;
  net::Client http(WorkerHTTPOptions(2000));
  ClientMaps maps;
  SourceEnv env{&logger, &SystemClock(), &http, &maps};
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (const Answer& a : answers) {
    std::atomic<int> calls{0};
    std::atomic<int64_t> mostSent{0};
    RawPeer peer([&](RawPeer::Conn& c) {
      if (calls++ == 0) {  // the probe: a 1000-byte object
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'o'));
        c.End();
        return;
      }
      c.Send(a.head);
      int64_t sent = 0;
      const std::string& frame = a.chunked ? chunkFrame : chunk;
      while (sent < kOffered && !c.stopping() && c.Send(frame)) sent += 1 << 20;
      if (sent > mostSent.load()) mostSent.store(sent);
      c.End();
    });
    common::TaskInfo task;
    task.SrcType = common::kSrcTypeHTTP;
    task.SrcObjectURL = peer.URL("/object?sig=abc");
    task.SrcObjectName = "object";
    task.ObjectSize = 1000;
    auto source = newDataSource(task, 1, env);
    ASSERT_TRUE(source.ok()) << a.name << ": " << source.status().message();
    const auto start = std::chrono::steady_clock::now();
    auto body = (*source)->getBodyStream(LumUploadInfo{"", 0, 0, 999, 1000});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(body.ok()) << a.name;
    EXPECT_NE(body.status().message().find(a.wantError), std::string::npos)
        << a.name << ": " << body.status().message();
    EXPECT_LT(took, std::chrono::seconds(10)) << a.name;
    EXPECT_LT(mostSent.load(), 32LL << 20) << a.name;
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Far below what a body read to the sizes offered would take (with room
  // for what a sanitizer keeps of freed memory).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 96L << 10) << "peak memory grew by that many KiB";
}

}  // namespace
}  // namespace tarn::mig_worker
