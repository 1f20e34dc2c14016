// The control-plane client: JSON forms of the records and the four signed
// calls. Each record is described once by a Visit function that lists its
// members in wire order; a Writer walks it to produce JSON, a Reader walks it
// to fill the record from a decoded answer.
//
// Threads: the free functions keep no state; AgentClient is immutable after
// construction and serves any number of callers at once.
#include "agent/agent_client.h"

#include <concepts>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/type_defs.h"
#include "utils/crypto_util/crypto_util.h"
#include "utils/fmt.h"
#include "utils/strings.h"
#include "ziv_sdk/services/lum/api/api.h"

namespace tarn::agent {

// Converts control-plane records to and from JSON and carries them over signed requests.
// MarshalJSON runs a record through Visit with a Writer and dumps the result; UnmarshalJSON parses
// text and hands it to FromJson, which runs the same Visit with a Reader. The client methods
// marshal their body, send it through call, and pass the parsed answer to Decoded, which enters at
// FromJson because no text is left to parse. Nested records recurse with a fresh Writer or Reader,
// and all Readers of one decoding share a single Status, so the first failure ends it.
std::string AgentStatusName(int64_t code) {
  return common::NameOf(common::AgentStatusMap, code);
}

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// ---- Record descriptions: members in wire order with their keys. ----
// R is the record type, const when writing. A list names the most records
// an answer may hold in it; a longer one is refused, not read.

constexpr size_t kMaxJobs = kMaxListRecords;
// This cap holds for each job's list separately, not for the sum over the jobs of one request.
constexpr size_t kMaxFailedObjects = kMaxFailedRecords;

// Removing const lets one Visit serve both directions: the Writer passes a const record, the
// Reader a mutable one. The constraint also keeps the Visit overloads apart, since their parameter
// lists are otherwise identical.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// A member added to the struct but not listed here is silently dropped in both directions. The
// order of these lines is the order of the JSON text, and the spelling of a key, capitals
// included, is what gets written. Members passed to Bytes hold raw bytes in memory and Base64 in
// JSON.
template <typename V, typename R>
  requires RecordOf<R, TaskInfoItem>
void Visit(V& v, R& r) {
  v.Text("name", r.Name);
  v.Text("taskId", r.TaskID);
  v.Int("runningStatus", r.RunningStatus);
  v.Int("migrationDone", r.MigrationDone);
  v.Int("strategy", r.Strategy);
  v.Bytes("SrcAkEncrypt", r.SrcAkEncrypt);
  v.Bytes("SrcSkEncrypt", r.SrcSkEncrypt);
  v.Text("srcProvider", r.SrcProvider);
  v.Text("srcBucket", r.SrcBucket);
  v.Text("srcPrefix", r.SrcPrefix);
  v.Text("srcEndpoint", r.SrcEndpoint);
  v.Text("srcRegion", r.SrcRegion);
  v.Text("urlList", r.URLList);
  v.Bytes("DstAkEncrypt", r.DstAkEncrypt);
  v.Bytes("DstSkEncrypt", r.DstSkEncrypt);
  v.Text("dstBucket", r.DstBucket);
  v.Text("dstPrefix", r.DstPrefix);
  v.Text("dstEndpoint", r.DstEndpoint);
  v.Text("dstRegion", r.DstRegion);
  v.Text("dstAcl", r.DstAcl);
  v.Text("dstStorageClass", r.DstStorageClass);
  v.Text("dstBucketStorageClass", r.DstBucketStorageClass);
  v.Int("totalCount", r.TotalCount);
  v.Int("totalBytes", r.TotalBytes);
  v.Int("finishedCount", r.FinishedCount);
  v.Int("failedCount", r.FailedCount);
  v.Text("listFileSliceUrl", r.ListFileSliceURL);
  v.Text("listFileSliceName", r.ListFileSliceName);
  v.Int("listFileSliceIndex", r.ListFileSliceIndex);
  v.Int("offset", r.Offset);
  v.Bool("dispatchDone", r.DispatchDone);
  v.Int("dailyStartTime", r.DailyStartTime);
  v.Int("dailyEndTime", r.DailyEndTime);
}

// An id that is null in the list reads as an empty string, so the ids after it keep their
// positions.
template <typename V, typename R>
  requires RecordOf<R, AgentInitializationConfig>
void Visit(V& v, R& r) {
  v.TextList("taskIdList", r.TaskIDList, kMaxJobs);
}

// Each element of result is read through the TaskInfoItem overload, so an error inside one is
// named by position, such as "result[2].offset".
template <typename V, typename R>
  requires RecordOf<R, AgentInitResBody>
void Visit(V& v, R& r) {
  v.Text("message", r.Message);
  v.Int("statusCode", r.StatusCode);
  v.List("result", r.Result, kMaxJobs);
  v.Int("totalCount", r.TotalCount);
  v.Text("agentToken", r.AgentToken);
}

template <typename V, typename R>
  requires RecordOf<R, AgentListTaskResBody>
void Visit(V& v, R& r) {
  v.Text("message", r.Message);
  v.Int("statusCode", r.StatusCode);
  v.List("result", r.Result, kMaxJobs);
  v.Int("totalCount", r.TotalCount);
}

// ObjectName goes through Text, not Bytes, so a name that is not valid UTF-8 reaches the control
// plane with its bad bytes replaced.
template <typename V, typename R>
  requires RecordOf<R, FailedTaskItem>
void Visit(V& v, R& r) {
  v.Text("objectName", r.ObjectName);
  v.Int("size", r.Size);
  v.Text("storageClass", r.StorageClass);
  v.Text("errInfo", r.ErrInfo);
}

// This item sits between two list levels: it is an element of taskUpdateInfo and holds failedTasks
// itself, so a path can read "taskUpdateInfo[0].failedTasks[3].size".
template <typename V, typename R>
  requires RecordOf<R, UpdateTaskReqItem>
void Visit(V& v, R& r) {
  v.Text("name", r.Name);
  v.Text("taskId", r.TaskID);
  v.Int("finishedCount", r.FinishedCount);
  v.Int("failedCount", r.FailedCount);
  v.Int("totalBytes", r.TotalBytes);
  v.Int("offset", r.Offset);
  v.Bool("sliceDispatchDone", r.SliceDispatchDone);
  v.Bool("dispatchDone", r.DispatchDone);
  v.Bool("needUpdateListUrl", r.NeedUpdateListUrl);
  v.List("failedTasks", r.FailedTasks, kMaxFailedObjects);
}

template <typename V, typename R>
  requires RecordOf<R, AgentUpdateReqConfig>
void Visit(V& v, R& r) {
  v.List("taskUpdateInfo", r.TaskUpdateInfo, kMaxJobs);
  v.Text("agentToken", r.AgentToken);
}

// StatusCode is 64 bits wide here but 32 in the enclosing answer, and the field's type sets the
// accepted range: 3000000000 is read here and refused there.
template <typename V, typename R>
  requires RecordOf<R, UpdateResItem>
void Visit(V& v, R& r) {
  v.Text("name", r.Name);
  v.Text("taskId", r.TaskID);
  v.Bool("dispatchDone", r.DispatchDone);
  v.Text("nextSliceFileName", r.NextSliceFileName);
  v.Text("nextSliceFileUrl", r.NextSliceFileUrl);
  v.Bool("nextUrlValid", r.NextUrlValid);
  v.Int("statusCode", r.StatusCode);
}

template <typename V, typename R>
  requires RecordOf<R, AgentUpdateResBody>
void Visit(V& v, R& r) {
  v.Text("message", r.Message);
  v.Int("statusCode", r.StatusCode);
  v.List("result", r.Result, kMaxJobs);
  v.Int("totalCount", r.TotalCount);
}

template <typename V, typename R>
  requires RecordOf<R, AgentQuitReqConfig>
void Visit(V& v, R& r) {
  v.Text("agentToken", r.AgentToken);
}

// ---- Writing: every member, in order; empty lists as []. ----

class Writer {
 public:
  // The ordered form keeps members as they were inserted; plain json would sort them by key and
  // lose the wire order.
  ojson out = ojson::object();

