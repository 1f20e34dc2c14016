// RSA private-key decryption over OpenSSL 3 (see rsa.h).
#include "utils/crypto_util/rsa.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

namespace tarn::crypto_util {

// Sole owner of the key handle, hence not copyable: a second copy would free it twice. Copies of
// an RsaPrivateKey share one Impl, and the last of them to go frees the key.
struct RsaPrivateKey::Impl {
  explicit Impl(EVP_PKEY* k) : key(k) {}
  ~Impl() { EVP_PKEY_free(key); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  EVP_PKEY* key;
};

namespace {

// Decrypt gives this one text for every failure, so a caller cannot tell a wrong length from a
// wrong padding.
constexpr const char* kDecryptionError = "rsa decryption error";

// The reason of the last OpenSSL error, emptying the thread's error queue.
std::string TakeOpenSslReason() {
  // Takes the oldest entry of the queue; the later ones are dropped by ERR_clear_error below.
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    reason = r ? r : "unknown error";
  }
  ERR_clear_error();
  return reason.empty() ? "unknown error" : reason;
}

}  // namespace

Result<RsaPrivateKey> RsaPrivateKey::FromPkcs8Pem(std::string_view pemText) {
  // BIO_new_mem_buf takes an int length and reads a negative one as "NUL-terminated", so the size
  // must fit before the cast.
  if (pemText.empty() || pemText.size() > INT_MAX) return Status::Error("private key error");
  BIO* bio = BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size()));
  if (bio == nullptr) return Status::Error("private key error");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long derLen = 0;
  const int found = PEM_read_bio(bio, &name, &header, &der, &derLen);
  BIO_free(bio);
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (found != 1) {
    ERR_clear_error();
    OPENSSL_clear_free(der, static_cast<size_t>(derLen > 0 ? derLen : 0));
    return Status::Error("private key error");
  }

  // d2i moves the pointer it is given past the bytes it parsed. Working on a copy keeps der for
  // the free and lets p show whether anything followed the key.
  const unsigned char* p = der;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, derLen);
  const bool trailing = info != nullptr && p != der + derLen;
  // The decoded bytes are the private key itself, so they are wiped as they are freed, on success
  // and failure alike.
  OPENSSL_clear_free(der, static_cast<size_t>(derLen));
  if (info == nullptr || trailing) {
    PKCS8_PRIV_KEY_INFO_free(info);
    std::string reason = info == nullptr ? TakeOpenSslReason() : "trailing data after the key";
    return Status::Errorf("parse PKCS#8 private key error: %s", reason);
  }
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) {
    return Status::Errorf("parse PKCS#8 private key error: %s", TakeOpenSslReason());
  }
  // PKCS#8 also carries other kinds of key, such as EC, which parse without error up to here.
  if (!EVP_PKEY_is_a(key, "RSA")) {
    EVP_PKEY_free(key);
    return Status::Error("private key is not an RSA key");
  }
  return RsaPrivateKey(std::make_shared<const Impl>(key));
}

int RsaPrivateKey::size() const { return EVP_PKEY_get_size(impl_->key); }

Result<std::string> RsaPrivateKey::Decrypt(std::string_view ciphertext) const {
  // Only a full block is a ciphertext; OpenSSL would take a shorter one as a
  // number with leading zeros.
  if (ciphertext.empty() || ciphertext.size() != static_cast<size_t>(size())) {
    return Status::Error(kDecryptionError);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key, nullptr);
  if (ctx == nullptr) {
    ERR_clear_error();
    return Status::Error(kDecryptionError);
  }
  std::string out;
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // Newer OpenSSL answers a bad padding with random bytes unless told not to.
  if (ok) {
    // params only points at this variable, so it must live until the set_params call has read it.
    unsigned int implicit = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicit),
        OSSL_PARAM_construct_end()};
    ok = EVP_PKEY_CTX_set_params(ctx, params) == 1;
  }
#endif
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t outLen = 0;
  // Called without a buffer, this only reports how large the output may get. The second call
  // decrypts and sets outLen to the real length: a 2048-bit key asks for 256 bytes, while the
  // plaintext has at most 245.
  ok = ok && EVP_PKEY_decrypt(ctx, nullptr, &outLen, in, ciphertext.size()) == 1;
  if (ok) {
    out.resize(outLen);
    ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen, in,
                          ciphertext.size()) == 1;
    out.resize(ok ? outLen : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    // Errors left in the thread's queue would show up as the reason of a later, unrelated failure.
    ERR_clear_error();
    return Status::Error(kDecryptionError);
  }
  return out;
}

// Parses the PEM text on each call; for many ciphertexts under one key, keep an RsaPrivateKey
// instead.
Result<std::string> RsaDecrypt(std::string_view pemText, std::string_view ciphertext) {
  Result<RsaPrivateKey> key = RsaPrivateKey::FromPkcs8Pem(pemText);
  if (!key.ok()) return key.status();
  return key->Decrypt(ciphertext);
}

}  // namespace tarn::crypto_util
