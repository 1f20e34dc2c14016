// Tests of the master's list-file helpers: naming, escaping, URL paths and
// the download of a list file from a small HTTP server on 127.0.0.1.
#include "agent/util.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "agent/configure.h"
#include "agent/task_generator.h"
#include "temp_dir.h"
#include "utils/files.h"
#include "../net/raw_peer.h"
#include "../support/free_port.h"

namespace tarn::agent {
namespace {

TEST(AgentUtilTest, GenFileNameFromURL) {
  struct Case {
    std::string url;
    bool ok;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"http://host/slice-0001.txt?sig=abc", true, "slice-0001.txt"},
      {"https://h:8080/a?x=1", true, "a"},
      {"http://host/dir/slice.txt?x", false, ""},  // five parts
      {"http://host/slice.txt", false, ""},        // no query
      {"http://host/s?a?b", false, ""},            // three parts at "?"
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = GenFileNameFromURL(c.url);
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(r.value(), c.name) << c.url;
    } else {
      // The refused inputs all share one message, whichever of the two splits failed, so callers
      // cannot tell the reasons apart by text.
      EXPECT_EQ(r.status().message(), "the url not format") << c.url;
    }
  }
}

// The provider is upper-cased and the fields are joined with underscores. The prefix is
// query-escaped, so its slash becomes %2F and the result stays a single file name instead of a
// path with a directory in it; "~" passes through, while "*" becomes %2A.
TEST(AgentUtilTest, GenMigrationTaskFileNameEscapesPrefix) {
  MigrationTaskInfo t;
  t.SrcDataProvider = "cos";
  t.TaskID = "t1";
  t.SrcBucket = "src";
  t.SrcPrefix = "a b/c~d*";
  t.DstBucket = "dst";
  EXPECT_EQ(GenMigrationTaskFileName(t), "COS_t1_src_a+b%2Fc~d%2A_dst");
}

TEST(AgentUtilTest, RandomLettersAreLettersAndDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string s = RandomLetters(10);
    ASSERT_EQ(s.size(), 10u);
    // The cast matters because std::isalnum is undefined for negative values, which a signed char
    // can hold.
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    seen.insert(s);
  }
  // Twenty names form 190 pairs. Drawn evenly from 62 characters, ten-character names have about
  // 8e17 values, so a repeat here points to a broken generator and not to bad luck.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(AgentUtilTest, MaskTokenShowsAtMostTheLastFourOfALongToken) {
  EXPECT_EQ(MaskToken(""), "***");
  // An 11-character token is hidden entirely, since four visible characters would give away a
  // large share of it; the 20-character one below shows its last four.
  EXPECT_EQ(MaskToken("short-token"), "***");
  EXPECT_EQ(MaskToken("0123456789abcdefWXYZ"), "***WXYZ");
}

// Directories are dropped, so a name taken from outside cannot lead out of the target directory.
// Inputs whose last element is empty, "." or "..", or which contain a NUL byte, give no name at
// all.
TEST(AgentUtilTest, SafeFileNameKeepsOnlyTheLastElement) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The NUL case needs the explicit length 3: built from the bare literal, the string would end at
  // "a" and be a valid name.
  const std::vector<Case> cases = {
      {"slice.txt", "slice.txt"},   {"../../etc/passwd", "passwd"}, {"/abs/x", "x"},
      {"dir/", std::nullopt},       {"", std::nullopt},             {".", std::nullopt},
      {"a/..", std::nullopt},       {"..", std::nullopt},           {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.in), c.out) << c.in;
}

TEST(AgentUtilTest, EscapingRoundTripsAndRejectsBadEscapes) {
  // In the query form "+" stands for a space, so both directions must agree on it; a real plus has
  // to travel as %2B.
  EXPECT_EQ(QueryUnescape("photos%2F2020%2Fa+b.jpg").value(), "photos/2020/a b.jpg");
  EXPECT_EQ(QueryEscape("photos/2020/a b.jpg"), "photos%2F2020%2Fa+b.jpg");
  // The six bytes include "%" and "+", which carry meaning in escaped text, and \xff, which is no
  // valid UTF-8. The round trip holds only if escaping works byte by byte and covers its own
  // special characters.
  EXPECT_EQ(QueryUnescape(QueryEscape(std::string("\x01\xff%+ ~", 6))).value(), std::string("\x01\xff%+ ~", 6));
  // These fail for different reasons: no digits, one digit, digits that are not hexadecimal, and a
  // "%" followed by another "%" where a digit is due.
  for (const char* bad : {"%", "a%2", "%zz", "%%41"}) EXPECT_FALSE(QueryUnescape(bad).ok()) << bad;
  // The path form keeps "+" as it is and decodes once: %25 turns into "%", leaving "%20" and not a
  // space.
  EXPECT_EQ(PathUnescape("a+b%2520").value(), "a+b%20");
}

