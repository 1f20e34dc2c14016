// HTTP and signing dates, all in UTC: RFC 1123 ("Tue, 15 Dec 2026 10:36:40
// GMT") both ways, and the compact ISO 8601 forms of the v4-style request
// signatures ("20130524T000000Z", "20130524").
//
// Thread-safe: no shared state; nothing consults the local time zone.
#ifndef TARN_UTILS_HTTP_DATE_H_
#define TARN_UTILS_HTTP_DATE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace tarn {

std::string FormatRFC1123(int64_t unixSeconds);

// Strict RFC 1123 with the zone "GMT": exactly "Www, DD Mon YYYY HH:MM:SS
// GMT" (the weekday is checked for being a weekday name, not against the
// date). Errors: "time string is empty", or "parsing time "<text>": not an
// RFC 1123 GMT date (<reason>)".
Result<int64_t> ParseRFC1123(std::string_view text);

// YYYYMMDDTHHMMSSZ
std::string FormatISO8601Compact(int64_t unixSeconds);
// YYYYMMDD
std::string FormatDateStamp(int64_t unixSeconds);

}  // namespace tarn

#endif  // TARN_UTILS_HTTP_DATE_H_
