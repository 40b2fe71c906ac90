/*
 * Checks start-up from the environment, path resolution and safety, the refusal error, derived
 * file names, geo lookups and lexical cleaning. The file system cases build real folders and links
 * in a temporary folder that is deleted when the test ends, and environment variables are put back
 * the same way. The geo file names are process-wide, so the lookup test depends on the order of
 * its own steps.
 */
#include "Harlix/constant/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace harlix::constant {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "harlix-path-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, which is why it gets the writable buffer of a
    // local string.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

void Touch(const std::string& p) { std::ofstream(p) << "x"; }

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathTest, StartUpFromEnvironment) {
  struct Case {
    const char* skip;
    const char* safe;
    bool allow;
    std::vector<std::string> safe_paths;
  } cases[] = {
      {"1", nullptr, true, {}},
      {"True", "", true, {}},
      {"yes", nullptr, false, {}},
      {"TRUE", " /data : : /srv ", true, {"/data", "/srv"}},
      {nullptr, "/a:/b:", false, {"/a", "/b"}},
      {"0", "::", false, {}},
  };
  // Both variables are replaced for each case and restored at the end of its iteration, so no case
  // sees another's values. "yes" is not accepted as true, and "::" holds nothing but blank items.
  for (const auto& c : cases) {
    ScopedEnv skip("SKIP_SAFE_PATH_CHECK", c.skip);
    ScopedEnv safe("SAFE_PATHS", c.safe);
    auto p = HomePaths::FromEnvironment();
    EXPECT_EQ(p->AllowUnsafePath(), c.allow) << (c.skip ? c.skip : "unset");
    EXPECT_EQ(p->SafePaths(), c.safe_paths);
  }

  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(HomePaths::FromEnvironment()->HomeDir(), home / ".config/Harlix");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(HomePaths::FromEnvironment()->HomeDir(), "/xdg/Harlix");
    // Creating the folder flips the answer although XDG_CONFIG_HOME is still set, which shows that
    // the existing folder has priority.
    fs::create_directories(home / ".config/Harlix");
    EXPECT_EQ(HomePaths::FromEnvironment()->HomeDir(), home / ".config/Harlix");
  }
}

TEST(PathTest, ResolveAndSafePaths) {
  TempDir root;
  const std::string h = root / "h";
  fs::create_directories(h + "/sub");
  // Shares the prefix "h" with the home folder, to show that a sibling is not taken for a
  // subfolder.
  fs::create_directories(root / "h2");
  fs::create_directories(root / "outside");
  fs::create_directories(root / "data");
  fs::create_symlink(root / "outside", h + "/escape");      // leads out of the home folder
  fs::create_symlink(h + "/sub", h + "/inner");             // stays inside
  fs::create_symlink(h + "/sub", root / "data/back-home");  // from a safe path into home
  fs::create_symlink(h, root / "home-link");                // the home folder reached by a link

  // The second safe path is never created; paths below it must still be accepted by way of the
  // existing ancestor of both.
  HomePaths p(h, false, {root / "data", root / "not-there"});
  EXPECT_EQ(p.Resolve("rules/a.yaml"), h + "/rules/a.yaml");
  EXPECT_EQ(p.Resolve("../x"), root / "x");
  EXPECT_EQ(p.Resolve("/abs/./x"), "/abs/./x");  // absolute paths stay as given
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"rules/a.yaml", true},
      {"../x", false},
      {h, true},
      {root / "h2/file", false},
      {"sub/new/deeper.yaml", true},
      {"inner/file", true},
      {"escape", false},
      {"escape/new-file", false},
      {"sub/../escape/x", false},
      {"inner/../../outside/x", false},
      {root / "data/cert.pem", true},
      {root / "data/back-home/k", true},
      {root / "not-there/x", true},
      {root / "home-link/x", true},
      {root / "outside", false},
      {"/", false},
  };
  // "sub/../escape/x" is cleaned to "escape/x" and then follows the link to the outside folder, so
  // it is refused. "data/back-home/k" is accepted because its link target lies in the home folder.
  for (const auto& c : cases) EXPECT_EQ(p.IsSafePath(c.path), c.safe) << c.path;

  // A home folder named through a link holds the same files.
  HomePaths linked(root / "home-link", false, {});
  // Here the base is the link and the path is the real location, so this passes only if the base
  // is resolved too.
  EXPECT_TRUE(linked.IsSafePath(h + "/sub/x"));
  EXPECT_FALSE(linked.IsSafePath("escape/x"));

  HomePaths unsafe(h, true, {});
  EXPECT_TRUE(unsafe.IsSafePath("/etc/passwd"));
}

