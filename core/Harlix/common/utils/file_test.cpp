/*
 * Builds a folder with small, empty and large files and a named pipe, then reads each path with a
 * bound and checks either the contents or a part of the error.
 */
#include "Harlix/common/utils/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace harlix::common::utils {
namespace {

TEST(ReadRegularFile, ReadsRegularFilesUpToTheBoundOnly) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "read_regular_file";
  // Leftovers of an earlier run must go first, since mkfifo fails when the path already exists.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string big(70000, 'x');
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before they are read.
  std::ofstream(dir / "small.yaml") << "mode: rule\n";
  std::ofstream(dir / "empty.yaml");
  std::ofstream(dir / "big.yaml") << big;
  // Nothing ever opens the pipe for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The two rows for big.yaml sit on both sides of the bound: 70,000 bytes pass with a bound of
  // 70,000 and fail with 69,999.
  struct Case {
    std::string path;
    std::size_t max;
    std::string want;   // the contents when read
    std::string error;  // a part of the error text otherwise
  } cases[] = {
      {(dir / "small.yaml").string(), 100, "mode: rule\n", ""},
      {(dir / "empty.yaml").string(), 100, "", ""},
      {(dir / "big.yaml").string(), big.size(), big, ""},
      {(dir / "big.yaml").string(), big.size() - 1, "", "is larger than 69999 bytes"},
      {(dir / "none.yaml").string(), 100, "", "open " + (dir / "none.yaml").string() + ": no such file"},
      {dir.string(), 100, "", "is not a regular file"},
      {(dir / "fifo").string(), 100, "", "is not a regular file"},
      {"/dev/zero", 1 << 20, "", "is not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = ReadRegularFile(c.path, c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace harlix::common::utils
