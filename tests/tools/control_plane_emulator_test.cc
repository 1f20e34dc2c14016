// control_plane_emulator seen from the wire: the four agent calls signed by
// the real client core (and refused when the signature is wrong), a job
// walked through its slices to the end, resumption after an agent restart,
// the test switches, the slice downloads, and keys that decrypt with the
// worker's private key.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "control_plane_emulator/launcher.h"
#include "utils/crypto_util/crypto_util.h"
#include "utils/crypto_util/rsa.h"
#include "ziv_sdk/http/http.h"
#include "ziv_sdk/ziv/client.h"

namespace {

using control_plane_emulator::ControlPlaneEmulatorProcess;
using json = nlohmann::json;
namespace ziv = tarn::ziv;

// Starts an emulator for each test and talks to it over HTTP in two ways: Call sends signed agent
// requests through ZivClient, while Send makes unsigned ones for slice downloads, the status page
// and the admin switches. The key pair, object list and jobs file are written once per test
// process and shared by its tests; tokens and progress belong to one emulator and start anew with
// the next. A test takes a token from Init, passes it to List and Update, and then checks through
// Status what the emulator recorded.
constexpr const char* kAk = "cp-ak";
constexpr const char* kSk = "cp-secret-key";
// A task id that must be escaped to stay one element of a URL path.
constexpr const char* kJob2 = "job/2 x";

// A directory of this process's own: ctest runs the tests of this file as
// parallel processes, which must not overwrite each other's key and jobs files.
const std::string& OwnDir() {
  // The lambda runs once, on first use, so all files of this process land in one directory. The
  // jobs file depends on that: it names cp_list.txt relative to itself.
  static const std::string dir = [] {
    std::string tmpl = testing::TempDir() + "/cp_emulator_test.XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable buffer.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = OwnDir() + "/" + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed to an emulator. An existing file of the same name is
  // overwritten.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// %XX escapes undone (the request layer escapes the URI and query itself).
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the percent sign. In "%2F" at i = 0, 0 + 2 < 3 holds,
    // the digits become '/' and i moves to 2, so the loop goes on behind them. A cut-off "%2" at
    // the end is copied as it stands, and so is '+'.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A fresh 2048-bit RSA pair: PKCS#8 private PEM and SubjectPublicKeyInfo PEM.
void GenerateKeyPair(std::string* privatePem, std::string* publicPem) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  // ASSERT_NE returns from the function it stands in and so needs one that returns void; the two
  // texts therefore go out through pointers.
  ASSERT_NE(key, nullptr);
  auto toPem = [&](bool priv) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (priv) {
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PUBKEY(bio, key);
    }
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text has to be copied before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  *privatePem = toPem(true);
  *publicPem = toPem(false);
  EVP_PKEY_free(key);
}

// Five objects in slices of two lines: slices of 2, 2 and 1 line.
const char* kList =
    "a%2Fone.bin STANDARD 10\n"
    "b+two.bin STANDARD 20\n"
    "c.bin COLD 30\n"
    "d.bin STANDARD 40\n"
    "e.bin STANDARD 50";  // no final line feed: the emulator adds one

class ControlPlaneEmulatorTest : public testing::Test {
 protected:
  // Runs once per process, before the first test and without a fixture object. The list must exist
  // before an emulator is started on the jobs file, since a jobs file that names a missing list is
  // refused.
  static void SetUpTestSuite() {
    GenerateKeyPair(&privatePem_, &publicPem_);
    publicKeyPath_ = WriteFile("cp_public.pem", publicPem_);
    WriteFile("cp_list.txt", kList);
    // This job sets its members explicitly, so the tests can look for these values in the answers;
    // the second job leaves most of them out and shows what the emulator fills in.
    json job1 = {{"name", "first"},
                 {"taskId", "job-1"},
                 {"runningStatus", 2},
                 {"strategy", 1},
                 {"srcProvider", "S3"},
                 {"srcBucket", "src"},
                 {"srcPrefix", "p/"},
                 {"srcEndpoint", "127.0.0.1:1"},
                 {"srcRegion", "r1"},
                 {"urlList", ""},
                 {"dstBucket", "dst"},
                 {"dstPrefix", "q/"},
                 {"dstEndpoint", "127.0.0.1:2"},
                 {"dstRegion", "bj"},
                 {"dstAcl", "private"},
                 {"dstStorageClass", "STANDARD"},
                 {"dstBucketStorageClass", "STANDARD"},
                 {"dailyStartTime", 60},
                 {"dailyEndTime", 1200},
                 {"srcAk", "source-access"},
                 {"srcSk", "source-secret"},
                 {"dstAk", "target-access"},
                 {"dstSk", "target-secret"},
                 {"objectList", "cp_list.txt"},  // relative to the jobs file
                 {"sliceLines", 2}};
    // Blank and short lines are served but are not objects.
    json job2 = {{"name", "second"},
                 {"taskId", kJob2},
                 {"srcProvider", "HTTP"},
                 {"agentNamesSliceFile", true},
                 {"objectLines", {"http://h/x.bin STANDARD 1", "", "short STANDARD"}},
                 {"sliceLines", 10}};
    // The inner braces become a JSON array because their elements are objects; the outer ones
    // become an object because they hold a pair that begins with a string.
    jobsPath_ = WriteFile("cp_jobs.json", json{{"jobs", {job1, job2}}}.dump());
  }

  // A failed start leaves emu_ null without ending the test, as Start only records an EXPECT
  // failure. Tests that use emu_ therefore begin with ASSERT_TRUE(emu_).
  void SetUp() override { emu_ = Start({}); }

  std::unique_ptr<ControlPlaneEmulatorProcess> Start(std::vector<std::string> extra) {
    std::vector<std::string> flags = {"--jobs=" + jobsPath_, "--public-key=" + publicKeyPath_,
                                      std::string("--credentials=") + kAk + ":" + kSk};
    flags.insert(flags.end(), extra.begin(), extra.end());
    std::string err;
    auto p = ControlPlaneEmulatorProcess::Start(flags, &err);
    EXPECT_NE(p, nullptr) << err;
    return p;
  }

  // One signed call; the decoded answer, or the client's error.
  ziv::ZivError Call(const std::string& method, const std::map<std::string, std::string>& params,
                     const json* body, json* answer, const std::string& sk = kSk) {
    // The client is built anew for each call, so a single test can sign with different secrets.
    // The access key stays kAk, which makes a wrong sk a signature error and not an unknown key.
    ziv::ZivClientConfiguration c;
    c.Endpoint = emu_->endpoint();
    c.Region = "bj";
    c.UserAgent = ziv::AGENT_USER_AGENT();
    c.Credentials = std::make_shared<const ziv::ZivCredentials>(ziv::ZivCredentials{kAk, sk, ""});
    c.SignOption = std::make_shared<const ziv::SignOptions>();
    c.Retry = std::make_shared<const ziv::BackOffRetryPolicy>(0, 0, 0);
    ziv::ZivClient client(c);
    ziv::ZivRequest req;
    req.SetEndpoint(emu_->endpoint());
    req.SetMethod(method);
    req.SetUri("/v1/agent");
    req.SetParams(params);
    // A null body sends neither a body nor a content type, as the listTask call does.
    if (body != nullptr) {
      req.SetBody(ziv::NewBodyFromBytes(body->dump()));
      req.SetHeader("Content-Type", "application/json;charset=utf-8");
    }
    ziv::ZivResponse res;
    ziv::ZivError err = client.SendRequest(req, res);
    // On an error both answer and lastRaw_ keep what they held before, so callers check the error
    // first.
    if (!err.ok()) return err;
    lastRaw_ = res.Body()->TakeAll();
    res.Body()->Close();
    *answer = json::parse(lastRaw_, nullptr, false);
    // The parser runs with exceptions off and marks bad text as discarded; that is turned into an
    // ordinary error here, with the text in its message.
    return answer->is_discarded() ? ziv::ZivError::Other("not JSON: " + lastRaw_) : ziv::ZivError();
  }

  // An empty list asks for all jobs. Naming ids narrows the answer and also what the new token
  // lists later: after Init({kJob2}), List reports a totalCount of 1.
  json Init(std::vector<std::string> ids = {}) {
    json body = {{"taskIdList", ids}}, answer;
    ziv::ZivError err = Call("POST", {{"initialization", ""}}, &body, &answer);
    EXPECT_TRUE(err.ok()) << err.ToString();
    return answer;
  }
  // The call itself is expected to succeed even with a dead token. The emulator reports such
  // states inside the answer, as statusCode 4 for an ended token and 3 when no job is left.
  json List(const std::string& token) {
    json answer;
    ziv::ZivError err = Call("GET", {{"listTask", ""}, {"agentToken", token}}, nullptr, &answer);
    EXPECT_TRUE(err.ok()) << err.ToString();
    return answer;
  }
  // One update for job-1; the answer's item for it.
  json Update(const std::string& token, json item) {
    json defaults = {{"name", "first"},          {"taskId", "job-1"},
                     {"finishedCount", 0},       {"failedCount", 0},
                     {"totalBytes", 0},          {"offset", 0},
                     {"sliceDispatchDone", false}, {"dispatchDone", false},
                     {"needUpdateListUrl", false}, {"failedTasks", json::array()}};
    // Members in item replace the defaults, so a caller passes just what matters to it. taskId can
    // be replaced too, which the removed-job check uses.
    defaults.update(item);
    json body = {{"taskUpdateInfo", {defaults}}, {"agentToken", token}}, answer;
    ziv::ZivError err = Call("PUT", {{"update", ""}}, &body, &answer);
    EXPECT_TRUE(err.ok()) << err.ToString();
    // Only a live token passes here; a test that expects a refusal has to send its update through
    // Call.
    EXPECT_EQ(answer.value("statusCode", 0), 1) << answer.dump();
    // Without a result item this gives a null value, so the caller's comparison fails instead of
    // an access running past the end of an empty array.
    return answer.contains("result") && !answer["result"].empty() ? answer["result"][0] : json();
  }

  // An unsigned request; target is a path with an optional query.
  struct Plain {
    // Stays 0 when the request got no answer, which matches no HTTP status a test expects.
    int status = 0;
    std::string body, contentLength;
  };
  Plain Send(const std::string& method, const std::string& target) {
    ziv::ZivRequest req;
    req.SetEndpoint(emu_->endpoint());
    req.SetMethod(method);
    const size_t q = target.find('?');
    // Without a '?' q is npos and substr takes the whole target. The path is decoded first because
    // the request layer would escape the percent sign again and turn %20 into %2520.
    req.SetUri(Unescape(target.substr(0, q)));
    if (q != std::string::npos) {
      std::stringstream ss(target.substr(q + 1));
      std::string item;
      while (std::getline(ss, item, '&')) {
        // A parameter without '=' gets an empty value. "taskId=job%2F2%20x" gives the name taskId
        // and the value "job/2 x".
        const size_t eq = item.find('=');
        req.SetParam(item.substr(0, eq),
                     eq == std::string::npos ? "" : Unescape(item.substr(eq + 1)));
      }
    }
    auto r = ziv::http::DefaultHttpClient().Execute(req);
    EXPECT_TRUE(r.ok()) << target;
    // EXPECT_TRUE does not stop the function, so this return keeps a failed result from being
    // dereferenced below.
    if (!r.ok()) return {};
    return {r->statusCode, r->body->TakeAll(), r->Header("Content-Length")};
  }
  Plain Get(const std::string& target) { return Send("GET", target); }
  int Admin(const std::string& target) { return Send("POST", target).status; }
  json Status() {
    Plain r = Get("/status");
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body, nullptr, false);
  }
  // The path and query of a slice URL on this emulator.
  std::string Target(const std::string& url) {
    const std::string base = emu_->baseURL();
    EXPECT_EQ(url.rfind(base + "/", 0), 0u) << url;
    // Only the base is cut off. The leading slash stays, so the result can go straight to Get.
    return url.substr(base.size());
  }

  // http://127.0.0.1:PORT/<element>?expires=<digits>
  bool IsSliceUrl(const std::string& url, const std::string& element) {
    const std::string head = emu_->baseURL() + "/" + element + "?expires=";
    // The size check refuses a URL that ends right after "expires=", where the digit search below
    // would find nothing wrong.
    if (url.rfind(head, 0) != 0 || url.size() == head.size()) return false;
    return url.find_first_not_of("0123456789", head.size()) == std::string::npos;
  }

  // Gives null for an id that is not listed, which is how the tests see that a job is gone. The
  // answer must contain "result", because operator[] on a const json does not add a missing
  // member.
  static json JobItem(const json& answer, const std::string& id) {
    for (const json& item : answer["result"]) {
      if (item["taskId"] == id) return item;
    }
    return json();
  }

  // Static because SetUpTestSuite fills them before any fixture object exists, and each test gets
  // a fixture object of its own.
  static inline std::string privatePem_, publicPem_, publicKeyPath_, jobsPath_;
  std::unique_ptr<ControlPlaneEmulatorProcess> emu_;
  std::string lastRaw_;  // body text of the last signed call
};

TEST_F(ControlPlaneEmulatorTest, RefusesBadSignatures) {
  ASSERT_TRUE(emu_);
  json body = {{"taskIdList", json::array()}}, answer;
  ziv::ZivError err = Call("POST", {{"initialization", ""}}, &body, &answer, "wrong-secret");
  // A service error means that the emulator answered and refused; a transport failure would leave
  // this null.
  ASSERT_NE(err.AsServiceError(), nullptr) << err.ToString();
  EXPECT_EQ(err.AsServiceError()->StatusCode, 403);
  EXPECT_EQ(err.AsServiceError()->Code, "SignatureDoesNotMatch");

  // No signature at all.
  Plain r = Get("/v1/agent?listTask=&agentToken=x");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::parse(r.body, nullptr, false)["code"], "AccessDenied");
  // Neither of the two refused requests may leave a trace in the emulator's state.
  EXPECT_EQ(Status()["initializations"], 0);
}

