// The master's small helpers around object-list files: the plain HTTP client
// that downloads them, the local file naming rules and random suffixes, and
// the query-component escaping used for list lines and made names.
//
// Threads: every function here may be called from any thread at once; a
// DefaultHTTPClient may serve several downloads at once.
#ifndef TARN_AGENT_UTIL_H_
#define TARN_AGENT_UTIL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/status.h"
#include "utils/url.h"

namespace tarn::net {
class Client;
}  // namespace tarn::net

namespace tarn::agent {

struct AgentCfg;
struct MigrationTaskInfo;

// Settings of the list-download client.
struct DownloadOptions {
  std::chrono::milliseconds connectTimeout{2000};
  // A download on which fewer than stallBytesPerSecond arrive, second after
  // second, for stallTimeout is broken off and fails (a peer that sends its
  // headers and then nothing, or a trickle). libcurl measures whole seconds.
  std::chrono::seconds stallTimeout{60};
  long stallBytesPerSecond = 1024;
};

// The download settings of an agent record: [Agent] ListDownloadStallTimeout
// when positive, else the default.
DownloadOptions DownloadOptionsFor(const AgentCfg& agent);

// The plain client for list downloads: connections kept alive per host and
// reused (with TCP keep-alive probes on), connecting limited to
// connectTimeout, no overall limit but a stalled transfer broken off (see
// DownloadOptions), no proxy (the environment's proxy settings are ignored),
// redirects followed (at most 10, http and https only), certificates
// verified. Requests are not signed. An error text shows the URL without its
// query (which holds the download token).
class DefaultHTTPClient {
 public:
  explicit DefaultHTTPClient(int64_t connectTimeoutMs = 2000);
  explicit DefaultHTTPClient(const DownloadOptions& options);
  ~DefaultHTTPClient();
  DefaultHTTPClient(const DefaultHTTPClient&) = delete;
  DefaultHTTPClient& operator=(const DefaultHTTPClient&) = delete;

  // GETs url and stores the body at filePath. The body goes to a temporary
  // file beside filePath which is renamed over filePath only when the status
  // was 200 and the body is known to be whole: exactly Content-Length bytes
  // when a length was declared, else a chunked body that ended with its last
  // chunk (a body that simply ends at the connection's close is refused, as
  // nothing tells a cut from the end). On any failure the temporary file is
  // removed and filePath is left untouched, so a complete list file is the
  // only kind that ever appears under its name. The caller retries a failed
  // download (the task asks the control plane for a fresh URL).
  Status downloadFile2Local(const std::string& url, const std::string& filePath) const;

 private:
  std::unique_ptr<net::Client> client_;
};

// Makes the process-wide download client with these options. Called once at
// start-up, before any download; a later call changes nothing.
void InitDefaultHTTPClient(const DownloadOptions& options);

// The process-wide download client (made with the default options on first
// use unless InitDefaultHTTPClient came first).
const DefaultHTTPClient& DefaultHTTPClientInstance();

// Shorthand for DefaultHTTPClientInstance().downloadFile2Local.
Status downloadFile2Local(const std::string& url, const std::string& filePath);

// The name of a list file taken from its URL: the URL must split at "?" into
// exactly two parts, and the first part at "/" into exactly four; the name is
// the fourth ("http://host/name?query" gives "name"). Else "the url not format".
Result<std::string> GenFileNameFromURL(std::string_view url);

// "<PROVIDER>_<taskId>_<srcBucket>_<escaped srcPrefix>_<dstBucket>".
std::string GenMigrationTaskFileName(const MigrationTaskInfo& task);

// n random characters from the 62 letters and digits.
std::string RandomLetters(size_t n);

// A credential as a log line may show it: "***" followed by its last four
// characters when it is long enough (16 or more) for those not to give it away.
std::string MaskToken(std::string_view token);

// The file-name part of a name from the control plane: what follows its last
// "/". Nothing for "", "." , ".." or a name holding a NUL byte, which could
// not name a file directly inside the data directory.
std::optional<std::string> SafeFileName(std::string_view name);

// Query-component escaping and path unescaping (see utils/url.h).
using ::tarn::PathUnescape;
using ::tarn::QueryEscape;
using ::tarn::QueryUnescape;

// The path of a URL, decoded, as a lenient URL parser sees it (scheme,
// authority, query and fragment removed). An error for control characters,
// invalid escapes or a path that does not start at the root after an
// authority.
Result<std::string> URLDecodedPath(std::string_view rawURL);

}  // namespace tarn::agent

#endif  // TARN_AGENT_UTIL_H_
