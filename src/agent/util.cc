// The master's list-file helpers: download client, naming and escaping.
//
// Threads: see util.h; nothing here keeps mutable shared state apart from
// the download client's connection pool.
#include "agent/util.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/configure.h"
#include "agent/task_generator.h"
#include "net/http_client.h"
#include "utils/files.h"
#include "utils/strings.h"
#include "utils/uuid.h"

namespace tarn::agent {

namespace {

// The list file being written: a temporary file beside the final name, made
// at the first byte of a success answer.
struct DownloadFile {
  // Sits in the same directory as the final name, so the closing rename stays within one file
  // system.
  std::string tmpPath;
  // Stays -1 until the first Write opens the file; the download also reads it to tell whether
  // there is a descriptor to close.
  int fd = -1;
  // Counts only chunks written in full and is later compared with the declared body length.
  int64_t written = 0;

  Status Open() {
    fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Status::Errorf("open %s: %s", tmpPath, ErrnoText(errno));
    return Status::OK();
  }

  Status Write(std::string_view chunk) {
    if (fd < 0) {
      if (Status st = Open(); !st.ok()) return st;
    }
    size_t off = 0;
    while (off < chunk.size()) {
      // write() may take fewer bytes than asked, so the loop goes on from off; a call interrupted
      // by a signal is simply repeated.
      const ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Status::Errorf("write %s: %s", tmpPath, ErrnoText(errno));
      }
      off += static_cast<size_t>(w);
    }
    written += static_cast<int64_t>(chunk.size());
    return Status::OK();
  }
};

net::ClientOptions ClientOptionsFor(const DownloadOptions& d) {
  net::ClientOptions o;
  o.connectTimeout = d.connectTimeout;
  o.lowSpeedTime = d.stallTimeout;
  o.lowSpeedBytes = d.stallBytesPerSecond;
  o.maxIdlePerHost = 4;
  o.maxIdle = 16;
  return o;
}

// Lets the timeout-only constructor delegate to the one taking options; every other option keeps
// its default.
DownloadOptions WithConnectTimeout(int64_t connectTimeoutMs) {
  DownloadOptions d;
  d.connectTimeout = std::chrono::milliseconds(connectTimeoutMs);
  return d;
}

// "chunked" is the last coding of a Transfer-Encoding value
// ("gzip, chunked"); the value may come in several header lines, of which
// the last counts.
bool IsChunked(const net::HeaderList& headers) {
  std::string_view last;
  for (const auto& [name, value] : headers.items()) {
    if (EqualFold(name, "Transfer-Encoding")) last = value;
  }
  // From "gzip, chunked" this keeps " chunked", which matches once trimmed; "chunked, gzip" leaves
  // "gzip" and does not match. Without the header the text is empty and the answer is false.
  if (const size_t comma = last.rfind(','); comma != std::string_view::npos) {
    last = last.substr(comma + 1);
  }
  return EqualFold(TrimSpace(last), "chunked");
}

// The process-wide client: made once and never destroyed, as loops that
// run until the process ends may use it while static objects are torn down.
std::mutex g_defaultClientMu;
const DefaultHTTPClient* g_defaultClient = nullptr;  // guarded by g_defaultClientMu

}  // namespace

// A zero or negative configured timeout counts as unset and keeps the default of DownloadOptions.
DownloadOptions DownloadOptionsFor(const AgentCfg& agent) {
  DownloadOptions d;
  if (agent.ListDownloadStallTimeout > 0) {
    d.stallTimeout = std::chrono::seconds(agent.ListDownloadStallTimeout);
  }
  return d;
}

DefaultHTTPClient::DefaultHTTPClient(int64_t connectTimeoutMs)
    : DefaultHTTPClient(WithConnectTimeout(connectTimeoutMs)) {}

DefaultHTTPClient::DefaultHTTPClient(const DownloadOptions& options)
    : client_(std::make_unique<net::Client>(ClientOptionsFor(options))) {}

DefaultHTTPClient::~DefaultHTTPClient() = default;

