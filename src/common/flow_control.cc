#include "common/flow_control.h"

#include "utils/fmt.h"

namespace tarn::common {

std::string QuotaCfg::ToString() const {
  return Sprintf("{%d %d %d}", QPS, Bandwidth, FlowcontrolInterval);
}

std::string QuotaCfg::GoString() const {
  return Sprintf("common.QuotaCfg{QPS:%d, Bandwidth:%d, FlowcontrolInterval:%d}", QPS, Bandwidth,
                 FlowcontrolInterval);
}

}  // namespace tarn::common
