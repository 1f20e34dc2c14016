// The master's small helpers around object-list files: the plain HTTP client
// that downloads them, the local file naming rules and random suffixes, and
// the query-component escaping used for list lines and made names.
//
// Threads: every function here may be called from any thread at once; a
// DefaultHTTPClient may serve several downloads at once.
#ifndef TARN_AGENT_UTIL_H_
#define TARN_AGENT_UTIL_H_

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

struct MigrationTaskInfo;

// The plain client for list downloads: connections kept alive per host and
// reused, connecting limited to connectTimeoutMs, no overall limit (a
// transfer stalled for 10 minutes fails), no proxy (the environment's proxy
// settings are ignored), redirects followed (at most 10, http and https
// only), certificates verified. Requests are not signed. An error text shows
// the URL without its query (which holds the download token).
class DefaultHTTPClient {
 public:
  explicit DefaultHTTPClient(int64_t connectTimeoutMs = 2000);
  ~DefaultHTTPClient();
  DefaultHTTPClient(const DefaultHTTPClient&) = delete;
  DefaultHTTPClient& operator=(const DefaultHTTPClient&) = delete;

  // GETs url and stores the body at filePath. The body goes to a temporary
  // file beside filePath which is renamed over filePath only when the status
  // was 200 and exactly Content-Length bytes arrived; on any failure the
  // temporary file is removed and filePath is left untouched, so a complete
  // list file is the only kind that ever appears under its name.
  Status downloadFile2Local(const std::string& url, const std::string& filePath) const;

 private:
  std::unique_ptr<net::Client> client_;
};

// The process-wide download client (made on first use).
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
