/*
 * Exercises the store through real files: a fixture gives each test its own temporary directory,
 * and the tests open a database there, write through the typed operations or the fake-IP store and
 * read back. What must last is checked by closing and opening the same path again. Two tests start
 * from a bad situation, a file of junk and a file already held open, and match the logged warning
 * as well as the result. The store-selected switch is shared by the whole process, so the fixture
 * turns it back on after each test.
 */
#include "Harlix/component/profile/cachefile/cachefile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "Harlix/component/profile/cachefile/fakeip.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/log/logtest/log_lines.h"

namespace harlix::component::profile::cachefile {
namespace {

using namespace std::chrono_literals;

class CacheFileTest : public ::testing::Test {
 protected:
  // mkdtemp writes the generated name over the X's, so the template has to be a writable array and
  // not a string literal.
  void SetUp() override {
    char tmpl[] = "/tmp/cachefile-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/cache.db";
  }
  // A test that turned the switch off and then stopped early would otherwise leave it off for the
  // tests after it, whose selections would be dropped.
  void TearDown() override {
    settings::Engine().SetStoreSelected(true);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, path_;
};

// The loop variable is unsigned so that a byte such as 0xC6 indexes digits 12 and 6; as a signed
// char its upper half would give a negative index.
std::string Hex(std::string_view b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

TEST_F(CacheFileTest, KeepsEveryBucketAcrossAReopen) {
  const std::array<std::uint8_t, 16> hash{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The extra 250 ms makes the time need its nanosecond part, so a codec that kept only whole
  // seconds would fail the comparison after the reopen.
  const auto when = std::chrono::system_clock::time_point(1704067200s + 250ms);
  {
    auto cf = CacheFile::Open(path_);
    ASSERT_TRUE(cf->HasDB());
    cf->SetSelected("Proxy", "node-a");
    // An empty choice is still a stored entry: the map read back below must list "Auto" with an
    // empty value instead of leaving it out.
    cf->SetSelected("Auto", "");
    cf->SetETagWithHash("https://example.com/rules.yaml", hash, "W/\"abc\"", when);
    cf->SetSubscriptionInfo("provider", "upload=1; download=2; total=3; expire=4");
    cf->FakeIpStore4().PutByHost("a.example", *netip::Addr::Parse("198.18.0.5"));
    // An Error converts to true when it holds a failure, so this expects a clean close. Closing
    // also lets go of the file's lock, which the second Open needs to succeed.
    EXPECT_FALSE(cf->Close());
  }
  auto cf = CacheFile::Open(path_);
  ASSERT_TRUE(cf->HasDB());
  EXPECT_EQ(cf->SelectedMap(), (std::map<std::string, std::string>{{"Auto", ""}, {"Proxy", "node-a"}}));
  EXPECT_EQ(cf->GetETagWithHash("https://example.com/rules.yaml"), (EtagWithHash{hash, "W/\"abc\"", when}));
  EXPECT_EQ(cf->GetETagWithHash("https://example.com/other"), EtagWithHash{});
  EXPECT_EQ(cf->GetSubscriptionInfo("provider"), "upload=1; download=2; total=3; expire=4");
  EXPECT_EQ(cf->GetSubscriptionInfo("missing"), "");
  EXPECT_EQ(cf->FakeIpStore4().GetByHost("a.example").first.String(), "198.18.0.5");
  // The buckets are separate: the IPv6 pool's store does not see it.
  EXPECT_FALSE(cf->FakeIpStore6().GetByHost("a.example").second);
}

TEST_F(CacheFileTest, FakeIpBindingsInBothDirections) {
  auto cf = CacheFile::Open(path_);
  FakeIpStore s = cf->FakeIpStore4();
  const auto ip = *netip::Addr::Parse("198.18.0.5");
  s.PutByHost("a.example", ip);
  s.PutByIP(ip, "a.example");
  // The value is the raw address, not its text: 198, 18, 0, 5 becomes C6 12 00 05.
  EXPECT_EQ(Hex(*cf->Get(kBucketFakeip, Bytes("a.example"))), "C6120005");
  EXPECT_EQ(s.GetByIP(ip), (std::pair<std::string, bool>{"a.example", true}));

  // A value of another length is no address.
  s.PutByHost("broken", netip::Addr());
  // An invalid address has no bytes, so the key exists with an empty value. The raw read finds it,
  // while GetByHost rejects it because only 4 or 16 bytes make an address.
  EXPECT_EQ(*cf->Get(kBucketFakeip, Bytes("broken")), "");
  EXPECT_FALSE(s.GetByHost("broken").second);

  const auto ip6 = *netip::Addr::Parse("fc00::7");
  FakeIpStore s6 = cf->FakeIpStore6();
  s6.PutByHost("b.example", ip6);
  EXPECT_EQ(s6.GetByHost("b.example").first, ip6);

  // Deleting by address also has to remove the name entry it points to, so both lookups must now
  // fail.
  s.DelByIP(ip);
  EXPECT_FALSE(s.GetByHost("a.example").second);
  EXPECT_FALSE(s.GetByIP(ip).second);

  s.PutByHost("c.example", ip);
  EXPECT_FALSE(s.FlushFakeIP());
  EXPECT_FALSE(s.GetByHost("c.example").second);
  EXPECT_TRUE(s6.GetByHost("b.example").second);  // the other bucket stays
}

TEST_F(CacheFileTest, AFileThatIsNoDatabaseIsReplaced) {
  { std::ofstream(path_) << std::string(10000, 'x'); }
  // The collector is set up before Open, since the warning is logged during that call.
  log::logtest::LogLines lines;
  auto cf = CacheFile::Open(path_);
  EXPECT_EQ(lines.WaitFor("[CacheFile] remove"), "[CacheFile] remove invalid cache file and create new one");
  ASSERT_TRUE(cf->HasDB());
  cf->SetSubscriptionInfo("p", "x");
  EXPECT_EQ(cf->GetSubscriptionInfo("p"), "x");
}

TEST_F(CacheFileTest, ALockedFileLeavesTheEngineWithoutOne) {
  // This first store keeps the file's lock for the whole test, so the second Open on the same path
  // can only time out.
  auto holder = CacheFile::Open(path_);
  holder->SetSelected("Proxy", "kept");
  log::logtest::LogLines lines;
  const auto start = std::chrono::steady_clock::now();
  auto cf = CacheFile::Open(path_);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound sits a little under the one-second kLockWait to allow for timer slack; the
  // upper one leaves room for a slow machine while still catching a wait without end.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(lines.WaitFor("[CacheFile] can't"), "[CacheFile] can't open cache file: timeout");
  EXPECT_FALSE(cf->HasDB());
  EXPECT_EQ(cf->SelectedMap(), std::nullopt);
  cf->SetSelected("Proxy", "lost");
  cf->SetSubscriptionInfo("p", "lost");
  EXPECT_EQ(cf->GetSubscriptionInfo("p"), "");
  // Without a database a flush does nothing and counts as success, so callers need no special
  // case.
  EXPECT_FALSE(cf->FakeIpStore4().FlushFakeIP());
  EXPECT_EQ(holder->SelectedMap(), (std::map<std::string, std::string>{{"Proxy", "kept"}}));
}

TEST_F(CacheFileTest, StoreSelectedSwitchOff) {
  auto cf = CacheFile::Open(path_);
  cf->SetSelected("Proxy", "earlier");
  settings::Engine().SetStoreSelected(false);
  // With the switch off this write is dropped, not held back: once the switch is on again the map
  // still shows "earlier".
  cf->SetSelected("Proxy", "later");
  EXPECT_EQ(cf->SelectedMap(), std::nullopt);
  settings::Engine().SetStoreSelected(true);
  EXPECT_EQ(cf->SelectedMap(), (std::map<std::string, std::string>{{"Proxy", "earlier"}}));
}

TEST_F(CacheFileTest, ConcurrentWritersAndReaders) {
  auto cf = CacheFile::Open(path_);
  constexpr int kWriters = 4, kEach = 200;
  std::atomic<bool> writing{true};
  std::atomic<int> inconsistent{0};
  auto name = [](int w, int i) { return "w" + std::to_string(w) + "-" + std::to_string(i) + ".example"; };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      FakeIpStore s = cf->FakeIpStore4();
      for (int i = 0; i < kEach; ++i) {
        // Writer and index are packed into the address, so every pair is unique: writer 1 with
        // index 199 gives 10.1.0.199.
        const auto ip = netip::Addr::From4(
            {10, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xff)});
        s.PutByIP(ip, name(w, i));
        s.PutByHost(name(w, i), ip);
      }
    });
  }
  // Readers meanwhile: a name found always has the address written for it.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      FakeIpStore s = cf->FakeIpStore4();
      while (writing) {
        // A step of 17 samples 12 of the 200 names (0, 17, up to 187), which keeps each pass short
        // and the readers overlapping the writers.
        for (int i = 0; i < kEach; i += 17) {
          auto [ip, found] = s.GetByHost(name(1, i));
          // Not finding the name is fine, as it may not be written yet. When found, the second
          // byte must be the writer's number, 1 for these names.
          if (found && ip.As4()[1] != 1) ++inconsistent;
        }
      }
    });
  }
  // The writers are joined first and only then is the flag cleared. Joining a reader before that
  // would hang, because its loop ends only when the flag is false.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(inconsistent, 0);
  FakeIpStore s = cf->FakeIpStore4();
  int missing = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      auto [ip, found] = s.GetByHost(name(w, i));
      // With all threads finished, each of the 800 names must lead to an address that leads back
      // to the same name, so no concurrent write was lost in either direction.
      if (!found || s.GetByIP(ip).first != name(w, i)) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace harlix::component::profile::cachefile
