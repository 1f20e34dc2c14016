// The FDS "Galaxy-V2" verifier of source_emulator: the vendor's
// string-to-sign example, a request signed with an independently computed
// HMAC, the decoded resource, and a table of tampered requests.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emulator_common/fds_verify.h"
#include "verify_test_util.h"

namespace {

using namespace tools_common;

// The example's Date as Unix seconds. It is passed to the verifier as the current time, so the
// results do not depend on when the tests run.
constexpr int64_t k20261215 = 1797331000;  // 2026-12-15T10:36:40Z

// GET /bkt/dir/a%20b.txt?metadata signed with "SK"; the signature is
// Base64(HMAC-SHA1("SK", "GET\n\n\nTue, 15 Dec 2026 10:36:40 GMT\n/bkt/dir/a b.txt?metadata"))
// as computed by `openssl dgst -sha1 -hmac SK -binary | base64`.
SignedRequest MetadataExample() {
  // The order of the headers matters to the table of tampered requests: "no date" erases the
  // element at index 1 and "not signed" removes the last one. A header inserted here would make
  // those cases remove something else.
  SignedRequest r;
  r.method = "GET";
  r.target = "/bkt/dir/a%20b.txt?metadata";
  r.headers = {
      {"Host", "cnbj1.fds.api.xiaomi.com"},
      {"Date", "Tue, 15 Dec 2026 10:36:40 GMT"},
      {"Authorization", "Galaxy-V2 AK:t4Q/3OXLa9TFT6ahH1rBpd07oOI="},
  };
  return r;
}

TEST(FdsVerifyTest, VendorExampleAndResource) {
  // The vendor SDK's example: no headers, the sub-resources sorted.
  SignedRequest vendor;
  vendor.method = "GET";
  vendor.target = "/fds/bucket/test.txt?uploads&uploadId=xx&partNumber=1";
  const auto resource = FdsCanonicalResource(vendor.target);
  ASSERT_TRUE(resource.has_value());
  // The empty lines are the slots for Content-MD5, Content-Type and the date, which keep their
  // newlines when there is no such header. The sort is by byte value, so uploadId comes before
  // uploads because 'I' is less than 's'.
  EXPECT_EQ(FdsStringToSign(vendor, *resource), "GET\n\n\n\n/fds/bucket/test.txt?partNumber=1&uploadId=xx&uploads");

  FdsVerifyConfig config;
  config.credentials = {{"AK", "SK"}};
  // The signature in the example was computed outside this code, so success here does not merely
  // show that the signing helpers agree with themselves.
  const VerifyOutcome o = VerifyFds(MetadataExample(), config, k20261215);
  EXPECT_TRUE(o.ok) << o.code << ": " << o.message;
  EXPECT_EQ(o.accessKey, "AK");

  // A target as it is sent and the resource it must be signed as.
  struct ResourceCase {
    const char* target;
    const char* resource;  // nullptr: malformed
  } resources[] = {
      // The path decoded once: '?', '#', '%', '/' and UTF-8 come back as bytes.
      {"/bkt/a%3Fb%23c%25d%2Fe?metadata", "/bkt/a?b#c%d/e?metadata"},
      {"/bkt/%E4%B8%AD%20x", "/bkt/\xe4\xb8\xad x"},
      {"/bkt/a+b", "/bkt/a+b"},
      // Values decoded; unlisted parameters (response-* too) left out.
      {"/bkt/k?uploadId=x%2Fy&partNumber=2&foo=1&response-content-type=t", "/bkt/k?partNumber=2&uploadId=x/y"},
      {"/bkt/k?metadata=", "/bkt/k?metadata"},
      {"/bkt/k?Metadata", "/bkt/k"},
      {"/bkt/a%2", nullptr},
      {"/bkt/k?uploadId=%zz", nullptr},
  };
  for (const auto& c : resources) {
    const auto got = FdsCanonicalResource(c.target);
    if (c.resource == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.target;
    } else {
      // The placeholder lets a target that is wrongly rejected show up as a plain mismatch,
      // without reading an empty optional.
      EXPECT_EQ(got.value_or("<malformed>"), c.resource) << c.target;
    }
  }

  // x-xiaomi-date empties the Date slot; x-xiaomi-* headers lower-cased,
  // trimmed, repeats joined, sorted; other stores' headers are not signed.
  SignedRequest h;
  // No target is set, because the resource is handed to FdsStringToSign as its own argument.
  h.method = "GET";
  h.headers = {{"Date", "ignored"},
               {"Content-Type", "text/plain"},
               {"Content-MD5", "bWQ1"},
               {"X-Xiaomi-Meta-B", " 2 "},
               {"x-xiaomi-date", "Tue, 15 Dec 2026 10:36:40 GMT"},
               {"x-xiaomi-meta-b", "3"},
               {"x-amz-meta-c", "no"}};
  // The two spellings of x-xiaomi-meta-b become one line, with the values in the order they were
  // sent: " 2 " is trimmed and joined with "3" to give "2,3". The Date value "ignored" appears
  // nowhere.
  EXPECT_EQ(FdsStringToSign(h, "/bkt/k"),
            "GET\nbWQ1\ntext/plain\n\nx-xiaomi-date:Tue, 15 Dec 2026 10:36:40 GMT\nx-xiaomi-meta-b:2,3\n/bkt/k");
}

TEST(FdsVerifyTest, TamperedRequestsAreRefused) {
  // Gives a changed request a signature that fits its new content, so that a later check, such as
  // the one on time, decides the outcome. It works on a copy, and the target must be well formed
  // because the resource is dereferenced unchecked.
  auto resign = [](SignedRequest r, const std::string& secret) {
    SetHeader(&r, "Authorization",
              "Galaxy-V2 AK:" + FdsSignature(secret, FdsStringToSign(r, *FdsCanonicalResource(r.target))));
    return r;
  };
  // The change may edit the request, the verifier's clock, or both.
  struct Case {
    const char* what;
    std::function<void(SignedRequest*, int64_t*)> change;
    const char* code;  // nullptr: accepted
  };
  // The cases at 14 and 16 minutes lie on either side of the allowed skew. They move the clock and
  // leave the date alone, so the signature stays valid and time is the only thing tested.
  const Case cases[] = {
      {"14 minutes late", [](auto*, int64_t* now) { *now += 14 * 60; }, nullptr},
      // The resource is the decoded path: another encoding of the same bytes.
      {"same path, other encoding", [](SignedRequest* r, auto*) { r->target = "/bkt/dir%2Fa%20b%2etxt?metadata"; },
       nullptr},
      // Not covered by the signature (the dialect refuses it, not the check).
      {"unlisted parameter", [](SignedRequest* r, auto*) { r->target += "&x=1"; }, nullptr},
      {"x-xiaomi-date instead of Date, Date then unsigned",
       [&](SignedRequest* r, auto*) {
         // 10:40:00 is 3 minutes 20 seconds after the test clock, well inside the allowed skew.
         SetHeader(r, "x-xiaomi-date", "Tue, 15 Dec 2026 10:40:00 GMT");
         *r = resign(*r, "SK");
         // Changed after signing, and years away from the clock: the request passes only if Date
         // is neither signed nor used for the time check once x-xiaomi-date is present.
         SetHeader(r, "Date", "Mon, 01 Jan 2001 00:00:00 GMT");
       },
       nullptr},
      {"wrong secret", [&](SignedRequest* r, auto*) { *r = resign(*r, "other"); }, "SignatureDoesNotMatch"},
      {"unknown access key",
       [](SignedRequest* r, auto*) { SetHeader(r, "Authorization", "Galaxy-V2 NOPE:t4Q/3OXLa9TFT6ahH1rBpd07oOI="); },
       "InvalidAccessKeyId"},
      {"16 minutes late", [](auto*, int64_t* now) { *now += 16 * 60; }, "RequestTimeTooSkewed"},
      {"16 minutes early", [](auto*, int64_t* now) { *now -= 16 * 60; }, "RequestTimeTooSkewed"},
      {"x-xiaomi-date skewed though Date is on time",
       [&](SignedRequest* r, auto*) {
         // 11:00:00 is 23 minutes 20 seconds ahead of the clock, while the untouched Date matches
         // it exactly. The refusal shows that x-xiaomi-date is the one being compared.
         SetHeader(r, "x-xiaomi-date", "Tue, 15 Dec 2026 11:00:00 GMT");
         *r = resign(*r, "SK");
       },
       "RequestTimeTooSkewed"},
      {"no date", [](SignedRequest* r, auto*) { r->headers.erase(r->headers.begin() + 1); }, "AccessDenied"},
      {"ISO date", [](SignedRequest* r, auto*) { SetHeader(r, "Date", "20261215T103640Z"); }, "AccessDenied"},
      {"not signed", [](SignedRequest* r, auto*) { r->headers.pop_back(); }, "AccessDenied"},
      {"another scheme",
       [](SignedRequest* r, auto*) { SetHeader(r, "Authorization", "OBS AK:t4Q/3OXLa9TFT6ahH1rBpd07oOI="); },
       "AccessDenied"},
      {"malformed Authorization", [](SignedRequest* r, auto*) { SetHeader(r, "Authorization", "Galaxy-V2 AK"); },
       "AccessDenied"},
      {"path changed", [](SignedRequest* r, auto*) { r->target = "/bkt/dir/a+b.txt?metadata"; },
       "SignatureDoesNotMatch"},
      {"bucket changed", [](SignedRequest* r, auto*) { r->target = "/other/dir/a%20b.txt?metadata"; },
       "SignatureDoesNotMatch"},
      {"malformed escape in the path", [](SignedRequest* r, auto*) { r->target = "/bkt/dir/a%2"; },
       "SignatureDoesNotMatch"},
      {"sub-resource removed", [](SignedRequest* r, auto*) { r->target = "/bkt/dir/a%20b.txt"; },
       "SignatureDoesNotMatch"},
      {"signed sub-resource added", [](SignedRequest* r, auto*) { r->target += "&acl"; }, "SignatureDoesNotMatch"},
      {"x-xiaomi header added", [](SignedRequest* r, auto*) { SetHeader(r, "x-xiaomi-meta-a", "1"); },
       "SignatureDoesNotMatch"},
      {"content type added", [](SignedRequest* r, auto*) { SetHeader(r, "Content-Type", "text/plain"); },
       "SignatureDoesNotMatch"},
      {"method changed", [](SignedRequest* r, auto*) { r->method = "HEAD"; }, "SignatureDoesNotMatch"},
  };
  FdsVerifyConfig config;
  config.credentials = {{"AK", "SK"}};
  // The first lambda runs a case and the second gives the status expected with it, which is 403
  // whatever the case.
  ExpectTamperedOutcomes(
      cases,
      [&](const Case& c) {
        // A new example and a new clock for each case, so one case's change cannot carry over into
        // the next.
        SignedRequest r = MetadataExample();
        int64_t now = k20261215;
        c.change(&r, &now);
        return VerifyFds(r, config, now);
      },
      [](const Case&) { return 403; });
}

}  // namespace
