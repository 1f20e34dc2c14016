// The control-plane records' JSON forms, and the four calls against a small
// HTTP server on 127.0.0.1 over the process-wide HTTP client.
#include "agent/agent_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/type_defs.h"
#include "utils/clock.h"
#include "utils/fmt.h"
#include "utils/crypto_util/crypto_util.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kAk = "AK-agent";
// Besides signing, this value serves as a search text: the tests look for it in request headers
// and in a transport error, where it must not appear.
constexpr const char* kSk = "SK-agent-very-secret";

// Codes 1 to 4 have names; 0 and 5 check both edges of that range. The last value is 2^32 + 1,
// which would become 1, and so "AGENT_STATUS_OK", if it were cut to 32 bits.
TEST(AgentStatusTest, Names) {
  EXPECT_EQ(AgentStatusName(1), "AGENT_STATUS_OK");
  EXPECT_EQ(AgentStatusName(2), "AGENT_USER_NO_TASKS");
  EXPECT_EQ(AgentStatusName(3), "AGENT_TASK_NOT_EXISTS");
  EXPECT_EQ(AgentStatusName(4), "AGENT_TOKEN_EXPIRE");
  EXPECT_EQ(AgentStatusName(0), "");
  EXPECT_EQ(AgentStatusName(5), "");
  EXPECT_EQ(AgentStatusName(int64_t{1} << 32 | 1), "");  // not folded into 32 bits
}

TEST(AgentJsonTest, RequestsWriteEveryMemberInOrder) {
  // An empty list is written as [] and not as null, and the key is not left out.
  EXPECT_EQ(MarshalJSON(AgentInitializationConfig{}), R"({"taskIdList":[]})");
  EXPECT_EQ(MarshalJSON(AgentInitializationConfig{{"t1", "t2"}}), R"({"taskIdList":["t1","t2"]})");
  EXPECT_EQ(MarshalJSON(AgentQuitReqConfig{"tok"}), R"({"agentToken":"tok"})");

  AgentUpdateReqConfig up;
  up.AgentToken = "tok";
  UpdateTaskReqItem a;
  a.Name = "job";
  a.TaskID = "id1";
  a.FinishedCount = 7;
  a.FailedCount = 1;
  a.TotalBytes = 1 << 20;
  a.Offset = 4096;
  a.SliceDispatchDone = true;
  // The quote inside the object name checks escaping: it must come out as \" in the JSON text.
  a.FailedTasks.push_back({"dir/o\"1", 12, "STANDARD", "403 denied"});
  // The second item is left at its defaults, to show that zeros, false, empty strings and empty
  // lists are written too.
  up.TaskUpdateInfo = {a, UpdateTaskReqItem{}};
  EXPECT_EQ(MarshalJSON(up),
            R"({"taskUpdateInfo":[{"name":"job","taskId":"id1","finishedCount":7,"failedCount":1,)"
            R"("totalBytes":1048576,"offset":4096,"sliceDispatchDone":true,"dispatchDone":false,)"
            R"("needUpdateListUrl":false,"failedTasks":[{"objectName":"dir/o\"1","size":12,)"
            R"("storageClass":"STANDARD","errInfo":"403 denied"}]},)"
            R"({"name":"","taskId":"","finishedCount":0,"failedCount":0,"totalBytes":0,"offset":0,)"
            R"("sliceDispatchDone":false,"dispatchDone":false,"needUpdateListUrl":false,)"
            R"("failedTasks":[]}],"agentToken":"tok"})");

  // An object name that is not UTF-8 is written with U+FFFD, not refused.
  AgentUpdateReqConfig bad;
  UpdateTaskReqItem b;
  // The byte 0xff cannot occur in UTF-8. The literal is split because "\xffb" would be read as one
  // longer hex escape that swallows the "b".
  b.FailedTasks.push_back({"a\xff" "b", 1, "", ""});
  bad.TaskUpdateInfo = {b};
  // EF BF BD is the UTF-8 form of U+FFFD. The "b" after it shows that the text behind the bad byte
  // is kept.
  EXPECT_THAT(MarshalJSON(bad), HasSubstr("\"objectName\":\"a\xef\xbf\xbd" "b\""));
}

