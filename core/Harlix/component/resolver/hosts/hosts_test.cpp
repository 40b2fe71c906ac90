/*
 * Tests the hosts table against a temporary file, with a clock and modification times that the
 * tests set themselves. This makes the five-second window and the check of time and size exact,
 * with no sleeping.
 */
#include "Harlix/component/resolver/hosts/hosts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace harlix::component::resolver::hosts {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hosts-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "hosts";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The modification time is fixed by default, so two writes of equal length look like an
  // unchanged file.
  void Write(const std::string& content, std::int64_t mtime_sec = 1'700'000'000) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    struct timespec ts[2] = {{mtime_sec, 0}, {mtime_sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), ts, 0), 0);
  }

  fs::path dir_, path_;
  // Well past the epoch, where the table's expiry starts, so the first lookup reads the file.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  // StaticHosts holds a mutex and cannot be moved, so it is built directly in the caller's
  // variable. The lambda reads `now_` through the fixture, so later changes reach tables already
  // made.
  StaticHosts Make() {
    return StaticHosts(path_.string(), [this] { return now_; });
  }
};

TEST_F(HostsFile, Parse) {
  Write(
      "127.0.0.1 localhost Foo.Example\n"
      "::1\tsix.example  # a comment\n"
      "not-an-ip name.example\n"
      "10.0.0.9\n"
      "10.0.0.1 two.example\n"
      "# 10.0.0.7 commented.example\n"
      "fe80::1%eth0 zoned.example\r\n"
      "10.0.0.2 two.example");  // no final line feed
  auto h = Make();
  struct Case {
    std::string name;
    Strings want;
  } cases[] = {
      {"localhost", {"127.0.0.1"}},
      {"foo.example", {"127.0.0.1"}},
      {"FOO.EXAMPLE", {"127.0.0.1"}},
      {"foo.example.", {"127.0.0.1"}},
      {"six.example", {"::1"}},
      {"name.example", {}},
      {"10.0.0.9", {}},
      {"two.example", {"10.0.0.1", "10.0.0.2"}},
      {"commented.example", {}},
      {"zoned.example", {"fe80::1%eth0"}},
      {"absent.example", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(h.Lookup(c.name), c.want) << c.name;
}

TEST_F(HostsFile, RereadsOnlyAfterWindowWhenStatChanges) {
  Write("10.0.0.1 a.example\n");
  auto h = Make();
  EXPECT_EQ(h.Lookup("a.example"), Strings{"10.0.0.1"});
  // Same size, same modification time: the old table stays even after the window.
  Write("10.0.0.2 a.example\n");
  // Six seconds after the first read the window is over; the check finds nothing new and extends
  // it to second 11.
  now_ += std::chrono::seconds(6);
  EXPECT_EQ(h.Lookup("a.example"), Strings{"10.0.0.1"});
  // A new size within the window is not looked at yet.
  Write("10.0.0.33 a.example\n");
  // Second 10, still inside the extended window.
  now_ += std::chrono::seconds(4);
  EXPECT_EQ(h.Lookup("a.example"), Strings{"10.0.0.1"});
  // Second 12: the size has gone from 19 to 20 bytes, so the file is read again.
  now_ += std::chrono::seconds(2);
  EXPECT_EQ(h.Lookup("a.example"), Strings{"10.0.0.33"});
  // A changed modification time alone is seen too.
  Write("10.0.0.44 a.example\n", 1'700'000'100);
  now_ += std::chrono::seconds(6);
  EXPECT_EQ(h.Lookup("a.example"), Strings{"10.0.0.44"});
}

TEST_F(HostsFile, OverlongFirstLineAndMissingFileGiveNothing) {
  // The first line has 71,680 bytes, above the limit of 65,536, so reading stops before the valid
  // entry.
  Write(std::string(70 * 1024, 'x') + "\n10.0.0.1 a.example\n");
  EXPECT_EQ(Make().Lookup("a.example"), Strings{});
  fs::remove(path_);
  // Make gives a new object, so this result cannot come from an earlier table.
  EXPECT_EQ(Make().Lookup("a.example"), Strings{});
}

TEST(AbsDomainName, Forms) {
  EXPECT_EQ(AbsDomainName("localhost"), "localhost");
  EXPECT_EQ(AbsDomainName("a.b"), "a.b.");
  EXPECT_EQ(AbsDomainName("a.b."), "a.b.");
}

}  // namespace
}  // namespace harlix::component::resolver::hosts