  void Text(const char* key, const std::string& v) { out[key] = v; }
  // Both integer widths are widened to int64_t, which holds any int32_t value unchanged.
  template <typename I>
  void Int(const char* key, const I& v) {
    out[key] = static_cast<int64_t>(v);
  }
  void Bool(const char* key, const bool& v) { out[key] = v; }
  // Encrypted keys are arbitrary bytes. Written as text, any invalid UTF-8 in them would be
  // replaced in Marshal and the key destroyed.
  void Bytes(const char* key, const std::string& v) { out[key] = crypto_util::Base64Encode(v); }
  // The limit is part of the signature only so that Visit can call Writer and Reader alike.
  // Writing does not apply it, so a longer list is written in full.
  void TextList(const char* key, const std::vector<std::string>& v, size_t /*max*/) {
    ojson a = ojson::array();
    for (const auto& s : v) a.push_back(s);
    out[key] = std::move(a);
  }
  template <typename T>
  void List(const char* key, const std::vector<T>& v, size_t /*max*/) {
    ojson a = ojson::array();
    for (const auto& item : v) {
      // Every element needs its own Writer, because the members go into out and a shared one would
      // overwrite the previous record.
      Writer w;
      Visit(w, item);
      a.push_back(std::move(w.out));
    }
    out[key] = std::move(a);
  }
};

template <typename T>
std::string Marshal(const T& v) {
  Writer w;
  Visit(w, v);
  // Invalid UTF-8 in a text (an object name, say) becomes U+FFFD instead of
  // failing the whole request.
  return w.out.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// ---- Reading: members matched without regard to case. ----

class Reader {
 public:
  // The object must outlive this Reader, since members_ points into it, and it must be a JSON
  // object; FromJson and List check that first. Iteration follows sorted key order, not text
  // order, so of "Name" and "name" the latter wins, as capitals sort first.
  Reader(const json& object, std::string path, Status* err) : path_(std::move(path)), err_(err) {
    for (const auto& [k, v] : object.items()) members_[ToLower(k)] = &v;  // the last one wins
  }

  void Text(const char* key, std::string& f) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(key, "a string", *v);
    f = v->get_ref<const std::string&>();
  }
  // Takes the range from the field's type. Fractions and exponent forms such as 1.0 or 1e3 are
  // parsed as floating point and refused, even when their value is whole.
  template <typename I>
  void Int(const char* key, I& f) {
    const json* v = Find(key);
    if (v == nullptr) return;
    const char* want = sizeof(I) == 4 ? "a 32-bit integer" : "a 64-bit integer";
    using Lim = std::numeric_limits<I>;
    // This test must come first, because is_number_integer is also true for unsigned values.
    // Reading 9223372036854775808 as int64_t would wrap to a negative number; here it exceeds the
    // maximum and is refused. For a 32-bit field, 2147483648 fails the same way, one above
    // 2147483647.
    if (v->is_number_unsigned()) {
      uint64_t n = v->get<uint64_t>();
      if (n > static_cast<uint64_t>(Lim::max())) return Fail(key, want, *v);
      f = static_cast<I>(n);
    } else if (v->is_number_integer()) {
      // The parser stores negative numbers as signed, so -5 arrives here, and the lower bound
      // matters for 32-bit fields: -2147483649 is refused.
      int64_t n = v->get<int64_t>();
      if (n < static_cast<int64_t>(Lim::min()) || n > static_cast<int64_t>(Lim::max())) {
        return Fail(key, want, *v);
      }
      f = static_cast<I>(n);
    } else {
      Fail(key, want, *v);
    }
  }
  void Bool(const char* key, bool& f) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Fail(key, "true or false", *v);
    f = v->get<bool>();
  }
  // The field is assigned after the whole text has decoded, so invalid Base64 leaves it untouched.
  // The error names the member without quoting its content.
  void Bytes(const char* key, std::string& f) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(key, "a Base64 string", *v);
    std::optional<std::string> bytes = crypto_util::Base64Decode(v->get_ref<const std::string&>());
    if (!bytes) {
      *err_ = Status::Errorf("cannot decode member %q: invalid Base64", Path(key));
      return;
    }
    f = std::move(*bytes);
  }
  void TextList(const char* key, std::vector<std::string>& f, size_t max) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(key, "a list", *v);
    // The length is checked before the old content is cleared and before any element is copied.
    if (!Within(key, *v, max)) return;
    f.clear();
    for (size_t i = 0; i < v->size(); ++i) {
      const json& e = (*v)[i];
      if (!e.is_null() && !e.is_string()) return Fail(Sprintf("%s[%d]", key, i), "a string", e);
      f.push_back(e.is_null() ? std::string() : e.get_ref<const std::string&>());
    }
  }
  // Records are made one at a time as they are read, never a whole array of
  // them ahead from what the answer claims.
  template <typename T>
  void List(const char* key, std::vector<T>& f, size_t max) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(key, "a list", *v);
    if (!Within(key, *v, max)) return;
    f.clear();
    for (size_t i = 0; i < v->size(); ++i) {
      const json& e = (*v)[i];
      std::string at = Sprintf("%s[%d]", key, i);
      if (!e.is_null() && !e.is_object()) return Fail(at, "an object", e);
      T record{};
      if (!e.is_null()) {
        // The sub-reader gets the full path so far and the same Status, so a failure deep inside
        // is visible here and stops the loop.
        Reader sub(e, Path(at), err_);
        Visit(sub, record);
        if (!err_->ok()) return;
      }
      f.push_back(std::move(record));
    }
  }

 private:
  // The member for key, or null when it is absent, JSON null (both leave the
  // field as it is) or an earlier member already failed.
  const json* Find(const char* key) const {
    // After a failure every later member looks absent. Visit still runs to its end but changes
    // nothing, and the first error is the one reported.
    if (!err_->ok()) return nullptr;
    auto it = members_.find(ToLower(key));
    if (it == members_.end() || it->second->is_null()) return nullptr;
    return it->second;
  }
  bool Within(const char* key, const json& list, size_t max) {
    if (list.size() <= max) return true;
    *err_ = Status::Errorf("cannot decode member %q: a list of %d records, more than the %d accepted",
                           Path(key), static_cast<int64_t>(list.size()), static_cast<int64_t>(max));
    return false;
  }
  // Joins nested names with dots: path "result[2]" and key "offset" give "result[2].offset". At
  // the top level the path is empty and the key stands alone.
  std::string Path(const std::string& key) const {
    return path_.empty() ? key : path_ + "." + key;
  }
  // Numbers are quoted because their value is often the reason for the refusal, as with one out of
  // range. Other values appear by type name alone, which keeps long or secret texts out of the
  // message.
  void Fail(const std::string& key, const char* want, const json& got) {
    std::string what = got.type_name();
    if (got.is_number()) what = "the number " + got.dump();
    *err_ = Status::Errorf("cannot decode member %q: expected %s, got %s", Path(key), want, what);
  }

  std::string path_;
  Status* err_;
  std::unordered_map<std::string, const json*> members_;
};

