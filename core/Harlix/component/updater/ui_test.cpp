/*
 * Tests how the UI folder is chosen, that an unsuitable folder is refused, and how an unpacked
 * tree is moved into place. They work on real files under a test home folder, and none of them
 * needs a server: the URLs are either never requested or belong to an updater that must fail
 * before its download.
 */
#include "Harlix/component/updater/ui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Harlix/component/geodata/geodatatest/geodatatest.h"

namespace harlix::component::updater {
namespace {

namespace fs = std::filesystem;
namespace gt = geodata::geodatatest;

// Creates the missing parent folders and writes the file's own name as its content.
void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << p.filename().string();
}

TEST(UIUpdater, FolderAndAutomaticDownloadFromTheSettings) {
  const std::string home = gt::TestHome();
  struct Case {
    const char* ui;
    const char* name;
    std::string want_path;
    bool want_auto;
  } cases[] = {
      {"", "", home + "/ui", false},
      {"dash", "", home + "/dash", true},
      {"", "panel", home + "/ui/panel", true},
      {"/srv/www", "", "/srv/www", true},
  };
  for (const auto& c : cases) {
    // New only works out the settings and touches no folder, so "/srv/www" need not exist.
    auto u = UIUpdater::New(c.ui, "http://127.0.0.1:1/ui.zip", c.name);
    EXPECT_EQ(u->Path(), c.want_path) << c.ui << c.name;
    EXPECT_EQ(u->AutoDownload(), c.want_auto) << c.ui << c.name;
  }
}

// The UI folder is emptied before an install: one that is the home folder
// or lies outside it is refused before anything is fetched or removed.
TEST(UIUpdater, FolderMustLieBelowTheHomeFolder) {
  const std::string home = gt::TestHome();
  Touch(home + "/config.yaml");
  const std::string outside = fs::temp_directory_path() / ("norvane-ui-outside-" + std::to_string(::getpid()));
  Touch(outside + "/keep.txt");
  fs::create_directory_symlink(outside, home + "/linked");
  // The last two paths look as if they lay below the home folder and are refused only because the
  // link is resolved first; "sub" does not even exist behind it.
  for (const std::string& folder : {home, home + "/..", outside, home + "/linked", home + "/linked/sub"}) {
    UIUpdater u("http://127.0.0.1:1/ui.zip", folder, true);
    Error err = u.DownloadUI();
    ASSERT_TRUE(err) << folder;
    // The text tells the folder check from a failed request, whose error would begin with "can't
    // download file".
    EXPECT_NE(err.Text().find("is not inside the home folder"), std::string::npos) << err.Text();
  }
  EXPECT_TRUE(fs::exists(home + "/config.yaml"));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  // Removes just the link; the folder behind it is removed by the next line.
  fs::remove(home + "/linked");
  fs::remove_all(outside);
}

TEST(MoveDir, ASingleTopFolderIsUnwrapped) {
  const std::string home = gt::TestHome();
  const fs::path src = home + "/move-src", dst = home + "/move-dst";
  Touch(src / "dist" / "index.html");
  Touch(src / "dist" / "assets" / "app.js");
  fs::create_directories(dst);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(MoveDir(src, dst));
  EXPECT_TRUE(fs::exists(dst / "index.html"));
  EXPECT_TRUE(fs::exists(dst / "assets" / "app.js"));
  EXPECT_FALSE(fs::exists(dst / "dist"));

  // Two top entries are moved as they are.
  fs::remove_all(dst);
  fs::create_directories(dst);
  Touch(src / "a" / "x");
  Touch(src / "b.txt");
  ASSERT_FALSE(MoveDir(src, dst));
  EXPECT_TRUE(fs::exists(dst / "a" / "x"));
  EXPECT_TRUE(fs::exists(dst / "b.txt"));
  fs::remove_all(src);
  fs::remove_all(dst);
}

}  // namespace
}  // namespace harlix::component::updater
