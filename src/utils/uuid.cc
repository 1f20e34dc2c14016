/*
 * Fills buffers from the kernel's getrandom and builds version-4 UUID text from sixteen such
 * bytes. The fill reports failure to its caller, while the UUID builder aborts the process
 * instead.
 */
#include "utils/uuid.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/random.h>

namespace tarn {

bool SecureRandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A call may deliver fewer bytes than asked, so the loop continues behind what has arrived.
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::string NewUUIDv4() {
  unsigned char b[16];
  if (!SecureRandomBytes(b, sizeof b)) {
    // getrandom only fails on kernels without it; there is no safe fallback.
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

}  // namespace tarn