// Decodes into a local record and moves it to out at the end, so a failure leaves the caller's
// record as it was. A JSON null at the top counts as success and yields a zero record.
template <typename T>
Status FromJson(const json& j, T* out, const char* what) {
  T value{};
  if (!j.is_null()) {
    if (!j.is_object()) {
      return Status::Errorf("cannot decode %s: expected a JSON object, got %s", what,
                            j.type_name());
    }
    Status err;
    Reader r(j, "", &err);
    Visit(r, value);
    if (!err.ok()) return Status::Errorf("cannot decode %s: %s", what, err.message());
  }
  *out = std::move(value);
  return Status::OK();
}

// json::parse throws on malformed text, on trailing content and on invalid UTF-8; the catch turns
// that into a Status. The parsed document is a temporary that lives until FromJson returns, which
// covers the Reader's pointers into it.
template <typename T>
Status Unmarshal(std::string_view text, T* out, const char* what) {
  try {
    return FromJson(json::parse(text), out, what);
  } catch (const std::exception& e) {
    return Status::Errorf("cannot decode %s: %s", what, e.what());
  }
}

}  // namespace

std::string MarshalJSON(const AgentInitializationConfig& v) { return Marshal(v); }
std::string MarshalJSON(const AgentUpdateReqConfig& v) { return Marshal(v); }
std::string MarshalJSON(const AgentQuitReqConfig& v) { return Marshal(v); }
std::string MarshalJSON(const TaskInfoItem& v) { return Marshal(v); }
std::string MarshalJSON(const AgentInitResBody& v) { return Marshal(v); }
std::string MarshalJSON(const AgentListTaskResBody& v) { return Marshal(v); }
std::string MarshalJSON(const AgentUpdateResBody& v) { return Marshal(v); }