TEST_F(ControlPlaneEmulatorTest, InitializationDescribesJobsAndKeysDecrypt) {
  ASSERT_TRUE(emu_);
  json init = Init();
  EXPECT_EQ(init["statusCode"], 1);
  EXPECT_EQ(init["totalCount"], 2);
  EXPECT_FALSE(init["agentToken"].get<std::string>().empty());

  // The record's members go out in the order of the agent's table.
  const nlohmann::ordered_json raw = nlohmann::ordered_json::parse(lastRaw_);
  // The plain json type sorts members by name, so the order on the wire can be checked only by
  // parsing the raw text again as ordered_json.
  std::vector<std::string> top, keys;
  for (auto it = raw.begin(); it != raw.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"message", "statusCode", "result", "totalCount",
                                           "agentToken"}));
  for (auto it = raw["result"][0].begin(); it != raw["result"][0].end(); ++it) {
    keys.push_back(it.key());
  }
  const std::vector<std::string> want = {
      "name",          "taskId",          "runningStatus",         "migrationDone",
      "strategy",      "SrcAkEncrypt",    "SrcSkEncrypt",          "srcProvider",
      "srcBucket",     "srcPrefix",       "srcEndpoint",           "srcRegion",
      "urlList",       "DstAkEncrypt",    "DstSkEncrypt",          "dstBucket",
      "dstPrefix",     "dstEndpoint",     "dstRegion",             "dstAcl",
      "dstStorageClass", "dstBucketStorageClass", "totalCount",    "totalBytes",
      "finishedCount", "failedCount",     "listFileSliceUrl",      "listFileSliceName",
      "listFileSliceIndex", "offset",     "dispatchDone",          "dailyStartTime",
      "dailyEndTime"};
  EXPECT_EQ(keys, want);

  json j1 = JobItem(init, "job-1");
  EXPECT_EQ(j1["totalCount"], 5);
  EXPECT_EQ(j1["strategy"], 1);
  EXPECT_EQ(j1["dailyStartTime"], 60);
  EXPECT_EQ(j1["dailyEndTime"], 1200);
  EXPECT_EQ(j1["listFileSliceName"], "job-1-slice-0.txt");
  EXPECT_EQ(j1["offset"], 0);
  EXPECT_EQ(j1["dispatchDone"], false);
  const std::string url = j1["listFileSliceUrl"];
  // scheme://host/<one path element>?<query>: the agent can name a file from it.
  EXPECT_TRUE(IsSliceUrl(url, "job-1-slice-0.txt")) << url;

  auto key = tarn::crypto_util::RsaPrivateKey::FromPkcs8Pem(privatePem_);
  ASSERT_TRUE(key.ok());
  const std::pair<const char*, const char*> plain[] = {{"SrcAkEncrypt", "source-access"},
                                                       {"SrcSkEncrypt", "source-secret"},
                                                       {"DstAkEncrypt", "target-access"},
                                                       {"DstSkEncrypt", "target-secret"}};
  for (const auto& [member, text] : plain) {
    // The members carry base64 text around the RSA ciphertext, so decoding comes before
    // decryption. The private key matches the public one that was given to the emulator at its
    // start.
    auto cipher = tarn::crypto_util::Base64Decode(j1[member].get<std::string>());
    ASSERT_TRUE(cipher) << member;
    auto decrypted = key->Decrypt(*cipher);
    ASSERT_TRUE(decrypted.ok()) << member;
    EXPECT_EQ(*decrypted, text);
  }

  // A job whose file the agent names; only object lines are counted.
  json j2 = JobItem(init, kJob2);
  EXPECT_EQ(j2["listFileSliceName"], "");
  // Of the three lines, the blank one and "short STANDARD", which has no size, are left out of the
  // count.
  EXPECT_EQ(j2["totalCount"], 1);
  // The jobs file gives neither this member nor dailyEndTime for the second job; 2 and 1440 are
  // the emulator's own defaults.
  EXPECT_EQ(j2["runningStatus"], 2);
  EXPECT_EQ(j2["dailyEndTime"], 1440);
  const std::string url2 = j2["listFileSliceUrl"];
  // In "job/2 x" the slash becomes %2F and the space %20. A bare slash would split the name into
  // two path elements.
  EXPECT_TRUE(IsSliceUrl(url2, "job%2F2%20x-slice-0.txt")) << url2;
  EXPECT_EQ(Get(Target(url2)).body, "http://h/x.bin STANDARD 1\n\nshort STANDARD\n");

  // Asking for one task id gives that task only.
  json only = Init({kJob2});
  ASSERT_EQ(only["result"].size(), 1u);
  EXPECT_EQ(only["result"][0]["taskId"], kJob2);
  EXPECT_EQ(List(only["agentToken"])["totalCount"], 1);
}

