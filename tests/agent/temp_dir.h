// A scratch directory for configuration tests, removed with everything in it
// when the object goes away.
#ifndef TARN_TESTS_AGENT_TEMP_DIR_H_
#define TARN_TESTS_AGENT_TEMP_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tarn::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = testing::TempDir() + "tarn_cfg_XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Writes text to name (replacing it) and returns the file's path.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = Join(name);
    std::ofstream(p, std::ios::trunc) << text;
    return p;
  }

 private:
  std::string path_;
};

}  // namespace tarn::testutil

#endif  // TARN_TESTS_AGENT_TEMP_DIR_H_
