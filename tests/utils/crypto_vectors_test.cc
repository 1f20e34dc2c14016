// Digests and HMACs against their published test vectors.
#include <gtest/gtest.h>

#include "utils/crypto_util/crypto_util.h"

namespace tarn::crypto_util {
namespace {

// The digests are computed while the table is being filled, so the loop at the end compares
// finished text. The two long keys, 80 and 131 bytes, exceed the 64-byte block of SHA-1 and
// SHA-256 and so take HMAC down its key-hashing path; the shorter keys take the padded one.
TEST(CryptoVectorsTest, PublishedVectors) {
  struct Case {
    const char* name;
    std::string got;
    // The hex is in lower case and the comparison is exact, so HexEncode must give lower-case
    // digits too. EXPECT_EQ compares got with this pointer through std::string's operator==, by
    // characters and not by address.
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
      // Keys longer than the digest's block are hashed first.
      {"RFC 2202 HMAC-SHA1 case 6",
       HexEncode(HmacSha1(std::string(80, '\xaa'),
                          "Test Using Larger Than Block-Size Key - Hash Key First")),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"RFC 4231 HMAC-SHA256 case 6",
       HexEncode(HmacSha256(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First")),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"HMAC-SHA256 with an empty key and text", HexEncode(HmacSha256("", "")),
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"MD5 of abc", HexEncode(Md5("abc")), "900150983cd24fb0d6963f7d28e17f72"},
  };
  // A mismatch does not end the loop, so one run reports each wrong vector by its name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace tarn::crypto_util
