// ZivRequest accessors.
#include "ziv_sdk/ziv/request.h"

#include "utils/strings.h"
#include "ziv_sdk/util/util.h"

namespace tarn::ziv {

void ZivRequest::SetEndpoint(const std::string& endpoint) {
  size_t at = endpoint.find("://");
  if (at == std::string::npos) {
    protocol_ = "http";
    SetHost(endpoint);
  } else {
    protocol_ = endpoint.substr(0, at);
    SetHost(endpoint.substr(at + 3));
  }
}

void ZivRequest::SetHost(const std::string& host) {
  host_ = host;
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    std::optional<int64_t> p = ParseInt64(host.substr(colon + 1));
    // host_ keeps the ":port" suffix, so Endpoint() returns it too. A suffix that is no number or
    // exceeds 65535 leaves port_ alone; on a fresh request "h:99999" over http therefore gets 80.
    if (p && *p >= 0 && *p <= 65535) port_ = static_cast<int>(*p);
  }
  if (port_ == 0) {
    if (protocol_ == "http")
      port_ = 80;
    else if (protocol_ == "https")
      port_ = 443;
  }
}

std::string ZivRequest::Endpoint() const {
  if (host_.empty()) return "";
  return protocol_ + "://" + host_;
}

std::string ZivRequest::Header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

std::string ZivRequest::QueryString() const {
  std::string out;
  // params_ is a sorted map, so the order is by key, whatever the order of the SetParam calls. An
  // empty value still writes its "=", as in "update=".
  for (const auto& [k, v] : params_) {
    if (!out.empty()) out += '&';
    out += UriEncode(k, true);
    out += '=';
    out += UriEncode(v, true);
  }
  return out;
}

void ZivRequest::SetBody(const Body& body) {
  body_ = body.Stream();
  length_ = body.Size();
  if (body.Size() >= 1) {
    headers_["Content-Md5"] = body.ContentMD5();
    headers_["Content-Length"] = std::to_string(body.Size());
  }
}

}  // namespace tarn::ziv
