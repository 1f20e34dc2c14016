// Helpers shared by the log tests: a scratch directory, directory listings
// with contents, and the fixed local zone the expectations are written for.
#ifndef TARN_TESTS_LOG_LOG_TEST_UTIL_H_
#define TARN_TESTS_LOG_LOG_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "utils/files.h"

namespace tarn::log::testing {

// Every expectation is written in UTC unless a test picks another zone.
inline const bool kUtcZone = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return true;
}();

// Unix time of 2021-03-07 h:m:s UTC (h may be negative or above 23).
constexpr int64_t At(int h, int m, int s = 0) {
  return 1615075200 + int64_t{h} * 3600 + m * 60 + s;
}

// Switches the local zone for one scope.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

class TempDir {
 public:
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return JoinPath(path_, name); }

 private:
  std::string path_;
};

// File name -> contents of every regular file in dir.
inline std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto data = ReadFile(e.path().string());
    out[e.path().filename().string()] = data.ok() ? *data : "<unreadable>";
  }
  return out;
}

inline std::string Contents(const std::string& path) {
  auto data = ReadFile(path);
  return data.ok() ? *data : "<missing>";
}

}  // namespace tarn::log::testing

#endif  // TARN_TESTS_LOG_LOG_TEST_UTIL_H_
