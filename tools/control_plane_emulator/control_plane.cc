// Jobs, tokens and progress of the control-plane emulator.
#include "control_plane_emulator/control_plane.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace control_plane_emulator {
namespace {

using json = nlohmann::json;

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a
// terminating NUL, so the buffer has one byte more than the text. Four bytes in give 4 * 2 + 1 = 9
// bytes of room and n = 8; the resize drops the NUL, which would otherwise end up inside the JSON
// string.
std::string Base64(const std::string& raw) {
  if (raw.empty()) return "";
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Sixteen random bytes written as 32 lowercase hex digits. A failing random generator aborts the
// process, so the uninitialised buffer never becomes a token.
std::string NewToken() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof(raw)) != 1) std::abort();
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    // High half first: the byte 0x3f becomes "3f".
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// A URL path element: RFC 3986 unreserved characters pass, the rest is %XX.
std::string EscapeElement(const std::string& s) {
  std::string out;
  // Room for the percent sign, two hex digits and the NUL that snprintf adds.
  char tmp[4];
  // The bytes are taken as unsigned char because isalnum is undefined for negative values and %02X
  // would print a sign-extended byte with more than two digits. A slash is escaped too: "a/b"
  // becomes "a%2Fb", so callers split paths before calling this.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(tmp, sizeof(tmp), "%%%02X", c);
      out += tmp;
    }
  }
  return out;
}

// For a string of white space only, b runs up to e, the second loop stops at once and the result
// is empty.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Typed members of one job; a member of the wrong type is an error.
class Reader {
 public:
  // Only a reference to the job's JSON is kept, so that value must outlive the Reader.
  Reader(const json& j, std::string where) : j_(j), where_(std::move(where)) {}
  // A missing key counts as success and leaves *out untouched. That is how the defaults set in
  // Job, or in the caller's local variables, survive.
  bool Text(const char* key, std::string* out) {
    if (!j_.contains(key)) return true;
    if (!j_[key].is_string()) return Fail(key, "a string");
    *out = j_[key].get<std::string>();
    return true;
  }
  bool Int(const char* key, int64_t* out) {
    if (!j_.contains(key)) return true;
    // A number written with a fraction, even 3.0, is parsed as a float and refused here.
    if (!j_[key].is_number_integer()) return Fail(key, "an integer");
    *out = j_[key].get<int64_t>();
    return true;
  }
  bool Bool(const char* key, bool* out) {
    if (!j_.contains(key)) return true;
    if (!j_[key].is_boolean()) return Fail(key, "true or false");
    *out = j_[key].get<bool>();
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  // Returns false so that the typed getters can pass its result straight on. The message reads
  // like: job 0: "strategy" must be an integer.
  bool Fail(const char* key, const char* what) {
    error_ = where_ + ": \"" + key + "\" must be " + what;
    return false;
  }
  const json& j_;
  std::string where_;
  std::string error_;
};

// False means that the file could not be opened; an empty file gives true and an empty text.
// Binary mode keeps line endings as they are on disk.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

// Works in two steps: decode the PEM text into a key, then encrypt with it. *error is written on
// failure only. This padding takes at least 11 bytes of the modulus, so a 2048-bit key (256 bytes)
// accepts at most 245 bytes of data. The padding is random: the same data gives a different
// ciphertext each time.
std::optional<std::string> RsaEncrypt(const std::string& publicKeyPem, const std::string& data,
                                      std::string* error) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "RSA",
                                                         EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  // The decoder moves this pointer and lowers the count as it reads, so it works on local copies.
  const auto* p = reinterpret_cast<const unsigned char*>(publicKeyPem.data());
  size_t left = publicKeyPem.size();
  const bool decoded = dctx != nullptr && OSSL_DECODER_from_data(dctx, &p, &left) == 1;
  // The free functions of OpenSSL accept null, so the contexts and the key are released without
  // checks, on the failure paths too.
  OSSL_DECODER_CTX_free(dctx);
  if (!decoded || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    *error = "the public key is not an RSA public key in PEM";
    return std::nullopt;
  }
  std::optional<std::string> result;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  size_t outLen = 0;
  // The order matters: the padding can be set only after the init call, and the first
  // EVP_PKEY_encrypt, with a null output, only asks for the buffer size needed. The && chain stops
  // at the first step that fails and leaves the result empty.
  if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &outLen, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1) {
    std::string out(outLen, '\0');
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      // The second call puts the number of bytes really written into outLen.
      out.resize(outLen);
      result = std::move(out);
    }
  }
  if (!result) *error = "RSA encryption failed (is the key too long for the modulus?)";
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return result;
}

