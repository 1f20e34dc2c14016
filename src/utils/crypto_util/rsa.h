// RSA private-key decryption for the task keys: a PEM-encoded PKCS#8 private
// key and PKCS#1 v1.5 (type 2) padded ciphertexts, over OpenSSL 3 EVP.
//
// Thread-safe: a parsed RsaPrivateKey is immutable and may decrypt from many
// threads at once; the free function keeps no state. Error texts never carry
// key material.
#ifndef TARN_UTILS_CRYPTO_UTIL_RSA_H_
#define TARN_UTILS_CRYPTO_UTIL_RSA_H_

#include <memory>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace tarn::crypto_util {

class RsaPrivateKey {
 public:
  // Decodes the first PEM block of pemText (any block type) and parses its
  // bytes as a PKCS#8 private key, which must be an RSA key. Errors:
  // "private key error" when there is no PEM block; otherwise a parse error
  // or the refusal of a key of another kind.
  static Result<RsaPrivateKey> FromPkcs8Pem(std::string_view pemText);

  // Decrypts one PKCS#1 v1.5 block. A ciphertext that is not exactly one
  // modulus long (an empty one included) or whose padding is wrong fails
  // with "rsa decryption error". Blinding uses the system's random source.
  Result<std::string> Decrypt(std::string_view ciphertext) const;

  // Modulus length in bytes.
  int size() const;

 private:
  struct Impl;
  explicit RsaPrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Parses pemText as above and decrypts ciphertext with it.
Result<std::string> RsaDecrypt(std::string_view pemText, std::string_view ciphertext);

}  // namespace tarn::crypto_util

#endif  // TARN_UTILS_CRYPTO_UTIL_RSA_H_