TEST_F(ControlPlaneEmulatorTest, WalksSlicesToDispatchDone) {
  ASSERT_TRUE(emu_);
  json init = Init({"job-1"});
  const std::string token = init["agentToken"];
  json j1 = JobItem(init, "job-1");

  Plain slice0 = Get(Target(j1["listFileSliceUrl"]));
  EXPECT_EQ(slice0.status, 200);
  // The lines take 24 and 22 bytes with their line feeds. The offsets reported below follow from
  // that: 24 after the first line, 46 at the end of the slice.
  EXPECT_EQ(slice0.body, "a%2Fone.bin STANDARD 10\nb+two.bin STANDARD 20\n");
  EXPECT_EQ(slice0.contentLength, std::to_string(slice0.body.size()));

  EXPECT_EQ(List(token)["statusCode"], 1);

  // Progress within the slice: no new URL.
  json a = Update(token, {{"finishedCount", 1}, {"offset", 24}, {"totalBytes", 10}});
  EXPECT_EQ(a["nextUrlValid"], false);
  EXPECT_EQ(a["dispatchDone"], false);

  // Slice done: the next slice, and the same one again when the agent did
  // not get that answer and repeats itself.
  for (int i = 0; i < 2; ++i) {
    a = Update(token, {{"finishedCount", 2}, {"offset", 46}, {"sliceDispatchDone", true},
                       {"needUpdateListUrl", true}});
    EXPECT_EQ(a["nextUrlValid"], true);
    EXPECT_EQ(a["nextSliceFileName"], "job-1-slice-1.txt");
    // Still 1 after the repeat. Moving on a second time would skip c.bin and d.bin.
    EXPECT_EQ(Status()["jobs"][0]["currentSlice"], 1) << "round " << i;
  }
  EXPECT_EQ(Get(Target(a["nextSliceFileUrl"])).body, "c.bin COLD 30\nd.bin STANDARD 40\n");

  // The download failed: a fresh URL for the same slice under a new name.
  a = Update(token, {{"finishedCount", 2}, {"needUpdateListUrl", true}});
  EXPECT_EQ(a["nextUrlValid"], true);
  EXPECT_EQ(a["nextSliceFileName"], "job-1-slice-1-1.txt");
  // Only the file name meant for the agent changes; the path of the URL still names slice 1.
  EXPECT_NE(a["nextSliceFileUrl"].get<std::string>().find("/job-1-slice-1.txt?expires="),
            std::string::npos);

  // The outer braces hold a single object, so this is an array with one failed task.
  json failed = {{{"objectName", "d.bin"}, {"size", 40}, {"storageClass", "STANDARD"},
                  {"errInfo", "source answered 404"}}};
  a = Update(token, {{"finishedCount", 3}, {"failedCount", 1}, {"offset", 33},
                     {"sliceDispatchDone", true}, {"needUpdateListUrl", true},
                     {"failedTasks", failed}, {"totalBytes", 100}});
  EXPECT_EQ(a["nextSliceFileName"], "job-1-slice-2.txt");
  // The last slice has one line, and its line feed was added by the emulator.
  EXPECT_EQ(Get(Target(a["nextSliceFileUrl"])).body, "e.bin STANDARD 50\n");

  // 4 finished and 1 failed make up the 5 objects of the job. The offset 18 is the length of the
  // last slice, line feed included.
  a = Update(token, {{"finishedCount", 4}, {"failedCount", 1}, {"offset", 18},
                     {"totalBytes", 150}, {"dispatchDone", true}});
  EXPECT_EQ(a["dispatchDone"], true);
  EXPECT_EQ(a["nextUrlValid"], false);
  // The last slice reported done: still done, nothing further to read.
  a = Update(token, {{"finishedCount", 4}, {"failedCount", 1}, {"offset", 18},
                     {"totalBytes", 150}, {"sliceDispatchDone", true},
                     {"needUpdateListUrl", true}});
  EXPECT_EQ(a["dispatchDone"], true);
  EXPECT_EQ(a["nextUrlValid"], false);

  json s = Status()["jobs"][0];
  EXPECT_EQ(s["finishedCount"], 4);
  EXPECT_EQ(s["failedCount"], 1);
  // Reports within one run replace each other. Adding up 10, 100, 150 and 150 would give 410.
  EXPECT_EQ(s["totalBytes"], 150);
  // Slices are numbered from 0, so 2 is the last of the three; finishing it does not move the
  // number on.
  EXPECT_EQ(s["currentSlice"], 2);
  EXPECT_EQ(s["sliceCount"], 3);
  EXPECT_EQ(s["offset"], 18);
  EXPECT_EQ(s["dispatchDone"], true);
  // One progress report, the finished slice sent twice, the failed download, the end of slice 1
  // and two final reports: 1 + 2 + 1 + 1 + 2 = 7. The repeated updates count as well.
  EXPECT_EQ(s["updates"], 7);
  // Must be an ASSERT, because the next line reads element 0.
  ASSERT_EQ(s["failedObjects"].size(), 1u);
  EXPECT_EQ(s["failedObjects"][0]["errInfo"], "source answered 404");

  // Quit ends the token.
  json quit = {{"agentToken", token}}, answer;
  ASSERT_TRUE(Call("PUT", {{"quit", ""}}, &quit, &answer).ok());
  EXPECT_EQ(answer["statusCode"], 1);
  EXPECT_EQ(Status()["quitCalled"], true);
  // A token ended by quit gets the same status as one ended by the expire-token switch.
  EXPECT_EQ(List(token)["statusCode"], 4);
}

