// URL text helpers: every percent-encoding variant the agent needs (kept here
// once, shared by the control-plane client, the LUM SDK and the source
// clients), and a small splitter of "scheme://host:port/path?query" texts.
//
// Thread-safe: no shared state.
#ifndef TARN_UTILS_URL_H_
#define TARN_UTILS_URL_H_

#include <string>
#include <string_view>

#include "utils/status.h"

namespace tarn {

// Copies A-Z a-z 0-9 and the bytes of keep; every other byte becomes %XX
// with upper-case hex digits.
std::string PercentEncode(std::string_view text, std::string_view keep);

// Copies the unreserved bytes A-Z a-z 0-9 - _ . ~ (and "/" unless
// encodeSlash); every other byte becomes %XX with upper-case hex digits.
std::string UriEncode(std::string_view text, bool encodeSlash);

// Query-component (form) escaping: space becomes "+", the unreserved bytes
// stay, every other byte becomes "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);
// The reverse: "+" becomes a space and "%XX" its byte; an invalid escape is
// an error.
Result<std::string> QueryUnescape(std::string_view s);
// "%XX" becomes its byte, "+" stays; an invalid escape is an error.
Result<std::string> PathUnescape(std::string_view s);
// Same as PathUnescape.
Result<std::string> PercentDecode(std::string_view text);

// A KS3 object key as its canonical resource and its request path carry it:
// form escaping with "+" → "%20", "*" → "%2A", "%7E" → "~" and "%2F" → "/";
// then a leading "/" becomes "%2F" and every "//" becomes "/%2F" (left to
// right, so "a///b" gives "a/%2F/b").
std::string Ks3EncodeKey(std::string_view key);

// The pieces of an endpoint or URL. The scheme is lower-cased and empty when
// the text has none ("host:port"); an IPv6 host is kept without its
// brackets; port, path and query are empty when absent (the query without
// its "?"; a fragment is dropped).
struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  std::string query;

  // host, in brackets when it is an IPv6 address, plus ":port" when set.
  std::string HostPort() const;
};

// Accepts "https://h:1/p?q", "h:1/p", "h:1", "h" and "[::1]:8080". Errors
// name what is wrong: an empty text, a bad scheme, user information, a
// missing host, an unclosed "[", a bad port, control characters or blanks.
Result<URLParts> SplitURL(std::string_view url);

// True for a dotted IPv4 address or an IPv6 address (brackets allowed).
bool IsIPAddress(std::string_view host);

}  // namespace tarn

#endif  // TARN_UTILS_URL_H_
