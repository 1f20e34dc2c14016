// The state of control_plane_emulator: the jobs read from the jobs file, cut
// into list-file slices, their source and target keys encrypted with the
// worker's RSA public key, the agent tokens handed out, and the progress the
// agent reports. It answers the four agent calls with JSON documents and
// keeps what the status endpoint shows.
//
// Thread-safe: every public method takes the one internal mutex, so the
// server's worker threads may call them at once.
#ifndef TARN_TOOLS_CONTROL_PLANE_EMULATOR_CONTROL_PLANE_H_
#define TARN_TOOLS_CONTROL_PLANE_EMULATOR_CONTROL_PLANE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace control_plane_emulator {

using ojson = nlohmann::ordered_json;

// Agent status codes of the control-plane API.
inline constexpr int kStatusOK = 1;
inline constexpr int kStatusNoTasks = 3;
inline constexpr int kStatusTokenExpire = 4;

struct FailedObject {
  std::string objectName;
  int64_t size = 0;
  std::string storageClass;
  std::string errInfo;
};

struct Job {
  // The job as the control plane describes it (TaskInfoItem), keys plain
  // here and encrypted in encrypted*.
  std::string name, taskId;
  int64_t runningStatus = 2;
  int64_t migrationDone = 0;
  int64_t strategy = 0;
  std::string srcProvider, srcBucket, srcPrefix, srcEndpoint, srcRegion, urlList;
  std::string dstBucket, dstPrefix, dstEndpoint, dstRegion, dstAcl, dstStorageClass,
      dstBucketStorageClass;
  int64_t dailyStartTime = 0, dailyEndTime = 1440;
  std::string encSrcAk, encSrcSk, encDstAk, encDstSk;  // raw ciphertexts
  bool agentNamesSliceFile = false;  // "listFileSliceName" left empty
  std::string slicePath;  // path elements before the slice's in its URL ("a/b"), as storage URLs have

  std::vector<std::string> slices;  // contents, every line ended by "\n"
  int64_t totalCount = 0;           // object lines of all slices

  // Progress as reported.
  bool removed = false;
  int64_t finishedCount = 0, failedCount = 0;
  int64_t bytesEarlierRuns = 0;  // bytes of agent runs before the current one
  int64_t bytesThisRun = 0;      // "totalBytes" of the current run, as sent
  int64_t offset = 0;
  size_t currentSlice = 0;
  int freshUrls = 0;     // fresh names handed out for the current slice
  bool nameGiven = false;  // the current slice's name has been handed out
  bool sliceDispatchDone = false;  // last "sliceDispatchDone" sent
  bool agentDispatchDone = false;  // last "dispatchDone" sent
  bool dispatchDone = false;       // the emulator's view: every slice done
  bool switchUnconfirmed = false;  // moved to a slice the agent has not reported on yet
  std::vector<FailedObject> failedObjects;
  int64_t updates = 0;
};

struct Options {
  int64_t urlTtlSeconds = 3600;
};

// Encrypts data with an RSA public key (PEM, "PUBLIC KEY" or "RSA PUBLIC
// KEY"), PKCS#1 v1.5 padding. Null on failure with the reason in *error.
std::optional<std::string> RsaEncrypt(const std::string& publicKeyPem, const std::string& data,
                                      std::string* error);

// Reads the jobs file (format in README.md). Relative list-file paths are
// taken from the jobs file's directory.
bool LoadJobs(const std::string& path, const std::string& publicKeyPem, std::vector<Job>* jobs,
              std::string* error);

// Number of lines of a list that the agent turns into objects: not blank
// and with at least three space-separated fields.
int64_t CountObjectLines(const std::string& list);

// Cuts a list into slices of sliceLines lines (at least one slice; a last
// line without a line feed gets one).
std::vector<std::string> CutSlices(const std::string& list, int64_t sliceLines);

class ControlPlane {
 public:
  // now: Unix seconds, for URL expiry. baseUrl: "http://127.0.0.1:PORT",
  // given once the port is known.
  ControlPlane(std::vector<Job> jobs, Options options, std::function<int64_t()> now);

  void SetBaseUrl(std::string baseUrl);

  // The four calls; each returns the JSON answer body.
  ojson Initialize(const nlohmann::json& body);
  ojson ListTask(const std::string& agentToken);
  ojson Update(const nlohmann::json& body);
  ojson Quit(const nlohmann::json& body);

  // Slice download: the body, or the HTTP status to answer (404 unknown,
  // 403 expired) when it cannot be served.
  int Slice(const std::string& fileName, int64_t expires, std::string* body);

  // Switches for tests. False when the job does not exist.
  void ExpireTokens();
  bool RemoveJob(const std::string& taskId);
  bool SetRunningStatus(const std::string& taskId, int64_t status);

  ojson Status();

 private:
  Job* Find(const std::string& taskId);
  ojson TaskInfoItem(Job& job);
  std::string SliceFileName(const Job& job, size_t index) const;
  std::string SliceUrl(const Job& job, size_t index) const;
  std::vector<Job*> JobsFor(const std::string& token);

  std::mutex mu_;
  std::vector<Job> jobs_;
  const Options options_;
  std::function<int64_t()> now_;
  std::string baseUrl_;
  // token -> task ids it asked for (empty: every job)
  std::map<std::string, std::set<std::string>> tokens_;
  // Every token handed out, expired ones included (tests look for them in
  // the agent's logs).
  std::vector<std::string> issuedTokens_;
  int64_t initializations_ = 0, listTasks_ = 0, quits_ = 0, tokensExpired_ = 0;
};

}  // namespace control_plane_emulator

#endif  // TARN_TOOLS_CONTROL_PLANE_EMULATOR_CONTROL_PLANE_H_