// The record name passed along serves only as the opening of the error text.
Status UnmarshalJSON(std::string_view text, AgentInitResBody* out) {
  return Unmarshal(text, out, "AgentInitResBody");
}
Status UnmarshalJSON(std::string_view text, AgentListTaskResBody* out) {
  return Unmarshal(text, out, "AgentListTaskResBody");
}
Status UnmarshalJSON(std::string_view text, AgentUpdateResBody* out) {
  return Unmarshal(text, out, "AgentUpdateResBody");
}
Status UnmarshalJSON(std::string_view text, AgentUpdateReqConfig* out) {
  return Unmarshal(text, out, "AgentUpdateReqConfig");
}
Status UnmarshalJSON(std::string_view text, TaskInfoItem* out) {
  return Unmarshal(text, out, "TaskInfoItem");
}
Status UnmarshalJSON(std::string_view text, AgentInitializationConfig* out) {
  return Unmarshal(text, out, "AgentInitializationConfig");
}
Status UnmarshalJSON(std::string_view text, AgentQuitReqConfig* out) {
  return Unmarshal(text, out, "AgentQuitReqConfig");
}

// ---- The client. ----

AgentClient::AgentClient(ziv::ZivClientConfiguration config, std::string path,
                         ziv::http::HttpTransport* transport, Clock& clock)
    : client_(std::move(config), transport, clock), path_(std::move(path)) {}

