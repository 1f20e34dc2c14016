// The master's list-file helpers: download client, naming and escaping.
//
// Threads: see util.h; nothing here keeps mutable shared state apart from
// libcurl's one-time global initialisation.
#include "agent/util.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/task_generator.h"
#include "utils/files.h"
#include "utils/strings.h"
#include "utils/uuid.h"

namespace tarn::agent {

namespace {

void GlobalCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// State of one download, shared with libcurl's callbacks.
struct DownloadState {
  CURL* handle = nullptr;
  std::string tmpPath;
  int fd = -1;
  std::string statusLine;  // e.g. "403 Forbidden" of the last response
  long statusCode = 0;
  int64_t written = 0;
  int64_t limit = -1;  // Content-Length once known, -1 without one
  bool wrongStatus = false;
  Status writeErr;
};

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (StartsWith(line, "HTTP/")) {
    line = TrimSpace(line);
    const size_t sp = line.find(' ');
    st->statusLine = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
  }
  return len;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  const size_t len = size * n;
  if (st->fd < 0) {
    curl_easy_getinfo(st->handle, CURLINFO_RESPONSE_CODE, &st->statusCode);
    if (st->statusCode != 200) {
      st->wrongStatus = true;
      return 0;  // aborts the transfer; no file is made
    }
    curl_off_t cl = -1;
    curl_easy_getinfo(st->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    st->limit = cl;
    st->fd = ::open(st->tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (st->fd < 0) {
      st->writeErr = Status::Errorf("open %s: %s", st->tmpPath, ErrnoText(errno));
      return 0;
    }
  }
  // Only the announced length is copied; without one nothing is accepted.
  size_t want = len;
  if (st->limit < 0) return len;  // read on, the file is refused below
  if (st->written + static_cast<int64_t>(want) > st->limit) {
    want = static_cast<size_t>(st->limit - st->written);
  }
  size_t off = 0;
  while (off < want) {
    const ssize_t w = ::write(st->fd, data + off, want - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      st->writeErr = Status::Errorf("write %s: %s", st->tmpPath, ErrnoText(errno));
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  st->written += static_cast<int64_t>(want);
  return len;
}

}  // namespace

DefaultHTTPClient::DefaultHTTPClient(int64_t connectTimeoutMs) : connectTimeoutMs_(connectTimeoutMs) {
  GlobalCurlInit();
}

Status DefaultHTTPClient::downloadFile2Local(const std::string& url, const std::string& filePath) const {
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return Status::Error("download task list file failed: cannot make an HTTP handle");
  DownloadState st;
  st.handle = h.get();
  st.tmpPath = filePath + ".part." + RandomLetters(10);

  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs_));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);

  const CURLcode rc = curl_easy_perform(c);
  if (!st.wrongStatus && st.statusCode == 0) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &st.statusCode);
  }

  auto fail = [&](Status s) {
    if (st.fd >= 0) ::close(st.fd);
    st.fd = -1;
    ::unlink(st.tmpPath.c_str());
    return s;
  };

  if (!st.writeErr.ok()) return fail(st.writeErr);
  if (st.wrongStatus || (rc == CURLE_OK && st.statusCode != 200)) {
    return fail(Status::Errorf("download task list file failed, status: %s, statusCode: %d",
                               st.statusLine, st.statusCode));
  }
  if (rc != CURLE_OK) {
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return fail(Status::Errorf("Get %q: %s", url, detail));
  }
  if (st.fd < 0) {  // 200 with an empty body
    curl_off_t cl = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    st.limit = cl;
    st.fd = ::open(st.tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (st.fd < 0) return fail(Status::Errorf("open %s: %s", st.tmpPath, ErrnoText(errno)));
  }
  if (st.limit < 0 || st.written != st.limit) {
    return fail(Status::Error("written content size does not match the response content"));
  }
  if (::fsync(st.fd) != 0 || ::close(st.fd) != 0) {
    st.fd = -1;
    return fail(Status::Errorf("write %s: %s", st.tmpPath, ErrnoText(errno)));
  }
  st.fd = -1;
  if (::rename(st.tmpPath.c_str(), filePath.c_str()) != 0) {
    return fail(Status::Errorf("rename %s %s: %s", st.tmpPath, filePath, ErrnoText(errno)));
  }
  return Status::OK();
}

const DefaultHTTPClient& DefaultHTTPClientInstance() {
  static const DefaultHTTPClient client(2000);
  return client;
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

std::string GenMigrationTaskFileName(const MigrationTaskInfo& task) {
  return ToUpper(task.SrcDataProvider) + "_" + task.TaskID + "_" + task.SrcBucket + "_" +
         QueryEscape(task.SrcPrefix) + "_" + task.DstBucket;
}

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
  while (out.size() < n) {
    if (!SecureRandomBytes(buf, sizeof(buf))) {
      // No secure source: fall back to the process's own generator. The
      // suffix only has to keep names apart, not to be secret.
      for (auto& b : buf) b = static_cast<unsigned char>(::random());
    }
    for (unsigned char b : buf) {
      if (out.size() == n) break;
      if (b >= 248) continue;  // 248 = 4 * 62, keeps the choice uniform
      out.push_back(kLetters[b % 62]);
    }
  }
  return out;
}

std::optional<std::string> SafeFileName(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(name);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Status::Errorf("invalid URL escape %q", std::string(bad));
      }
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

Result<std::string> URLDecodedPath(std::string_view rawURL) {
  const std::string quoted = Sprintf("%q", std::string(rawURL));
  for (unsigned char c : rawURL) {
    if (c < 0x20 || c == 0x7f) {
      return Status::Errorf("parse %s: invalid control character in URL", quoted);
    }
  }
  std::string_view rest = rawURL;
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
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (hasScheme && !rest.empty() && rest[0] != '/') return std::string();  // opaque: no path
  if (!hasScheme) {
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Status::Errorf("parse %s: first path segment in URL cannot contain colon", quoted);
    }
  }
  if (StartsWith(rest, "//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    size_t portFrom = std::string_view::npos;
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
      for (char c : authority.substr(portFrom + 1)) {
        if (c < '0' || c > '9') {
          return Status::Errorf("parse %s: invalid port %q after host", quoted,
                                std::string(authority.substr(portFrom)));
        }
      }
    }
    for (char c : authority) {
      if (c == '%') {
        auto host = PathUnescape(authority);
        if (!host.ok()) return Status::Errorf("parse %s: %s", quoted, host.status());
        break;
      }
    }
  }
  auto path = PathUnescape(rest);
  if (!path.ok()) return Status::Errorf("parse %s: %s", quoted, path.status());
  return path;
}

}  // namespace tarn::agent
