// Worker start-up objects and task preparation steps (see util.h).
#include "mig_worker/util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/rpc_server.h"
#include "utils/allow_list.h"
#include "utils/files.h"
#include "utils/fmt.h"
#include "utils/metrics.h"
#include "utils/http_date.h"
#include "utils/strings.h"

namespace tarn::mig_worker {

// ---- concurrency slots ----

void CountingSemaphore::Acquire() {
  std::unique_lock lock(mu_);
  // The condition is tested again under mu_ after each wake-up, so a thread whose slot was taken
  // by a TryAcquire in between goes back to sleep. With a capacity below 1 it would never come
  // true; CheckWorkerLimits refuses such a setting.
  cv_.wait(lock, [this] { return held_ < capacity_; });
  ++held_;
}

bool CountingSemaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (held_ >= capacity_) return false;
  ++held_;
  return true;
}

void CountingSemaphore::Release() {
  {
    std::lock_guard lock(mu_);
    // The test keeps held_ from going below 0. At -1 a semaphore of capacity 4 would let in five
    // holders.
    if (held_ > 0) --held_;
  }
  // One slot came free, so one waiter is enough. Notifying after the block has released mu_ lets
  // the woken thread take the lock at once.
  cv_.notify_one();
}

int CountingSemaphore::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// ---- plain HTTP client ----

net::ClientOptions WorkerHTTPOptions(int64_t connectTimeoutMs, long idlePerHost) {
  net::ClientOptions o;
  o.connectTimeout = std::chrono::milliseconds(std::max<int64_t>(0, connectTimeoutMs));
  // The overall limit never falls below the limit per host: 16 per host gives 256 in all, 300 per
  // host gives 300 in all.
  o.maxIdlePerHost = std::max(16L, idlePerHost);
  o.maxIdle = std::max(256L, o.maxIdlePerHost);
  return o;
}

// ---- the worker's own address ----

Result<std::vector<NetInterface>> ListNetInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Status::Errorf("route ip+net: %s", ErrnoText(errno));
  }
  std::vector<NetInterface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs gives one entry per address, so an interface with several addresses comes up
    // several times. Entries of the same name are merged into one NetInterface, whose flags come
    // from the first of them.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const NetInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      NetInterface ni;
      ni.name = a->ifa_name;
      ni.up = (a->ifa_flags & IFF_UP) != 0;
      ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(ni));
      // push_back may move the elements, which makes the earlier iterator invalid, so it is taken
      // anew.
      it = out.end() - 1;
    }
    // An entry may have no address. Its interface is already listed by now, just without one.
    if (a->ifa_addr == nullptr) continue;
    InterfaceAddr addr;
    if (a->ifa_addr->sa_family == AF_INET) {
      addr.kind = InterfaceAddr::Kind::kIPv4;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The bytes stay in network order, so bytes[0] is the first number of the dotted form;
      // getIPFromAddr relies on this.
      std::memcpy(addr.bytes.data(), &sin->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      addr.kind = InterfaceAddr::Kind::kIPv6;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::memcpy(addr.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;  // link-layer and other entries carry no IP address
    }
    it->addrs.push_back(addr);
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::string> getIPFromAddr(const InterfaceAddr& addr) {
  const uint8_t* v4 = nullptr;
  if (addr.kind == InterfaceAddr::Kind::kIPv4) {
    v4 = addr.bytes.data();
  } else if (addr.kind == InterfaceAddr::Kind::kIPv6) {
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), addr.bytes.begin())) {
      return std::nullopt;  // ::1 and every other IPv6 address: no IPv4 form
    }
    v4 = addr.bytes.data() + 12;
  } else {
    return std::nullopt;
  }
  if (v4[0] == 127) return std::nullopt;  // loopback
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
  return std::string(text);
}

Result<std::string> ExternalIP(const Result<std::vector<NetInterface>>& interfaces) {
  if (!interfaces.ok()) return interfaces.status();
  for (const NetInterface& i : *interfaces) {
    if (!i.up || i.loopback) continue;
    for (const InterfaceAddr& a : i.addrs) {
      if (auto ip = getIPFromAddr(a)) return *ip;
    }
  }
  return Status::Error("connected to the network?");
}

