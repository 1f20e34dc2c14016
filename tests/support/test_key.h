// Key pairs made at test time: the private half as PEM, and encryption with
// the public half as the control plane does it (RSA PKCS#1 v1.5).
#ifndef TARN_TESTS_SUPPORT_TEST_KEY_H_
#define TARN_TESTS_SUPPORT_TEST_KEY_H_

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

namespace tarn::testing {

// Holds one OpenSSL key and releases it with the object; copying is deleted so that the key cannot
// be released twice. Both PEM writers print into a memory BIO and hand it to Drain, which copies
// the text out and then frees the BIO. Encrypt uses the public half of the same key, so what it
// returns can be decrypted with the key in either PEM.
struct TestKey {
  EVP_PKEY* key = nullptr;  // owned

  TestKey() = default;
  explicit TestKey(EVP_PKEY* k) : key(k) {}
  ~TestKey() { EVP_PKEY_free(key); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  std::string Pkcs8Pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    return Drain(b);
  }
  std::string Pkcs1Pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    return Drain(b);
  }
  std::string Encrypt(const std::string& plain) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t n = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    // With a null output buffer this call only reports the largest size the result can take. The
    // second call writes the ciphertext and sets n to its real length.
    EVP_PKEY_encrypt(ctx, nullptr, &n, in, plain.size());
    std::string out(n, '\0');
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, in, plain.size());
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return out;
  }
  static std::string Drain(BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
};

}  // namespace tarn::testing

#endif  // TARN_TESTS_SUPPORT_TEST_KEY_H_
