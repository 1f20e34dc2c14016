// Small helpers of the request pipeline: strict URI encoding, HMAC-SHA256 in
// hex, the Base64 MD5 of a stream, request ids and ISO 8601 UTC dates.
//
// Thread-safe: no shared state.
#ifndef TARN_ZIV_SDK_UTIL_UTIL_H_
#define TARN_ZIV_SDK_UTIL_UTIL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/url.h"
#include "ziv_sdk/ziv/error.h"
#include "ziv_sdk/ziv/stream.h"

namespace tarn::ziv {

// Strict percent-encoding (see utils/url.h).
using ::tarn::PercentEncode;
using ::tarn::UriEncode;

// HMAC-SHA256 of text with the bytes of key, as 64 lower-case hex digits.
std::string HmacSha256Hex(std::string_view key, std::string_view text);

// Base64 MD5 over exactly size bytes of the stream.
ZivResult<std::string> CalculateContentMD5(ReadCloser& stream, int64_t size);

// A random version-4 UUID, lower-case 8-4-4-4-12.
std::string NewUUID();

int64_t NowUTCSeconds();
// YYYY-MM-DDTHH:MM:SSZ in UTC.
std::string FormatISO8601Date(int64_t seconds);

}  // namespace tarn::ziv

#endif  // TARN_ZIV_SDK_UTIL_UTIL_H_