// Streams the body into a temporary file and renames it to filePath only after status and length
// have been checked, so a reader of filePath never meets a half-written list. Each error after the
// request goes through fail, which removes the temporary file.
Status DefaultHTTPClient::downloadFile2Local(const std::string& url, const std::string& filePath) const {
  DownloadFile file;
  // The random suffix keeps two downloads to the same filePath from writing into one temporary
  // file.
  file.tmpPath = filePath + ".part." + RandomLetters(10);
  Status writeErr;

  net::Request req;
  req.url = url;
  req.followRedirects = true;
  // The body goes to disk, never into memory: any length is taken.
  req.bodyLimit = std::numeric_limits<int64_t>::max();
  // The status is also kept in writeErr, so a disk error can be told apart from a transport error
  // once Do returns.
  req.sink = [&](std::string_view chunk) {
    writeErr = file.Write(chunk);
    return writeErr;
  };
  Result<net::Response> resp = client_->Do(req);

  // Callers build the status argument first, so its errno text is taken before close and unlink
  // can change errno. The unlink result is ignored, as the file may never have been created.
  auto fail = [&](Status s) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    ::unlink(file.tmpPath.c_str());
    return s;
  };

  // Checked before resp, because a failed write is the real cause even when the request reports an
  // error too.
  if (!writeErr.ok()) return fail(writeErr);
  if (!resp.ok()) {
    // The transport's text without its "GET <url>: " lead, under our own.
    const std::string redacted = net::RedactURL(url);
    std::string detail = resp.status().message();
    const std::string lead = Sprintf("GET %q: ", redacted);
    if (StartsWith(detail, lead)) detail.erase(0, lead.size());
    return fail(Status::Errorf("Get %q: %s", redacted, detail));
  }
  if (resp->status != 200) {
    return fail(Status::Errorf("download task list file failed, status: %s, statusCode: %d",
                               resp->statusLine, resp->status));
  }
  // The sink got no bytes, so no file exists yet; an empty one is made here so the rename has a
  // source. The length check below still applies.
  if (file.fd < 0) {  // 200 with an empty body
    if (Status st = file.Open(); !st.ok()) return fail(st);
  }
  // libcurl fails a transfer whose declared length or last chunk did not
  // arrive; what is left to refuse is a body that only ended with the
  // connection, and a count that disagrees with the declared length.
  const bool whole = resp->declaredLength >= 0 ? file.written == resp->declaredLength
                                               : IsChunked(resp->headers);
  // With a declared length of 1000, exactly 1000 written bytes pass. With none declared
  // (negative), only a chunked body is accepted, since its last chunk marks the end.
  if (!whole) {
    return fail(Status::Error("written content size does not match the response content"));
  }
  if (::fsync(file.fd) != 0 || ::close(file.fd) != 0) {
    file.fd = -1;
    return fail(Status::Errorf("write %s: %s", file.tmpPath, ErrnoText(errno)));
  }
  file.fd = -1;
  // Replaces an earlier file at filePath in one step. The descriptor is already closed and reset,
  // so a failure here only has the temporary file left to remove.
  if (::rename(file.tmpPath.c_str(), filePath.c_str()) != 0) {
    return fail(Status::Errorf("rename %s %s: %s", file.tmpPath, filePath, ErrnoText(errno)));
  }
  return Status::OK();
}

// The first creation wins: these options have no effect once the client exists, including one made
// by DefaultHTTPClientInstance. Call this before the first download.
void InitDefaultHTTPClient(const DownloadOptions& options) {
  std::lock_guard<std::mutex> lock(g_defaultClientMu);
  if (g_defaultClient == nullptr) g_defaultClient = new DefaultHTTPClient(options);
}

// The lock covers only the creation. The reference stays valid after it is released because the
// client is never deleted or replaced.
const DefaultHTTPClient& DefaultHTTPClientInstance() {
  std::lock_guard<std::mutex> lock(g_defaultClientMu);
  if (g_defaultClient == nullptr) g_defaultClient = new DefaultHTTPClient(DownloadOptions{});
  return *g_defaultClient;
}

Status downloadFile2Local(const std::string& url, const std::string& filePath) {
  return DefaultHTTPClientInstance().downloadFile2Local(url, filePath);
}

Result<std::string> GenFileNameFromURL(std::string_view url) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t q = url.find('?', start);
    parts.push_back(url.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start));
    if (q == std::string_view::npos) break;
    start = q + 1;
  }
  if (parts.size() != 2) return Status::Error("the url not format");
  std::vector<std::string_view> segs;
  start = 0;
  const std::string_view first = parts[0];
  for (;;) {
    const size_t s = first.find('/', start);
    segs.push_back(first.substr(start, s == std::string_view::npos ? std::string_view::npos : s - start));
    if (s == std::string_view::npos) break;
    start = s + 1;
  }
  if (segs.size() != 4) return Status::Error("the url not format");
  return std::string(segs[3]);
}

