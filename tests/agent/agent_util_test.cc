// Tests of the master's list-file helpers: naming, escaping, URL paths and
// the download of a list file from a small HTTP server on 127.0.0.1.
#include "agent/util.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "agent/task_generator.h"
#include "temp_dir.h"
#include "utils/files.h"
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
      EXPECT_EQ(r.status().message(), "the url not format") << c.url;
    }
  }
}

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
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(AgentUtilTest, MaskTokenShowsAtMostTheLastFourOfALongToken) {
  EXPECT_EQ(MaskToken(""), "***");
  EXPECT_EQ(MaskToken("short-token"), "***");
  EXPECT_EQ(MaskToken("0123456789abcdefWXYZ"), "***WXYZ");
}

TEST(AgentUtilTest, SafeFileNameKeepsOnlyTheLastElement) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"slice.txt", "slice.txt"},   {"../../etc/passwd", "passwd"}, {"/abs/x", "x"},
      {"dir/", std::nullopt},       {"", std::nullopt},             {".", std::nullopt},
      {"a/..", std::nullopt},       {"..", std::nullopt},           {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.in), c.out) << c.in;
}

TEST(AgentUtilTest, EscapingRoundTripsAndRejectsBadEscapes) {
  EXPECT_EQ(QueryUnescape("photos%2F2020%2Fa+b.jpg").value(), "photos/2020/a b.jpg");
  EXPECT_EQ(QueryEscape("photos/2020/a b.jpg"), "photos%2F2020%2Fa+b.jpg");
  EXPECT_EQ(QueryUnescape(QueryEscape(std::string("\x01\xff%+ ~", 6))).value(), std::string("\x01\xff%+ ~", 6));
  for (const char* bad : {"%", "a%2", "%zz", "%%41"}) EXPECT_FALSE(QueryUnescape(bad).ok()) << bad;
  EXPECT_EQ(PathUnescape("a+b%2520").value(), "a+b%20");
}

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
    if (c.ok && r.ok()) {
      EXPECT_EQ(r.value(), c.path) << c.url;
    }
  }
}

// A small list server on 127.0.0.1 with the answers the download must handle.
class ListServer {
 public:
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
        sink.write("a STANDARD 1\n", 13);
        sink.done();
        return true;
      });
    });
    svr_.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write("a STANDARD 1\n", 13);
        return offset == 0;  // then the connection is dropped
      });
    });
    svr_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    for (int i = 0; i < 500 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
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
  EXPECT_EQ(std::filesystem::status(okPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);

  const std::string redirected = dir.Join("redirected.txt");
  ASSERT_TRUE(client.downloadFile2Local(server.URL("/redirect"), redirected).ok());
  EXPECT_EQ(ReadFile(redirected).value(), "a STANDARD 1\nb STANDARD 2\n");

  const std::string empty = dir.Join("empty.txt");
  ASSERT_TRUE(client.downloadFile2Local(server.URL("/empty"), empty).ok());
  EXPECT_EQ(ReadFile(empty).value(), "");

  struct Bad {
    std::string path;
    std::string error;  // expected text, or "" for any transport error
  };
  const std::vector<Bad> bad = {
      {"/forbidden", "download task list file failed, status: 403 Forbidden, statusCode: 403"},
      {"/chunked", "written content size does not match the response content"},
      {"/short", ""},
  };
  for (const auto& b : bad) {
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
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"empty.txt", "ok.txt", "redirected.txt"}));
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
  EXPECT_TRUE(DirEntries(dir.path()).empty());
}

}  // namespace
}  // namespace tarn::agent
