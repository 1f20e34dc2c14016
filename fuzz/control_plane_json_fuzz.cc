// Fuzz target for the control plane's JSON answers (registration, job list,
// update) and the update request the emulator reads back. A record that
// decodes must encode and decode again to the same encoding, so a decoder
// that keeps half a record shows up here as well as memory errors.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/agent_client.h"

namespace agent = tarn::agent;

namespace {

template <typename R>
void RoundTrip(std::string_view in) {
  R r;
  if (!agent::UnmarshalJSON(in, &r).ok()) return;
  const std::string once = agent::MarshalJSON(r);
  R again;
  if (!agent::UnmarshalJSON(once, &again).ok()) __builtin_trap();
  if (agent::MarshalJSON(again) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      RoundTrip<agent::AgentInitResBody>(in);
      break;
    case 1:
      RoundTrip<agent::AgentListTaskResBody>(in);
      break;
    case 2:
      RoundTrip<agent::AgentUpdateResBody>(in);
      break;
    default:
      RoundTrip<agent::AgentUpdateReqConfig>(in);
      break;
  }
  return 0;
}
