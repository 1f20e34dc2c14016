// The worker's bandwidth budget (see flow_control.h).
#include "mig_worker/flow_control.h"

#include <algorithm>
#include <optional>

namespace tarn::mig_worker {

// The whole budget starts out available, so availableBandWidth_ equal to totalBandWidth_ means
// that no task holds a charge; Check relies on this.
FlowControl::FlowControl(int64_t totalBandWidth, int64_t maxMultiSize, Clock& clock,
                         log::Logger& logger, Clock::Duration pause)
    : totalBandWidth_(totalBandWidth),
      availableBandWidth_(totalBandWidth),
      maxMultiSize_(maxMultiSize),
      clock_(clock),
      logger_(logger),
      pause_(pause) {}

int64_t FlowControl::Check(int64_t objectSize) {
  // Every negative size counts as unknown: a negative charge would grow the
  // budget beyond its total.
  if (objectSize < 0) return 0;
  // The charge is capped, not the object: with maxMultiSize_ 100, an object of 250 bytes needs 100
  // and one of 40 needs 40.
  const int64_t need = std::max<int64_t>(0, std::min(objectSize, maxMultiSize_));
  for (;;) {
    std::optional<int64_t> charge;
    int64_t left = 0;
    {
      std::lock_guard lock(mutex_);
      // A need of 0 passes even while a quota reduction has left the available budget negative.
      if (need == 0 || need <= availableBandWidth_) {
        charge = need;
      } else if (availableBandWidth_ == totalBandWidth_) {
        // Nobody holds any budget: the task takes all of it and runs alone.
        charge = std::max<int64_t>(0, availableBandWidth_);
      }
      // The test and the subtraction share one hold of the lock, so two tasks cannot both be
      // granted the same bytes.
      if (charge) availableBandWidth_ -= *charge;
      left = availableBandWidth_;
    }
    if (charge) {
      logger_.Trace("bandwidth Remaining: %d", left);
      return *charge;
    }
    logger_.Debug("bandwidth is insufficient, the task apply for %dB, but there are only %dB left",
                  need, left);
    clock_.SleepFor(pause_);
  }
}

void FlowControl::Reset(int64_t charge) {
  if (charge == 0) return;
  std::lock_guard lock(mutex_);
  availableBandWidth_ += charge;
}

Status FlowControl::setTotalQuota(int64_t newBandWidth) {
  int64_t old = 0;
  {
    std::lock_guard lock(mutex_);
    old = totalBandWidth_;
    if (newBandWidth != old) {
      // Shifting by the difference keeps running charges counted. With total 100 and 30 available,
      // a new total of 50 leaves -20; once the 70 bytes in use come back, 50 are available, the
      // new total.
      availableBandWidth_ += newBandWidth - old;
      totalBandWidth_ = newBandWidth;
    }
  }
  if (newBandWidth == old) {
    logger_.Debug("bandwidth not changed, now is %d B", old);
  } else {
    logger_.Info("client bandwidth is changed %d to %d success!", old, newBandWidth);
  }
  return Status::OK();
}

int64_t FlowControl::totalBandWidth() const {
  std::lock_guard lock(mutex_);
  return totalBandWidth_;
}

int64_t FlowControl::availableBandWidth() const {
  std::lock_guard lock(mutex_);
  return availableBandWidth_;
}

}  // namespace tarn::mig_worker
