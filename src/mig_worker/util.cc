// Worker start-up objects and task preparation steps (see util.h).
#include "mig_worker/util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "utils/files.h"
#include "utils/strings.h"

namespace tarn::mig_worker {

// ---- concurrency slots ----

void CountingSemaphore::Acquire() {
  std::unique_lock lock(mu_);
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
    if (held_ > 0) --held_;
  }
  cv_.notify_one();
}

int CountingSemaphore::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// ---- plain HTTP client ----

void PlainHTTPClient::Apply(CURL* handle) const {
  const long connectMs = static_cast<long>(std::max<int64_t>(0, connectTimeoutMs));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

CurlEasyPtr PlainHTTPClient::NewHandle() const {
  CurlEasyPtr h(curl_easy_init());
  if (h) Apply(h.get());
  return h;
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
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const NetInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      NetInterface ni;
      ni.name = a->ifa_name;
      ni.up = (a->ifa_flags & IFF_UP) != 0;
      ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(ni));
      it = out.end() - 1;
    }
    if (a->ifa_addr == nullptr) continue;
    InterfaceAddr addr;
    if (a->ifa_addr->sa_family == AF_INET) {
      addr.kind = InterfaceAddr::Kind::kIPv4;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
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
  Result<crypto_util::RsaPrivateKey> k = crypto_util::RsaPrivateKey::FromPkcs8Pem(pemText);
  if (k.ok()) {
    key_ = std::move(k).value();
  } else {
    error_ = k.status();
  }
}

Result<std::string> TaskKeyDecryptor::RsaDecrypt(std::string_view ciphertext) const {
  if (!key_) return error_;
  return key_->Decrypt(ciphertext);
}

// ---- start-up ----

int64_t MaxMultiSize(int64_t blockSize, int multiMaxConcurrency) {
  int64_t out = 0;
  if (__builtin_mul_overflow(blockSize, static_cast<int64_t>(multiMaxConcurrency), &out)) {
    return std::numeric_limits<int64_t>::max();
  }
  return out;
}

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
  s->HTTPClient.connectTimeoutMs = cfg.HTTP.ConnectTimeout;
  Result<std::string> ip = ExternalIP();
  s->ClientLocalIP = ip.ok() ? *ip : "0.0.0.0";
  std::string pem;
  if (Result<std::string> text = ReadFile(cfg.Worker.PrivateKeyFile); text.ok()) {
    pem = std::move(text).value();
  } else {
    logger.Warning("read private key file error: %s", text.status());
  }
  s->PrivateKey = std::make_unique<TaskKeyDecryptor>(pem);
  std::fill(pem.begin(), pem.end(), '\0');
  return s;
}

namespace {
std::unique_ptr<WorkerStatics>& StaticsSlot() {
  static std::unique_ptr<WorkerStatics> slot;
  return slot;
}
std::once_flag g_staticsOnce;
}  // namespace

void StaticVarInit(const Cfg& cfg) {
  std::call_once(g_staticsOnce, [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    StaticsSlot() = NewWorkerStatics(cfg);
  });
}

WorkerStatics& Statics() {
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
      std::string_view n = TrimChars(TrimSpace(task.DstObjectName), '/', true, false);
      task.DstObjectName = std::string(p) + "/" + std::string(n);
    }
  }
  if (task.SrcType == kSrcTypeCOS &&
      task.SrcEndpoint.find(task.SrcBucketName) == std::string::npos) {
    size_t at = task.SrcEndpoint.find("cos");
    if (at != std::string::npos) task.SrcEndpoint.insert(at, task.SrcBucketName + ".");
  }
  return Status::OK();
}

Status checkTaskInfo(const common::TaskInfo& task) {
  if (task.SrcType != common::kSrcTypeHTTP &&
      (task.SrcAk.empty() || task.SrcSk.empty() || task.SrcBucketName.empty() ||
       task.SrcObjectName.empty())) {
    return Status::Error("source information error, please check again");
  }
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

namespace {

int IndexOf(std::string_view word, const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    if (word == names[i]) return i;
  }
  return -1;
}

// Two or four decimal digits at s[pos..pos+n).
std::optional<int> Digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Result<int64_t> parseGMTToUnix(std::string_view text) {
  if (text.empty()) return Status::Error("time string is empty");
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto fail = [&](const char* why) {
    return Status::Errorf("parsing time %q: not an RFC 1123 GMT date (%s)", text, why);
  };
  // "Tue, 10 Mar 2020 08:05:09 GMT"
  //  0123456789012345678901234567 8
  if (text.size() != 29) return fail("wrong length");
  if (IndexOf(text.substr(0, 3), kDays, 7) < 0) return fail("bad weekday");
  if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return fail("bad separators");
  }
  if (text.substr(26) != "GMT") return fail("zone is not GMT");
  const int month = IndexOf(text.substr(8, 3), kMonths, 12) + 1;
  if (month == 0) return fail("bad month");
  auto day = Digits(text, 5, 2);
  auto year = Digits(text, 12, 4);
  auto hour = Digits(text, 17, 2);
  auto minute = Digits(text, 20, 2);
  auto second = Digits(text, 23, 2);
  if (!day || !year || !hour || !minute || !second) return fail("bad number");
  if (*hour > 23 || *minute > 59 || *second > 59) return fail("time out of range");
  const std::chrono::year_month_day ymd{std::chrono::year(*year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return fail("day out of range");
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace tarn::mig_worker