Result<std::string> ExternalIP() { return ExternalIP(ListNetInterfaces()); }

// ---- private key ----

TaskKeyDecryptor::TaskKeyDecryptor(std::string_view pemText) {
  // A bad key does not make construction fail: key_ stays empty and RsaDecrypt hands out the kept
  // error_.
  Result<crypto_util::RsaPrivateKey> k = crypto_util::RsaPrivateKey::FromPkcs8Pem(pemText);
  if (k.ok()) {
    key_ = std::move(k).value();
  } else {
    error_ = k.status();
  }
}

namespace {
void Wipe(std::string& s) {
  // explicit_bzero is not optimised away as a plain memset before a clear may be. It has to come
  // before clear(), after which size() is 0 and nothing would be overwritten.
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}
}  // namespace

TaskKeyDecryptor::~TaskKeyDecryptor() {
  for (auto& [ciphertext, plain] : cache_) Wipe(plain);
}

Result<std::string> TaskKeyDecryptor::RsaDecrypt(std::string_view ciphertext) const {
  if (!key_) return error_;
  {
    // The lock covers the lookup and the copy of the hit, but not the decryption below, so a slow
    // RSA operation holds up no other task. The price is that two threads may decrypt the same
    // text at once, which Remember allows for.
    std::lock_guard lock(cacheMu_);
    auto it = cache_.find(std::string(ciphertext));
    if (it != cache_.end()) return it->second;
  }
  Result<std::string> plain = key_->Decrypt(ciphertext);
  if (plain.ok()) Remember(ciphertext, *plain);
  return plain;
}

void TaskKeyDecryptor::Remember(std::string_view ciphertext, const std::string& plain) const {
  std::lock_guard lock(cacheMu_);
  // cache_ and cacheOrder_ hold the same ciphertexts, each once. Queueing a text that was already
  // cached would break this, and a later eviction would look for an entry that is gone.
  auto [it, added] = cache_.try_emplace(std::string(ciphertext), plain);
  if (!added) return;  // another task decrypted the same text meanwhile
  cacheOrder_.push_back(it->first);
  if (cacheOrder_.size() <= kCacheSize) return;
  // The 65th distinct ciphertext pushes out the one added first; a cache hit does not renew an
  // entry's place. The plain text is wiped before erase frees its memory, and the queue's front is
  // popped last because the lookup needs it.
  auto oldest = cache_.find(cacheOrder_.front());
  Wipe(oldest->second);
  cache_.erase(oldest);
  cacheOrder_.pop_front();
}

// ---- start-up ----

int64_t MaxMultiSize(int64_t blockSize, int multiMaxConcurrency) {
  int64_t out = 0;
  // The built-in returns true when the product does not fit: 2^62 x 4 gives the largest int64_t,
  // while 8388608 x 10 gives 83886080.
  if (__builtin_mul_overflow(blockSize, static_cast<int64_t>(multiMaxConcurrency), &out)) {
    return std::numeric_limits<int64_t>::max();
  }
  return out;
}

// The checks stop at the first bad value, so one start reports one setting. The messages use the
// quoted setting names, which can differ from the field: MaxRetry is reported as
// "MigrateMaxRetryTimes".
Status CheckWorkerLimits(const Cfg& cfg) {
  if (cfg.Worker.MaxConcurrency < 1) {
    return Status::Errorf("\"MaxConcurrency\" must be at least 1, now is %d",
                          cfg.Worker.MaxConcurrency);
  }
  if (cfg.Worker.MaxRetry < 1) {
    return Status::Errorf("\"MigrateMaxRetryTimes\" must be at least 1, now is %d",
                          cfg.Worker.MaxRetry);
  }
  if (cfg.Migration.MultiMaxConcurrency < 1) {
    return Status::Errorf("\"MultiMaxConcurrency\" must be at least 1, now is %d",
                          cfg.Migration.MultiMaxConcurrency);
  }
  if (cfg.Migration.BlockSize < 1) {
    return Status::Errorf("\"BlockSize\" must be at least 1, now is %d", cfg.Migration.BlockSize);
  }
  return Status::OK();
}

