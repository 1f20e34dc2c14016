// The S3 bucket listing shared by the emulators (see s3_listing.h).
#include "emulator_common/s3_listing.h"

#include <algorithm>
#include <ctime>

#include "emulator_common/s3_sigv4_verify.h"
#include "emulator_common/verify_common.h"

namespace tools_common {
namespace {

// A continuation token names the last entry of the page before it: "k"
// for a key, "p" for a common prefix, then the name in hex.
std::string TokenFor(bool prefix, const std::string& name) {
  // The tag letter plus two hex digits per byte makes each token odd in length, which DecodeToken
  // checks. The key "ab" gives "k6162", the common prefix "a/" gives "p612f".
  std::string token(prefix ? "p" : "k");
  token += HexEncode(name);
  return token;
}

// Inverse of TokenFor. The outputs hold a full result only on true: a bad digit returns false
// after *prefix and part of *name were written. Upper-case hex is refused, and a lone "k" or "p"
// decodes to an empty name.
bool DecodeToken(const std::string& token, bool* prefix, std::string* name) {
  // The odd length means that whole digit pairs follow the tag, so the inner loop below, which
  // reads token[i] and token[i + 1], can't run past the end.
  if (token.empty() || (token[0] != 'k' && token[0] != 'p') || token.size() % 2 != 1) return false;
  *prefix = token[0] == 'p';
  name->clear();
  for (size_t i = 1; i < token.size(); i += 2) {
    int value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const char c = token[j];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    name->push_back(static_cast<char>(value));
  }
  return true;
}

// Formats in UTC whatever the local time zone. The input holds whole seconds, so the milliseconds
// are a fixed ".000"; 0 gives "1970-01-01T00:00:00.000Z".
std::string IsoTime(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof(out), "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return out;
}

// compare() clamps the length to what s has, so an s shorter than the prefix is simply unequal. An
// empty prefix matches every string.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// *out is written only on success, while *status is set to 400 at once and stays so on success
// too; callers must go by the return value.
bool ParseListV2Query(std::string_view rawQuery, ListV2Query* out, int* status, std::string* code,
                      std::string* message) {
  *status = 400;
  const auto params = DecodedQuery(rawQuery);
  if (!params) {
    *code = "InvalidURI";
    *message = "Couldn't parse the specified URI.";
    return false;
  }
  ListV2Query q;
  std::string listType;
  // fetch-owner and x-id are accepted without any effect; other names not handled here are
  // refused, so a client notices that its parameter does nothing.
  for (const auto& [name, value] : *params) {
    if (name == "list-type") {
      listType = value;
    } else if (name == "prefix") {
      q.prefix = value;
    } else if (name == "delimiter") {
      q.delimiter = value;
    } else if (name == "start-after") {
      q.startAfter = value;
    } else if (name == "continuation-token") {
      q.continuationToken = value;
    } else if (name == "max-keys") {
      // At most nine digits keeps std::stoi from throwing: 999999999 still fits a 32-bit int. The
      // digit test also shuts out signs and blanks, which stoi would take.
      if (value.empty() || value.size() > 9 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        *code = "InvalidArgument";
        *message = "max-keys must be a count.";
        return false;
      }
      // A larger count is lowered, not refused: 5000 becomes 1000, and the document's MaxKeys then
      // shows 1000. Zero is allowed and gives an empty page.
      q.maxKeys = std::min(1000, std::stoi(value));
    } else if (name == "encoding-type") {
      if (value != "url") {
        *code = "InvalidArgument";
        *message = "Invalid Encoding Method specified in Request";
        return false;
      }
      q.urlEncoding = true;
    } else if (name != "fetch-owner" && name != "x-id") {
      *code = "InvalidArgument";
      *message = "The emulated store does not serve the query parameter " + name + ".";
      return false;
    }
  }
  // Tested after the loop because list-type may stand anywhere in the query. A missing list-type
  // is answered like a wrong one, but a bad parameter met in the loop wins with its 400.
  if (listType != "2") {
    *status = 501;
    *code = "NotImplemented";
    *message = "Only the version 2 listing (list-type=2) is emulated.";
    return false;
  }
  bool isPrefix = false;
  std::string name;
  // Only the validity counts here; the decoded parts are dropped and PageOfKeys decodes the token
  // again. An empty token passes as no token.
  if (!q.continuationToken.empty() && !DecodeToken(q.continuationToken, &isPrefix, &name)) {
    *code = "InvalidArgument";
    *message = "The continuation token provided is incorrect";
    return false;
  }
  *out = std::move(q);
  return true;
}

// Walks the sorted keys once and counts each key or new common prefix as one entry. With keys
// "a/1", "a/2", "b", delimiter "/" and max-keys 1, the first page holds the prefix "a/" and the
// token "p612f"; the second skips both "a/" keys and holds "b".
ListV2Page PageOfKeys(const std::vector<std::string>& sortedKeys, const ListV2Query& query) {
  ListV2Page page;
  // Entries follow both start-after and the token's entry; after a common
  // prefix, none of the keys it rolled up.
  std::string after = query.startAfter;
  std::string skipPrefix;
  bool tokenIsPrefix = false;
  std::string tokenName;
  // An empty token fails to decode, which leaves start-after as the only lower bound.
  if (DecodeToken(query.continuationToken, &tokenIsPrefix, &tokenName)) {
    after = std::max(after, tokenName);
    if (tokenIsPrefix) skipPrefix = tokenName;
  }
  // Jumps to the first key that can qualify. The bound is inclusive, so a key equal to the prefix
  // is found, while one equal to `after` is dropped in the loop.
  auto it = std::lower_bound(sortedKeys.begin(), sortedKeys.end(), std::max(after, query.prefix));
  size_t taken = 0;
  std::string lastPrefix;
  for (; it != sortedKeys.end(); ++it) {
    const std::string& key = *it;
    // Keys that share a prefix are neighbours in sorted order, so the first one without it ends
    // the listing.
    if (!StartsWith(key, query.prefix)) break;
    if (key <= after) continue;
    // "a/1" sorts after the token's entry "a/" and so passes the test above; without this line the
    // same common prefix would come back on the next page.
    if (!skipPrefix.empty() && StartsWith(key, skipPrefix)) continue;
    std::string rolled;
    if (!query.delimiter.empty()) {
      // The search starts behind the query's prefix, so delimiters inside that prefix don't count:
      // with prefix "a/", the key "a/b/c" rolls up to "a/b/" and "a/b" stays a key.
      const size_t at = key.find(query.delimiter, query.prefix.size());
      if (at != std::string::npos) rolled = key.substr(0, at + query.delimiter.size());
    }
    // Comparing with the last prefix is enough, since its keys are adjacent. This must precede the
    // limit check, or leftover keys of the page's last prefix would mark the page as truncated
    // with nothing new to follow.
    if (!rolled.empty() && rolled == lastPrefix) continue;
    // Reached only when one more entry exists, so a page that ends exactly on the last entry isn't
    // truncated. With max-keys 0 there is no entry to build a token from, so truncated stays
    // false.
    if (taken == static_cast<size_t>(query.maxKeys)) {
      page.truncated = query.maxKeys > 0;
      break;
    }
    ++taken;
    if (!rolled.empty()) {
      lastPrefix = rolled;
      page.commonPrefixes.push_back(rolled);
      page.nextToken = TokenFor(true, rolled);
    } else {
      page.keys.push_back(key);
      page.nextToken = TokenFor(false, key);
    }
  }
  // The token was renewed with each entry taken; it is kept only when another page follows.
  if (!page.truncated) page.nextToken.clear();
  return page;
}

std::string ListV2Document(const std::string& bucket, const ListV2Query& query, const ListV2Page& page,
                           const std::vector<ListedObject>& objects) {
  // URI-encoding comes first, as the client undoes the XML layer before the URL layer. Slashes
  // stay readable: "a b/c" becomes "a%20b/c".
  auto name = [&](const std::string& s) {
    return XmlEscape(query.urlEncoding ? S3UriEncode(s, /*keepSlash=*/true) : s);
  };
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
      XmlEscape(bucket) + "</Name><Prefix>" + name(query.prefix) + "</Prefix>";
  if (!query.delimiter.empty()) body += "<Delimiter>" + name(query.delimiter) + "</Delimiter>";
  if (!query.startAfter.empty()) body += "<StartAfter>" + name(query.startAfter) + "</StartAfter>";
  if (query.urlEncoding) body += "<EncodingType>url</EncodingType>";
  // Counts the objects passed in rather than page.keys, so the number agrees with the Contents
  // elements when the caller left out a vanished key.
  body += "<KeyCount>" + std::to_string(objects.size() + page.commonPrefixes.size()) + "</KeyCount>";
  body += "<MaxKeys>" + std::to_string(query.maxKeys) + "</MaxKeys>";
  body += std::string("<IsTruncated>") + (page.truncated ? "true" : "false") + "</IsTruncated>";
  if (!query.continuationToken.empty()) {
    body += "<ContinuationToken>" + XmlEscape(query.continuationToken) + "</ContinuationToken>";
  }
  // The token is a letter and hex digits, so it needs no escaping, unlike the client's own token
  // echoed above.
  if (page.truncated) body += "<NextContinuationToken>" + page.nextToken + "</NextContinuationToken>";
  for (const ListedObject& o : objects) {
    body += "<Contents><Key>" + name(o.key) + "</Key><LastModified>" + IsoTime(o.lastModified) +
            "</LastModified><ETag>" + XmlEscape(o.etag) + "</ETag><Size>" + std::to_string(o.size) +
            "</Size><StorageClass>" + XmlEscape(o.storageClass) + "</StorageClass></Contents>";
  }
  for (const std::string& p : page.commonPrefixes) {
    body += "<CommonPrefixes><Prefix>" + name(p) + "</Prefix></CommonPrefixes>";
  }
  return body + "</ListBucketResult>\n";
}

// Works in one pass over the input, so the ampersands it writes itself aren't escaped a second
// time.
std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tools_common