TEST(PathTest, NotSafePathError) {
  HomePaths p("/h", false, {"/data", "/srv"});
  Error err = p.ErrNotSafePath("/etc/x");
  EXPECT_EQ(err.Text(),
            "path is not subpath of home directory or SAFE_PATHS: /etc/x \n allowed paths: [/h /data /srv]");
  auto detail = err.Detail<NotSafePath>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->path, "/etc/x");
  // The home folder comes first, followed by the safe paths in their given order.
  EXPECT_EQ(detail->safe_paths, (std::vector<std::string>{"/h", "/data", "/srv"}));
}

TEST(PathTest, HomeFolderFilesAndHashNames) {
  // "/h" need not exist, since these methods only build text and never look at the disk.
  HomePaths p("/h", false, {});
  EXPECT_EQ(p.Config(), "config.yaml");
  EXPECT_EQ(p.Cache(), "/h/cache.db");
  EXPECT_EQ(p.GetAssetLocation("ui"), "/h/ui");
  std::string a = p.GetPathByHash("proxies", "https://example.org/sub");
  ASSERT_EQ(a.size(), std::string("/h/proxies/").size() + 32) << a;
  // "/h/proxies/" is 11 characters long, so the hash digits start at index 11.
  EXPECT_EQ(a.substr(0, 11), "/h/proxies/");
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 11), std::string::npos) << a;
  EXPECT_EQ(a, p.GetPathByHash("proxies", "https://example.org/sub"));
  EXPECT_NE(a, p.GetPathByHash("proxies", "https://example.org/other"));
  // md5("") is d41d8cd98f00b204e9800998ecf8427e.
  EXPECT_EQ(p.GetPathByHash("rules", ""), "/h/rules/d41d8cd98f00b204e9800998ecf8427e");

  p.SetHomeDir("/first");
  p.SetHomeDir("/second");
  EXPECT_EQ(p.HomeDir(), "/first");
}

TEST(PathTest, GeoLookups) {
  TempDir home;
  HomePaths p(home.path(), false, {});
  // With nothing in the folder yet, both lookups return their fallback names.
  EXPECT_EQ(p.MMDB(), home / "geoip.harlixdb");
  EXPECT_EQ(p.GeoSite(), home / "GeoSite.dat");

  Touch(home / "geoip.harlixdb");
  Touch(home / "Country.mmdb");
  Touch(home / "GEOIP.DAT");
  Touch(home / "asn.MMDB");
  fs::create_directories(home / "GeoSite.dat");  // folders are skipped
  // Both database files match; "Country.mmdb" is chosen because "C" sorts before "g".
  EXPECT_EQ(p.MMDB(), home / "Country.mmdb");
  // Holds only while no earlier GeoIP lookup in this process has found a file under another
  // spelling.
  EXPECT_EQ(GeoIPFileName(), "GeoIP.dat");  // MMDB records nothing
  EXPECT_EQ(p.GeoIP(), home / "GEOIP.DAT");
  EXPECT_EQ(GeoIPFileName(), "GEOIP.DAT");
  EXPECT_EQ(p.ASN(), home / "asn.MMDB");
  EXPECT_EQ(ASNFileName(), "asn.MMDB");
  // The folder of that name is skipped, so this path is the fallback and nothing is recorded.
  EXPECT_EQ(p.GeoSite(), home / "GeoSite.dat");
  EXPECT_EQ(GeoSiteFileName(), "GeoSite.dat");
  EXPECT_EQ(p.MMDB(), home / "Country.mmdb");
  EXPECT_EQ(GeoIPFileName(), "GEOIP.DAT");

  HomePaths missing(home / "no-such-folder", false, {});
  // A folder that cannot be listed gives empty text, not a fallback, and keeps the recorded name.
  EXPECT_EQ(missing.GeoIP(), "");
  EXPECT_EQ(GeoIPFileName(), "GEOIP.DAT");
}

TEST(PathTest, CleanPath) {
  // Covers ".." above the root, which vanishes, and ".." at the start of a relative path, which
  // has to stay.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},    {"a/b/../c", "a/c"}, {"/../x", "/x"}, {"../../x", "../../x"},
      {"a//b/./", "a/b"}, {"a/..", "."}, {"/a/b/..", "/a"},   {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace harlix::constant
