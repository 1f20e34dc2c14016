// The worker's client cache and the LUM client getter.
#include "mig_worker/client_maps.h"

namespace tarn::mig_worker {

std::string ClientMaps::Key(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (std::string_view p : parts) {
    key += std::to_string(p.size());
    key += ':';
    key += p;
  }
  return key;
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
  if (!client.ok()) return Status::Error(client.status().message());
  maps.Store<ziv::lum::Client>(key, *client);
  return client;
}

}  // namespace tarn::mig_worker
