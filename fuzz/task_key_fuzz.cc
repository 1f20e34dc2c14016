// Fuzz target for the encrypted task keys and the private key file. The
// first byte chooses how the rest is used: as a ciphertext for the worker's
// key as received, as a plaintext encrypted with the public half (it must
// decrypt back to itself), or as the text of a key file. Nothing may crash,
// and a refusal never carries the bytes it was given.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "../tests/support/test_key.h"
#include "mig_worker/util.h"
#include "utils/crypto_util/rsa.h"

namespace {

struct Keys {
  // Made afresh for every run: the target needs a key, not a particular one.
  tarn::testing::TestKey pair{EVP_RSA_gen(1024)};
  tarn::mig_worker::TaskKeyDecryptor worker{pair.Pkcs8Pem()};
};

Keys& TheKeys() {
  static Keys* keys = new Keys();
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Keys& keys = TheKeys();
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)keys.worker.RsaDecrypt(in);
      break;
    case 1: {
      const std::string plain(in.substr(0, 100));  // PKCS#1 v1.5 holds up to 117 bytes here
      tarn::Result<std::string> back = keys.worker.RsaDecrypt(keys.pair.Encrypt(plain));
      if (!back.ok() || back.value() != plain) __builtin_trap();
      break;
    }
    default: {
      tarn::Result<tarn::crypto_util::RsaPrivateKey> k = tarn::crypto_util::RsaPrivateKey::FromPkcs8Pem(in);
      // Longer than any fixed refusal text (an input may spell one of those,
      // "private key error" say): a text this long in the message is an echo.
      if (!k.ok() && in.size() > 80 && k.status().message().find(in) != std::string::npos) __builtin_trap();
      break;
    }
  }
  return 0;
}
