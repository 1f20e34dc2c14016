// Percent-encoding variants and the URL splitter.
#include "utils/url.h"

#include <arpa/inet.h>

#include "utils/strings.h"

namespace tarn {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Returns -1 for a character that is not a hex digit, which Unescape tests before it combines two
// digits.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so decoded text is not decoded again: %2541 gives %41, not A. The first
// malformed escape fails the whole call.
Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: in "%4" the index i + 2 equals the size and the escape is
      // refused. "%41" gives 4 * 16 + 1 = 65, the letter A.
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

// Continues after the inserted text, so a replacement that contains the pattern is not replaced
// again. The pattern must not be empty, as that would match at every position.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. Letters and digits
// stay whatever keep holds.
std::string PercentEncode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (unsigned char c : text) {
    if (IsAlnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string UriEncode(std::string_view text, bool encodeSlash) {
  return PercentEncode(text, encodeSlash ? "-_.~" : "-_.~/");
}

// A blank becomes a plus and a real plus becomes %2B, so QueryUnescape can tell them apart.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> PercentDecode(std::string_view text) { return Unescape(text, false); }

// Starts from the query form and rewrites it, and the order matters. At the first step each plus
// stands for a blank, since real ones are already %2B. Slashes are restored before the last two
// steps, which escape a leading slash and the second of two adjacent ones: "/a b" gives "%2Fa%20b"
// and "a//b" gives "a/%2Fb".
std::string Ks3EncodeKey(std::string_view key) {
  std::string out = QueryEscape(key);
  ReplaceAll(out, "+", "%20");
  ReplaceAll(out, "*", "%2A");
  ReplaceAll(out, "%7E", "~");
  ReplaceAll(out, "%2F", "/");
  if (!out.empty() && out[0] == '/') out.replace(0, 1, "%2F");
  ReplaceAll(out, "//", "/%2F");
  return out;
}

// SplitURL stores an IPv6 host without its brackets. They are put back here, because otherwise the
// address's colons could not be told from the port's: "::1" with port 80 gives "[::1]:80".
std::string URLParts::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

Result<URLParts> SplitURL(std::string_view url) {
  if (url.empty()) return Status::Error("empty URL");
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Status::Error("URL holds a control character or a blank");
  }
  URLParts parts;
  std::string_view rest = url;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    bool valid = !scheme.empty();
    for (size_t i = 0; i < scheme.size() && valid; ++i) valid = IsSchemeChar(scheme[i], i == 0);
    if (!valid) return Status::Errorf("invalid URL scheme %q", std::string(scheme));
    parts.scheme = ToLower(scheme);
    rest.remove_prefix(sep + 3);
  }
  // The fragment is cut before the query is sought, so a question mark after the hash does not
  // start a query. The query goes before the path, so a slash inside it does not end the host:
  // "h?x=/y" has the host h.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    parts.path = std::string(rest.substr(slash));
    authority = rest.substr(0, slash);
  }
  // Only the authority is searched, so an at sign in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return Status::Error("user information in a URL is not supported");
  }
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Status::Error("URL host has an unclosed \"[\"");
    parts.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return Status::Errorf("unexpected %q after the URL's IPv6 host", std::string(after));
      }
      hasPort = true;
      portText = after.substr(1);
    }
    if (!IsIPAddress(parts.host)) {
      return Status::Errorf("invalid IPv6 host %q in URL", parts.host);
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets does not get through:
    // "::1" leaves an empty host, and "fe80::1" leaves ":1" as its port.
    const size_t colon = authority.find(':');
    parts.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
  }
  if (parts.host.empty()) return Status::Error("URL has no host");
  if (hasPort) {
    auto port = ParseInt64(portText);
    // ParseInt64 also takes a sign, so the digit test is what refuses "+80". A colon with nothing
    // after it is refused as well.
    const bool digitsOnly = !portText.empty() && portText.find_first_not_of("0123456789") ==
                                                     std::string_view::npos;
    if (!digitsOnly || !port || *port < 1 || *port > 65535) {
      return Status::Errorf("invalid port %q in URL", std::string(portText));
    }
    parts.port = std::string(portText);
  }
  return parts;
}

bool IsIPAddress(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.size() > 64) return false;
  // inet_pton needs a terminated string, which a view does not promise. The 16-byte buffer fits
  // the larger, IPv6, result.
  const std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace tarn
