// The S3 bucket listing (GET /<bucket>?list-type=2) as the emulators that
// answer it share it: the query, the choice of one page from a bucket's
// sorted keys (prefix, delimiter, start-after, continuation token, max-keys)
// and the ListBucketResult document. The caller supplies the keys and, for
// the page's keys only, their facts, so that a store whose ETags cost a
// digest computes them for the keys it answers.
//
// Thread-safe: no shared state.
#ifndef TARN_TOOLS_EMULATOR_COMMON_S3_LISTING_H_
#define TARN_TOOLS_EMULATOR_COMMON_S3_LISTING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tools_common {

struct ListV2Query {
  std::string prefix;
  std::string delimiter;
  std::string startAfter;
  std::string continuationToken;  // as sent
  int maxKeys = 1000;             // at most 1000
  bool urlEncoding = false;       // encoding-type=url
};

// Reads the raw query of a listing. False with an S3 error code and message
// (both for a 400 answer) on list-type other than 2 (NotImplemented, 501 in
// *status), an unknown parameter, a max-keys that is not a count, an
// encoding type other than url, a continuation token this code did not give
// out, or a malformed escape.
bool ParseListV2Query(std::string_view rawQuery, ListV2Query* out, int* status, std::string* code,
                      std::string* message);

struct ListV2Page {
  std::vector<std::string> keys;            // in order
  std::vector<std::string> commonPrefixes;  // in order
  bool truncated = false;
  std::string nextToken;  // set when truncated
};

// The page of `query` over sortedKeys (ascending byte order, no repeats):
// keys starting with the prefix that follow both start-after and the
// continuation token; with a delimiter, the keys that hold it after the
// prefix are rolled up into one common prefix each. Keys and common
// prefixes together count against max-keys.
ListV2Page PageOfKeys(const std::vector<std::string>& sortedKeys, const ListV2Query& query);

struct ListedObject {
  std::string key;
  uint64_t size = 0;
  std::string etag;  // with its quotes
  int64_t lastModified = 0;  // Unix seconds
  std::string storageClass = "STANDARD";
};

// The ListBucketResult document of a page; objects are the page's keys with
// their facts (a key that vanished meanwhile is left out by the caller).
std::string ListV2Document(const std::string& bucket, const ListV2Query& query, const ListV2Page& page,
                           const std::vector<ListedObject>& objects);

// Text for XML element content and attribute values (&, <, >, " and '
// escaped).
std::string XmlEscape(std::string_view s);

}  // namespace tools_common

#endif  // TARN_TOOLS_EMULATOR_COMMON_S3_LISTING_H_