Status CheckPrivateKeyFile(const std::string& path, std::ostream& out) {
  if (path.empty()) {
    return Status::Error(
        "\"PrivateKeyFile\" is empty: set it to the worker's PEM PKCS#8 RSA private key file");
  }
  struct stat st {};
  // Any permission bit for group or others counts: 0640 & 077 is 040 and warns, 0600 & 077 is 0
  // and does not. A failing stat is passed over here, since the read below reports a file that
  // cannot be opened. The warning does not refuse the start.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    char mode[8];
    // The mask drops the file-type bits, so a regular file's 0100644 is shown as 0644.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out << Sprintf("WARNING: \"PrivateKeyFile\" %s is open to group or others (mode %s): "
                   "make it owned by the agent's user, mode 0600\n",
                   path, mode);
  }
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return Status::Errorf("\"PrivateKeyFile\" cannot be read: %s", text.status());
  // The file's text is wiped straight after parsing and before the result is looked at, so the
  // error return below leaves no copy in this buffer either.
  Result<crypto_util::RsaPrivateKey> key = crypto_util::RsaPrivateKey::FromPkcs8Pem(*text);
  ::explicit_bzero(text->data(), text->size());
  if (!key.ok()) {
    return Status::Errorf("\"PrivateKeyFile\" %s does not hold a PEM PKCS#8 RSA private key: %s",
                          path, key.status());
  }
  return Status::OK();
}

std::unique_ptr<WorkerStatics> NewWorkerStatics(const Cfg& cfg, Clock& clock,
                                                log::Logger& logger) {
  auto s = std::make_unique<WorkerStatics>();
  s->DefaultFlowControl = std::make_unique<FlowControl>(
      cfg.Worker.MaxBandWidth,
      MaxMultiSize(cfg.Migration.BlockSize, cfg.Migration.MultiMaxConcurrency), clock, logger);
  s->MaxConcurrencyCh = std::make_unique<CountingSemaphore>(cfg.Worker.MaxConcurrency);
  s->MultiMaxConcurrency = cfg.Migration.MultiMaxConcurrency;
  s->MaxRetry = cfg.Worker.MaxRetry;
  s->BlockSize = cfg.Migration.BlockSize;
  s->S3PathStyleHosts = cfg.Worker.S3PathStyleHosts;
  // Every part reader of every task may hold a connection to one source host.
  const int64_t readers = static_cast<int64_t>(cfg.Worker.MaxConcurrency) *
                          std::max(1, cfg.Migration.MultiMaxConcurrency);
  // With 8 tasks of 10 part readers, 80 idle connections are kept per host; 50 tasks of 10 would
  // make 500 and are cut to 256. The product is taken in 64 bits because two large int settings
  // could overflow an int.
  s->HTTPClient = std::make_unique<net::Client>(
      WorkerHTTPOptions(cfg.HTTP.ConnectTimeout, static_cast<long>(std::min<int64_t>(readers, 256))));
  Result<std::string> ip = ExternalIP();
  s->ClientLocalIP = ip.ok() ? *ip : "0.0.0.0";
  std::string pem;
  if (Result<std::string> text = ReadFile(cfg.Worker.PrivateKeyFile); text.ok()) {
    pem = std::move(text).value();
  } else {
    logger.Warning("read private key file error: %s", text.status());
  }
  // The decryptor is built even after a failed read, so PrivateKey is never null and the trouble
  // shows up as an error of each decryption.
  s->PrivateKey = std::make_unique<TaskKeyDecryptor>(pem);
  std::fill(pem.begin(), pem.end(), '\0');
  return s;
}

namespace {
// A function-local static is built on first use, so the slot does not depend on the initialisation
// order of other source files. It holds null until StaticVarInit fills it.
std::unique_ptr<WorkerStatics>& StaticsSlot() {
  static std::unique_ptr<WorkerStatics> slot;
  return slot;
}
std::once_flag g_staticsOnce;
}  // namespace

void StaticVarInit(const Cfg& cfg) {
  // Callers arriving during the first run wait for it to finish. If it throws, the flag stays
  // unset and the next call tries again. GlobalInit goes first because NewWorkerStatics creates an
  // HTTP client.
  std::call_once(g_staticsOnce, [&] {
    net::GlobalInit();
    StaticsSlot() = NewWorkerStatics(cfg);
  });
}