// Trimming comes first, so trailing blanks or a carriage return do not count as separators. "a 12
// x" has two spaces and counts; "a 12" has one and does not. Two spaces in a row enclose an empty
// field, so "a  x" counts as well.
int64_t CountObjectLines(const std::string& list) {
  int64_t count = 0;
  std::istringstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty()) continue;
    // Fields are separated by exactly one space; the agent needs three.
    size_t spaces = 0;
    for (char c : t) spaces += c == ' ';
    if (spaces >= 2) ++count;
  }
  return count;
}

// With sliceLines 2, "a\nb\nc" becomes "a\nb\n" and "c\n". Blank lines count towards sliceLines
// here although CountObjectLines skips them, so a slice may hold fewer objects than lines.
// sliceLines must be 1 or more, which LoadJobs checks; with 0 the comparison below would never
// match and nothing would be cut.
std::vector<std::string> CutSlices(const std::string& list, int64_t sliceLines) {
  std::vector<std::string> slices;
  std::string current;
  int64_t lines = 0;
  size_t start = 0;
  while (start < list.size()) {
    size_t nl = list.find('\n', start);
    // The end lies behind the line feed, so each line takes its own line feed along into the
    // slice.
    const size_t end = nl == std::string::npos ? list.size() : nl + 1;
    current.append(list, start, end - start);
    if (nl == std::string::npos) current += '\n';
    start = end;
    if (++lines == sliceLines) {
      slices.push_back(std::move(current));
      // A moved-from string has an unspecified value; the clear makes it empty for the next slice.
      current.clear();
      lines = 0;
    }
  }
  // An empty list still gives one empty slice. This keeps index 0 valid, which is where each job's
  // currentSlice starts.
  if (!current.empty() || slices.empty()) slices.push_back(std::move(current));
  return slices;
}