TEST_F(ControlPlaneEmulatorTest, RestartedAgentResumesFromReportedProgress) {
  ASSERT_TRUE(emu_);
  const std::string first = Init({"job-1"})["agentToken"];
  Update(first, {{"finishedCount", 1}, {"offset", 24}, {"totalBytes", 10}});

  // A new initialization (an agent started again after being killed).
  json again = JobItem(Init({"job-1"}), "job-1");
  EXPECT_EQ(again["finishedCount"], 1);
  EXPECT_EQ(again["offset"], 24);
  EXPECT_EQ(again["listFileSliceIndex"], 0);
  // A new name, so no half-written file of the earlier run is read.
  EXPECT_NE(again["listFileSliceName"], "job-1-slice-0.txt");
  const std::string second = Init({"job-1"})["agentToken"];
  Update(second, {{"finishedCount", 2}, {"offset", 46}, {"totalBytes", 20}});
  // 10 from the first run plus 20 from the last; the run in between sent no update and adds
  // nothing. finishedCount works differently: the new run goes on from the 1 it was given and
  // reports 2.
  EXPECT_EQ(Status()["jobs"][0]["totalBytes"], 30);  // bytes of both runs
}

TEST_F(ControlPlaneEmulatorTest, SwitchesForTests) {
  ASSERT_TRUE(emu_);
  std::string token = Init()["agentToken"];

  EXPECT_EQ(Admin("/admin/expire-token"), 200);
  EXPECT_EQ(List(token)["statusCode"], 4);
  json answer;
  // Built by hand because the Update helper expects statusCode 1, while this token has just been
  // ended.
  json upd = {{"taskUpdateInfo", json::array()}, {"agentToken", token}};
  ASSERT_TRUE(Call("PUT", {{"update", ""}}, &upd, &answer).ok());
  EXPECT_EQ(answer["statusCode"], 4);
  token = Init()["agentToken"];
  EXPECT_EQ(List(token)["statusCode"], 1);

  EXPECT_EQ(Admin("/admin/running-status?taskId=job-1&status=3"), 200);
  // The token taken before the switch already sees the new status, so no new initialization is
  // needed.
  EXPECT_EQ(JobItem(List(token), "job-1")["runningStatus"], 3);
  // An unreadable status is a bad request, while an unknown job with a good status is not found.
  EXPECT_EQ(Admin("/admin/running-status?taskId=job-1&status=x"), 400);
  EXPECT_EQ(Admin("/admin/running-status?taskId=nope&status=2"), 404);

  // Taken before the removal, since the job is no longer listed afterwards and its URL could not
  // be looked up.
  const std::string url = JobItem(List(token), kJob2)["listFileSliceUrl"];
  EXPECT_EQ(Admin("/admin/remove-job?taskId=job%2F2%20x"), 200);
  json listed = List(token);
  EXPECT_EQ(listed["totalCount"], 1);
  EXPECT_TRUE(JobItem(listed, kJob2).is_null());
  EXPECT_EQ(Get(Target(url)).status, 404);
  // An update for a removed job changes nothing and gets no URL.
  json a = Update(token, {{"taskId", kJob2}, {"sliceDispatchDone", true}});
  EXPECT_EQ(a["nextUrlValid"], false);
  EXPECT_EQ(Admin("/admin/remove-job?taskId=job-1"), 200);
  // With both jobs removed, listing and initialization answer 3 instead of an empty success.
  EXPECT_EQ(List(token)["statusCode"], 3);
  EXPECT_EQ(Init()["statusCode"], 3);

  json s = Status();
  // A removed job keeps its place in the status page, so index 1 is still the second job of the
  // jobs file. The update sent after its removal was not counted.
  EXPECT_EQ(s["jobs"][1]["removed"], true);
  EXPECT_EQ(s["jobs"][1]["updates"], 0);
}