// Gives a non-zero, non-empty value to each member whose key the next test lists. A member lost on
// the way through JSON would come back as a default and change the text. A new member should get
// such a value here and a place in that key list.
TaskInfoItem FullItem() {
  TaskInfoItem t;
  t.Name = "n";
  t.TaskID = "id";
  t.RunningStatus = 2;
  t.MigrationDone = 1;
  t.Strategy = 3;
  // The explicit length is needed: the first byte is zero, so building the string from the bare
  // literal would give an empty one.
  t.SrcAkEncrypt = std::string("\x00\x01\xfe\xff", 4);
  t.SrcSkEncrypt = "sk-bytes";
  t.SrcProvider = "S3";
  t.SrcBucket = "sb";
  t.SrcPrefix = "sp/";
  t.SrcEndpoint = "se";
  t.SrcRegion = "sr";
  t.URLList = "http://u";
  t.DstAkEncrypt = "d";
  t.DstSkEncrypt = "ds";
  t.DstBucket = "db";
  t.DstPrefix = "dp/";
  t.DstEndpoint = "de";
  t.DstRegion = "dr";
  t.DstAcl = "private";
  t.DstStorageClass = "COLD";
  t.DstBucketStorageClass = "STANDARD";
  // Larger than 2^32 = 4294967296, so a count squeezed into 32 bits would not survive the round
  // trip.
  t.TotalCount = 9000000000;
  t.TotalBytes = 5;
  t.FinishedCount = 6;
  t.FailedCount = 7;
  t.ListFileSliceURL = "http://127.0.0.1/s1";
  t.ListFileSliceName = "s1.txt";
  t.ListFileSliceIndex = 1;
  t.Offset = 123;
  t.DispatchDone = true;
  t.DailyStartTime = 60;
  t.DailyEndTime = 1439;
  return t;
}

TEST(AgentJsonTest, TaskInfoItemKeysOrderAndBase64RoundTrip) {
  const TaskInfoItem t = FullItem();
  const std::string text = MarshalJSON(t);
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order of the text, where plain json would sort them and
  // hide a wrong order. The named variable keeps the document alive while items() is walked.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "name", "taskId", "runningStatus", "migrationDone", "strategy",
                      "SrcAkEncrypt", "SrcSkEncrypt", "srcProvider", "srcBucket", "srcPrefix",
                      "srcEndpoint", "srcRegion", "urlList", "DstAkEncrypt", "DstSkEncrypt",
                      "dstBucket", "dstPrefix", "dstEndpoint", "dstRegion", "dstAcl",
                      "dstStorageClass", "dstBucketStorageClass", "totalCount", "totalBytes",
                      "finishedCount", "failedCount", "listFileSliceUrl", "listFileSliceName",
                      "listFileSliceIndex", "offset", "dispatchDone", "dailyStartTime",
                      "dailyEndTime"}));
  // The four bytes 00 01 FE FF encode to eight characters with two of padding. They were chosen so
  // that both "+" and "/" appear, which tells the standard Base64 alphabet from the URL-safe one.
  EXPECT_THAT(text, HasSubstr(R"("SrcAkEncrypt":"AAH+/w==")"));

  TaskInfoItem back;
  ASSERT_TRUE(UnmarshalJSON(text, &back).ok());
  EXPECT_EQ(back.SrcAkEncrypt, t.SrcAkEncrypt);
  EXPECT_EQ(back.TotalCount, 9000000000);
  EXPECT_EQ(back.DailyEndTime, 1439);
  EXPECT_EQ(MarshalJSON(back), text);  // every member survives the round trip
}