// The prefix is the one part that gets escaped, as it may hold '/', which would otherwise split
// the name into directories.
std::string GenMigrationTaskFileName(const MigrationTaskInfo& task) {
  return ToUpper(task.SrcDataProvider) + "_" + task.TaskID + "_" + task.SrcBucket + "_" +
         QueryEscape(task.SrcPrefix) + "_" + task.DstBucket;
}

// Tokens under 16 characters are hidden whole, so the four characters shown are at most a quarter
// of the token.
std::string MaskToken(std::string_view token) {
  if (token.size() < 16) return "***";
  return "***" + std::string(token.substr(token.size() - 4));
}

std::string RandomLetters(size_t n) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  // Each round draws 64 bytes and skips the rejected ones, so another round runs only while
  // letters are still lacking; n = 0 draws nothing.
  while (out.size() < n) {
    if (!SecureRandomBytes(buf, sizeof(buf))) {
      // No secure source: fall back to the process's own generator. The
      // suffix only has to keep names apart, not to be secret.
      for (auto& b : buf) b = static_cast<unsigned char>(::random());
    }
    for (unsigned char b : buf) {
      if (out.size() == n) break;
      // Bytes 248 to 255 would map to the first eight letters again, giving those five chances in
      // 256 against four for the others.
      if (b >= 248) continue;  // 248 = 4 * 62, keeps the choice uniform
      out.push_back(kLetters[b % 62]);
    }
  }
  return out;
}

// Keeps what follows the last '/': "a/b/list" gives "list", while "a/" leaves nothing and gives
// nullopt. "." and ".." would name directories, and a NUL would cut the path short in C calls. On
// nullopt, taskUpdate makes a name of its own.
std::optional<std::string> SafeFileName(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(name);
}

namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

Result<std::string> URLDecodedPath(std::string_view rawURL) {
  const std::string quoted = Sprintf("%q", std::string(rawURL));
  for (unsigned char c : rawURL) {
    if (c < 0x20 || c == 0x7f) {
      return Status::Errorf("parse %s: invalid control character in URL", quoted);
    }
  }
  std::string_view rest = rawURL;
  // The fragment goes first, so a '?' behind the '#' is not taken for a query.
  if (const size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (rest.empty()) return std::string();
  // Scheme: letters first, then letters, digits, "+", "-", "." up to a ":".
  bool hasScheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return Status::Errorf("parse %s: missing protocol scheme", quoted);
      hasScheme = true;
      rest = rest.substr(i + 1);
      break;
    }
    // Any other character before a ':' means there is no scheme: "/a:b" stops at once and is read
    // as a plain path.
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (hasScheme && !rest.empty() && rest[0] != '/') return std::string();  // opaque: no path
  if (!hasScheme) {
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    // "1a:b" has no valid scheme and is refused here, while "./a:b" passes because its slash comes
    // before the colon.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Status::Errorf("parse %s: first path segment in URL cannot contain colon", quoted);
    }
  }
  if (StartsWith(rest, "//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User info is dropped up to the last '@', so the colon in "user:pw@host" is not mistaken for
    // the start of a port.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    size_t portFrom = std::string_view::npos;
    // Colons inside brackets belong to an IPv6 address: in "[::1]:80" the port starts at index 5,
    // after the ']'. A bare "[::1]" has no port to check.
    if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        return Status::Errorf("parse %s: missing ']' in host", quoted);
      }
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') {
          return Status::Errorf("parse %s: invalid port after host", quoted);
        }
        portFrom = close + 1;
      }
    } else {
      portFrom = authority.rfind(':');
    }
    if (portFrom != std::string_view::npos) {
      // An empty port, as in "host:", passes because there is no character to test.
      for (char c : authority.substr(portFrom + 1)) {
        if (c < '0' || c > '9') {
          return Status::Errorf("parse %s: invalid port %q after host", quoted,
                                std::string(authority.substr(portFrom)));
        }
      }
    }
    for (char c : authority) {
      if (c == '%') {
        // Decoded only to validate the escapes; the result is discarded. One call covers the whole
        // authority, hence the break after the first '%'.
        auto host = PathUnescape(authority);
        if (!host.ok()) return Status::Errorf("parse %s: %s", quoted, host.status());
        break;
      }
    }
  }
  // Decoding comes last so that an escaped separator stays part of the path: "/a%3Fb" gives "/a?b"
  // instead of being cut at a query.
  auto path = PathUnescape(rest);
  if (!path.ok()) return Status::Errorf("parse %s: %s", quoted, path.status());
  return path;
}

}  // namespace tarn::agent
