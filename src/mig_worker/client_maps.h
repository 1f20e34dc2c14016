// The worker's client cache: source and destination clients (or client
// factories, bucket handles, credentials objects) kept per exact combination
// of the values they were built from, and the getter of the LUM client that
// the migrator (destination) and the LUM source share.
//
// Thread-safe: any thread may look up and store at any time. Entries are never
// evicted; two threads that miss on the same key may both build a client, and
// the later store wins (both are equivalent).
#ifndef TARN_MIG_WORKER_CLIENT_MAPS_H_
#define TARN_MIG_WORKER_CLIENT_MAPS_H_

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "utils/status.h"
#include "ziv_sdk/services/lum/client.h"

namespace tarn::mig_worker {

class ClientMaps {
 public:
  // The key of a combination of values. Each value is written with its length
  // first, so no two different combinations give the same key.
  static std::string Key(std::initializer_list<std::string_view> parts);

  // The entry under key when it holds an object of type T; null otherwise.
  template <typename T>
  std::shared_ptr<T> Load(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }

  // Stores value under key, replacing what was there.
  template <typename T>
  void Store(const std::string& key, std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.insert_or_assign(key, Entry{std::type_index(typeid(T)), std::move(value)});
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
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