// Keys arrive in mixed case, unknown members appear at both levels, and null stands once for a
// record and once for a string. None of this may fail the decoding.
TEST(AgentJsonTest, ResponsesMatchKeysWithoutCaseAndIgnoreUnknownMembers) {
  AgentInitResBody init;
  init.Message = "stale";  // replaced wholesale by the decoded record
  ASSERT_TRUE(UnmarshalJSON(R"({"StatusCode":4,"MESSAGE":"expired","extra":{"a":[1]},
      "Result":[{"TASKID":"t1","srcakencrypt":"AAEC/w==","RunningStatus":2,"unknown":true},
                null],
      "agentToken":null})",
                            &init)
                  .ok());
  EXPECT_EQ(init.StatusCode, common::AGENT_TOKEN_EXPIRE);
  EXPECT_EQ(init.Message, "expired");
  // The null token reads as an empty string, and totalCount, absent from the text, as 0.
  EXPECT_EQ(init.AgentToken, "");
  EXPECT_EQ(init.TotalCount, 0);
  ASSERT_EQ(init.Result.size(), 2u);
  EXPECT_EQ(init.Result[0].TaskID, "t1");
  // "AAEC/w==" decodes to 00 01 02 FF; the comparison string again needs its length because of the
  // leading zero byte.
  EXPECT_EQ(init.Result[0].SrcAkEncrypt, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(init.Result[0].RunningStatus, 2);
  // The null list element is kept as an empty record, so the positions in the list do not shift.
  EXPECT_EQ(init.Result[1].TaskID, "");

  AgentUpdateResBody up;
  ASSERT_TRUE(UnmarshalJSON(R"({"statusCode":1,"result":[{"taskId":"t","dispatchDone":true,
      "nextSliceFileName":"s2","nextSliceFileUrl":"http://x/s2","nextUrlValid":true,
      "statusCode":9}],"totalCount":1})",
                            &up)
                  .ok());
  ASSERT_EQ(up.Result.size(), 1u);
  EXPECT_TRUE(up.Result[0].DispatchDone);
  EXPECT_TRUE(up.Result[0].NextUrlValid);
  EXPECT_EQ(up.Result[0].NextSliceFileUrl, "http://x/s2");
  // The item's statusCode of 9 is separate from the answer's own 1; the same key at two levels
  // must not mix.
  EXPECT_EQ(up.Result[0].StatusCode, 9);

  // The emulator's direction: a request read back.
  AgentUpdateReqConfig req;
  UpdateTaskReqItem item;
  item.TaskID = "t";
  item.FailedTasks.push_back({"o", 3, "", "e"});
  ASSERT_TRUE(UnmarshalJSON(MarshalJSON(AgentUpdateReqConfig{{item}, "tok"}), &req).ok());
  EXPECT_EQ(req.AgentToken, "tok");
  ASSERT_EQ(req.TaskUpdateInfo.size(), 1u);
  ASSERT_EQ(req.TaskUpdateInfo[0].FailedTasks.size(), 1u);
  EXPECT_EQ(req.TaskUpdateInfo[0].FailedTasks[0].ErrInfo, "e");
}

