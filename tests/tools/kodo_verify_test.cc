// The Kodo emulator's checks: the published vectors (private download
// address, both QBox texts), requests captured from the vendor's own client
// ("Qiniu" form, on a default and on a non-default port), and tables of
// requests tampered with after signing, each refused with its code.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emulator_common/kodo_verify.h"
#include "verify_test_util.h"

namespace tools_common {
namespace {

// ---- private download addresses ----

constexpr int64_t kDeadline = 1451491200;
// The sign ends in a single '=', and one case below depends on it: it swaps the last character of
// the target for "%3D" and still expects the request to pass.
constexpr const char* kVectorSign = "438dd8pXocjYuF-6dTcKMtETB2g=";

// Returns a new, correctly signed request on each call, so a case can edit its copy freely. The
// Range header is present although it has no place in the signed text, which is the address alone.
SignedRequest DownloadVector() {
  SignedRequest r;
  r.method = "GET";
  // The token stands last because the sign covers everything before "&token=", from the scheme to
  // the last digit of e. The part in front of the colon is the access key, which selects the
  // secret.
  r.target = std::string("/resource/flower.jpg?e=1451491200&token=AK:") + kVectorSign;
  r.headers = {{"Host", "78re52.com1.z0.glb.clouddn.com"}, {"Range", "bytes=0-0"}};
  return r;
}

TEST(KodoVerifyTest, PrivateDownloadVector) {
  // The signed text is the whole address with scheme and host, not the request target, so the
  // verifier has to rebuild it from the Host header and the scheme it is given.
  EXPECT_EQ(KodoSign("MY_SECRET_KEY", "http://78re52.com1.z0.glb.clouddn.com/resource/flower.jpg?e=1451491200"),
            kVectorSign);
  // KodoPrivateURL gets the bare address and has to add e and then token itself. Comparing the
  // full string fixes the order of the two parameters as well as the sign.
  EXPECT_EQ(KodoPrivateURL("http://78re52.com1.z0.glb.clouddn.com/resource/flower.jpg", "AK", "MY_SECRET_KEY",
                           kDeadline),
            std::string("http://78re52.com1.z0.glb.clouddn.com/resource/flower.jpg?e=1451491200&token=AK:") +
                kVectorSign);
  KodoVerifyConfig config;
  config.credentials = {{"AK", "MY_SECRET_KEY"}};
  // The scheme is passed separately since the request holds only a host and a path. The clock
  // equals the deadline, which is the last second at which the address is still good.
  const VerifyOutcome o = VerifyKodoDownload(DownloadVector(), "http", config, kDeadline);
  EXPECT_TRUE(o.ok) << o.code << ": " << o.message;
  EXPECT_EQ(o.accessKey, "AK");
}

// Most cases change one thing in a request that was valid, so the code they expect names the check
// that caught it. The cases that call resign carry a correct sign for their altered address, which
// shows that the refusal comes from something other than a stale sign.
TEST(KodoVerifyTest, TamperedDownloadsAreRefused) {
  const std::string sk = "MY_SECRET_KEY";
  // Signs the address path?query (the query ending in e=...) afresh.
  auto resign = [](SignedRequest* r, const std::string& pathAndE, const std::string& ak, const std::string& secret) {
    // The host in the signed text is fixed to the one DownloadVector sends. A case that also
    // changed the Host header would therefore end in a mismatch.
    const std::string sign = KodoSign(secret, "http://78re52.com1.z0.glb.clouddn.com" + pathAndE);
    r->target = pathAndE + "&token=" + ak + ":" + sign;
  };
  struct Case {
    const char* what;
    // The change may edit the request, the verifier's clock or the scheme. The last two are not
    // part of the request, so they are handed over as separate pointers.
    std::function<void(SignedRequest*, int64_t*, std::string*)> change;
    const char* code;  // nullptr: accepted
  };
  // The edits count characters. "deadline extended" finds the first "e=" and replaces the 10
  // digits after it with 10 others, while "another key" skips the leading slash and replaces the 8
  // letters of "resource". The length stays the same in both, so only the content can cause the
  // mismatch.
  const Case cases[] = {
      {"the deadline's own second", [](auto*, int64_t*, auto*) {}, nullptr},
      {"the token's '=' percent-encoded",
       [](SignedRequest* r, auto*, auto*) { r->target.replace(r->target.size() - 1, 1, "%3D"); }, nullptr},
      {"a second after the deadline", [](auto*, int64_t* now, auto*) { *now = kDeadline + 1; }, kKodoExpired},
      {"wrong secret", [&](SignedRequest* r, auto*, auto*) { resign(r, "/resource/flower.jpg?e=1451491200", "AK", "other"); },
       kKodoMismatch},
      {"unknown access key",
       [&](SignedRequest* r, auto*, auto*) { resign(r, "/resource/flower.jpg?e=1451491200", "OTHER", sk); },
       kKodoUnknownKey},
      {"deadline extended", [](SignedRequest* r, auto*, auto*) { r->target.replace(r->target.find("e=") + 2, 10, "1451491999"); },
       kKodoMismatch},
      {"another key", [](SignedRequest* r, auto*, auto*) { r->target.replace(1, 8, "resourcE"); }, kKodoMismatch},
      {"another host", [](SignedRequest* r, auto*, auto*) { SetHeader(r, "Host", "other.clouddn.com"); }, kKodoMismatch},
      {"another scheme", [](auto*, auto*, std::string* scheme) { *scheme = "https"; }, kKodoMismatch},
      {"no query", [](SignedRequest* r, auto*, auto*) { r->target = "/resource/flower.jpg"; }, kKodoUnsigned},
      {"no token", [](SignedRequest* r, auto*, auto*) { r->target = "/resource/flower.jpg?e=1451491200"; },
       kKodoUnsigned},
      {"no deadline",
       [&](SignedRequest* r, auto*, auto*) {
         // This sign is correct for the address without a query, so the missing e is the reason
         // for the refusal and not the sign.
         r->target = "/resource/flower.jpg?token=AK:" + KodoSign(sk, "http://78re52.com1.z0.glb.clouddn.com/resource/flower.jpg");
       },
       kKodoBadRequest},
      {"a parameter before e, signed",
       [&](SignedRequest* r, auto*, auto*) { resign(r, "/resource/flower.jpg?x=1&e=1451491200", "AK", sk); },
       kKodoBadRequest},
      {"a parameter after token", [](SignedRequest* r, auto*, auto*) { r->target += "&x=1"; }, kKodoBadRequest},
      {"token before e",
       [&](SignedRequest* r, auto*, auto*) {
         // Both parameters hold their valid values and just their order is swapped. The answer is
         // a bad request, not a mismatch, so the layout of the query is judged before the sign.
         r->target = std::string("/resource/flower.jpg?token=AK:") + kVectorSign + "&e=1451491200";
       },
       kKodoBadRequest},
      {"a deadline that is not a number",
       [&](SignedRequest* r, auto*, auto*) { resign(r, "/resource/flower.jpg?e=14514912OO", "AK", sk); },
       kKodoMalformed},
      {"a token without its access key",
       [](SignedRequest* r, auto*, auto*) { r->target = std::string("/resource/flower.jpg?e=1451491200&token=") + kVectorSign; },
       kKodoMalformed},
      {"no Host header", [](SignedRequest* r, auto*, auto*) { RemoveHeader(r, "Host"); }, kKodoMalformed},
  };
  KodoVerifyConfig config;
  config.credentials = {{"AK", sk}};
  // Errors in the layout of the query map to 400 and the other refusals to 401. The status
  // callback makes a string from c.code, so it must not be called for an accepted case, whose code
  // is null.
  ExpectTamperedOutcomes(
      cases,
      [&](const Case& c) {
        SignedRequest r = DownloadVector();
        // Starting at the deadline makes the case that changes nothing a test of the boundary, and
        // one second more is enough for the expired case.
        int64_t now = kDeadline;
        std::string scheme = "http";
        c.change(&r, &now, &scheme);
        return VerifyKodoDownload(r, scheme, config, now);
      },
      [](const Case& c) { return std::string(c.code) == kKodoBadRequest ? 400 : 401; }, sk);
}

// ---- management authorizations ----

TEST(KodoVerifyTest, QBoxVectors) {
  // URL http://www.qiniu.com?go=1 with the body "test".
  SignedRequest r;
  r.method = "POST";
  // The address of the vector has no path, so the target starts at the question mark. The signing
  // text must take it as it is: adding a slash would change the sign.
  r.target = "?go=1";
  r.headers = {{"Host", "www.qiniu.com"}};
  r.body = "test";
  // The text is the target and a newline. The body follows the newline just for a form content
  // type, which is why the same body gives a different text further down.
  EXPECT_EQ(KodoQBoxSigningText(r), "?go=1\n");
  EXPECT_EQ(KodoSign("1234567890", KodoQBoxSigningText(r)), "cFyRVoWrE3IugPIMP5YJFTO-O-Y=");
  KodoVerifyConfig config;
  config.credentials = {{"abcdefghklmnopq", "1234567890"}};
  SetHeader(&r, "Authorization", "QBox abcdefghklmnopq:cFyRVoWrE3IugPIMP5YJFTO-O-Y=");
  // The request carries no date, so a clock of 0 does not get in the way of the QBox form here.
  EXPECT_TRUE(VerifyKodoManagement(r, config, 0).ok);
  // Without a form content type the body is not signed.
  r.body = "other";
  EXPECT_TRUE(VerifyKodoManagement(r, config, 0).ok);

  r.body = "test";
  // The charset parameter must not hide the form type. If the whole header value were compared,
  // the body would drop out of the text and the second vector would fail.
  SetHeader(&r, "Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(KodoQBoxSigningText(r), "?go=1\ntest");
  EXPECT_EQ(KodoSign("1234567890", KodoQBoxSigningText(r)), "svWRNcacOE-YMsc70nuIYdaa1e4=");
  SetHeader(&r, "Authorization", "QBox abcdefghklmnopq:svWRNcacOE-YMsc70nuIYdaa1e4=");
  EXPECT_TRUE(VerifyKodoManagement(r, config, 0).ok);

  // Each entry alters one input of the signing text and keeps the old Authorization header.
  // Removing the content type works indirectly: the text shrinks from "?go=1\ntest" to "?go=1\n",
  // so the sign made with the body no longer fits.
  const struct {
    const char* what;
    std::function<void(SignedRequest*)> change;
  } tampered[] = {
      {"the form body", [](SignedRequest* r) { r->body = "test2"; }},
      {"the query", [](SignedRequest* r) { r->target = "?go=2"; }},
      {"the content type", [](SignedRequest* r) { RemoveHeader(r, "Content-Type"); }},
  };
  for (const auto& t : tampered) {
    SignedRequest changed = r;
    t.change(&changed);
    const VerifyOutcome o = VerifyKodoManagement(changed, config, 0);
    EXPECT_EQ(o.code, kKodoMismatch) << t.what;
    EXPECT_EQ(o.status, 401) << t.what;
  }
}

// A stat made by the vendor's client (AK abcdefghklmnopq, SK 1234567890):
// the Host line of its "Qiniu" text is the Host header as sent.
constexpr int64_t kCaptureTime = 1797380794;  // 20261216T002634Z

// The sign covers the method, the target, the host, the content type and the X-Qiniu-Date header.
// Connection, User-Agent and Accept are sent but not signed, so they can differ without harm.
SignedRequest VendorStat() {
  SignedRequest r;
  r.method = "GET";
  // The last path segment is the encoded form of "bkt:dir/a b.bin", the same entry that the
  // decoding test at the end takes apart.
  r.target = "/stat/Ymt0OmRpci9hIGIuYmlu";
  r.headers = {{"Connection", "keep-alive"},
               {"Content-Type", "application/x-www-form-urlencoded"},
               {"User-Agent", "QiniuNodejs/7.15.2 (Linux; linux; x64; )"},
               {"X-Qiniu-Date", "20261216T002634Z"},
               {"Authorization", "Qiniu abcdefghklmnopq:SuT9_Hf81g3oITxQGyq5zR2FcfA="},
               {"Accept", "application/json"},
               {"Host", "rs.emu.test"}};
  return r;
}

TEST(KodoVerifyTest, VendorQiniuCaptures) {
  KodoVerifyConfig config;
  config.credentials = {{"abcdefghklmnopq", "1234567890"}};
  const SignedRequest r = VendorStat();
  // The host is an argument of its own because the Host line of the text can differ from the
  // header that was sent, as the ported request below shows. The text ends in an empty line, and
  // nothing follows it for this request without a body.
  EXPECT_EQ(KodoQiniuSigningText(r, "rs.emu.test"),
            "GET /stat/Ymt0OmRpci9hIGIuYmlu\nHost: rs.emu.test\nContent-Type: application/x-www-form-urlencoded\n"
            "X-Qiniu-Date: 20261216T002634Z\n\n");
  VerifyOutcome o = VerifyKodoManagement(r, config, kCaptureTime);
  EXPECT_TRUE(o.ok) << o.code << ": " << o.message;

  // On a non-default port the vendor's client writes the port twice in the
  // Host line; that form is accepted, and it still binds host and port.
  SignedRequest ported = r;
  SetHeader(&ported, "Host", "127.0.0.1:9000");
  SetHeader(&ported, "X-Qiniu-Date", "20261216T002640Z");
  // This sign belongs to the new host and the new date together. Both headers have to be set to
  // the captured values for it to match.
  SetHeader(&ported, "Authorization", "Qiniu abcdefghklmnopq:q6u0CHSAG1iy2HOeikSAYNXnsng=");
  o = VerifyKodoManagement(ported, config, kCaptureTime + 6);
  EXPECT_TRUE(o.ok) << o.code << ": " << o.message;
  // The port alone changes while the sign stays, so acceptance of the doubled port must not turn
  // into ignoring the port.
  SetHeader(&ported, "Host", "127.0.0.1:9001");
  EXPECT_EQ(VerifyKodoManagement(ported, config, kCaptureTime + 6).code, kKodoMismatch);
}

TEST(KodoVerifyTest, TamperedManagementRequestsAreRefused) {
  const std::string ak = "abcdefghklmnopq";
  const std::string sk = "1234567890";
  // Signs the headers as they are at the time of the call, so a case must finish its other edits
  // first. The host in the text is a constant and is not read from the request.
  auto resignQiniu = [&](SignedRequest* r, const std::string& key, const std::string& secret) {
    SetHeader(r, "Authorization", "Qiniu " + key + ":" + KodoSign(secret, KodoQiniuSigningText(*r, "rs.emu.test")));
  };
  struct Case {
    const char* what;
    std::function<void(SignedRequest*, int64_t*)> change;
    const char* code;  // nullptr: accepted
  };
  // The clock cases place the limit between 14 and 16 minutes for a late request, and 16 minutes
  // is too much in the other direction too. The doubled date is appended straight to the header
  // list, so two lines with the same name in different case reach the verifier.
  const Case cases[] = {
      {"14 minutes later", [](auto*, int64_t* now) { *now += 14 * 60; }, nullptr},
      {"an unsigned header added", [](SignedRequest* r, auto*) { SetHeader(r, "Accept-Encoding", "gzip"); }, nullptr},
      {"re-signed in the QBox form",
       [&](SignedRequest* r, auto*) {
         SetHeader(r, "Authorization", "QBox " + ak + ":" + KodoSign(sk, KodoQBoxSigningText(*r)));
       },
       nullptr},
      {"X-Qiniu-* headers sorted by canonical name",
       [&](SignedRequest* r, auto*) {
         // The two headers are added in reverse order and in odd case, so a text built in the
         // order or spelling of arrival would differ from the canonical one. Signing comes last so
         // that it covers both.
         SetHeader(r, "x-qiniu-zz", "2");
         SetHeader(r, "X-QINIU-AA-bb", "1");
         resignQiniu(r, ak, sk);
       },
       nullptr},
      {"wrong secret", [&](SignedRequest* r, auto*) { resignQiniu(r, ak, "other"); }, kKodoMismatch},
      {"unknown access key", [&](SignedRequest* r, auto*) { resignQiniu(r, "OTHER", sk); }, kKodoUnknownKey},
      {"not signed", [](SignedRequest* r, auto*) { RemoveHeader(r, "Authorization"); }, kKodoUnsigned},
      {"another scheme", [](SignedRequest* r, auto*) { SetHeader(r, "Authorization", "Bearer abc:def"); },
       kKodoMalformed},
      {"no sign", [&](SignedRequest* r, auto*) { SetHeader(r, "Authorization", "Qiniu " + ak); }, kKodoMalformed},
      {"another entry", [](SignedRequest* r, auto*) { r->target = "/stat/Ymt0OmRpci9hIGIuYmln"; }, kKodoMismatch},
      {"a query added", [](SignedRequest* r, auto*) { r->target += "?x=1"; }, kKodoMismatch},
      {"another method", [](SignedRequest* r, auto*) { r->method = "POST"; }, kKodoMismatch},
      {"another host", [](SignedRequest* r, auto*) { SetHeader(r, "Host", "rs.other.test"); }, kKodoMismatch},
      {"the content type removed", [](SignedRequest* r, auto*) { RemoveHeader(r, "Content-Type"); }, kKodoMismatch},
      {"a signed header added", [](SignedRequest* r, auto*) { SetHeader(r, "X-Qiniu-Meta-A", "1"); }, kKodoMismatch},
      {"the date changed", [](SignedRequest* r, auto*) { SetHeader(r, "X-Qiniu-Date", "20261216T002635Z"); },
       kKodoMismatch},
      {"16 minutes later", [](auto*, int64_t* now) { *now += 16 * 60; }, kKodoSkewed},
      {"16 minutes earlier", [](auto*, int64_t* now) { *now -= 16 * 60; }, kKodoSkewed},
      {"a malformed date", [](SignedRequest* r, auto*) { SetHeader(r, "X-Qiniu-Date", "Wed, 16 Dec 2026"); },
       kKodoMalformed},
      {"the date sent twice", [](SignedRequest* r, auto*) { r->headers.emplace_back("x-qiniu-date", "20261216T002634Z"); },
       kKodoMalformed},
      {"no Host header", [](SignedRequest* r, auto*) { RemoveHeader(r, "Host"); }, kKodoMalformed},
  };
  KodoVerifyConfig config;
  config.credentials = {{ak, sk}};
  // Unlike for downloads, each refusal here has status 401, the malformed ones included.
  ExpectTamperedOutcomes(
      cases,
      [&](const Case& c) {
        SignedRequest r = VendorStat();
        int64_t now = kCaptureTime;
        c.change(&r, &now);
        return VerifyKodoManagement(r, config, now);
      },
      [](const Case&) { return 401; }, sk);
}

TEST(KodoVerifyTest, EncodedEntries) {
  // A decoded entry splits at the colon into bucket and key. The key keeps its slash and its space
  // as plain characters.
  EXPECT_EQ(KodoDecodeEntry("Ymt0OmRpci9hIGIuYmlu"), std::make_pair(std::string("bkt"), std::string("dir/a b.bin")));
  // With and without padding; the URL-safe alphabet ("k?x=1#y" encodes to "_").
  EXPECT_EQ(KodoDecodeEntry("Ymt0Oms_eD0xI3k="), std::make_pair(std::string("bkt"), std::string("k?x=1#y")));
  EXPECT_EQ(KodoDecodeEntry("Ymt0Oms_eD0xI3k"), std::make_pair(std::string("bkt"), std::string("k?x=1#y")));
  EXPECT_EQ(KodoDecodeEntry("Ymt0"), std::nullopt);           // "bkt": no key
  EXPECT_EQ(KodoDecodeEntry("Ymt0Oms/eD0xI3k="), std::nullopt);  // the standard alphabet
  // Five characters leave one over after a group of four. One character holds 6 bits, too few for
  // a byte, so the input is refused instead of being cut short.
  EXPECT_EQ(KodoDecodeEntry("Ymt0O"), std::nullopt);          // a length no encoding has
}

}  // namespace
}  // namespace tools_common
