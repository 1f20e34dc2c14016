// Retry decisions and back-off delays of the send loop.
//
// Thread-safe: policies are immutable.
#ifndef TARN_ZIV_SDK_ZIV_RETRY_H_
#define TARN_ZIV_SDK_ZIV_RETRY_H_

#include <chrono>
#include <cstdint>
#include <memory>

#include "ziv_sdk/ziv/error.h"

namespace tarn::ziv {

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // error may be null (no error).
  virtual std::chrono::milliseconds GetDelayBeforeNextRetryInMillis(const ZivError* error,
                                                                    int attempts) const = 0;
  virtual bool ShouldRetry(const ZivError* error, int attempts) const = 0;
};

class BackOffRetryPolicy : public RetryPolicy {
 public:
  BackOffRetryPolicy(int maxErrorRetry, int64_t maxDelayInMillis, int64_t baseIntervalInMillis)
      : maxErrorRetry_(maxErrorRetry),
        maxDelayInMillis_(maxDelayInMillis),
        baseIntervalInMillis_(baseIntervalInMillis) {}

  // 0 for negative attempts; else min(base * 2^attempts, max) (2^64 and up count as 0).
  std::chrono::milliseconds GetDelayBeforeNextRetryInMillis(const ZivError* error,
                                                            int attempts) const override;
  // No when attempts >= maxErrorRetry; yes without an error or for a transport
  // error; for a service error: 500/502/503, 400 with "Http400", any other
  // status with "RequestExpired".
  bool ShouldRetry(const ZivError* error, int attempts) const override;

  int maxErrorRetry() const { return maxErrorRetry_; }

 private:
  int maxErrorRetry_;
  int64_t maxDelayInMillis_;
  int64_t baseIntervalInMillis_;
};

// The shared default: 3 retries, at most 20 s, from 300 ms.
const std::shared_ptr<const BackOffRetryPolicy>& DEFAULT_RETRY_POLICY();

}  // namespace tarn::ziv

#endif  // TARN_ZIV_SDK_ZIV_RETRY_H_