// Jobs are appended one by one as they pass the checks, so after a failure *jobs may already hold
// the jobs before the bad one. Callers must go by the return value.
bool LoadJobs(const std::string& path, const std::string& publicKeyPem, std::vector<Job>* jobs,
              std::string* error) {
  std::string text;
  if (!ReadFile(path, &text)) {
    *error = "cannot read jobs file " + path;
    return false;
  }
  // With exceptions turned off, a syntax error gives a discarded value. It is neither object nor
  // array, so it ends in the array error below.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_object() && doc.contains("jobs")) doc = doc["jobs"];
  if (!doc.is_array()) {
    *error = "jobs file: expected {\"jobs\": [...]} or a JSON array of jobs";
    return false;
  }
  // For "conf/jobs.json" this is "conf", and an object list "list.txt" is read from
  // "conf/list.txt". A bare file name gives an empty directory, which leaves relative paths as
  // they are.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::set<std::string> ids;
  for (size_t i = 0; i < doc.size(); ++i) {
    const json& j = doc[i];
    // Counted from 0: the second job of the file is reported as "job 1".
    const std::string where = "job " + std::to_string(i);
    if (!j.is_object()) {
      *error = where + ": not a JSON object";
      return false;
    }
    Job job;
    Reader r(j, where);
    std::string srcAk, srcSk, dstAk, dstSk, listPath;
    int64_t sliceLines = 1000;
    // The chain stops at the first member of a wrong type, so r.error() describes that one.
    const bool ok =
        r.Text("name", &job.name) && r.Text("taskId", &job.taskId) &&
        r.Int("runningStatus", &job.runningStatus) && r.Int("migrationDone", &job.migrationDone) &&
        r.Int("strategy", &job.strategy) && r.Text("srcProvider", &job.srcProvider) &&
        r.Text("srcBucket", &job.srcBucket) && r.Text("srcPrefix", &job.srcPrefix) &&
        r.Text("srcEndpoint", &job.srcEndpoint) && r.Text("srcRegion", &job.srcRegion) &&
        r.Text("urlList", &job.urlList) && r.Text("dstBucket", &job.dstBucket) &&
        r.Text("dstPrefix", &job.dstPrefix) && r.Text("dstEndpoint", &job.dstEndpoint) &&
        r.Text("dstRegion", &job.dstRegion) && r.Text("dstAcl", &job.dstAcl) &&
        r.Text("dstStorageClass", &job.dstStorageClass) &&
        r.Text("dstBucketStorageClass", &job.dstBucketStorageClass) &&
        r.Int("dailyStartTime", &job.dailyStartTime) && r.Int("dailyEndTime", &job.dailyEndTime) &&
        r.Text("srcAk", &srcAk) && r.Text("srcSk", &srcSk) && r.Text("dstAk", &dstAk) &&
        r.Text("dstSk", &dstSk) && r.Text("objectList", &listPath) &&
        r.Int("sliceLines", &sliceLines) && r.Bool("agentNamesSliceFile", &job.agentNamesSliceFile) &&
        r.Text("slicePath", &job.slicePath);
    if (!ok) {
      *error = r.error();
      return false;
    }
    // Find returns the first job with a given id, so a second one with the same id could never be
    // reached.
    if (job.taskId.empty() || !ids.insert(job.taskId).second) {
      *error = where + ": \"taskId\" must be given and unique";
      return false;
    }
    if (sliceLines < 1) {
      *error = where + ": \"sliceLines\" must be 1 or more";
      return false;
    }
    std::string list;
    // When a job has both members, "objectLines" wins and "objectList" is not read.
    if (j.contains("objectLines")) {
      if (!j["objectLines"].is_array()) {
        *error = where + ": \"objectLines\" must be an array of strings";
        return false;
      }
      for (const json& line : j["objectLines"]) {
        if (!line.is_string()) {
          *error = where + ": \"objectLines\" must be an array of strings";
          return false;
        }
        list += line.get<std::string>() + "\n";
      }
    } else if (!listPath.empty()) {
      std::filesystem::path lp(listPath);
      if (lp.is_relative()) lp = dir / lp;
      if (!ReadFile(lp.string(), &list)) {
        *error = where + ": cannot read object list " + lp.string();
        return false;
      }
    } else {
      *error = where + ": give \"objectList\" (a file) or \"objectLines\"";
      return false;
    }
    job.slices = CutSlices(list, sliceLines);
    job.totalCount = CountObjectLines(list);
    // A job without object lines is finished from the start. Update's check of the counts skips
    // jobs whose total is 0, so it would not finish them.
    job.dispatchDone = job.totalCount == 0;
    const std::pair<const std::string*, std::string*> keys[] = {{&srcAk, &job.encSrcAk},
                                                                {&srcSk, &job.encSrcSk},
                                                                {&dstAk, &job.encDstAk},
                                                                {&dstSk, &job.encDstSk}};
    // Keys left out of the job are encrypted too, as empty strings. RsaEncrypt puts its reason
    // into *error, and the job's number is then set in front of it.
    for (const auto& [plain, enc] : keys) {
      std::optional<std::string> c = RsaEncrypt(publicKeyPem, *plain, error);
      if (!c) {
        *error = where + ": " + *error;
        return false;
      }
      *enc = std::move(*c);
    }
    jobs->push_back(std::move(job));
  }
  return true;
}

// The clock is called while mu_ is held, so it must not call back into this object: the mutex is
// not recursive and the thread would block itself.
ControlPlane::ControlPlane(std::vector<Job> jobs, Options options, std::function<int64_t()> now)
    : jobs_(std::move(jobs)), options_(std::move(options)), now_(std::move(now)) {}

// SliceUrl adds the slash after the base, so pass it without one. URLs handed out before this call
// start with the path alone.
void ControlPlane::SetBaseUrl(std::string baseUrl) {
  std::lock_guard<std::mutex> lock(mu_);
  baseUrl_ = std::move(baseUrl);
}