// An error must give the path of the bad member, with list positions counted from 0. 4294967297 is
// 2^32 + 1 and would pass as status 1 if cut to 32 bits; 18446744073709551615 is 2^64 - 1, beyond
// a signed 64-bit integer. The last two texts are not JSON at all, so their errors name the record
// type in place of a member.
TEST(AgentJsonTest, BadResponsesFailNamingTheMember) {
  struct Case {
    std::string text;
    std::string want;  // part of the error
  } cases[] = {
      {R"({"statusCode":"1"})", R"("statusCode": expected a 32-bit integer, got string)"},
      {R"({"statusCode":4294967297})", R"("statusCode": expected a 32-bit integer)"},
      {R"({"statusCode":1.5})", R"("statusCode": expected a 32-bit integer, got the number 1.5)"},
      {R"({"totalCount":18446744073709551615})", R"("totalCount": expected a 64-bit integer)"},
      {R"({"message":7})", R"("message": expected a string, got the number 7)"},
      {R"({"result":{}})", R"("result": expected a list, got object)"},
      {R"({"result":[{},"x"]})", R"("result[1]": expected an object, got string)"},
      {R"({"result":[{"dispatchDone":"true"}]})", R"("result[0].dispatchDone": expected true)"},
      {R"({"result":[{},{"SrcAkEncrypt":"AAEC/w="}]})", R"("result[1].SrcAkEncrypt": invalid Base64)"},
      {R"({"result":[{"DstSkEncrypt":"not base64!"}]})", R"("result[0].DstSkEncrypt": invalid)"},
      {R"({"result":[{"SrcAkEncrypt":12}]})", R"("result[0].SrcAkEncrypt": expected a Base64)"},
      {R"([1,2])", "expected a JSON object, got array"},
      {"<html>", "cannot decode AgentListTaskResBody: "},
      {"", "cannot decode AgentListTaskResBody: "},
  };
  for (const auto& c : cases) {
    AgentListTaskResBody out;
    // A marker to show that a failed decode leaves the target alone, even when the fault lies deep
    // in a list.
    out.Message = "kept";
    Status s = UnmarshalJSON(c.text, &out);
    // A text that is wrongly accepted ends the whole test here, so the later cases do not run;
    // c.text tells which one it was.
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_THAT(s.message(), HasSubstr(c.want)) << c.text;
    EXPECT_EQ(out.Message, "kept") << c.text;  // untouched on failure
  }
}

// Lists are read record by record up to a bound: an answer with more
// records than that is refused instead of being made into memory.
TEST(AgentJsonTest, OversizedListsAreRefused) {
  // Builds a JSON array of n copies, with a comma before all but the first: objects(3, "{}") gives
  // "[{},{},{}]".
  auto objects = [](size_t n, const std::string& one) {
    std::string a = "[";
    for (size_t i = 0; i < n; ++i) a += (i ? "," : "") + one;
    return a + "]";
  };
  // One record over the bound. The records are empty, so it is the number of records that is
  // refused, not their content.
  const std::string jobs = objects(kMaxListRecords + 1, "{}");
  AgentListTaskResBody list;
  Status s = UnmarshalJSON(R"({"statusCode":1,"result":)" + jobs + "}", &list);
  EXPECT_THAT(s.message(), HasSubstr(Sprintf("\"result\": a list of %d records, more than the %d accepted",
                                             static_cast<int64_t>(kMaxListRecords + 1),
                                             static_cast<int64_t>(kMaxListRecords))));
  AgentInitResBody init;
  EXPECT_FALSE(UnmarshalJSON(R"({"result":)" + jobs + "}", &init).ok());
  AgentUpdateResBody update;
  EXPECT_FALSE(UnmarshalJSON(R"({"result":)" + jobs + "}", &update).ok());
  AgentUpdateReqConfig req;
  // The inner list has its own bound, kMaxFailedRecords, and the error path includes the index of
  // the task that holds it.
  s = UnmarshalJSON(R"({"taskUpdateInfo":[{"failedTasks":)" + objects(kMaxFailedRecords + 1, "{}") + "}]}", &req);
  EXPECT_THAT(s.message(), HasSubstr("\"taskUpdateInfo[0].failedTasks\": a list of"));

  // At the bound, every record is read, nulls as empty records.
  ASSERT_TRUE(UnmarshalJSON(R"({"result":)" + objects(kMaxListRecords - 1, R"({"taskId":"j"})")
                                .replace(1, 0, "null,") + "}",
                            &list)
                  .ok());
  // The text held kMaxListRecords - 1 objects, plus a "null," inserted at position 1, just behind
  // the "[". That makes exactly the bound, so this checks that the limit itself is still accepted.
  ASSERT_EQ(list.Result.size(), kMaxListRecords);
  EXPECT_EQ(list.Result[0].TaskID, "");
  EXPECT_EQ(list.Result.back().TaskID, "j");
}

// ---- Calls against an HTTP server on loopback. ----