// The control plane "unreachable" for a while: nothing answers, then it
// listens again on the same port with every job, token and report kept.
TEST_F(ControlPlaneEmulatorTest, UnreachableForAWhileThenBackWithItsState) {
  ASSERT_TRUE(emu_);
  const std::string token = Init()["agentToken"];
  Update(token, {{"finishedCount", 1}, {"offset", 24}, {"totalBytes", 10}});
  EXPECT_EQ(Admin("/admin/unreachable?seconds=0"), 400);
  EXPECT_EQ(Admin("/admin/unreachable?seconds=x"), 400);
  // Taken before the switch is thrown, so the time measured below covers the whole outage.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Admin("/admin/unreachable?seconds=2"), 200);

  // A connection kept from before may still get a 503; a new one is refused.
  json answer;
  ziv::ZivError err;
  for (int i = 0; i < 3; ++i) {
    err = Call("GET", {{"listTask", ""}, {"agentToken", token}}, nullptr, &answer);
    EXPECT_FALSE(err.ok()) << "call " << i << " during the outage: " << answer.dump();
  }
  // Checks the last of the three calls only, as an earlier one may still be answered with a 503.
  // By then the failure has to come from the connection, not from an answer.
  EXPECT_EQ(err.AsServiceError(), nullptr) << err.ToString();

  // The probe calls the HTTP client directly because Get would record a test failure for each
  // refused connection while the emulator is away.
  ziv::ZivRequest probe;
  probe.SetEndpoint(emu_->endpoint());
  probe.SetMethod("GET");
  probe.SetUri("/status");
  bool back = false;
  // The limit of 15 seconds keeps a test from hanging when the emulator does not come back; the
  // ASSERT after the loop then ends it.
  while (!back && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    auto r = ziv::http::DefaultHttpClient().Execute(probe);
    back = r.ok() && r->statusCode == 200;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(back);
  // The outage was set to 2 seconds; 100 ms are left as tolerance. An emulator that came back at
  // once would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(List(token)["statusCode"], 1);
  json s = Status();
  EXPECT_EQ(s["jobs"][0]["finishedCount"], 1);
  EXPECT_EQ(s["jobs"][0]["offset"], 24);
  // Still the single Init from the start: the old token went on working without a new one.
  EXPECT_EQ(s["initializations"], 1);
}

TEST_F(ControlPlaneEmulatorTest, SliceDownloadFaults) {
  // Takes the place of the emulator from SetUp, which ends once the new one has been assigned.
  emu_ = Start({"--fail-first-downloads=1"});
  ASSERT_TRUE(emu_);
  const std::string url = JobItem(Init(), "job-1")["listFileSliceUrl"];
  // The one failure asked for by the flag is used up here, so the same URL works on the next try.
  EXPECT_EQ(Get(Target(url)).status, 503);
  EXPECT_EQ(Get(Target(url)).status, 200);
  // job-1 has slices 0 to 2, so 3 is the first that does not exist. The 404 cases carry an expiry
  // far in the future, because an expired or missing one is answered with 403.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/job-1-slice-0.txt?expires=1", 403},  // expired
      {"/job-1-slice-0.txt", 403},            // no expiry given
      {"/job-1-slice-3.txt?expires=99999999999", 404},
      {"/job-9-slice-0.txt?expires=99999999999", 404},
      {"/job-1-slice-x.txt?expires=99999999999", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get(c.target).status, c.status) << c.target;
  }
}

