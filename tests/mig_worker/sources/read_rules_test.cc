// The read rules: which answers are the bytes asked for, of the probed version.
#include "mig_worker/sources/read_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn::mig_worker::sources {
namespace {

// Builds an answer without a network. A declared length of -1 stands for an answer that gave no
// length, which is different from a declared 0.
net::Response Answer(int status, std::vector<std::pair<std::string, std::string>> headers,
                     int64_t declared = -1) {
  net::Response r;
  r.status = status;
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.declaredLength = declared;
  return r;
}

// The status is judged first: a ranged read needs 206 and a whole read 200, so a 200 to a range
// request fails on its status and not on its length of 1000. Then Content-Range must name exactly
// the range asked for, with a total or "*" after the slash. A declared length must equal the
// expected one, but may be absent. In a redirect's text the location loses its user info and
// query, which can carry credentials.
TEST(ReadRulesTest, AnswerShapes) {
  struct Case {
    const char* name;
    net::Response answer;
    bool ranged;
    std::string error;  // "" when the answer is the bytes asked for
  };
  // Ranged reads ask for bytes 100-199 (100 bytes); whole reads for 1000 bytes.
  const std::vector<Case> cases = {
      {"part answered", Answer(206, {{"Content-Range", "bytes 100-199/1000"}}, 100), true, ""},
      {"part of an object of unknown size", Answer(206, {{"Content-Range", "bytes 100-199/*"}}, 100),
       true, ""},
      {"whole answered", Answer(200, {}, 1000), false, ""},
      {"whole without a declared length", Answer(200, {}), false, ""},
      {"whole object for a part", Answer(200, {}, 1000), true,
       "unexpected http status: 200 for a range request"},
      {"another range", Answer(206, {{"Content-Range", "bytes 101-200/1000"}}, 100), true,
       "unexpected Content-Range \"bytes 101-200/1000\", asked for bytes 100-199"},
      {"range without a total", Answer(206, {{"Content-Range", "bytes 100-199/"}}, 100), true,
       "unexpected Content-Range \"bytes 100-199/\", asked for bytes 100-199"},
      {"206 without Content-Range", Answer(206, {}, 100), true,
       "unexpected Content-Range \"\", asked for bytes 100-199"},
      {"a part for a whole read", Answer(206, {{"Content-Range", "bytes 0-999/2000"}}, 1000), false,
       "unexpected http status: 206 for a whole-object request"},
      {"declared length differs", Answer(200, {}, 999), false,
       "get body stream size: 0 not match the actual content length: 1000, or content_length: 999"},
      {"error page", Answer(404, {}, 1000), false, "unexpected http status: 404"},
      {"error page for a part", Answer(500, {}, 100), true, "unexpected http status: 500"},
      {"redirect", Answer(301, {{"Location", "https://u:p@other.example/b/k?X-Sig=s"},
                                {"x-amz-bucket-region", "eu-west-1"}}),
       false,
       "unexpected http status: 301, redirect to \"https://other.example/b/k\", "
       "bucket region \"eu-west-1\""},
      {"redirect without a location", Answer(307, {}), true, "unexpected http status: 307"},
  };
  for (const Case& c : cases) {
    // Both ends are inclusive: a part is 199 - 100 + 1 = 100 bytes, and a whole read of 1000 bytes
    // ends at 999.
    const int64_t first = c.ranged ? 100 : 0;
    const int64_t last = c.ranged ? 199 : 999;
    const int64_t expected = c.ranged ? 100 : 1000;
    Status st = CheckReadAnswer(c.answer, c.ranged, first, last, expected);
    // Comparing the full text also catches an answer refused for the wrong reason, which a check
    // of ok() alone would let pass.
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error) << c.name;
  }
}

// A pinned ETag decides alone. With equal ETags a different date is accepted, and if the answer
// has no ETag the date is still not consulted. The date counts when no ETag was pinned: then an
// ETag in the answer is ignored and lm2 against lm1, one second apart, is a change. What either
// side leaves out cannot prove a change.
TEST(ReadRulesTest, VersionPinning) {
  const std::string lm1 = "Tue, 10 Mar 2020 08:05:09 GMT";
  const std::string lm2 = "Tue, 10 Mar 2020 08:05:10 GMT";
  struct Case {
    const char* name;
    ObjectVersion pinned;
    std::vector<std::pair<std::string, std::string>> answer;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"same etag", {"\"e1\"", lm1}, {{"ETag", "\"e1\""}, {"Last-Modified", lm2}}, false},
      {"other etag", {"\"e1\"", lm1}, {{"ETag", "\"e2\""}, {"Last-Modified", lm1}}, true},
      {"answer names no etag", {"\"e1\"", lm1}, {{"Last-Modified", lm2}}, false},
      {"no etag: same date", {"", lm1}, {{"Last-Modified", lm1}}, false},
      {"no etag: other date", {"", lm1}, {{"ETag", "\"e9\""}, {"Last-Modified", lm2}}, true},
      {"answer names nothing", {"", lm1}, {}, false},
      {"nothing pinned", {"", ""}, {{"ETag", "\"e1\""}, {"Last-Modified", lm2}}, false},
  };
  for (const Case& c : cases) {
    net::HeaderList h;
    for (const auto& [k, v] : c.answer) h.Add(k, v);
    Status st = CheckVersion(c.pinned, h);
    if (c.changed) {
      // The text is compared exactly, and the probe tests search for the same words, so rewording
      // it breaks both.
      EXPECT_EQ(st.message(), "source object changed during migration") << c.name;
    } else {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    }
  }

  // The lower-case name shows that header lookup ignores case. The ETag keeps its quotes because
  // it is sent back unchanged in If-Match.
  net::HeaderList probe;
  probe.Add("etag", "\"abc\"");
  probe.Add("Last-Modified", lm1);
  const ObjectVersion v = VersionOf(probe);
  EXPECT_EQ(v.etag, "\"abc\"");
  EXPECT_EQ(v.lastModified, lm1);
  // The end is inclusive, so 0 to 99 asks for 100 bytes.
  EXPECT_EQ(RangeHeader(0, 99), "bytes=0-99");
}

