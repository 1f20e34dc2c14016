// Fuzz target for object-list files: every line of the bytes as the master
// reads a downloaded slice, and each name as a URL list names its object.
// A line that parses must give back views into itself with a size that is
// not negative; a URL's object segment is never empty.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/task_generator.h"

namespace agent = tarn::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    const std::optional<agent::ListLine> entry = agent::ParseListLine(line);
    if (!entry) continue;
    const char* begin = line.data();
    const char* end = line.data() + line.size();
    for (std::string_view f : {entry->name, entry->storageClass}) {
      if (!f.empty() && (f.data() < begin || f.data() + f.size() > end)) __builtin_trap();
    }
    if (entry->size < 0) __builtin_trap();
    tarn::Result<std::string> segment = agent::URLObjectSegment(entry->name);
    if (segment.ok() && segment.value().empty()) __builtin_trap();
  }
  return 0;
}