// The caller must hold mu_. The pointer stays valid because jobs_ keeps its size after
// construction: removed jobs are only flagged, and from then on are not found here.
Job* ControlPlane::Find(const std::string& taskId) {
  for (Job& j : jobs_) {
    if (j.taskId == taskId && !j.removed) return &j;
  }
  return nullptr;
}

std::string ControlPlane::SliceFileName(const Job& job, size_t index) const {
  // A fresh URL for the same slice comes with a new name, so the agent
  // downloads it again instead of reading what an earlier try left behind.
  std::string name = EscapeElement(job.taskId) + "-slice-" + std::to_string(index);
  // Slice 2 of job "t1" is "t1-slice-2.txt" at first and "t1-slice-2-1.txt" after one fresh URL.
  if (job.freshUrls > 0) name += "-" + std::to_string(job.freshUrls);
  return name + ".txt";
}

// The fresh number of SliceFileName is left out, because Slice reads the job and index back from
// this path. With slicePath "a b/c", job "t1", index 0, a clock at 1000 and a lifetime of 3600,
// the URL ends in "/a%20b/c/t1-slice-0.txt?expires=4600".
std::string ControlPlane::SliceUrl(const Job& job, size_t index) const {
  std::string dirs;
  for (size_t from = 0; from < job.slicePath.size();) {
    // The last element has no slash behind it; min turns npos into the end of the string, and the
    // next start then lies beyond the end and stops the loop.
    const size_t slash = std::min(job.slicePath.find('/', from), job.slicePath.size());
    dirs += EscapeElement(job.slicePath.substr(from, slash - from)) + "/";
    from = slash + 1;
  }
  return baseUrl_ + "/" + dirs + EscapeElement(job.taskId) + "-slice-" + std::to_string(index) +
         ".txt?expires=" + std::to_string(now_() + options_.urlTtlSeconds);
}

// The caller must hold mu_ and have finished its changes to currentSlice and freshUrls, since the
// name and URL are built from them.
ojson ControlPlane::TaskInfoItem(Job& job) {
  // Worked out for the answer and not stored: 7 finished and 3 failed of 10 count as done.
  const bool done = job.dispatchDone || job.finishedCount + job.failedCount >= job.totalCount;
  return ojson{{"name", job.name},
               {"taskId", job.taskId},
               {"runningStatus", job.runningStatus},
               {"migrationDone", job.migrationDone},
               {"strategy", job.strategy},
               {"SrcAkEncrypt", Base64(job.encSrcAk)},
               {"SrcSkEncrypt", Base64(job.encSrcSk)},
               {"srcProvider", job.srcProvider},
               {"srcBucket", job.srcBucket},
               {"srcPrefix", job.srcPrefix},
               {"srcEndpoint", job.srcEndpoint},
               {"srcRegion", job.srcRegion},
               {"urlList", job.urlList},
               {"DstAkEncrypt", Base64(job.encDstAk)},
               {"DstSkEncrypt", Base64(job.encDstSk)},
               {"dstBucket", job.dstBucket},
               {"dstPrefix", job.dstPrefix},
               {"dstEndpoint", job.dstEndpoint},
               {"dstRegion", job.dstRegion},
               {"dstAcl", job.dstAcl},
               {"dstStorageClass", job.dstStorageClass},
               {"dstBucketStorageClass", job.dstBucketStorageClass},
               {"totalCount", job.totalCount},
               {"totalBytes", job.bytesEarlierRuns + job.bytesThisRun},
               {"finishedCount", job.finishedCount},
               {"failedCount", job.failedCount},
               {"listFileSliceUrl", SliceUrl(job, job.currentSlice)},
               {"listFileSliceName",
                job.agentNamesSliceFile ? std::string() : SliceFileName(job, job.currentSlice)},
               {"listFileSliceIndex", job.currentSlice},
               {"offset", job.offset},
               {"dispatchDone", done},
               {"dailyStartTime", job.dailyStartTime},
               {"dailyEndTime", job.dailyEndTime}};
}

// An unknown token gives no jobs, while a token with an empty id set gives every job that is not
// removed. The caller must hold mu_ for as long as it uses the pointers.
std::vector<Job*> ControlPlane::JobsFor(const std::string& token) {
  std::vector<Job*> out;
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return out;
  for (Job& j : jobs_) {
    if (!j.removed && (it->second.empty() || it->second.count(j.taskId))) out.push_back(&j);
  }
  return out;
}