// Success with an empty path is a valid outcome, both for a URL without a path and for an opaque
// one such as mailto. Query and fragment are cut off before decoding, and the path is decoded a
// single time.
TEST(AgentUtilTest, URLDecodedPath) {
  struct Case {
    std::string url;
    bool ok;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"http://h/dir/a%2520b.png?x=1#f", true, "/dir/a%20b.png"},
      {"https://user@h:80/x", true, "/x"},
      {"http://h", true, ""},
      {"mailto:someone", true, ""},
      {"/rel/path", true, "/rel/path"},
      {"http://h/%zz", false, ""},
      {"http://h:port/x", false, ""},
      {"http://h/a\nb", false, ""},
      {":nothing", false, ""},
      {"a:b/c", true, ""},  // a scheme "a" with an opaque rest
      {"1a:b", false, ""},  // not a scheme: a colon in the first segment
  };
  for (const auto& c : cases) {
    auto r = URLDecodedPath(c.url);
    EXPECT_EQ(r.ok(), c.ok) << c.url << " " << r.status().message();
    // Testing r.ok() as well keeps value() from being called on an error when a case expected to
    // succeed fails; the EXPECT above does not stop the loop.
    if (c.ok && r.ok()) {
      EXPECT_EQ(r.value(), c.path) << c.url;
    }
  }
}