// Works on locals plus the two members it reads, which lets concurrent callers share one client. A
// failed send returns before the answer is touched. With out set, a body that does not parse is
// also returned as an error.
ziv::ZivError AgentClient::call(const char* method, std::map<std::string, std::string> params,
                                const std::string* body, nlohmann::json* out) const {
  ziv::ZivRequest req;
  req.SetMethod(method);
  req.SetUri(path_);
  req.SetParams(std::move(params));
  if (body != nullptr) {
    req.SetBody(ziv::NewBodyFromBytes(*body));
    req.SetHeader("Content-Type", "application/json;charset=utf-8");
  }
  ziv::ZivResponse resp;
  ziv::ZivError err = ziv::lum::SendRequest(client_, req, resp);
  if (!err.ok()) return err;
  if (out != nullptr) return resp.ParseJsonBody(out);
  // Nobody reads this body, so it has to be closed here.
  resp.Body()->Close();
  return ziv::ZivError();
}

namespace {

// The send error is checked first, as j holds no answer in that case. The record's own StatusCode
// is not examined: an answer reporting a refusal still comes back as a successful Result, and the
// caller must check it.
template <typename T>
Result<T> Decoded(const ziv::ZivError& err, const json& j, const char* what) {
  if (!err.ok()) return Status::Error(err.ToString());
  T out;
  if (Status s = FromJson(j, &out, what); !s.ok()) return s;
  return out;
}

}  // namespace

Result<AgentInitResBody> AgentClient::agentInitialization(const AgentInitializationConfig& body) {
  const std::string bytes = MarshalJSON(body);
  json j;
  ziv::ZivError err = call("POST", {{"initialization", ""}}, &bytes, &j);
  return Decoded<AgentInitResBody>(err, j, "AgentInitResBody");
}

// The token travels as a query parameter, since this call has no body.
Result<AgentListTaskResBody> AgentClient::agentListTask(const std::string& agentToken) {
  json j;
  ziv::ZivError err = call("GET", {{"listTask", ""}, {"agentToken", agentToken}}, nullptr, &j);
  return Decoded<AgentListTaskResBody>(err, j, "AgentListTaskResBody");
}

Result<AgentUpdateResBody> AgentClient::agentUpdataTask(const AgentUpdateReqConfig& body) {
  const std::string bytes = MarshalJSON(body);
  json j;
  ziv::ZivError err = call("PUT", {{"update", ""}}, &bytes, &j);
  return Decoded<AgentUpdateResBody>(err, j, "AgentUpdateResBody");
}

Status AgentClient::agentQuitTask(const AgentQuitReqConfig& body) {
  const std::string bytes = MarshalJSON(body);
  // The quit has no answer record: its body is closed unread.
  ziv::ZivError err = call("PUT", {{"quit", ""}}, &bytes, nullptr);
  if (!err.ok()) return Status::Error(err.ToString());
  return Status::OK();
}

// Keys are checked in order, so when both are empty the access key is the one reported. The
// endpoint is passed on unchecked.
Result<std::unique_ptr<AgentClient>> NewClientWithConfig(
    const ziv::lum::LumClientConfiguration& config, std::string path,
    ziv::http::HttpTransport* transport, Clock& clock) {
  if (config.Ak.empty()) return Status::Error("accessKeyId should not be empty");
  if (config.Sk.empty()) return Status::Error("secretKey should not be empty");
  ziv::ZivClientConfiguration cfg;
  cfg.Endpoint = config.Endpoint;
  cfg.Credentials =
      std::make_shared<const ziv::ZivCredentials>(ziv::ZivCredentials{config.Ak, config.Sk, ""});
  cfg.Region = "bj";
  cfg.UserAgent = ziv::AGENT_USER_AGENT();
  auto sign = std::make_shared<ziv::SignOptions>();
  sign->HeadersToSign = ziv::DEFAULT_HEADERS_TO_SIGN();
  sign->Timestamp = 0;
  sign->ExpireSeconds = 1800;
  cfg.SignOption = std::move(sign);
  cfg.Retry = ziv::DEFAULT_RETRY_POLICY();
  // 1200000 ms is 20 minutes.
  cfg.ConnectionTimeoutInMillis = 1200000;
  // The control-plane client follows redirects; in the agent role it is the
  // first client of the process, so this fixes the process-wide policy.
  cfg.RedirectDisabled = false;
  return std::make_unique<AgentClient>(std::move(cfg), std::move(path), transport, clock);
}

}  // namespace tarn::agent
