// The worker's client cache: source and destination clients (or client
// factories, bucket handles, credentials objects) kept per exact combination
// of the values they were built from, and the getter of the LUM client that
// the migrator (destination) and the LUM source share.
//
// Keys are digests (HMAC-SHA256 under a key drawn at process start), so the
// cache holds no access key or secret key in its own text. An entry not used
// for the idle time is dropped, so a worker that serves many jobs over weeks
// keeps only the clients its current jobs use; a task that still holds a
// dropped client goes on using it, and the next miss builds it again.
//
// Thread-safe: any thread may look up and store at any time. Two threads that
// miss on the same key may both build a client, and the later store wins
// (both are equivalent). The clock must outlive the cache.
#ifndef TARN_MIG_WORKER_CLIENT_MAPS_H_
#define TARN_MIG_WORKER_CLIENT_MAPS_H_

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/status.h"
#include "ziv_sdk/services/lum/client.h"

namespace tarn::mig_worker {

class ClientMaps {
 public:
  static constexpr std::chrono::minutes kIdleTime{30};

  explicit ClientMaps(Clock& clock = SystemClock(), Clock::Duration idle = kIdleTime)
      : clock_(clock), idle_(idle), lastSweep_(clock.MonoNow()) {}
  ClientMaps(const ClientMaps&) = delete;
  ClientMaps& operator=(const ClientMaps&) = delete;

  // The key of a combination of values: a digest of the values, each written
  // with its length first, so no two different combinations give the same
  // key and the key tells nothing of the values.
  static std::string Key(std::initializer_list<std::string_view> parts);

  // The entry under key when it holds an object of type T; null otherwise.
  // A hit counts as a use.
  template <typename T>
  std::shared_ptr<T> Load(const std::string& key) {
    std::vector<Entry> evicted;  // freed after the lock is released
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::MonoTimePoint now = clock_.MonoNow();
    sweepLocked(now, evicted);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    it->second.lastUse = now;
    return std::static_pointer_cast<T>(it->second.object);
  }

  // Stores value under key, replacing what was there.
  template <typename T>
  void Store(const std::string& key, std::shared_ptr<T> value) {
    std::vector<Entry> evicted;
    std::shared_ptr<void> replaced;
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::MonoTimePoint now = clock_.MonoNow();
    sweepLocked(now, evicted);
    Entry e{std::type_index(typeid(T)), std::move(value), now};
    auto [it, made] = entries_.try_emplace(key, e);
    if (!made) {
      replaced = std::move(it->second.object);
      it->second = std::move(e);
    }
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
    Clock::MonoTimePoint lastUse;
  };
  // Moves the entries idle for idle_ or longer to evicted; looks at most
  // once per sweep interval. Caller holds mu_.
  void sweepLocked(Clock::MonoTimePoint now, std::vector<Entry>& evicted);

  Clock& clock_;
  const Clock::Duration idle_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
  Clock::MonoTimePoint lastSweep_;        // guarded by mu_
};

// The process-wide cache of the worker.
ClientMaps& GlobalClientMaps();

// The LUM client for (ak, sk, endpoint) from the cache, built on a miss with
// redirects disabled and the client's other defaults. A construction failure
// is returned with the client's own text. transport: null for the process-wide
// HTTP client (tests pass their own).
Result<std::shared_ptr<ziv::lum::Client>> getLumClient(const std::string& ak,
                                                       const std::string& sk,
                                                       const std::string& endpoint,
                                                       ClientMaps& maps = GlobalClientMaps(),
                                                       ziv::http::HttpTransport* transport = nullptr);

}  // namespace tarn::mig_worker

#endif  // TARN_MIG_WORKER_CLIENT_MAPS_H_
