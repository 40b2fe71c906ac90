// Test helper: the package's fixture files and golden JSON texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace harlix::config::testing {

inline std::filesystem::path TestData(const std::string& name) {
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  std::filesystem::path dir = root ? std::filesystem::path(root) / "core/Harlix/config/testdata"
                                   : std::filesystem::path(__FILE__).parent_path() / "testdata";
  return dir / name;
}

inline std::string ReadTestData(const std::string& name) {
  std::ifstream in(TestData(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << TestData(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares `actual` with the golden file; NORVANE_UPDATE_GOLDEN=1 rewrites
// the file instead (review the difference before keeping it).
inline void ExpectGolden(const std::string& name, const std::string& actual) {
  if (const char* update = std::getenv("NORVANE_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(TestData(name), std::ios::binary) << actual << "\n";
    return;
  }
  std::string want = ReadTestData(name);
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(actual, want) << "golden " << name;
}

}  // namespace harlix::config::testing
