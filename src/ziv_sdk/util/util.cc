// Encoding, digest, id and date helpers of the request pipeline.
#include "ziv_sdk/util/util.h"

#include <cstdio>
#include <ctime>

#include "utils/crypto_util/crypto_util.h"
#include "utils/fmt.h"
#include "utils/uuid.h"

namespace tarn::ziv {

std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  return crypto_util::HexEncode(crypto_util::HmacSha256(key, text));
}

ZivResult<std::string> CalculateContentMD5(ReadCloser& stream, int64_t size) {
  crypto_util::Md5Hasher md5;
  int64_t hashed = 0;
  char buf[64 * 1024];
  while (hashed < size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof(buf), size - hashed));
    Result<size_t> r = stream.Read(buf, want);
    if (!r.ok()) {
      return ZivError::Other(Sprintf("calculate content-md5 occurs error: %v", r.status()));
    }
    if (*r == 0) return ZivError::Other(hashed == 0 ? kErrEOF : kErrUnexpectedEOF);
    md5.Update(buf, *r);
    hashed += static_cast<int64_t>(*r);
  }
  if (hashed != size && size >= 0) {
    return ZivError::Other(
        Sprintf("calculate content-md5 writing size %d != size %d", hashed, size));
  }
  return crypto_util::Base64Encode(md5.Final());
}

std::string NewUUID() {
  // NewUUIDv4 reads the kernel's random source and already sets the version
  // and variant bits.
  return NewUUIDv4();
}

int64_t NowUTCSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string FormatISO8601Date(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Formatted by hand: strftime consults the local time zone on every call.
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace tarn::ziv
