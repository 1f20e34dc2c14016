// Fuzz target for response heads as a peer sends them: header lines fed to
// the one header parser the way libcurl hands them over, then the answer's
// dates, version validators, redirect text and the read checks over it.
#include <cstdint>
#include <string>
#include <string_view>

#include "mig_worker/sources/read_rules.h"
#include "net/http_client.h"
#include "utils/http_date.h"

namespace sources = tarn::mig_worker::sources;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool ranged = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  tarn::net::Response answer;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    const int code = answer.headers.ParseLine(line, &answer.statusLine);
    if (code < 0 || code > 999) __builtin_trap();
    if (code != 0) answer.status = code;
  }
  (void)tarn::ParseRFC1123(answer.headers.Get("Last-Modified"));
  const sources::ObjectVersion v = sources::VersionOf(answer.headers);
  if (!sources::CheckVersion(v, answer.headers).ok()) __builtin_trap();  // a pin matches its own answer
  (void)sources::RedirectText(answer.headers);
  (void)sources::CheckReadAnswer(answer, ranged, 5, 104, ranged ? 100 : 4096);
  return 0;
}
