// Dispatch flow control: the quota record shared by the configuration reload
// and the task manager.
#ifndef TARN_COMMON_FLOW_CONTROL_H_
#define TARN_COMMON_FLOW_CONTROL_H_

#include <cstdint>
#include <string>

namespace tarn::common {

// A dispatch quota: tasks and object bytes admitted per second of a window.
struct QuotaCfg {
  int64_t QPS = 0;                  // tasks per second
  int64_t Bandwidth = 0;            // bytes per second
  int64_t FlowcontrolInterval = 0;  // window length, seconds

  bool operator==(const QuotaCfg&) const = default;
  std::string ToString() const;  // {1 2 3}
  std::string GoString() const;  // common.QuotaCfg{QPS:1, Bandwidth:2, FlowcontrolInterval:3}
};

}  // namespace tarn::common

#endif  // TARN_COMMON_FLOW_CONTROL_H_
