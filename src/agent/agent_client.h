// The agent's client of the control plane: the records that cross the wire,
// their JSON forms, and the four calls (initialization, task list, update,
// quit) signed like every call to the service.
//
// Threads: the records are plain values. One AgentClient serves the generator
// loop, the update loop and the shutdown path at once; it holds no per-call
// state.
#ifndef TARN_AGENT_AGENT_CLIENT_H_
#define TARN_AGENT_AGENT_CLIENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"
#include "utils/status.h"
#include "ziv_sdk/http/http.h"
#include "ziv_sdk/services/lum/client.h"
#include "ziv_sdk/ziv/client.h"
#include "ziv_sdk/ziv/error.h"

namespace tarn::agent {

// The name of an agent status code ("statusCode") from common::AgentStatusMap
// (the codes are common::AGENT_STATUS_OK ... AGENT_TOKEN_EXPIRE), or "" for a
// code not in the table.
std::string AgentStatusName(int64_t code);

// The most records a decoded list may hold: jobs (and job ids, update items)
// in one answer or request, and failed objects in one job's update item. A
// longer list fails the decoding.
inline constexpr size_t kMaxListRecords = 10000;
inline constexpr size_t kMaxFailedRecords = 100000;

// One migration job as the control plane describes it. The ...Encrypt
// members are raw bytes (Base64 on the wire).
struct TaskInfoItem {
  std::string Name;
  std::string TaskID;
  int64_t RunningStatus = 0;
  int64_t MigrationDone = 0;
  int32_t Strategy = 0;
  std::string SrcAkEncrypt;
  std::string SrcSkEncrypt;
  std::string SrcProvider;
  std::string SrcBucket;
  std::string SrcPrefix;
  std::string SrcEndpoint;
  std::string SrcRegion;
  std::string URLList;
  std::string DstAkEncrypt;
  std::string DstSkEncrypt;
  std::string DstBucket;
  std::string DstPrefix;
  std::string DstEndpoint;
  std::string DstRegion;
  std::string DstAcl;
  std::string DstStorageClass;
  std::string DstBucketStorageClass;
  int64_t TotalCount = 0;
  int64_t TotalBytes = 0;
  int64_t FinishedCount = 0;
  int64_t FailedCount = 0;
  std::string ListFileSliceURL;
  std::string ListFileSliceName;
  int64_t ListFileSliceIndex = 0;
  int64_t Offset = 0;
  bool DispatchDone = false;
  int64_t DailyStartTime = 0;
  int64_t DailyEndTime = 0;
};

struct AgentInitializationConfig {
  std::vector<std::string> TaskIDList;
};

struct AgentInitResBody {
  std::string Message;
  int32_t StatusCode = 0;
  std::vector<TaskInfoItem> Result;
  int64_t TotalCount = 0;
  std::string AgentToken;
};

struct AgentListTaskResBody {
  std::string Message;
  int32_t StatusCode = 0;
  std::vector<TaskInfoItem> Result;
  int64_t TotalCount = 0;
};

struct FailedTaskItem {
  std::string ObjectName;
  int64_t Size = 0;
  std::string StorageClass;
  std::string ErrInfo;
};

struct UpdateTaskReqItem {
  std::string Name;
  std::string TaskID;
  int64_t FinishedCount = 0;
  int64_t FailedCount = 0;
  int64_t TotalBytes = 0;
  int64_t Offset = 0;
  bool SliceDispatchDone = false;
  bool DispatchDone = false;
  bool NeedUpdateListUrl = false;
  std::vector<FailedTaskItem> FailedTasks;
};

struct AgentUpdateReqConfig {
  std::vector<UpdateTaskReqItem> TaskUpdateInfo;
  std::string AgentToken;
};

struct UpdateResItem {
  std::string Name;
  std::string TaskID;
  bool DispatchDone = false;
  std::string NextSliceFileName;
  std::string NextSliceFileUrl;
  bool NextUrlValid = false;
  int64_t StatusCode = 0;
};

struct AgentUpdateResBody {
  std::string Message;
  int32_t StatusCode = 0;
  std::vector<UpdateResItem> Result;
  int64_t TotalCount = 0;
};

struct AgentQuitReqConfig {
  std::string AgentToken;
};

// JSON forms. Requests write every member in table order; responses match
// members without regard to case, ignore unknown ones and leave missing ones
// zero. Decoding fails (with a text naming the member) on a wrong type or
// invalid Base64.
std::string MarshalJSON(const AgentInitializationConfig& v);
std::string MarshalJSON(const AgentUpdateReqConfig& v);
std::string MarshalJSON(const AgentQuitReqConfig& v);
std::string MarshalJSON(const TaskInfoItem& v);  // for tools and tests
Status UnmarshalJSON(std::string_view text, AgentInitResBody* out);
Status UnmarshalJSON(std::string_view text, AgentListTaskResBody* out);
Status UnmarshalJSON(std::string_view text, AgentUpdateResBody* out);
Status UnmarshalJSON(std::string_view text, AgentUpdateReqConfig* out);  // for tools and tests
Status UnmarshalJSON(std::string_view text, TaskInfoItem* out);          // for tools and tests
// The other directions, for the control-plane emulator and tests.
std::string MarshalJSON(const AgentInitResBody& v);
std::string MarshalJSON(const AgentListTaskResBody& v);
std::string MarshalJSON(const AgentUpdateResBody& v);
Status UnmarshalJSON(std::string_view text, AgentInitializationConfig* out);
Status UnmarshalJSON(std::string_view text, AgentQuitReqConfig* out);

// What the generator needs from the control plane; AgentClient is the real
// one, tests give fakes. Errors carry the ZivError's text.
class AgentAPI {
 public:
  virtual ~AgentAPI() = default;
  virtual Result<AgentInitResBody> agentInitialization(const AgentInitializationConfig& body) = 0;
  virtual Result<AgentListTaskResBody> agentListTask(const std::string& agentToken) = 0;
  virtual Result<AgentUpdateResBody> agentUpdataTask(const AgentUpdateReqConfig& body) = 0;
  virtual Status agentQuitTask(const AgentQuitReqConfig& body) = 0;
};

// The control-plane client: a ZivClient configured for the control plane,
// sending the four calls through the store API layer's SendRequest wrapper.
// Every call goes to exactly the configured path; the calls are told apart
// by their query parameters.
class AgentClient : public AgentAPI {
 public:
  // transport null = the process-wide HTTP client; the clock gives the
  // signature date and the retry back-off. Both must outlive the client.
  AgentClient(ziv::ZivClientConfiguration config, std::string path,
              ziv::http::HttpTransport* transport = nullptr, Clock& clock = SystemClock());

