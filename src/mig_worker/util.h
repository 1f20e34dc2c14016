// The worker's process-wide settings built once at start (StaticVarInit), and
// the steps that prepare a received task before its migration: key
// decryption, completion of the destination name and COS endpoint, the task
// checks, and the HTTP-date parser shared by the migrator and the adapters.
//
// Threads: StaticVarInit runs once on the main thread before any other worker
// activity; after that the settings are read-only (their FlowControl and
// CountingSemaphore are themselves thread-safe) and every function here may
// be called from any thread. The task steps change only the TaskInfo they are
// given. The private key never reaches a log line or an error text.
#ifndef TARN_MIG_WORKER_UTIL_H_
#define TARN_MIG_WORKER_UTIL_H_

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/type_defs.h"
#include "log/logger.h"
#include "mig_worker/configure.h"
#include "mig_worker/flow_control.h"
#include "net/http_client.h"
#include "utils/crypto_util/rsa.h"
#include "utils/status.h"

namespace tarn::mig_worker {

// A counting semaphore whose occupancy can be read: the worker's concurrency
// slots. Thread-safe.
class CountingSemaphore {
 public:
  explicit CountingSemaphore(int capacity) : capacity_(capacity) {}
  CountingSemaphore(const CountingSemaphore&) = delete;
  CountingSemaphore& operator=(const CountingSemaphore&) = delete;

  // Blocks until a slot is free, then holds it.
  void Acquire();
  // Holds a free slot if there is one.
  bool TryAcquire();
  // Gives a held slot back.
  void Release();
  // Slots held right now.
  int Held() const;
  int Capacity() const { return capacity_; }

 private:
  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;  // guarded by mu_
};

// The options of the worker's plain HTTP client (the source adapters'): the
// net::Client defaults (no proxy, certificates verified, http and https
// only, kept-alive connections) with connecting limited to connectTimeoutMs
// (0: libcurl's default) and up to idlePerHost idle connections kept per
// host (at least 16).
net::ClientOptions WorkerHTTPOptions(int64_t connectTimeoutMs, long idlePerHost = 16);

// One address of a network interface, as the operating system lists it.
struct InterfaceAddr {
  enum class Kind { kIPv4, kIPv6, kOther };
  Kind kind = Kind::kOther;
  std::array<uint8_t, 16> bytes{};  // 4 bytes used for kIPv4
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddr> addrs;
};

// The host's interfaces in the order the operating system gives, each with
// its addresses.
Result<std::vector<NetInterface>> ListNetInterfaces();
// The dotted-decimal IPv4 form of an address, or nothing for a loopback
// address, an address without an IPv4 form, or another kind of address.
std::optional<std::string> getIPFromAddr(const InterfaceAddr& addr);
// The first IPv4 address of an up, non-loopback interface, or the error
// "connected to the network?" (or the listing's own error).
Result<std::string> ExternalIP(const Result<std::vector<NetInterface>>& interfaces);
Result<std::string> ExternalIP();

// The worker's private key for task-key decryption: the PEM text is parsed
// once; a text that does not parse gives that error on every decryption.
//
// Every task of a job carries the same four ciphertexts, and an RSA private
// operation costs far more than the rest of a small object's work, so the
// last kCacheSize successful decryptions are remembered by ciphertext (PKCS#1
// v1.5 decryption is deterministic: the answer is the same either way).
// Failures are never remembered. Plain texts leaving the cache are wiped.
// Safe for concurrent use.
class TaskKeyDecryptor {
 public:
  static constexpr size_t kCacheSize = 64;

  explicit TaskKeyDecryptor(std::string_view pemText);
  ~TaskKeyDecryptor();
  TaskKeyDecryptor(const TaskKeyDecryptor&) = delete;
  TaskKeyDecryptor& operator=(const TaskKeyDecryptor&) = delete;

  Result<std::string> RsaDecrypt(std::string_view ciphertext) const;

 private:
  void Remember(std::string_view ciphertext, const std::string& plain) const;

