// The one libcurl foundation of the process: global initialisation, one
// header parser, one set of plain-client settings and a client that keeps
// connections alive per host and reuses them across requests and tasks.
//
// Every response body has a limit given by the caller: a transfer whose body
// grows past it is broken off and fails, so no peer can make the process hold
// more than the bound. Redirects are not followed unless the request asks for
// it (a signed request never does). The request target goes on the wire as
// given: no dot-segment removal, no re-encoding.
//
// Thread-safe: one Client may serve any number of threads at once; a Request
// and its Response belong to the calling thread. No exception leaves a
// libcurl callback.
#ifndef TARN_NET_HTTP_CLIENT_H_
#define TARN_NET_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace tarn::net {

// curl_global_init, once per process; later calls do nothing. Also sets the
// process's allocator thresholds: blocks of 1 MiB and more are mapped on
// their own (returned when freed), smaller ones are kept for reuse up to
// 4 MiB per heap, so the buffers libcurl takes and frees on every exchange
// are not returned and faulted in again. Called at start-up before any
// thread is made; the Client constructor calls it too.
void GlobalInit();

// The error bodies of every peer are read up to this many bytes.
inline constexpr int64_t kErrorBodyLimit = 64 * 1024;

// Header lines of one response as received, in order. Lookup ignores case.
class HeaderList {
 public:
  void Add(std::string name, std::string value);
  void Clear() { items_.clear(); }
  // First value of name; "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

  // Feeds one raw header line as libcurl hands it over ("HTTP/1.1 200 OK\r\n",
  // "Name: value\r\n", "\r\n"). A status line starts a new response (interim
  // answers and redirects start over); returns its status code then, else 0.
  int ParseLine(std::string_view line, std::string* statusLine);

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Response;

struct Request {
  std::string method = "GET";
  // Absolute http or https URL; the path and query are already encoded as
  // they must go on the wire.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Bytes sent as the request body (may be empty).
  std::string_view body;
  // Largest body accepted from a 2xx answer; past it the transfer is broken
  // off with an error. A non-2xx answer's body is kept up to kErrorBodyLimit
  // (the rest is discarded, the exchange still succeeds).
  int64_t bodyLimit = kErrorBodyLimit;
  bool followRedirects = false;
  // Whole-exchange limit (0: none).
  std::chrono::milliseconds timeout{0};
  // When set, a 2xx body is handed to the sink chunk by chunk instead of being
  // kept; a non-OK Status from the sink breaks the transfer off with it.
  std::function<Status(std::string_view chunk)> sink;

  // A streamed request body (used instead of `body` when set): reads up to n
  // bytes into buf and returns the count, 0 at the end, or an error that
  // breaks the transfer off. uploadLength is the exact length sent
  // (-1: unknown, sent chunked); a stream that ends early is an error.
  std::function<Result<size_t>(char* buf, size_t n)> upload;
  int64_t uploadLength = -1;
  // Rewinds the stream to offset for a resend (after a redirect, say);
  // false or unset when it cannot.
  std::function<bool(int64_t offset)> uploadSeek;

  // Called once with the final response's status, headers and declared
  // length (body still empty), before any byte of its body; a non-OK Status
  // breaks the transfer off with it. Interim answers and followed redirects
  // never reach it.
  std::function<Status(const Response& head)> onHeaders;
  // Ends the exchange as soon as the final response's headers are in: the
  // body is not read (the connection is closed when one was coming).
  bool headersOnly = false;
  // When set, asked once the final response's headers are in (after
  // onHeaders): false ends the exchange there as headersOnly does, true
  // reads the body as usual. Lets a caller keep a body only when the headers
  // say it is worth having.
  std::function<bool(const Response& head)> readBody;
  // Overrides the client's low-speed window for this request when set.
  std::optional<std::chrono::seconds> lowSpeedTime;

  // Overrides the client's proxy for this request when set ("" = direct).
  std::optional<std::string> proxy;
  // Overrides the client's connect timeout when non-zero.
  std::chrono::milliseconds connectTimeout{0};
};

struct Response {
  int status = 0;
  std::string statusLine;  // "404 Not Found"
  HeaderList headers;      // of the last (final) response
  int64_t declaredLength = -1;  // Content-Length, -1 when none was declared
  std::string body;        // up to the request's limit (empty with a sink)
  std::string effectiveURL;
  // A non-2xx body longer than kErrorBodyLimit: body holds its first bytes.
  bool bodyTruncated = false;
  // From the start of the exchange to the first response byte.
  std::chrono::microseconds timeToHeaders{0};

  bool ok() const { return status >= 200 && status <= 299; }
};

struct ClientOptions {
  std::chrono::milliseconds connectTimeout{30000};
  // A transfer on which fewer than lowSpeedBytes per second move for this
  // long fails (0: no limit).
  std::chrono::seconds lowSpeedTime{600};
  long lowSpeedBytes = 1;
  // Time from the request sent to the response headers (0: no limit).
  std::chrono::milliseconds responseHeaderTimeout{0};
  std::string proxy;  // "" = direct; the environment's proxy settings are ignored
  bool verifyTLS = true;
  long maxIdlePerHost = 16;
  // Idle connections kept over all hosts.
  long maxIdle = 256;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. A transport failure, a body past its limit or a failing sink
  // is an error whose text names the method and the URL without its query or
  // user information (which may carry signatures or tokens). Whatever else
  // the text quotes (libcurl quotes a proxy it cannot use, say), every
  // credential of the request in it reads "***": the query and its values,
  // the user information of the URL and of the proxy, and the values of the
  // authorising headers (Authorization, Proxy-Authorization, Cookie, and any
  // whose name holds "token", "signature", "secret" or "credential").
  Result<Response> Do(const Request& request) const;

  // Closes every idle kept-alive connection; exchanges in flight keep theirs.
  void CloseIdle() const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// The URL without user information and query, for log lines and error texts.
std::string RedactURL(std::string_view url);

}  // namespace tarn::net

#endif  // TARN_NET_HTTP_CLIENT_H_
