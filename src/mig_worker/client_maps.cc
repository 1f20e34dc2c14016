// The worker's client cache and the LUM client getter.
#include "mig_worker/client_maps.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "utils/crypto_util/crypto_util.h"
#include "utils/uuid.h"

namespace tarn::mig_worker {
namespace {

// The key of the keys' digests, drawn once per process.
const std::string& DigestKey() {
  // A function-local static is initialised once even when threads arrive together, so all cache
  // keys of the process share one digest key. Without random bytes the process aborts.
  static const std::string* key = [] {
    std::array<char, 32> bytes{};
    if (!SecureRandomBytes(bytes.data(), bytes.size())) std::abort();
    return new std::string(bytes.data(), bytes.size());
  }();
  return *key;
}

}  // namespace

// The length prefix keeps the borders between values: {"ab", "c"} becomes "2:ab1:c" and {"a",
// "bc"} becomes "1:a2:bc", where plain joining would give "abc" for both.
std::string ClientMaps::Key(std::initializer_list<std::string_view> parts) {
  std::string plain;
  for (std::string_view p : parts) {
    plain += std::to_string(p.size());
    plain += ':';
    plain += p;
  }
  std::string key = crypto_util::HmacSha256(DigestKey(), plain);
  explicit_bzero(plain.data(), plain.size());
  return key;
}

void ClientMaps::sweepLocked(Clock::MonoTimePoint now, std::vector<Entry>& evicted) {
  // With the default 30 minutes idle time this is one minute. Until the next sweep an expired
  // entry stays, and a lookup in that gap still hits and renews it.
  const Clock::Duration every = std::min<Clock::Duration>(idle_, std::chrono::minutes(1));
  if (now - lastSweep_ < every) return;
  lastSweep_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.lastUse >= idle_) {
      // The caller's vector is declared before its lock guard, so a client whose last reference is
      // here is destroyed after mu_ is released.
      evicted.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

ClientMaps& GlobalClientMaps() {
  static ClientMaps* maps = new ClientMaps();  // lives until the process ends
  return *maps;
}

Result<std::shared_ptr<ziv::lum::Client>> getLumClient(const std::string& ak,
                                                       const std::string& sk,
                                                       const std::string& endpoint,
                                                       ClientMaps& maps,
                                                       ziv::http::HttpTransport* transport) {
  const std::string key = ClientMaps::Key({"lum", ak, sk, endpoint});
  if (auto cached = maps.Load<ziv::lum::Client>(key)) return cached;
  ziv::lum::LumClientConfiguration config;
  config.Ak = ak;
  config.Sk = sk;
  config.Endpoint = endpoint;
  config.RedirectDisabled = true;
  Result<std::shared_ptr<ziv::lum::Client>> client =
      ziv::lum::NewClientWithConfig(config, transport);
  // Nothing is stored on failure, so the next call with these values tries again.
  if (!client.ok()) return Status::Error(client.status().message());
  maps.Store<ziv::lum::Client>(key, *client);
  return client;
}

}  // namespace tarn::mig_worker
