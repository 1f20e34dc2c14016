// Digests and HMACs against their published test vectors.
#include <gtest/gtest.h>

#include "utils/crypto_util/crypto_util.h"

namespace tarn::crypto_util {
namespace {

TEST(CryptoVectorsTest, PublishedVectors) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"SHA-256 of the empty text", HexEncode(Sha256("")),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"SHA-256 of abc", HexEncode(Sha256("abc")),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"RFC 2202 HMAC-SHA1 case 1", HexEncode(HmacSha1(std::string(20, '\x0b'), "Hi There")),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"RFC 2202 HMAC-SHA1 case 2", HexEncode(HmacSha1("Jefe", "what do ya want for nothing?")),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"RFC 4231 HMAC-SHA256 case 1", HexEncode(HmacSha256(std::string(20, '\x0b'), "Hi There")),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 HMAC-SHA256 case 2",
       HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace tarn::crypto_util
