// What the signature verifiers' tests share: editing a request's headers
// after signing, and the runner of a table of tampered requests.
//
// Threads: the test's own thread only.
#ifndef TARN_TESTS_TOOLS_VERIFY_TEST_UTIL_H_
#define TARN_TESTS_TOOLS_VERIFY_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "emulator_common/verify_common.h"

namespace tools_common {

// Sets the first header of that name (any case) to value, or adds it.
inline void SetHeader(SignedRequest* r, const std::string& name, const std::string& value) {
  for (auto& [k, v] : r->headers) {
    if (AsciiLower(k) == AsciiLower(name)) {
      v = value;
      return;
    }
  }
  r->headers.emplace_back(name, value);
}

// Removes every header of that name (any case).
inline void RemoveHeader(SignedRequest* r, const std::string& name) {
  std::erase_if(r->headers, [&](const auto& kv) { return AsciiLower(kv.first) == AsciiLower(name); });
}

// Runs a table of tampered requests. Each case has `what` and `code`
// (nullptr: the request must be accepted); verify(c) checks the case's
// request and gives the outcome; a refusal must carry c.code and the status
// statusOf(c), and its message must not quote `secret` (when not empty).
template <class Cases, class Verify, class StatusOf>
void ExpectTamperedOutcomes(const Cases& cases, Verify verify, StatusOf statusOf,
                            const std::string& secret = "") {
  for (const auto& c : cases) {
    const VerifyOutcome o = verify(c);
    if (c.code == nullptr) {
      EXPECT_TRUE(o.ok) << c.what << ": " << o.code << " " << o.message;
      continue;
    }
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.status, statusOf(c)) << c.what;
    EXPECT_EQ(o.code, c.code) << c.what << ": " << o.message;
    if (!secret.empty()) {
      EXPECT_EQ(o.message.find(secret), std::string::npos) << c.what;
    }
  }
}

}  // namespace tools_common

#endif  // TARN_TESTS_TOOLS_VERIFY_TEST_UTIL_H_