  const ziv::ZivClient& GetZivClient() const { return client_; }
  const std::string& Path() const { return path_; }

  Result<AgentInitResBody> agentInitialization(const AgentInitializationConfig& body) override;
  Result<AgentListTaskResBody> agentListTask(const std::string& agentToken) override;
  Result<AgentUpdateResBody> agentUpdataTask(const AgentUpdateReqConfig& body) override;
  Status agentQuitTask(const AgentQuitReqConfig& body) override;

 private:
  // Sends one call; a null body sends none. With out set, a successful
  // answer's body is decoded as JSON into it; otherwise it is only closed.
  ziv::ZivError call(const char* method, std::map<std::string, std::string> params,
                     const std::string* body, nlohmann::json* out) const;

  ziv::ZivClient client_;
  std::string path_;
};

// Builds the client from the account keys and the control-plane endpoint:
// "accessKeyId should not be empty" for an empty AK, then "secretKey should
// not be empty" for an empty SK. path is the request path of every call.
Result<std::unique_ptr<AgentClient>> NewClientWithConfig(
    const ziv::lum::LumClientConfiguration& config, std::string path,
    ziv::http::HttpTransport* transport = nullptr, Clock& clock = SystemClock());

}  // namespace tarn::agent

#endif  // TARN_AGENT_AGENT_CLIENT_H_