  std::optional<crypto_util::RsaPrivateKey> key_;
  Status error_;
  mutable std::mutex cacheMu_;
  // ciphertext -> plain text, and the ciphertexts oldest first
  mutable std::unordered_map<std::string, std::string> cache_;
  mutable std::deque<std::string> cacheOrder_;
};

// The worker's process-wide objects.
struct WorkerStatics {
  std::unique_ptr<FlowControl> DefaultFlowControl;
  std::unique_ptr<CountingSemaphore> MaxConcurrencyCh;
  int MultiMaxConcurrency = 0;
  int MaxRetry = 0;
  int64_t BlockSize = 0;
  // Endpoint host names of S3 sources addressed in the path.
  std::vector<std::string> S3PathStyleHosts;
  // The source adapters' plain HTTP client, shared by every task.
  std::unique_ptr<net::Client> HTTPClient;
  std::string ClientLocalIP;
  std::unique_ptr<TaskKeyDecryptor> PrivateKey;
};

// BlockSize x MultiMaxConcurrency, saturated at the largest 64-bit value.
int64_t MaxMultiSize(int64_t blockSize, int multiMaxConcurrency);

// Refuses settings under which the worker could not run: MaxConcurrency,
// MaxRetry, MultiMaxConcurrency or BlockSize below 1. For the start-up, before
// StaticVarInit.
Status CheckWorkerLimits(const Cfg& cfg);

// Refuses a worker start whose PrivateKeyFile is unset, cannot be read or
// does not hold a PEM PKCS#8 RSA private key: no task could be decrypted.
// The error names the key and the file. A file that group or others may
// read or write draws a warning on out ("WARNING: ..."). For the start-up
// and tarn-agent -t, before StaticVarInit.
Status CheckPrivateKeyFile(const std::string& path, std::ostream& out);

// Builds the objects from a validated worker record (MaxBandWidth in bytes),
// in this order: bandwidth budget, concurrency slots, the three copies, HTTP
// client, ClientLocalIP ("0.0.0.0" when ExternalIP fails), private key (the
// start-up has checked the file with CheckPrivateKeyFile; one that went
// away since leaves the text empty and is logged once as a warning).
// Cannot fail.
std::unique_ptr<WorkerStatics> NewWorkerStatics(const Cfg& cfg, Clock& clock = SystemClock(),
                                                log::Logger& logger = log::WorkerLogger());
// Builds the process-wide instance once; later calls change nothing.
void StaticVarInit(const Cfg& cfg);
// The process-wide instance; StaticVarInit must have run.
WorkerStatics& Statics();

// Serves the process's metrics at /metrics on cfg.Worker.MetricsListenAddress
// (nothing when it is empty) to the clients cfg.Worker.StatusAllowList admits
// (403 for others), on a thread of its own until the process ends, and adds
// the worker's gauges (tasks in flight, bandwidth budget) read from the
// process-wide objects, which must exist. Returns once it listens; the error
// names the key.
Status StartMetricsListener(const Cfg& cfg);

// Decrypts with the process-wide private key.
Result<std::string> RsaDecrypt(std::string_view ciphertext);

// Fills SrcAk, SrcSk, DstAk, DstSk: copies of the ...Encrypt fields when
// EncryptionType is 0, else their decryptions in that order; at the first
// failure that field is left empty, the later ones untouched, and the error
// is returned.
Status TransferTaskRsaDecrypt(common::TaskInfo& task, const TaskKeyDecryptor& keys);
Status TransferTaskRsaDecrypt(common::TaskInfo& task);  // process-wide key

// Joins DstPrefix and DstObjectName, and puts the bucket name in front of a
// COS regional endpoint that lacks it. Always succeeds.
Status completeTaskInfo(common::TaskInfo& task);

// Checks that the task carries what a migration needs.
Status checkTaskInfo(const common::TaskInfo& task);

// An HTTP date in the RFC 1123 GMT form ("Tue, 10 Mar 2020 08:05:09 GMT") to
// Unix seconds. "time string is empty" for an empty text.
Result<int64_t> parseGMTToUnix(std::string_view text);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_UTIL_H_