// What a re-read of each kind sends to hold on to the probed version: an
// ETag pins by If-Match, a Last-Modified alone by If-Unmodified-Since, and a
// kind whose store does not act on conditions sends none (its answers are
// compared, CheckVersion above).
TEST(ReadRulesTest, PinningHeadersPerKind) {
  const std::string lm = "Tue, 10 Mar 2020 08:05:09 GMT";
  const ObjectVersion etagAndDate{"\"e1\"", lm}, dateOnly{"", lm}, none{"", ""};
  using Header = std::pair<std::string, std::string>;
  // The default-constructed pair, with empty name and value, means that no header is to be sent.
  const Header ifMatch{"If-Match", "\"e1\""}, ifUnmodified{"If-Unmodified-Since", lm}, nothing;
  struct Case {
    const char* kind;
    int srcType;
    Pinning pinning;
  };
  // The numbers are the source types that tasks carry. Kodo and LUM are the two kinds that get no
  // condition, so for them a replaced object can be noticed just by comparing the answer's
  // headers.
  const Case kinds[] = {
      {"COS", 1, Pinning::kConditional},   {"OSS", 2, Pinning::kConditional},
      {"OBS", 3, Pinning::kConditional},   {"Kodo", 4, Pinning::kCompareOnly},
      {"FDS", 5, Pinning::kConditional},   {"S3", 6, Pinning::kConditional},
      {"KS3", 7, Pinning::kConditional},   {"LUM", 8, Pinning::kCompareOnly},
      {"HTTP", 9, Pinning::kConditional},  {"TOS", 10, Pinning::kConditional},
  };
  for (const Case& k : kinds) {
    SCOPED_TRACE(k.kind);
    EXPECT_EQ(PinningOfKind(k.srcType), k.pinning);
    const bool conditional = k.pinning == Pinning::kConditional;
    // With both values known, If-Match is sent and the date is left out; the date has a resolution
    // of one second and is the weaker pin.
    EXPECT_EQ(etagAndDate.PinFor(PinningOfKind(k.srcType)), conditional ? ifMatch : nothing);
    EXPECT_EQ(dateOnly.PinFor(PinningOfKind(k.srcType)), conditional ? ifUnmodified : nothing);
    EXPECT_EQ(none.PinFor(PinningOfKind(k.srcType)), nothing);
  }
  // Unpinned means that neither value is known. A date alone is already a pin.
  EXPECT_TRUE(none.Unpinned());
  EXPECT_FALSE(dateOnly.Unpinned());
}

// A whole read's bytes against the digests its answer declares.
TEST(ReadRulesTest, WholeReadDigests) {
  // The CRC-64/XZ check value, and continuing a CRC over split input.
  EXPECT_EQ(Crc64Ecma(0, "123456789"), 0x995DC9BBDF1939FAULL);
  // Passing the first result as the start of the second call must equal one call over all the
  // bytes; this is what lets a streamed body be summed chunk by chunk.
  EXPECT_EQ(Crc64Ecma(Crc64Ecma(0, "1234"), "56789"), 0x995DC9BBDF1939FAULL);
  const std::string md5 = "4vxxTEcn7pOV8yTNLn8zHw==";  // what the bytes read have
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answer;
    // Empty when no CRC was computed over the bytes read.
    std::optional<uint64_t> crcRead;
    bool ok;
  };
  // The CRC headers are decimal: 11051210869376104954 is the check value 0x995DC9BBDF1939FA from
  // above. The header is recognised under the OSS, TOS and COS names. A value that is not a number
  // counts as undeclared, so it does not fail a good read.
  const std::vector<Case> cases = {
      {"nothing declared", {}, std::nullopt, true},
      {"md5 equal", {{"Content-MD5", md5}}, std::nullopt, true},
      {"md5 differs", {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}}, std::nullopt, false},
      {"md5 name in other case", {{"content-md5", "AAAAAAAAAAAAAAAAAAAAAA=="}}, std::nullopt, false},
      {"crc equal", {{"x-oss-hash-crc64ecma", "11051210869376104954"}}, 11051210869376104954ULL,
       true},
      {"crc differs", {{"x-tos-hash-crc64ecma", "11051210869376104954"}}, 1, false},
      {"crc unreadable declares nothing", {{"x-cos-hash-crc64ecma", "n/a"}}, 1, true},
  };
  for (const Case& c : cases) {
    net::HeaderList h;
    for (const auto& [k, v] : c.answer) h.Add(k, v);
    Status st = CheckWholeDigest(DeclaredDigestOf(h), md5, c.crcRead);
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << st.message();
    // A mismatch has to be recognisable as such, so that a caller can tell damaged bytes from
    // other errors.
    if (!c.ok) EXPECT_TRUE(IsDigestMismatch(st)) << c.name;
  }
}

