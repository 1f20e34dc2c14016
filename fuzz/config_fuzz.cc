// Fuzz target for the configuration file: the bytes are written to a file
// and loaded the way the master and the worker load "agent.conf". No text may
// crash or hang the loader, and a refusal always says what was wrong. (The
// validation after loading creates the log and data directories it names, so
// it stays out of a fuzzer.)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "agent/configure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/tarn_config_fuzz_" + std::to_string(getpid()) + ".conf";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tarn::Result<tarn::agent::Cfg> cfg = tarn::agent::LoadConfigure(path);
  if (cfg.ok()) {
    (void)cfg.value().FlowControl.ToString();
  } else if (cfg.status().message().empty()) {
    __builtin_trap();  // a refusal always says what was wrong
  }
  return 0;
}