// A small list server on 127.0.0.1 with the answers the download must handle.
class ListServer {
 public:
  // The routes are registered before the listening thread starts, so no request can arrive while
  // the table is still being filled.
  ListServer() {
    svr_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("a STANDARD 1\nb STANDARD 2\n", "text/plain");
    });
    svr_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    svr_.Get("/forbidden", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content("denied", "text/plain");
    });
    svr_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        // The count 13 is the exact length of "a STANDARD 1\n", newline included.
        sink.write("a STANDARD 1\n", 13);
        sink.done();
        return true;
      });
    });
    svr_.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      // The response promises 100 bytes. The first call, at offset 0, writes 13 and returns true;
      // the next one starts at offset 13 and returns false, so the client is left 87 bytes short.
      res.set_content_provider(100, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write("a STANDARD 1\n", 13);
        return offset == 0;  // then the connection is dropped
      });
    });
    svr_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    // Binding happens here and not on the thread, so port_ is set before URL() can be called.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // Waits up to 500 times 2 ms, about one second, for the thread to enter its accept loop, so
    // that requests and a later stop() meet a running server.
    for (int i = 0; i < 500 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // stop() makes listen_after_bind() return, which lets join() finish. Destroying a thread that is
  // still joinable would end the process.
  ~ListServer() {
    svr_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

// Lists the names directly inside the directory, without descending. The order is unspecified, so
// callers sort the result or look only at its size.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(AgentUtilTest, DownloadStoresOnlyCompleteFiles) {
  ListServer server;
  testutil::TempDir dir;
  DefaultHTTPClient client;

  const std::string okPath = dir.Join("ok.txt");
  ASSERT_TRUE(client.downloadFile2Local(server.URL("/ok"), okPath).ok());
  EXPECT_EQ(ReadFile(okPath).value(), "a STANDARD 1\nb STANDARD 2\n");
  // The mode must be exactly 0644, so other users can read the list. The mask limits the
  // comparison to the permission bits.
  EXPECT_EQ(std::filesystem::status(okPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);

  // The redirect must be followed: the stored text is the body of /ok, not that of the redirect
  // answer.
  const std::string redirected = dir.Join("redirected.txt");
  ASSERT_TRUE(client.downloadFile2Local(server.URL("/redirect"), redirected).ok());
  EXPECT_EQ(ReadFile(redirected).value(), "a STANDARD 1\nb STANDARD 2\n");

  // A list of zero bytes is a success and yields an existing, empty file, unlike a failed
  // download, which yields none.
  const std::string empty = dir.Join("empty.txt");
  ASSERT_TRUE(client.downloadFile2Local(server.URL("/empty"), empty).ok());
  EXPECT_EQ(ReadFile(empty).value(), "");

  const std::string chunked = dir.Join("chunked.txt");
  ASSERT_TRUE(client.downloadFile2Local(server.URL("/chunked"), chunked).ok());
  EXPECT_EQ(ReadFile(chunked).value(), "a STANDARD 1\n");

  struct Bad {
    std::string path;
    std::string error;  // expected text, or "" for any transport error
  };
  const std::vector<Bad> bad = {
      {"/forbidden", "download task list file failed, status: 403 Forbidden, statusCode: 403"},
      {"/short", ""},
  };
  for (const auto& b : bad) {
    // Both cases use the same name, which works because each failure has to leave it missing.
    const std::string path = dir.Join("bad.txt");
    Status s = client.downloadFile2Local(server.URL(b.path), path);
    ASSERT_FALSE(s.ok()) << b.path;
    if (!b.error.empty()) {
      EXPECT_EQ(s.message(), b.error) << b.path;
    }
    EXPECT_EQ(StatPath(path).state, PathState::kMissing) << b.path;
  }
  // A failed download into an existing name leaves the file as it was.
  Status s = client.downloadFile2Local(server.URL("/short"), okPath);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(ReadFile(okPath).value(), "a STANDARD 1\nb STANDARD 2\n");
  // No temporary file stays behind.
  auto entries = DirEntries(dir.path());
  // Sorting makes the comparison independent of directory order. The exact list also proves that
  // bad.txt is absent.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{"chunked.txt", "empty.txt", "ok.txt", "redirected.txt"}));
}

TEST(AgentUtilTest, DownloadFromClosedPortFails) {
  testutil::TempDir dir;
  // A port where nothing listens.
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string path = dir.Join("x.txt");
  Status s = DefaultHTTPClient().downloadFile2Local("http://127.0.0.1:" + std::to_string(port) + "/x", path);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(StatPath(path).state, PathState::kMissing);
  // An empty directory rules out a leftover under a temporary name too, which the check on the
  // target path alone would miss.
  EXPECT_TRUE(DirEntries(dir.path()).empty());
}

using testsupport::RawPeer;

// A list body in chunks: "a STANDARD 1\n" then "b STANDARD 2\n".
constexpr const char kChunkedHead[] =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n";
// Each chunk announces d, hexadecimal for 13 bytes. The closing zero chunk is left out on purpose,
// so that each case can append it, alter it or omit it.
constexpr const char kChunks[] = "d\r\na STANDARD 1\n\r\nd\r\nb STANDARD 2\n\r\n";
// The decoded form of both chunks, 26 bytes long; declared lengths in the answers below are
// measured against this number.
constexpr const char kList[] = "a STANDARD 1\nb STANDARD 2\n";

// A peer answering by path with raw bytes; `close` ends the connection
// after them (a body cut off when it was not complete).
struct Answer {
  std::string bytes;
  bool close = false;
};

// The map is moved into the handler, so the peer owns its answers and does not depend on the
// caller's copy. An unknown path gets a 404, which turns a mistyped target into a failed download.
std::unique_ptr<RawPeer> AnsweringPeer(std::map<std::string, Answer> answers) {
  return std::make_unique<RawPeer>([answers = std::move(answers)](RawPeer::Conn& c) {
    auto it = answers.find(c.target());
    if (it == answers.end()) {
      c.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    c.Send(it->second.bytes);
    if (it->second.close) c.End();
  });
}

// A chunked body is whole when its last chunk came; cut off before that it
// is refused like a short body with a declared length. A body without a
// length and without chunks cannot be told from a cut one and is refused.
TEST(AgentUtilTest, DownloadTakesChunkedBodiesThatEndWithTheLastChunk) {
  const std::string head = kChunkedHead;
  const std::string chunks = kChunks;
  struct Case {
    std::string name;
    Answer answer;
    std::string want;  // the file's content; "" with ok false
    bool ok;
  };
  // "cut-between-chunks" delivers all 26 bytes and is still refused, because nothing says that no
  // further chunk was due. "cut-in-the-last-chunk" has the zero size but lacks the empty line that
  // ends the message. A trailer field before that line is accepted.
  const std::vector<Case> cases = {
      {"whole", {head + chunks + "0\r\n\r\n"}, kList, true},
      {"whole-then-close", {head + chunks + "0\r\n\r\n", true}, kList, true},
      {"trailer", {head + chunks + "0\r\nX-Checksum: 1\r\n\r\n"}, kList, true},
      {"empty", {head + "0\r\n\r\n"}, "", true},
      {"coding-list",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n" + chunks + "0\r\n\r\n"},
       kList, true},
      {"cut-between-chunks", {head + chunks, true}, "", false},
      {"cut-inside-a-chunk", {head + "d\r\na STANDARD 1\n\r\nd\r\nb STA", true}, "", false},
      {"cut-in-the-last-chunk", {head + chunks + "0\r\n", true}, "", false},
      {"no-length-no-chunks",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kList), true}, "", false},
  };
  std::map<std::string, Answer> answers;
  // The case name serves as request path and, further down, as file name, so names must be unique
  // and free of slashes.
  for (const Case& c : cases) answers["/" + c.name] = c.answer;
  auto peer = AnsweringPeer(answers);
  testutil::TempDir dir;
  DefaultHTTPClient client;
  for (const Case& c : cases) {
    const std::string path = dir.Join(c.name + ".txt");
    Status s = client.downloadFile2Local(peer->URL("/" + c.name), path);
    EXPECT_EQ(s.ok(), c.ok) << c.name << ": " << s.message();
    if (c.ok) {
      Result<std::string> got = ReadFile(path);
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_EQ(StatPath(path).state, PathState::kMissing) << c.name;
    }
  }
  // Only the whole bodies were kept, and no temporary file stayed.
  EXPECT_EQ(DirEntries(dir.path()).size(), 5u);
}

// A declared length still decides, chunked or not.
TEST(AgentUtilTest, DownloadKeepsTheLengthCheckOfADeclaredLength) {
  // The declared length is compared with the decoded body, not with the bytes on the wire: 26
  // matches 13 + 13, while 10 does not. "/short" promises 40, sends 26 and closes.
  auto peer = AnsweringPeer({
      {"/both", {"HTTP/1.1 200 OK\r\nContent-Length: 26\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     std::string(kChunks) + "0\r\n\r\n"}},
      {"/both-disagree",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n" +
        std::string(kChunks) + "0\r\n\r\n"}},
      {"/short", {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(kList), true}},
  });
  testutil::TempDir dir;
  DefaultHTTPClient client;
  const std::string both = dir.Join("both.txt");
  Status s = client.downloadFile2Local(peer->URL("/both"), both);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ReadFile(both).value(), kList);
  for (const char* target : {"/both-disagree", "/short"}) {
    const std::string path = dir.Join("refused.txt");
    EXPECT_FALSE(client.downloadFile2Local(peer->URL(target), path).ok()) << target;
    EXPECT_EQ(StatPath(path).state, PathState::kMissing) << target;
  }
}

// The outcome of one download run on a thread of its own.
struct TimedDownload {
  Status status;
  // Measured from the common start of the batch to the moment this download returned.
  std::chrono::steady_clock::duration took{};
  bool held = false;  // still running at the limit
};

// Runs one download per target at once, target i into paths[i]. Downloads
// still running after `limit` count as held; the peer is then stopped,
// which ends them.
std::vector<TimedDownload> DownloadAllWithin(const DefaultHTTPClient& client,
                                             std::unique_ptr<RawPeer>& peer,
                                             const std::vector<std::string>& targets,
                                             const std::vector<std::string>& paths,
                                             std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  // One start for the whole batch makes `limit` a shared deadline; waiting for the full limit on
  // each future in turn could add up to several times that.
  const auto start = Clock::now();
  std::vector<std::future<std::pair<Status, Clock::time_point>>> running;
  for (size_t i = 0; i < targets.size(); ++i) {
    // std::launch::async is required: a deferred task would not run until get() and would be
    // counted as held. The client is shared by reference, which is sound because every future is
    // collected before this function returns; the end time is taken inside the task, so waiting
    // for other downloads does not lengthen it.
    running.push_back(std::async(std::launch::async, [&client, url = peer->URL(targets[i]), path = paths[i]] {
      Status s = client.downloadFile2Local(url, path);
      return std::make_pair(std::move(s), Clock::now());
    }));
  }
  std::vector<TimedDownload> out(targets.size());
  for (size_t i = 0; i < running.size(); ++i) {
    out[i].held = running[i].wait_until(start + limit) != std::future_status::ready;
  }
  // This must come before the get() calls, which would otherwise block on a download that does not
  // end. It leaves the caller's pointer null, so callers must check it before using the peer
  // again.
  if (std::any_of(out.begin(), out.end(), [](const TimedDownload& d) { return d.held; })) peer.reset();
  for (size_t i = 0; i < running.size(); ++i) {
    auto [status, end] = running[i].get();
    out[i].status = std::move(status);
    out[i].took = end - start;
  }
  return out;
}

// A peer that sends its headers, or part of the body, and then nothing (or
// a trickle) is broken off after the stall limit; the failed download leaves
// no file, and the next attempt on the same client succeeds.
TEST(AgentUtilTest, StalledDownloadIsBrokenOffAndCanBeRetried) {
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n";
  // The handler refers to lengthHead, which is declared first and therefore outlives the peer.
  auto peer = std::make_unique<RawPeer>([&](RawPeer::Conn& c) {
    const std::string t = c.target();
    if (t == "/ok") {
      c.Send(lengthHead + kList);
      return;
    }
    if (t == "/headers-only") {
      c.Send(lengthHead);
    } else if (t == "/part-of-the-body") {
      c.Send(lengthHead + "a STANDARD 1\n");
    } else if (t == "/one-chunk") {
      c.Send(std::string(kChunkedHead) + "d\r\na STANDARD 1\n\r\n");
    } else if (t == "/trickle") {  // 20 bytes a second, for ever
      // At this rate the million bytes would take about 50,000 seconds. Since data keeps arriving,
      // a timeout on silence alone would not fire; only the minimum rate catches it.
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
      while (!c.stopping() && c.Send("x")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c.End();
      return;
    }
    // The three partial answers end here with the connection kept open. Closing it instead would
    // test a cut-off body, not a stall.
    c.Hold();
  });
  testutil::TempDir dir;
  DownloadOptions options;
  // One second and 1024 bytes a second keep the test short, and the trickle of about 20 bytes a
  // second is far below that rate.
  options.stallTimeout = std::chrono::seconds(1);
  options.stallBytesPerSecond = 1024;
  DefaultHTTPClient client(options);
  const std::vector<std::string> targets = {"/headers-only", "/part-of-the-body", "/one-chunk",
                                            "/trickle"};
  std::vector<std::string> paths;
  for (size_t i = 0; i < targets.size(); ++i) paths.push_back(dir.Join(std::to_string(i) + ".txt"));
  const auto stalled = DownloadAllWithin(client, peer, targets, paths, std::chrono::seconds(15));
  for (size_t i = 0; i < targets.size(); ++i) {
    const TimedDownload& d = stalled[i];
    EXPECT_FALSE(d.held) << targets[i] << ": still downloading after 15 s";
    EXPECT_FALSE(d.status.ok()) << targets[i];
    // The text separates a stall from other transport errors, which would also give a failed
    // status.
    EXPECT_NE(d.status.message().find("too slow"), std::string::npos) << d.status.message();
    EXPECT_LT(d.took, std::chrono::seconds(8)) << targets[i];
  }
  EXPECT_TRUE(DirEntries(dir.path()).empty());
  // The peer is gone if a download was held, and the retry needs it.
  ASSERT_TRUE(peer);
  // The retry writes to paths[0], the name used by the failed headers-only download, so it also
  // shows that the failure does not block that name.
  const auto retry = DownloadAllWithin(client, peer, {"/ok"}, {paths[0]}, std::chrono::seconds(15));
  ASSERT_TRUE(retry[0].status.ok()) << retry[0].status.message();
  EXPECT_EQ(ReadFile(paths[0]).value(), kList);
}

TEST(AgentUtilTest, DownloadOptionsFromTheAgentRecord) {
  AgentCfg agent;
  // Zero and negative values both mean "not configured" and fall back to 60 seconds; a positive
  // value, such as 300 below, is taken as seconds unchanged.
  for (int configured : {0, -5}) {
    agent.ListDownloadStallTimeout = configured;
    const DownloadOptions d = DownloadOptionsFor(agent);
    EXPECT_EQ(d.stallTimeout, std::chrono::seconds(60)) << configured;
    EXPECT_EQ(d.stallBytesPerSecond, 1024);
    EXPECT_EQ(d.connectTimeout, std::chrono::milliseconds(2000));
  }
  agent.ListDownloadStallTimeout = 300;
  EXPECT_EQ(DownloadOptionsFor(agent).stallTimeout, std::chrono::seconds(300));
}

}  // namespace
}  // namespace tarn::agent
