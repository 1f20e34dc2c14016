// The HTTP layer of the request pipeline: Execute sends one ZivRequest and
// returns the answer with its whole body in memory, or a transport error.
//
// The process-wide client (InitClient, once per process; later calls change
// nothing) is one net::Client for every client of the process: kept-alive
// connections per host (at most 500 idle), one DNS cache and one TLS session
// cache; "closing all idle connections" closes the idle ones, while
// transfers in flight keep theirs. Every answer's body is bounded (see
// HttpClientOptions::maxBodyBytes); a transport error's text has the URL
// without its query.
//
// Thread-safe: Execute may run on any number of threads at once.
#ifndef TARN_ZIV_SDK_HTTP_HTTP_H_
#define TARN_ZIV_SDK_HTTP_HTTP_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/status.h"
#include "ziv_sdk/ziv/request.h"
#include "ziv_sdk/ziv/stream.h"

namespace tarn::ziv::http {

// "content-md5" -> "Content-Md5": first letter and every letter after "-"
// upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

// A header that cannot be written on the wire as it stands: a name that is
// not an HTTP token, or a value holding CR, LF or NUL (which would split the
// request). Empty when every header is sound.
std::string InvalidHeaderError(const std::map<std::string, std::string>& headers);

struct HttpResponse {
  int statusCode = 0;
  std::string status;                                        // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::shared_ptr<MemoryBody> body;                          // never null
  std::chrono::microseconds elapsed{0};                      // from sending to the response headers

  // First value, name matched without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  // Canonical name -> first value.
  std::map<std::string, std::string> Headers() const;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // A transport failure is an error Status whose text never holds a header value.
  virtual Result<HttpResponse> Execute(const ZivRequest& request) = 0;
};

struct HttpClientOptions {
  bool redirectDisabled = false;
  long maxIdleConnections = 500;
  std::chrono::seconds dialTimeout{30};
  std::chrono::milliseconds responseHeaderTimeout{60000};
  // A connection on which no byte moves for this long fails the transfer.
  std::chrono::seconds ioStallTimeout{600};
  // Largest 2xx body read into memory when the request names no limit of its
  // own (ZivRequest::BodyLimit) and asks for no closed byte range. Error
  // bodies are read up to 64 KiB.
  int64_t maxBodyBytes = 64 * 1024 * 1024 + 64 * 1024;
};

// Creates the process-wide client on the first call; later calls return
// false and change nothing.
bool InitClient(const HttpClientOptions& options);
// The process-wide client (created with default options when InitClient was
// never called).
HttpTransport& DefaultHttpClient();
// The process-wide client's pool with the given redirect policy, whatever
// the options InitClient was given: a client that must never follow a
// redirect (signed requests to the target store) is never made to by
// another client of the process built first.
HttpTransport& DefaultHttpClient(bool redirectDisabled);
// Drops every idle pooled connection of the process-wide client.
void CloseIdleConnections();

}  // namespace tarn::ziv::http

#endif  // TARN_ZIV_SDK_HTTP_HTTP_H_
