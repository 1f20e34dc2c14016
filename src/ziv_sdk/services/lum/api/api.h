// The LUM API layer's wrapper through which every store operation (and the
// control-plane calls) is sent: endpoint, bucket-bound domain rewrite, the
// client's signed and retried send, and the backup endpoint.
//
// Thread-safe: reads the client's immutable configuration only.
#ifndef TARN_ZIV_SDK_SERVICES_LUM_API_API_H_
#define TARN_ZIV_SDK_SERVICES_LUM_API_API_H_

#include <string>
#include <vector>

#include "ziv_sdk/ziv/client.h"

namespace tarn::ziv::lum {

// The store's default regional endpoint and its CDN domain suffixes.
inline constexpr const char* DEFAULT_LUM_ENDPOINT = "lum.bj.tarncloud.example";
const std::vector<std::string>& DEFAULT_CNAME_LIKE_LIST();

// "/bucket/dir/key" -> "/dir/key"; "/bucket" -> "/"; "" stays "".
std::string getCnameUri(const std::string& uri);

ZivError SendRequest(const Client& client, ZivRequest& request, ZivResponse& response);

}  // namespace tarn::ziv::lum

#endif  // TARN_ZIV_SDK_SERVICES_LUM_API_API_H_