struct Seen {
  std::string method, target, path, body;
  httplib::Headers headers;
  httplib::Params params;
  // The first value under the name, or "" when absent. httplib compares header names without
  // regard to case, so the tests may spell them as they like.
  std::string Header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Reply {
  // The constructor is not explicit and has defaults, so the answer functions can return a braced
  // list such as {500, ""}. A non-empty location adds a Location header, as the redirect test
  // needs.
  Reply(int s = 200, std::string b = "", std::string loc = "")
      : status(s), body(std::move(b)), location(std::move(loc)) {}
  int status;
  std::string body;
  std::string location;
};

// An HTTP server on its own thread that records each GET, POST or PUT and lets the test's function
// answer it. The port is bound in the constructor, before the thread starts, so endpoint() is
// usable at once. The destructor stops the server and joins the thread, so an answer function may
// use test locals declared before the server.
class ControlPlaneServer {
 public:
  explicit ControlPlaneServer(std::function<Reply(const Seen&)> answer)
      : answer_(std::move(answer)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.target, req.path, req.body, req.headers, req.params};
      Reply r;
      {
        // httplib may run handlers on several threads. The lock guards seen_ and also keeps calls
        // to answer_ one at a time, so answer functions need no locking of their own. An answer
        // function must not call seen(), which takes the same mutex.
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(s);
        r = answer_(s);
      }
      res.status = r.status;
      if (!r.location.empty()) res.set_header("Location", r.location);
      res.set_content(r.body, "application/json");
    };
    // One exchange per connection, so that stopping never waits for an idle
    // kept-alive connection of the client's pool.
    svr_.set_keep_alive_max_count(1);
    svr_.Get(".*", handler);
    svr_.Post(".*", handler);
    svr_.Put(".*", handler);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: requests wait in the backlog until the
    // serving thread takes them.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  // Stopping waits until the serving loop runs: a stop() that came before it could be missed, and
  // join() would then not return. This matters for a test that ends right after construction.
  ~ControlPlaneServer() {
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
    svr_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so a test can inspect it while the server is still
  // running.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::function<Reply(const Seen&)> answer_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A loopback port that nothing listens on: bound once, then closed.
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 from the initialisation, which lets the system choose a free port;
  // getsockname then reads back the number it chose.
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot bind a loopback port";
  }
  close(fd);
  // The port is stored in network byte order and has to be converted before it goes into an
  // endpoint string.
  return ntohs(addr.sin_port);
}

// The null transport selects the process-wide HTTP client. A failure is recorded without ending
// the test and gives a null pointer, so callers assert on the result before using it. The clock
// must outlive the client; the tests declare it first, so it is destroyed last.
std::unique_ptr<AgentClient> Connect(const std::string& endpoint, Clock& clock,
                                     std::string path = "/v1/agent") {
  auto c = NewClientWithConfig({kAk, kSk, endpoint, false}, std::move(path), nullptr, clock);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? std::move(c).value() : nullptr;
}

