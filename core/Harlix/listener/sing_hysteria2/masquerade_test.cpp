/*
 * Checks path resolution and the masquerade handlers against a real folder tree on disk. The
 * fixture builds the tree anew for each test and removes it afterwards; one test calls
 * ResolveUnder directly, the other goes through NewMasquerade and runs the returned file handler
 * to completion.
 */
#include "Harlix/listener/sing_hysteria2/masquerade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Harlix/testing/testing.h"

namespace harlix::listener::sing_hysteria2 {
namespace {

namespace fs = std::filesystem;

class MasqueradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("masq-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "www" / "sub");
    std::ofstream(dir_ / "www" / "index.html") << "home";
    std::ofstream(dir_ / "www" / "sub" / "a.txt") << "a";
    std::ofstream(dir_ / "secret") << "secret";
    // The link's own path holds no "..", so only resolving it shows that it leaves the root.
    fs::create_symlink(dir_ / "secret", dir_ / "www" / "link");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(MasqueradeTest, PathsStayInsideTheFolder) {
  const std::string root = (dir_ / "www").string();
  struct Case {
    const char* path;
    const char* file;  // relative to the folder; empty: refused
  };
  // "/%2e%2e/secret" must fail after decoding, "/sub%2fa.txt" on the encoded slash although the
  // file exists, and "/%zz" because z is no hex digit.
  const Case cases[] = {
      {"/", "index.html"},
      {"/sub/a.txt", "sub/a.txt"},
      {"/sub/../index.html", "index.html"},
      {"/../secret", ""},
      {"/%2e%2e/secret", ""},
      {"/sub%2fa.txt", ""},
      {"/link", ""},
      {"/%zz", ""},
  };
  for (const auto& c : cases) {
    auto got = ResolveUnder(root, c.path);
    if (*c.file) {
      ASSERT_TRUE(got.has_value()) << c.path;
      // The result is canonical, so the expected path must be too, in case the temporary folder
      // itself lies behind a link.
      EXPECT_EQ(fs::path(*got), fs::weakly_canonical(dir_ / "www" / c.file)) << c.path;
    } else {
      EXPECT_FALSE(got.has_value()) << c.path << " → " << got.value_or("");
    }
  }
}

TEST_F(MasqueradeTest, ServesFilesAndRefusesUnknownSchemes) {
  auto h = NewMasquerade("file://" + (dir_ / "www").string());
  ASSERT_TRUE(h.has_value());
  transport::h3::Request req;
  req.path = "/sub/a.txt";
  auto r = harlix::testing::RunTask((*h)(req));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 1u);
  req.path = "/link";
  EXPECT_EQ(harlix::testing::RunTask((*h)(req)).status, 404);
  req.path = "/missing";
  EXPECT_EQ(harlix::testing::RunTask((*h)(req)).status, 404);

  // Without a colon the scheme stays empty, so the first message ends right after "scheme: ".
  for (const auto& [url, error] : std::vector<std::pair<std::string, std::string>>{
           {"/srv/www", "unknown masquerade URL scheme: "},
           {"ftp://example.test/", "unknown masquerade URL scheme: ftp"},
       }) {
    auto m = NewMasquerade(url);
    ASSERT_FALSE(m.has_value()) << url;
    EXPECT_EQ(m.error().Text(), error);
  }
  EXPECT_TRUE(NewMasquerade("https://example.test/base").has_value());
}

}  // namespace
}  // namespace harlix::listener::sing_hysteria2
