// Test fixture for the engine document: a private run directory, the backend log opened there, and the log
// lines a test produced (without their time stamps).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log.h"
#include "settings.h"

namespace zt::testing {

class DocFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zt-doc-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    closeLog();
    settings().runDir = dir_;
    logInit();
    mark_ = logLines().size();
    ::unsetenv("ZT_LOG_LEVEL");
  }
  void TearDown() override {
    closeLog();
    std::filesystem::remove_all(dir_);
    ::unsetenv("ZT_LOG_LEVEL");
  }

  // Messages logged since SetUp or the last call, time stamps removed.
  std::vector<std::string> takeLog() {
    auto all = logLines();
    std::vector<std::string> out;
    for (size_t i = mark_; i < all.size(); ++i) {
      const std::string& l = all[i];
      out.push_back(l.size() > 20 ? l.substr(20) : l);  // "YYYY-MM-DD HH:MM:SS "
    }
    mark_ = all.size();
    return out;
  }

  void writeTemplate(const std::string& text) const {
    std::ofstream(dir_ / "zt-core-tun.json", std::ios::binary) << text;
  }

  const std::filesystem::path& dir() const { return dir_; }

 public:
  // The template shipped in packaging/.
  static std::filesystem::path shippedTemplate() {
    const char* src = std::getenv("ZT_SOURCE_DIR");
    std::filesystem::path root =
        src ? std::filesystem::path(src) : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    return root / "packaging" / "zt-core-tun.json";
  }

 private:
  std::filesystem::path dir_;
  size_t mark_ = 0;
};

}  // namespace zt::testing