// "ziv-auth-v1/AK/<date>/1800/<signed headers>/<64 hex>".
void ExpectSigned(const Seen& s, const std::string& signedHeaders) {
  EXPECT_FALSE(s.Header("x-ziv-date").empty());
  std::vector<std::string> parts;
  std::string auth = s.Header("Authorization");
  // Splits at each "/". For the last part slash is npos, and the huge count in substr is cut to
  // the end of the string, so that part is kept before the loop stops.
  for (size_t from = 0;;) {
    size_t slash = auth.find('/', from);
    parts.push_back(auth.substr(from, slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  // Has to be an ASSERT, since the lines below index parts up to 5. It leaves just this helper;
  // the calling test goes on.
  ASSERT_EQ(parts.size(), 6u) << auth;
  EXPECT_EQ(parts[0], "ziv-auth-v1");
  EXPECT_EQ(parts[1], kAk);
  EXPECT_EQ(parts[3], "1800");
  EXPECT_EQ(parts[4], signedHeaders);
  // 64 hex digits stand for 32 bytes. The signature's value is not compared, only its length.
  EXPECT_EQ(parts[5].size(), 64u) << auth;
  EXPECT_EQ(s.Header("User-Agent"), ziv::AGENT_USER_AGENT());
  // The secret key goes into the signature but must not be sent itself, so each received header
  // value is searched for it.
  for (const auto& [k, v] : s.headers) EXPECT_EQ(v.find(kSk), std::string::npos) << k;
}

void ExpectJsonBody(const Seen& s, const std::string& body) {
  EXPECT_EQ(s.body, body);
  EXPECT_EQ(s.Header("Content-Type"), "application/json;charset=utf-8");
  EXPECT_EQ(s.Header("Content-Length"), std::to_string(body.size()));
  // Length and digest are computed again from the expected text. The digest header carries Base64
  // of the raw MD5 bytes, not their hex form.
  EXPECT_EQ(s.Header("Content-Md5"), crypto_util::Base64Encode(crypto_util::Md5(body)));
  // A request with a body signs its three content headers as well as host and date. The names are
  // expected in alphabetical order, joined by ";".
  ExpectSigned(s, "content-length;content-md5;content-type;host;x-ziv-date");
}

TEST(AgentClientTest, ConstructionChecksKeysAndFixesTheConfiguration) {
  // With both keys empty the error names the access key, which fixes the order of the checks.
  EXPECT_EQ(NewClientWithConfig({"", "", "h", false}, "/p").status().message(),
            "accessKeyId should not be empty");
  EXPECT_EQ(NewClientWithConfig({"", kSk, "h", false}, "/p").status().message(),
            "accessKeyId should not be empty");
  EXPECT_EQ(NewClientWithConfig({kAk, "", "h", false}, "/p").status().message(),
            "secretKey should not be empty");

  FakeClock clock;
  // The last value of the configuration is true here and false in Connect; the RedirectDisabled
  // check below shows that it does not turn redirects off.
  auto c = NewClientWithConfig({kAk, kSk, "cp.example:8080", true}, "/cp/agent", nullptr, clock);
  ASSERT_TRUE(c.ok());
  const ziv::ZivClientConfiguration& cfg = (*c)->GetZivClient().GetZivClientConfig();
  EXPECT_EQ(cfg.Endpoint, "cp.example:8080");
  EXPECT_EQ(cfg.Region, "bj");
  EXPECT_EQ(cfg.UserAgent, ziv::AGENT_USER_AGENT());
  ASSERT_TRUE(cfg.Credentials);
  EXPECT_EQ(cfg.Credentials->AccessKeyId, kAk);
  EXPECT_EQ(cfg.Credentials->SessionToken, "");
  ASSERT_TRUE(cfg.SignOption);
  EXPECT_EQ(cfg.SignOption->HeadersToSign, ziv::DEFAULT_HEADERS_TO_SIGN());
  EXPECT_EQ(cfg.SignOption->Timestamp, 0);
  EXPECT_EQ(cfg.SignOption->ExpireSeconds, 1800);
  // This compares pointers: the client must hold the shared default policy itself, not an equal
  // copy.
  EXPECT_EQ(cfg.Retry, ziv::DEFAULT_RETRY_POLICY());
  EXPECT_EQ(cfg.ConnectionTimeoutInMillis, 1200000);
  EXPECT_FALSE(cfg.RedirectDisabled);  // always follows redirects
  EXPECT_EQ((*c)->Path(), "/cp/agent");
}

// Runs the four calls in sequence against one server, feeding the token from the first into the
// others, and then checks what was sent.
TEST(AgentClientTest, TheFourCallsOnTheWire) {
  ControlPlaneServer server([](const Seen& s) -> Reply {
    // The four calls share one path and differ in method and query parameter, so the parameter
    // selects the answer. The quit call matches none of the tests and gets the last reply.
    if (s.params.count("initialization")) {
      // The token contains "/" and "+", which must be escaped in a query but not in a JSON body.
      // "c2VjcmV0" is Base64 for "secret".
      return {200, R"({"statusCode":1,"message":"ok","totalCount":1,"agentToken":"tok/+1",
                       "result":[{"taskId":"t1","SrcAkEncrypt":"c2VjcmV0","runningStatus":2}]})"};
    }
    if (s.params.count("listTask")) return {200, R"({"statusCode":4,"message":"token expired"})"};
    if (s.params.count("update")) {
      return {200, R"({"statusCode":1,"result":[{"taskId":"t1","nextUrlValid":true,
                       "nextSliceFileUrl":"http://x/2","nextSliceFileName":"2.txt"}]})"};
    }
    return {200, ""};  // quit: nothing to read
  });
  FakeClock clock;
  auto client = Connect(server.endpoint(), clock);
  ASSERT_TRUE(client);

  auto init = client->agentInitialization({});
  ASSERT_TRUE(init.ok()) << init.status().message();
  EXPECT_EQ(init->AgentToken, "tok/+1");
  ASSERT_EQ(init->Result.size(), 1u);
  EXPECT_EQ(init->Result[0].SrcAkEncrypt, "secret");

  auto list = client->agentListTask(init->AgentToken);
  ASSERT_TRUE(list.ok()) << list.status().message();  // code 4 is the caller's business
  // An answer with HTTP status 200 counts as a success even though its statusCode reports an
  // expired token.
  EXPECT_EQ(list->StatusCode, common::AGENT_TOKEN_EXPIRE);
  EXPECT_EQ(list->Message, "token expired");

  AgentUpdateReqConfig up;
  up.AgentToken = init->AgentToken;
  up.TaskUpdateInfo.push_back(UpdateTaskReqItem{});
  up.TaskUpdateInfo[0].TaskID = "t1";
  auto upd = client->agentUpdataTask(up);
  ASSERT_TRUE(upd.ok()) << upd.status().message();
  ASSERT_EQ(upd->Result.size(), 1u);
  EXPECT_EQ(upd->Result[0].NextSliceFileName, "2.txt");

  // The server's 200 has an empty body, which would fail as JSON, so this call must succeed
  // without decoding one.
  EXPECT_TRUE(client->agentQuitTask({init->AgentToken}).ok());

  auto seen = server.seen();
  // The calls run one after another, so the entries are in call order; exactly four means that
  // nothing was sent twice.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  // The parameter has no value, but the "=" is still part of the target.
  EXPECT_EQ(seen[0].target, "/v1/agent?initialization=");
  ExpectJsonBody(seen[0], R"({"taskIdList":[]})");

  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/v1/agent");
  // The parameters come out sorted by key, so agentToken precedes listTask. In the token "/"
  // becomes %2F and "+" becomes %2B; a bare "+" could be read back as a space.
  EXPECT_EQ(seen[1].target, "/v1/agent?agentToken=tok%2F%2B1&listTask=");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].Header("Content-Type"), "");
  // Without a body there are no content headers to sign, which leaves host and date.
  ExpectSigned(seen[1], "host;x-ziv-date");

  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].target, "/v1/agent?update=");
  ExpectJsonBody(seen[2], MarshalJSON(up));
  EXPECT_THAT(seen[2].body, HasSubstr(R"("agentToken":"tok/+1")"));

  EXPECT_EQ(seen[3].method, "PUT");
  EXPECT_EQ(seen[3].target, "/v1/agent?quit=");
  ExpectJsonBody(seen[3], R"({"agentToken":"tok/+1"})");
  // No sleep on the clock means no back-off, hence no retry in any of the four calls.
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(AgentClientTest, PathIsUsedExactlyAndRedirectsAreFollowed) {
  ControlPlaneServer server([](const Seen& s) -> Reply {
    // The trailing slash is the point of the comparison. If the client dropped it, the server
    // would answer 200 at once and the count of two requests below would fail.
    if (s.path == "/cp/agent/") return {302, "", "/moved?listTask=&agentToken=t"};
    return {200, R"({"statusCode":3})"};
  });
  FakeClock clock;
  auto client = Connect(server.endpoint(), clock, "/cp/agent/");
  ASSERT_TRUE(client);
  auto list = client->agentListTask("t");
  ASSERT_TRUE(list.ok()) << list.status().message();
  EXPECT_EQ(list->StatusCode, common::AGENT_TASK_NOT_EXISTS);
  auto seen = server.seen();
  // The redirect is followed as a second request, to "/moved", and the caller sees just the final
  // answer.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/cp/agent/?agentToken=t&listTask=");
  EXPECT_EQ(seen[1].path, "/moved");
}