// Opens a new agent run. The answer carries a token even when no job matches, and a missing or
// empty "taskIdList" asks for every job.
ojson ControlPlane::Initialize(const json& body) {
  std::lock_guard<std::mutex> lock(mu_);
  ++initializations_;
  std::set<std::string> wanted;
  if (body.is_object() && body.contains("taskIdList") && body["taskIdList"].is_array()) {
    for (const json& id : body["taskIdList"]) {
      if (id.is_string()) wanted.insert(id.get<std::string>());
    }
  }
  const std::string token = NewToken();
  // The token must be stored before the loop below, because JobsFor looks up the wanted ids under
  // it.
  tokens_[token] = wanted;
  issuedTokens_.push_back(token);
  ojson result = ojson::array();
  for (Job* j : JobsFor(token)) {
    // The agent starts the job afresh: its byte count restarts, and it reads
    // the current slice from the recorded offset under a name of its own.
    j->bytesEarlierRuns += j->bytesThisRun;
    // With 500 bytes from earlier runs and 200 from the last one, the sums become 700 and 0. The
    // reported total stays 700 and does not drop when the new run counts from zero.
    j->bytesThisRun = 0;
    // The new run is told the current slice in this answer, so its "slice done" means that slice
    // and must move on instead of being taken for a repeat.
    j->switchUnconfirmed = false;
    // The first hand-out keeps the plain name; a later run gets a numbered one.
    if (j->nameGiven) ++j->freshUrls;
    j->nameGiven = true;
    result.push_back(TaskInfoItem(*j));
  }
  const bool none = result.empty();
  return ojson{{"message", none ? "there are no tasks for this agent" : "success"},
               {"statusCode", none ? kStatusNoTasks : kStatusOK},
               {"result", result},
               {"totalCount", result.size()},
               {"agentToken", token}};
}

// Shows the jobs as they stand: no byte count, offset or fresh number changes. An unknown token
// and a known token without jobs get different status codes.
ojson ControlPlane::ListTask(const std::string& agentToken) {
  std::lock_guard<std::mutex> lock(mu_);
  ++listTasks_;
  if (tokens_.count(agentToken) == 0) {
    return ojson{{"message", "the agent token has expired"},
                 {"statusCode", kStatusTokenExpire},
                 {"result", ojson::array()},
                 {"totalCount", 0}};
  }
  ojson result = ojson::array();
  for (Job* j : JobsFor(agentToken)) {
    // The name is now known to the agent, so a later Initialize must choose another.
    j->nameGiven = true;
    result.push_back(TaskInfoItem(*j));
  }
  const bool none = result.empty();
  return ojson{{"message", none ? "there are no tasks for this agent" : "success"},
               {"statusCode", none ? kStatusNoTasks : kStatusOK},
               {"result", result},
               {"totalCount", result.size()}};
}