TEST_F(ControlPlaneEmulatorTest, RefusesBadJobsFiles) {
  // The third case uses one taskId twice, the fourth names a list that does not exist, and the
  // fifth asks for slices of zero lines, into which no list can be divided.
  const std::string cases[] = {
      R"({"jobs":[{"name":"x"}]})",                                          // no taskId
      R"({"jobs":[{"taskId":"a","objectLines":[],"strategy":"1"}]})",        // wrong type
      R"({"jobs":[{"taskId":"a","objectLines":[]},{"taskId":"a","objectLines":[]}]})",
      R"({"jobs":[{"taskId":"a","objectList":"missing-file.txt"}]})",
      R"({"jobs":[{"taskId":"a","objectLines":["x S 1"],"sliceLines":0}]})",
      R"(not json)",
  };
  for (const std::string& text : cases) {
    const std::string path = WriteFile("cp_bad_jobs.json", text);
    std::string err;
    // The public key is the good one, so a refusal can only come from the jobs file. A bad file
    // has to be refused at the start, not at the first request.
    auto p = ControlPlaneEmulatorProcess::Start(
        {"--jobs=" + path, "--public-key=" + publicKeyPath_, "--credentials=a:b"}, &err);
    EXPECT_EQ(p, nullptr) << text;
  }
  // A key that is not a public key.
  const std::string notKey = WriteFile("cp_not_a_key.pem", "hello");
  std::string err;
  // Here the jobs file is the good one, which leaves the key as the only reason to refuse.
  EXPECT_EQ(ControlPlaneEmulatorProcess::Start(
                {"--jobs=" + jobsPath_, "--public-key=" + notKey, "--credentials=a:b"}, &err),
            nullptr);
}

}  // namespace
