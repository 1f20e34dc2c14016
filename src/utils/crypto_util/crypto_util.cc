// Digests, HMAC and encodings over OpenSSL's EVP interface.
#include "utils/crypto_util/crypto_util.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace tarn::crypto_util {
namespace {

// The digests are fetched from the provider once: handing OpenSSL its
// built-in EVP_sha256() and friends makes it look the algorithm up again on
// every initialisation, which costs more than hashing a short text.
const EVP_MD* Fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  // The callers have no way to report an error, so a digest the provider does not offer ends the
  // process at first use.
  if (md == nullptr) std::abort();
  return md;  // kept for the life of the process
}
const EVP_MD* Md5Md() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // fetch is not repeated.
  static const EVP_MD* md = Fetched("MD5");
  return md;
}
const EVP_MD* Sha1Md() {
  static const EVP_MD* md = Fetched("SHA1");
  return md;
}
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = Fetched("SHA256");
  return md;
}

// Returns a context ready for Update; the caller owns it and must free it with EVP_MD_CTX_free.
EVP_MD_CTX* NewCtx(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) std::abort();
  return ctx;
}

// N must be the digest length of the context's algorithm, since OpenSSL writes that many bytes
// into out. The void pointer keeps OpenSSL types out of the header.
template <size_t N>
std::array<uint8_t, N> FinalCtx(void* ctx) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), out.data(), &len);
  return out;
}

// One digest context per thread, reused by every HMAC of that thread.
struct ThreadCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadCtx() { EVP_MD_CTX_free(ctx); }
};

// HMAC (RFC 2104) over a digest whose block is at most 128 bytes:
// H((K ^ opad) || H((K ^ ipad) || data)).
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  thread_local ThreadCtx t;
  EVP_MD_CTX* ctx = t.ctx;
  if (ctx == nullptr) std::abort();
  const size_t block = static_cast<size_t>(EVP_MD_get_block_size(md));
  const size_t size = static_cast<size_t>(EVP_MD_get_size(md));
  // Zero-filled because HMAC pads a key shorter than the block with zeros; an empty key stays all
  // zeros.
  unsigned char k[128] = {};
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned char pad[128];
  unsigned int len = 0;
  // Hashes a followed by b as one message. Each call initialises the shared context anew, so
  // nothing carries over from the call before or from another HMAC on this thread.
  auto digest = [&](const void* a, size_t an, const void* b, size_t bn, unsigned char* out) {
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, a, an) != 1 ||
        (bn > 0 && EVP_DigestUpdate(ctx, b, bn) != 1) || EVP_DigestFinal_ex(ctx, out, &len) != 1) {
      std::abort();
    }
  };
  // Must come before the key is copied and the pads are filled, as both write up to block bytes
  // into 128-byte arrays.
  if (block > sizeof(k)) std::abort();
  // A key longer than the block is replaced by its digest. With the 64-byte block of SHA-256, a
  // 64-byte key is used as it is and a 65-byte key becomes 32 bytes plus zeros.
  if (key.size() > block) {
    digest(key.data(), key.size(), nullptr, 0, k);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
  digest(pad, block, data.data(), data.size(), inner);
  for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
  unsigned char out[EVP_MAX_MD_SIZE];
  digest(pad, block, inner, size, out);
  // OPENSSL_cleanse is not optimised away, as a plain memset on arrays about to go out of scope
  // could be.
  OPENSSL_cleanse(k, sizeof(k));
  OPENSSL_cleanse(pad, sizeof(pad));
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

Md5Hasher::Md5Hasher() : ctx_(NewCtx(Md5Md())) {}
Md5Hasher::~Md5Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Md5Hasher::Update(const void* data, size_t n) {
  // Empty input may come with a null pointer, so it does not reach OpenSSL; skipping it leaves the
  // digest unchanged.
  if (n > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}
Md5Digest Md5Hasher::Final() { return FinalCtx<16>(ctx_); }

Sha256Hasher::Sha256Hasher() : ctx_(NewCtx(Sha256Md())) {}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Hasher::Update(const void* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}
Sha256Digest Sha256Hasher::Final() { return FinalCtx<32>(ctx_); }

Md5Digest Md5(std::string_view data) {
  Md5Hasher h;
  h.Update(data);
  return h.Final();
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Hasher h;
  h.Update(data);
  return h.Final();
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(Sha256Md(), key, data);
}
std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(Sha1Md(), key, data);
}

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Every started group of 3 bytes gives 4 characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes become one 24-bit number, cut into four 6-bit indices. "Man" is 0x4d616e, giving
    // 19, 22, 5, 46 and so "TWFu".
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = in.size() - i;
  // One byte left over fills two characters: "M" gives 19 and 16, so "TQ==". Two bytes fill three:
  // "Ma" gives "TWE=".
  if (rest == 1) {
    uint32_t v = p[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  // Padding is required: "TQ" is refused where "TQ==" is accepted. Empty text passes and decodes
  // to an empty string.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      int d;
      if (c >= 'A' && c <= 'Z')
        d = c - 'A';
      else if (c >= 'a' && c <= 'z')
        d = c - 'a' + 26;
      else if (c >= '0' && c <= '9')
        d = c - '0' + 52;
      else if (c == '+')
        d = 62;
      else if (c == '/')
        d = 63;
      else if (c == '=' && i + 4 == in.size() && j >= 2) {
        // Padding counts as zero bits to keep the group 24 bits wide. It is accepted only in the
        // last two places of the final group.
        d = 0;
        ++pad;
      } else
        return std::nullopt;
      if (pad > 0 && c != '=') return std::nullopt;  // data after padding
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    // Each "=" takes one byte off the group: "TQ==" has two, so only the first byte, "M", is
    // written.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index before the table. Byte 0xaf gives 10
  // and 15, so "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace tarn::crypto_util