TEST(AgentClientTest, FailuresComeBackAsTheirTexts) {
  // A 500 is sent four times in all, with the default back-off between.
  {
    ControlPlaneServer server([](const Seen&) -> Reply { return {500, ""}; });
    FakeClock clock;
    auto client = Connect(server.endpoint(), clock);
    ASSERT_TRUE(client);
    auto r = client->agentInitialization({{"t1"}});
    ASSERT_FALSE(r.ok());
    // The body is empty, so the code comes from the status, 500 giving "InternalError", and the
    // message is the status text. The check stops after "500 " and leaves the rest of the text
    // open.
    EXPECT_THAT(r.status().message(), HasSubstr("[Code: InternalError; Message: 500 "));
    EXPECT_EQ(server.seen().size(), 4u);
    // The waits are 300 ms times 2^0, 2^1 and 2^2. At attempt 3 the policy's limit is reached, so
    // no fourth wait follows.
    EXPECT_EQ(clock.Sleeps(), (std::vector<Clock::Duration>{300ms, 600ms, 1200ms}));
  }
  // A 404 with a service error body is not retried and keeps its code.
  {
    ControlPlaneServer server([](const Seen&) -> Reply {
      return {404, R"({"code":"NoSuchAgent","message":"gone","requestId":"r1"})"};
    });
    FakeClock clock;
    auto client = Connect(server.endpoint(), clock);
    ASSERT_TRUE(client);
    Status s = client->agentQuitTask({"tok"});
    // The code, message and request id all come from the JSON body, which takes precedence over
    // the status text and the id header.
    EXPECT_EQ(s.message(), "[Code: NoSuchAgent; Message: gone; RequestId: r1]");
    EXPECT_EQ(server.seen().size(), 1u);
  }
  // Answers that do not decode.
  {
    ControlPlaneServer server([](const Seen& s) -> Reply {
      if (s.params.count("listTask")) return {200, "<html>busy</html>"};
      // "@@@@" is a valid JSON string but not Base64, so this answer parses and then fails in the
      // record decoding, unlike the HTML one, which fails in the parser.
      return {200, R"({"statusCode":1,"result":[{"SrcAkEncrypt":"@@@@"}]})"};
    });
    FakeClock clock;
    auto client = Connect(server.endpoint(), clock);
    ASSERT_TRUE(client);
    auto list = client->agentListTask("t");
    ASSERT_FALSE(list.ok());
    EXPECT_THAT(list.status().message(), HasSubstr("parse error"));
    auto init = client->agentInitialization({});
    ASSERT_FALSE(init.ok());
    EXPECT_THAT(init.status().message(), HasSubstr("\"result[0].SrcAkEncrypt\": invalid Base64"));
    // One request for each of the two calls: an answer that arrived but cannot be decoded is
    // final.
    EXPECT_EQ(server.seen().size(), 2u);  // not retried
  }
  // Nobody listening: the transport error after the retries.
  {
    const int port = UnusedPort();
    FakeClock clock;
    auto client = Connect("127.0.0.1:" + std::to_string(port), clock);
    ASSERT_TRUE(client);
    auto r = client->agentListTask("t");
    ASSERT_FALSE(r.ok());
    // A refused connection is a transport error, which the policy retries up to its limit of 3;
    // the count appears in the text given to the caller.
    EXPECT_THAT(r.status().message(), HasSubstr("execute http request failed! Retried 3 times"));
    // The text may end up in logs, so it must not contain the secret key.
    EXPECT_EQ(r.status().message().find(kSk), std::string::npos);
  }
}

}  // namespace
}  // namespace tarn::agent