// For each reported job the numbers are stored first, then the slice switch or URL renewal is
// decided, and the answer is built last from the new state. Answers follow the order of the
// reports, and a job that is not found does not stop the others.
ojson ControlPlane::Update(const json& body) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string token = body.value("agentToken", std::string());
  if (tokens_.count(token) == 0) {
    return ojson{{"message", "the agent token has expired"},
                 {"statusCode", kStatusTokenExpire},
                 {"result", ojson::array()},
                 {"totalCount", 0}};
  }
  ojson result = ojson::array();
  const json items = body.contains("taskUpdateInfo") && body["taskUpdateInfo"].is_array()
                         ? body["taskUpdateInfo"]
                         : json::array();
  for (const json& item : items) {
    if (!item.is_object()) continue;
    const std::string id = item.value("taskId", std::string());
    // Filled in as the answer for an unknown job; the code below overwrites it for a known one.
    ojson answer = {{"name", item.value("name", std::string())},
                    {"taskId", id},
                    {"dispatchDone", false},
                    {"nextSliceFileName", ""},
                    {"nextSliceFileUrl", ""},
                    {"nextUrlValid", false},
                    {"statusCode", kStatusNoTasks}};
    Job* job = Find(id);
    if (job == nullptr) {
      result.push_back(answer);
      continue;
    }
    ++job->updates;
    const bool sliceDone = item.value("sliceDispatchDone", false);
    // Counts are totals that replace the old ones, and a missing count keeps the old value. The
    // two done flags differ: when missing they count as false.
    job->finishedCount = item.value("finishedCount", job->finishedCount);
    job->failedCount = item.value("failedCount", job->failedCount);
    job->bytesThisRun = item.value("totalBytes", job->bytesThisRun);
    job->agentDispatchDone = item.value("dispatchDone", false);
    job->sliceDispatchDone = sliceDone;
    if (item.contains("failedTasks") && item["failedTasks"].is_array()) {
      for (const json& f : item["failedTasks"]) {
        if (!f.is_object()) continue;
        // Failures are added to those of earlier reports.
        job->failedObjects.push_back({f.value("objectName", std::string()),
                                      f.value("size", int64_t{0}),
                                      f.value("storageClass", std::string()),
                                      f.value("errInfo", std::string())});
      }
    }
    // An agent that has not applied the last switch yet (its answer was
    // lost) repeats "slice done" for the slice before: it gets the same
    // next slice again, and its offset belongs to that earlier slice.
    const bool repeated = sliceDone && job->switchUnconfirmed;
    if (!repeated) job->offset = item.value("offset", job->offset);
    // A report without "slice done" shows that the agent is working on the slice it was given.
    // Example with three slices: done moves from 0 to 1, a second done gets 1 again, a plain
    // progress report confirms it, and the next done moves to 2.
    if (!sliceDone) job->switchUnconfirmed = false;

    bool give = false;
    if (repeated) {
      give = true;
    } else if (sliceDone && !job->dispatchDone) {
      // With three slices, index 1 moves on to 2, while index 2 has no successor and ends the job.
      if (job->currentSlice + 1 < job->slices.size()) {
        ++job->currentSlice;
        // The offset just stored belongs to the finished slice, so it is reset for the new one.
        // The fresh number restarts too, which gives the new slice its plain name.
        job->offset = 0;
        job->freshUrls = 0;
        job->nameGiven = true;
        job->switchUnconfirmed = true;
        give = true;
      } else {
        job->dispatchDone = true;
      }
    } else if (!sliceDone && item.value("needUpdateListUrl", false) && !job->dispatchDone) {
      // The renewed URL is for the same slice and the offset is kept. The raised number gives the
      // file a new name, and SliceUrl sets a new expiry time.
      ++job->freshUrls;
      give = true;
    }
    // The counts can end a job before its last slice is reported done. Once set, dispatchDone is
    // not cleared again, not even by Initialize.
    if (job->totalCount > 0 && job->finishedCount + job->failedCount >= job->totalCount) {
      job->dispatchDone = true;
    }
    // Read only after both places that can finish the job, so the agent learns of it in this very
    // answer.
    answer["dispatchDone"] = job->dispatchDone;
    if (give) {
      // The name is sent here even for jobs with agentNamesSliceFile, unlike in TaskInfoItem.
      answer["nextSliceFileName"] = SliceFileName(*job, job->currentSlice);
      answer["nextSliceFileUrl"] = SliceUrl(*job, job->currentSlice);
      answer["nextUrlValid"] = true;
    }
    answer["statusCode"] = kStatusOK;
    result.push_back(answer);
  }
  return ojson{{"message", "success"},
               {"statusCode", kStatusOK},
               {"result", result},
               {"totalCount", result.size()}};
}

// Forgets the token but leaves the jobs alone, so a later Initialize goes on from their progress.
// A second call with the same token gets the expired status and is not counted.
ojson ControlPlane::Quit(const json& body) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string token = body.is_object() ? body.value("agentToken", std::string()) : "";
  if (tokens_.erase(token) == 0) {
    return ojson{{"message", "the agent token has expired"}, {"statusCode", kStatusTokenExpire}};
  }
  ++quits_;
  return ojson{{"message", "success"}, {"statusCode", kStatusOK}};
}