WorkerStatics& Statics() {
  // The slot is read without a lock, which is why StaticVarInit has to be over before other
  // threads come here.
  WorkerStatics* s = StaticsSlot().get();
  if (s == nullptr) {
    std::fputs("worker settings used before StaticVarInit\n", stderr);
    std::abort();
  }
  return *s;
}

Result<std::string> RsaDecrypt(std::string_view ciphertext) {
  return Statics().PrivateKey->RsaDecrypt(ciphertext);
}

// ---- task steps ----

Status TransferTaskRsaDecrypt(common::TaskInfo& task, const TaskKeyDecryptor& keys) {
  struct Pair {
    const std::string& encrypted;
    std::string& plain;
  };
  // The pairs hold references into task, so writing p.plain fills the task's own field. The array
  // order is the order of decryption: if SrcSk fails, SrcAk is already filled while DstAk and
  // DstSk keep their former values.
  const Pair pairs[] = {{task.SrcAkEncrypt, task.SrcAk},
                        {task.SrcSkEncrypt, task.SrcSk},
                        {task.DstAkEncrypt, task.DstAk},
                        {task.DstSkEncrypt, task.DstSk}};
  for (const Pair& p : pairs) {
    if (task.EncryptionType == common::kEncryptionPlain) {
      p.plain = p.encrypted;
      continue;
    }
    Result<std::string> plain = keys.RsaDecrypt(p.encrypted);
    if (!plain.ok()) {
      // Clearing keeps an older value of the field from being taken for the result.
      p.plain.clear();
      return plain.status();
    }
    p.plain = std::move(plain).value();
  }
  return Status::OK();
}

Status TransferTaskRsaDecrypt(common::TaskInfo& task) {
  return TransferTaskRsaDecrypt(task, *Statics().PrivateKey);
}