TEST(ReadRulesTest, WhatAProbeAnswerSaysOfTheObject) {
  // The first number is how many leading bytes the probe asks for, with 0 meaning no range at all.
  const ProbePlan ranged{1000, 4096};  // asked for bytes 0-999
  const ProbePlan whole{0, 4096};      // asked for everything
  struct Case {
    std::string name;
    ProbePlan plan;
    int status;
    std::string contentRange;
    int64_t declared;
    // Empty when the answer cannot be relied on to describe the object.
    std::optional<ProbeShape> want;
  };
  // A 206 is accepted if its range starts at 0, its length equals the declared one, is at most the
  // 1000 bytes asked for, and does not exceed a known total. So 0-9/10 with 10 declared is a whole
  // object of 10 bytes, while 0-1000/5000 brings 1001 bytes and is refused. A 200 is whole
  // whatever was asked, but needs a declared length, since the object's size comes from it.
  const Case cases[] = {
      {"part of a larger object", ranged, 206, "bytes 0-999/5000", 1000, ProbeShape{5000, false}},
      {"all of a smaller object", ranged, 206, "bytes 0-9/10", 10, ProbeShape{10, true}},
      {"range ignored", ranged, 200, "", 5000, ProbeShape{5000, true}},
      {"whole asked", whole, 200, "", 10, ProbeShape{10, true}},
      {"empty object", whole, 200, "", 0, ProbeShape{0, true}},
      {"no declared length", whole, 200, "", -1, std::nullopt},
      {"206 to a whole ask", whole, 206, "bytes 0-9/10", 10, std::nullopt},
      {"206 without length", ranged, 206, "bytes 0-9/10", -1, std::nullopt},
      {"length not the range's", ranged, 206, "bytes 0-9/10", 9, std::nullopt},
      {"other start", ranged, 206, "bytes 1-9/10", 9, std::nullopt},
      {"more than asked", ranged, 206, "bytes 0-1000/5000", 1001, std::nullopt},
      {"unknown total", ranged, 206, "bytes 0-999/*", 1000, std::nullopt},
      {"total below the range", ranged, 206, "bytes 0-999/999", 1000, std::nullopt},
      {"signed number", ranged, 206, "bytes 0-+9/10", 10, std::nullopt},
      {"no Content-Range", ranged, 206, "", 1000, std::nullopt},
      {"empty object's 416", ranged, 416, "bytes */0", 0, std::nullopt},
      {"other success", ranged, 204, "", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    net::Response r;
    r.status = c.status;
    r.declaredLength = c.declared;
    // An empty text leaves the header out, so that case tests a missing Content-Range and not a
    // blank one.
    if (!c.contentRange.empty()) r.headers.Add("Content-Range", c.contentRange);
    const std::optional<ProbeShape> got = ShapeOfProbeAnswer(r, c.plan);
    // Stops before the comparisons below, which dereference want whenever got has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->size, c.want->size) << c.name;
      EXPECT_EQ(got->whole, c.want->whole) << c.name;
    }
  }

  // As a HEAD gives them: the object's size; a part's digest dropped.
  net::HeaderList answer;
  answer.Add("Content-Length", "1000");
  answer.Add("Content-Range", "bytes 0-999/5000");
  answer.Add("Content-MD5", "cGFydA==");
  answer.Add("ETag", "\"e1\"");
  // The answer described 1000 bytes of a 5000-byte object. The size must become 5000, and the
  // part's MD5 must go, or the whole object would later be checked against the digest of its first
  // bytes. The ETag belongs to the object and stays.
  net::HeaderList head = HeadHeadersOfProbe(answer, ProbeShape{5000, false});
  EXPECT_EQ(head.Get("Content-Length"), "5000");
  EXPECT_FALSE(head.Has("Content-Range"));
  EXPECT_FALSE(head.Has("Content-MD5"));
  EXPECT_EQ(head.Get("ETag"), "\"e1\"");
  // The same headers with a shape that says the answer was the whole object: now the MD5 covers
  // all the bytes and is kept.
  head = HeadHeadersOfProbe(answer, ProbeShape{1000, true});
  EXPECT_EQ(head.Get("Content-MD5"), "cGFydA==");
}

}  // namespace
}  // namespace tarn::mig_worker::sources
