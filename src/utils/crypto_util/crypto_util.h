// Digests, HMAC and text encodings over OpenSSL: MD5 and SHA-256 (whole or
// incremental), HMAC-SHA1/SHA256, standard Base64 and lower-case hex.
//
// Thread-safe: the free functions keep no state; one Md5Hasher or
// Sha256Hasher belongs to one thread at a time.
#ifndef TARN_UTILS_CRYPTO_UTIL_CRYPTO_UTIL_H_
#define TARN_UTILS_CRYPTO_UTIL_CRYPTO_UTIL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::crypto_util {

using Md5Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

// Incremental MD5: Update any number of times, then Final once.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  Md5Digest Final();

 private:
  void* ctx_;  // EVP_MD_CTX
};

class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  Sha256Digest Final();

 private:
  void* ctx_;
};

Md5Digest Md5(std::string_view data);
Sha256Digest Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string HmacSha1(std::string_view key, std::string_view data);    // 20 raw bytes

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
template <size_t N>
std::string Base64Encode(const std::array<uint8_t, N>& d) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(d.data()), N));
}
// Empty on any character outside the alphabet or a wrong padding.
std::optional<std::string> Base64Decode(std::string_view text);

std::string HexEncode(std::string_view bytes);  // lower case
template <size_t N>
std::string HexEncode(const std::array<uint8_t, N>& d) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), N));
}

}  // namespace tarn::crypto_util

#endif  // TARN_UTILS_CRYPTO_UTIL_CRYPTO_UTIL_H_