namespace {
constexpr int32_t kSrcTypeCOS = 1;
constexpr int32_t kSrcTypeKS3 = 7;

// Only the view shrinks; nothing is copied, so the result is valid no longer than the text behind
// s.
std::string_view TrimChars(std::string_view s, char c, bool left, bool right) {
  while (left && !s.empty() && s.front() == c) s.remove_prefix(1);
  while (right && !s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}
}  // namespace

Status completeTaskInfo(common::TaskInfo& task) {
  if (!task.DstPrefix.empty() && task.DstPrefix != "/") {
    std::string_view p = TrimChars(TrimSpace(task.DstPrefix), '/', true, true);
    // A prefix of blanks and slashes only is no prefix: joining it would put a
    // "/" in front of the name.
    if (!p.empty()) {
      // Only leading slashes leave the name, so a trailing one survives: prefix "/backup/x/" and
      // name "/a/b/" give "backup/x/a/b/". DstPrefix itself is not changed, so a second call on
      // the same task would join it again.
      std::string_view n = TrimChars(TrimSpace(task.DstObjectName), '/', true, false);
      task.DstObjectName = std::string(p) + "/" + std::string(n);
    }
  }
  if (task.SrcType == kSrcTypeCOS &&
      task.SrcEndpoint.find(task.SrcBucketName) == std::string::npos) {
    // Bucket "photos" turns "cos.r1" into "photos.cos.r1". The insertion goes before the first
    // "cos", which keeps a scheme in front of it. An endpoint without "cos" stays as it is, and
    // one that already contains the bucket name does not get here, so repeating this step adds
    // nothing.
    size_t at = task.SrcEndpoint.find("cos");
    if (at != std::string::npos) task.SrcEndpoint.insert(at, task.SrcBucketName + ".");
  }
  return Status::OK();
}

Status checkTaskInfo(const common::TaskInfo& task) {
  // An HTTP source needs none of these four fields; for other types one empty field is enough to
  // fail.
  if (task.SrcType != common::kSrcTypeHTTP &&
      (task.SrcAk.empty() || task.SrcSk.empty() || task.SrcBucketName.empty() ||
       task.SrcObjectName.empty())) {
    return Status::Error("source information error, please check again");
  }
  // A prefix or an object name alone is enough for the destination; the task fails only when both
  // are empty.
  if (task.DstAk.empty() || task.DstSk.empty() || task.DstBucketName.empty() ||
      (task.DstPrefix.empty() && task.DstObjectName.empty())) {
    return Status::Error("destination information error, please check again");
  }
  if (task.ErrTask) return Status::Error("wrong url to migrate, please check again");
  if (task.SrcType == kSrcTypeKS3 && task.SrcStorageClass.empty()) {
    return Status::Error("source information is missing storage class, please check again");
  }
  return Status::OK();
}

// ---- dates ----

Result<int64_t> parseGMTToUnix(std::string_view text) { return ParseRFC1123(text); }

Status StartMetricsListener(const Cfg& cfg) {
  if (cfg.Worker.MetricsListenAddress.empty()) return Status::OK();
  // Both settings are parsed before anything is registered, so a bad one returns an error without
  // leaving gauges or a hook behind.
  auto addr = ParseListenAddress(cfg.Worker.MetricsListenAddress);
  if (!addr.ok()) return Status::Errorf("MetricsListenAddress: %s", addr.status().message());
  auto allow = AllowList::Parse(cfg.Worker.StatusAllowList);
  if (!allow.ok()) return Status::Errorf("StatusAllowList: %s", allow.status().message());

  metrics::Registry& registry = metrics::DefaultRegistry();
  auto& inFlight = registry.Gauges("tarn_worker_tasks_in_flight",
                                   "Migrations holding a concurrency slot.");
  auto& budget = registry.Gauges("tarn_worker_bandwidth_budget_bytes",
                                 "The bandwidth budget: bytes charged to running tasks, and the "
                                 "whole budget.",
                                 {"state"});
  // Process-wide, like the objects the hook reads: never removed.
  static auto* hook = new metrics::Registry::HookHandle(registry.AddCollectHook([in = &inFlight, b = &budget] {
    // This runs at collection time, not at registration, so the gauges show the values of that
    // moment. Statics() aborts the process when StaticVarInit has not run.
    WorkerStatics& s = Statics();
    in->With({}).Set(static_cast<double>(s.MaxConcurrencyCh->Held()));
    // The total is read once, so both states rest on the same figure: a total of 100 with 30
    // available gives in_use 70.
    const int64_t total = s.DefaultFlowControl->totalBandWidth();
    b->With({"in_use"}).Set(
        static_cast<double>(total - s.DefaultFlowControl->availableBandWidth()));
    b->With({"total"}).Set(static_cast<double>(total));
  }));
  (void)hook;

  common::rpc::ServerOptions o;
  o.port = addr->port;
  o.bindAddress = addr->ip;
  o.ioThreads = 1;
  // Pages only: no task RPC here. Every client is let in, so that one the
  // allow-list does not name gets a 403 from the page rather than a reset.
  o.httpOnly = true;
  o.pageAllow = *AllowList::Parse("0.0.0.0/0, ::/0");
  auto server = std::make_unique<common::rpc::RpcServer>(o);
  server->RegisterPage("/metrics", [allow = std::move(allow).value(), &registry](
                                       const common::rpc::PageRequest& req) {
    // The peer is checked on each request and before Render, so a refused client costs no
    // collection of the metrics.
    if (!allow.Allows(req.peer))
      return common::rpc::PageAnswer{403, "text/plain; charset=utf-8", "403 Forbidden\n"};
    return common::rpc::PageAnswer{200, metrics::kExpositionContentType, registry.Render()};
  });
  // On failure the server is destroyed with its unique_ptr on return, while the gauges and the
  // hook stay registered.
  if (Status s = server->Start(); !s.ok()) return Status::Errorf("MetricsListenAddress: %s", s.message());
  // Serves until the process ends.
  static std::mutex mu;
  // The vector is allocated and never deleted, so no server is destroyed during static destruction
  // at exit. The mutex guards the push_back against a concurrent call.
  static auto* servers = new std::vector<std::unique_ptr<common::rpc::RpcServer>>();
  std::lock_guard lock(mu);
  servers->push_back(std::move(server));
  return Status::OK();
}

}  // namespace tarn::mig_worker
