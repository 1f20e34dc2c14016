// Exponential back-off.
#include "ziv_sdk/ziv/retry.h"

#include <algorithm>

namespace tarn::ziv {

std::chrono::milliseconds BackOffRetryPolicy::GetDelayBeforeNextRetryInMillis(const ZivError*,
                                                                              int attempts) const {
  if (attempts < 0) return std::chrono::milliseconds(0);
  // Shifts wrap like 64-bit arithmetic; from 2^64 on the power is 0.
  uint64_t power = attempts >= 64 ? 0 : (uint64_t{1} << attempts);
  // The product is taken unsigned because signed overflow is undefined. With base 300 and maximum
  // 20000, attempt 2 gives 1200 and attempt 7 gives 38400, cut to 20000.
  int64_t delay = static_cast<int64_t>(static_cast<uint64_t>(baseIntervalInMillis_) * power);
  return std::chrono::milliseconds(std::min(delay, maxDelayInMillis_));
}

bool BackOffRetryPolicy::ShouldRetry(const ZivError* error, int attempts) const {
  // The limit comes before the kind of error, so it bounds transport failures too. With a limit of
  // 3, attempts 0, 1 and 2 may retry: four sends in all.
  if (attempts >= maxErrorRetry_) return false;
  if (error == nullptr || error->ok()) return true;
  if (error->kind() == ZivError::Kind::kTransport) return true;
  if (const ZivServiceError* se = error->AsServiceError()) {
    if (se->StatusCode == 500 || se->StatusCode == 502 || se->StatusCode == 503) return true;
    // A 400 is decided here and does not reach the "RequestExpired" test below.
    if (se->StatusCode == 400) return se->Code == "Http400";
    return se->Code == "RequestExpired";
  }
  return false;
}

const std::shared_ptr<const BackOffRetryPolicy>& DEFAULT_RETRY_POLICY() {
  static const auto kPolicy = std::make_shared<const BackOffRetryPolicy>(3, 20000, 300);
  return kPolicy;
}

}  // namespace tarn::ziv
