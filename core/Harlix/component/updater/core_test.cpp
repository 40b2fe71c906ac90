/*
 * Tests the updater's text rules, its signing step and the gzip unpacker without any network. The
 * package tests build a gzip stream in memory, store it in a fresh temporary folder, hand its path
 * to GzFileUnpack and check the returned path, contents, permissions or error. The signing test
 * records calls through its own runner, then starts two real programs.
 */
#include "Harlix/component/updater/core.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Harlix/log/logtest/log_lines.h"

namespace harlix::component::updater {
namespace {

namespace fs = std::filesystem;

// A gzip stream whose header stores `name` (none when empty).
std::string Gzip(const std::string& data, const std::string& name) {
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib write a gzip wrapper; deflateSetHeader needs such a stream
  // and must come before the first deflate call.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  gz_header header{};
  // zlib keeps only the pointer and reads the name while deflate writes the header, so this copy
  // must outlive that call.
  std::string stored = name;
  if (!name.empty()) header.name = reinterpret_cast<Bytef*>(stored.data());
  deflateSetHeader(&zs, &header);
  // The 1024 spare bytes cover the header, the name and the slight growth of data that doesn't
  // compress, so one deflate call can finish the stream.
  std::string out(data.size() + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next step opens it.
void Write(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "norvane-core-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST(CoreUpdater, ChannelChoice) {
  struct Case {
    const char* requested;
    const char* running;
    const char* want;
  } cases[] = {
      {"ALPHA", "1.10.0", "alpha"}, {"Release", "alpha-1", "release"}, {"", "alpha-abc", "alpha"},
      {"", "1.10.0", "release"},    {"beta", "1.10.0", "release"},     {"beta", "alpha-1", "alpha"},
  };
  // An unknown request falls back on the running version: "beta" gives "release" for 1.10.0 but
  // "alpha" for alpha-1.
  for (const auto& c : cases) EXPECT_EQ(ChooseChannel(c.requested, c.running), c.want) << c.requested << c.running;
}

// The version text goes into a file name and a URL.
TEST(CoreUpdater, VersionTextIsChecked) {
  for (const char* ok : {"1.10.1", "alpha-3f2a9c1", "v1.19.0+build_7"}) EXPECT_TRUE(ValidVersionText(ok)) << ok;
  for (const char* bad :
       {"", "../../etc/passwd", "1.0/evil", "1.10.0\r", "<html>404</html>", ".hidden", "1.0?x=1", "a b"}) {
    EXPECT_FALSE(ValidVersionText(bad)) << bad;
  }
  EXPECT_FALSE(ValidVersionText(std::string(65, '1')));
}

TEST(CoreUpdater, ExecutableNameNamesThePlatform) {
  EXPECT_TRUE(ExecutableName().starts_with("Harlix-linux-amd64-v")) << ExecutableName();
}

// The macOS form through a stand-in runner: codesign signs ad hoc, and its
// failure is only a warning.
TEST(CoreUpdater, CopiesAreSignedAdHocOnMacOSOnly) {
  std::vector<std::vector<std::string>> calls;
  CommandRunner runner = [&calls](const std::string& program, const std::vector<std::string>& args) {
    calls.push_back({program});
    calls.back().insert(calls.back().end(), args.begin(), args.end());
    return Error::New("exit status 1");
  };
  log::logtest::LogLines lines;
  AdHocSigner(true, runner)("/opt/bin/Harlix");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/codesign", "--sign", "-", "/opt/bin/Harlix"}));
  EXPECT_NE(lines.WaitFor("codesign failed: exit status 1"), "");
  AdHocSigner(false, runner)("/opt/bin/Harlix");
  EXPECT_EQ(calls.size(), 1u);
  // An Error is true when it holds a failure, so false here means that the program ended well.
  EXPECT_FALSE(SystemCommandRunner()("/bin/true", {}));
  EXPECT_TRUE(SystemCommandRunner()("/bin/false", {}));
}

TEST_F(PackageTest, GzipOutputIsNamedByItsHeaderInsideTheFolder) {
  struct Case {
    const char* stored;
    const char* want;  // empty: refused
  } cases[] = {
      {"Harlix-linux-amd64-v1", "Harlix-linux-amd64-v1"},
      {"build/out/Harlix-linux-amd64-v1", "Harlix-linux-amd64-v1"},
      {"../../escape", "escape"},
      {"", "pkg-1.0"},  // no stored name: the package's name without ".gz"
      {"..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string package = dir_ + "/pkg-1.0.gz";
    Write(package, Gzip("ELF-bytes", c.stored));
    auto out = GzFileUnpack(package, dir_, 0755);
    if (*c.want == '\0') {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, dir_ + "/" + c.want);
    EXPECT_EQ(Read(*out), "ELF-bytes");
    EXPECT_EQ(fs::status(*out).permissions() & fs::perms::all, fs::perms(0755));
    // The first two cases share an output name; without the removal the second could pass on the
    // first one's file.
    fs::remove(*out);
  }
}

// A package that inflates past the bound is refused and leaves no file.
TEST_F(PackageTest, GzipBeyondTheBoundIsRefusedAndRemoved) {
  const std::string package = dir_ + "/pkg.gz";
  Write(package, Gzip(std::string(2 << 20, '\0'), "exe"));
  // Two MiB of zeros shrink far below 64 KiB, so the refusal below comes from the unpacked size,
  // not the package's.
  ASSERT_LT(fs::file_size(package), 64u << 10);
  auto out = GzFileUnpack(package, dir_, 0755, 1 << 20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "copy (): package unpacks to more than 1048576 bytes");
  EXPECT_FALSE(fs::exists(dir_ + "/exe"));
  // The bound is inclusive: 2097152 bytes pass a limit of 2097152.
  out = GzFileUnpack(package, dir_, 0755, 2 << 20);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(fs::file_size(*out), 2u << 20);
}

TEST_F(PackageTest, DamagedGzipIsAnError) {
  const std::string package = dir_ + "/pkg.gz";
  Write(package, "<html>404 Not Found</html>");
  auto out = GzFileUnpack(package, dir_, 0755);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Text().starts_with("gzip reader (")) << out.error().Text();
  const std::string whole = Gzip(std::string(100000, 'x'), "exe");
  // Half a stream keeps its gzip header but loses the trailer, so this failure arises while
  // unpacking, not at the header as above.
  Write(package, whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(GzFileUnpack(package, dir_, 0755));
}

}  // namespace
}  // namespace harlix::component::updater