// Takes apart what SliceUrl built: "t1-slice-2.txt" gives job "t1" and index 2. The name comes
// without the slicePath elements and with its escapes decoded, as the id is compared with taskId
// directly. Every slice of a job can be fetched, not only the current one.
int ControlPlane::Slice(const std::string& fileName, int64_t expires, std::string* body) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string suffix = ".txt";
  const std::string marker = "-slice-";
  // The length test comes first so that the subtraction cannot wrap below zero.
  if (fileName.size() <= suffix.size() ||
      fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return 404;
  }
  const std::string stem = fileName.substr(0, fileName.size() - suffix.size());
  // The last marker counts, since an id may contain one itself: "a-slice-b-slice-3" is slice 3 of
  // "a-slice-b".
  const size_t at = stem.rfind(marker);
  if (at == std::string::npos) return 404;
  const std::string digits = stem.substr(at + marker.size());
  // At most nine digits keep the value below 1000000000, so stoul further down cannot overflow and
  // throw.
  if (digits.empty() || digits.size() > 9) return 404;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 404;
  }
  Job* job = Find(stem.substr(0, at));
  const size_t index = std::stoul(digits);
  if (job == nullptr || index >= job->slices.size()) return 404;
  // A URL is still good in the very second it expires. Unknown names were answered with 404 before
  // this, whatever their expiry time.
  if (expires < now_()) return 403;
  *body = job->slices[index];
  return 200;
}

// The tokens are counted before they are cleared. Agents then get the expired status until they
// call Initialize again; job progress and issuedTokens_ stay.
void ControlPlane::ExpireTokens() {
  std::lock_guard<std::mutex> lock(mu_);
  tokensExpired_ += static_cast<int64_t>(tokens_.size());
  tokens_.clear();
}

// The job is only flagged, so Status goes on listing it. A second call returns false because Find
// skips removed jobs.
bool ControlPlane::RemoveJob(const std::string& taskId) {
  std::lock_guard<std::mutex> lock(mu_);
  Job* j = Find(taskId);
  if (j == nullptr) return false;
  j->removed = true;
  return true;
}

// Update's answers do not carry this value; an agent sees it in its next ListTask or Initialize
// answer.
bool ControlPlane::SetRunningStatus(const std::string& taskId, int64_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  Job* j = Find(taskId);
  if (j == nullptr) return false;
  j->runningStatus = status;
  return true;
}

// Everything is read under one lock, so the numbers belong to the same moment. Removed jobs are
// included, and dispatchDone is the stored flag, not the value TaskInfoItem works out from the
// counts.
ojson ControlPlane::Status() {
  std::lock_guard<std::mutex> lock(mu_);
  ojson jobs = ojson::array();
  for (const Job& j : jobs_) {
    ojson failed = ojson::array();
    for (const FailedObject& f : j.failedObjects) {
      failed.push_back({{"objectName", f.objectName},
                        {"size", f.size},
                        {"storageClass", f.storageClass},
                        {"errInfo", f.errInfo}});
    }
    jobs.push_back({{"taskId", j.taskId},
                    {"name", j.name},
                    {"removed", j.removed},
                    {"runningStatus", j.runningStatus},
                    {"totalCount", j.totalCount},
                    {"finishedCount", j.finishedCount},
                    {"failedCount", j.failedCount},
                    {"totalBytes", j.bytesEarlierRuns + j.bytesThisRun},
                    {"sliceCount", j.slices.size()},
                    {"currentSlice", j.currentSlice},
                    {"offset", j.offset},
                    {"sliceDispatchDone", j.sliceDispatchDone},
                    {"agentDispatchDone", j.agentDispatchDone},
                    {"dispatchDone", j.dispatchDone},
                    {"failedObjects", failed},
                    {"updates", j.updates}});
  }
  // The counters differ in what they include: listTasks also counts calls with an unknown token,
  // while quits counts only those that ended a live one. activeTokens leaves out tokens that
  // expired or quit; issuedTokens keeps them.
  return ojson{{"jobs", jobs},
               {"initializations", initializations_},
               {"listTasks", listTasks_},
               {"activeTokens", tokens_.size()},
               {"issuedTokens", issuedTokens_},
               {"tokensExpired", tokensExpired_},
               {"quits", quits_},
               {"quitCalled", quits_ > 0}};
}

}  // namespace control_plane_emulator
