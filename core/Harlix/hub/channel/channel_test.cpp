#include "Harlix/hub/channel/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace harlix::hub::channel {
namespace {

namespace fs = std::filesystem;

TEST(InsideFolderTest, JudgesResolvedPaths) {
  const fs::path root = fs::temp_directory_path() / ("inside_folder_" + std::to_string(::getpid()));
  const fs::path home = root / "home";
  fs::create_directories(home / "sub");
  fs::create_directories(root / "outside");
  fs::create_symlink(root / "outside", home / "link");
  fs::create_symlink(home, root / "home-alias");

  struct Case {
    fs::path path;
    bool inside;
  };
  const Case cases[] = {
      {home / "file", true},
      {home / "sub", true},
      {home / "sub" / "deeper" / "missing", false},  // parent does not exist
      {home / "link", true},                         // the link itself lives in home
      {home / "link" / "x", false},                  // but leads outside
      {home / ".." / "outside" / "x", false},
      {home, false},
      {home / ".", false},
      {root / "outside" / "x", false},
      {root / "home-alias" / "file", true},  // another way into home
      {root / "homework", false},            // a sibling sharing the prefix
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(InsideFolder(home.string(), c.path.string()), c.inside) << c.path;
  // The home folder itself may be given through a link.
  EXPECT_TRUE(InsideFolder((root / "home-alias").string(), (home / "file").string()));
  fs::remove_all(root);
}

}  // namespace
}  // namespace harlix::hub::channel
