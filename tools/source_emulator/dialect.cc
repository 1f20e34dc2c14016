// The scaffolding the store dialects share (see dialect.h).
#include "dialect.h"

#include <cstdio>

#include "emulator_common/http_server.h"

namespace source_emulator {
namespace {

// An absolute-form target ("http://host[:port]/path?query") cut to its
// origin form ("/path?query"); any other target stays as it is.
void ToOriginForm(httplib::Request& req) {
  const std::string& t = req.target;
  const size_t scheme = t.find("://");
  if (t.empty() || t[0] == '/' || scheme == std::string::npos) return;
  const size_t pathAt = t.find_first_of("/?", scheme + 3);
  std::string origin;
  if (pathAt == std::string::npos || t[pathAt] == '?') origin.push_back('/');
  if (pathAt != std::string::npos) origin.append(t, pathAt, std::string::npos);
  req.target = origin;
  req.path = origin.substr(0, origin.find('?'));
}

}  // namespace

void StoreDialect::Register(httplib::Server& server) {
  tools_common::RouteAll(server, [this](const httplib::Request& req, httplib::Response& res) {
    // The request object is the server's own, not const.
    ToOriginForm(const_cast<httplib::Request&>(req));
    Handle(req, res);
  });
}

StoreDialect::Exchange StoreDialect::Begin(const httplib::Request& req, httplib::Response& res) {
  const_cast<httplib::Request&>(req).ranges.clear();
  char id[24];
  std::snprintf(id, sizeof(id), "EMU%016llX", static_cast<unsigned long long>(++requests_));
  return Exchange{req, res, req.method == "HEAD", run_, id, HostName(req.get_header_value("Host"))};
}

std::string HostName(const std::string& header) {
  if (!header.empty() && header[0] == '[') return header.substr(0, header.find(']') + 1);
  return header.substr(0, header.rfind(':'));
}

}  // namespace source_emulator
