/*
 * Checks that fake-IP bindings and the pool's cursor outlive a restart when they are kept in the
 * cache file. The fixture plays the restart: it closes the file, opens it again and builds a new
 * pool on it, whose construction restores the saved state. A pool's cursor reaches the file only
 * through StoreState, so tests call it before restarting unless its absence is the point. The last
 * test goes through the process's own cache file instead.
 */
#include "Harlix/component/fakeip/cachefile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Harlix/component/profile/cachefile/cachefile.h"
#include "Harlix/constant/path.h"

namespace harlix::component::fakeip {
namespace {

using profile::cachefile::CacheFile;

netip::Addr IP(const char* s) { return *netip::Addr::Parse(s); }

// A cache file in a fresh folder, opened and closed like the engine's
// across restarts.
class PersistentPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fakeip-cachefile-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The file is closed before its folder is removed; a test that never called Restart has no
    // file open.
    if (cache_) cache_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Closes the file when open (the process ends), opens it again and makes
  // a pool over `prefix` on it.
  PoolPtr Restart(const char* prefix) {
    if (cache_) cache_->Close();
    cache_ = CacheFile::Open(dir_ + "/cache.db");
    auto p = *netip::Prefix::Parse(prefix);
    // IPv4 and IPv6 bindings live in separate stores, so the prefix's family picks one.
    auto s = std::make_shared<cachefileStore>(p.addr().Is4() ? cache_->FakeIpStore4() : cache_->FakeIpStore6());
    // The size has no effect here, because New uses it only when it makes a memory store itself.
    return *New(p, 1000, s);
  }

  std::string dir_;
  std::shared_ptr<CacheFile> cache_;
};

TEST_F(PersistentPool, BindingsAndCursorSurviveARestart) {
  for (const char* prefix : {"198.18.0.1/16", "fc00::/18"}) {
    SCOPED_TRACE(prefix);
    auto pool = Restart(prefix);
    const auto a = pool->Lookup("a.example");
    const auto b = pool->Lookup("B.example");
    // Without this the new pool would find its first address bound but no cursor, and would empty
    // itself.
    pool->StoreState();

    pool = Restart(prefix);
    EXPECT_EQ(pool->Lookup("a.example"), a);
    EXPECT_EQ(pool->LookBack(b), std::make_pair(std::string("b.example"), true));
    EXPECT_TRUE(pool->Exist(a));
    EXPECT_EQ(pool->Lookup("c.example"), b.Next());  // the cursor went on from b
  }
}

TEST_F(PersistentPool, ASavedCursorOutsideTheRangeOrNoCursorEmptiesThePool) {
  struct Case {
    const char* name;
    const char* first_prefix;
    bool store_state;
    const char* second_prefix;
    const char* next;  // the address of the next new name after the restart
    bool old_binding_kept;
  };
  const Case cases[] = {
      {"same range continues after the cursor", "198.18.0.1/16", true, "198.18.0.1/16", "198.18.0.6", true},
      {"range changed", "198.18.0.1/16", true, "10.0.0.0/8", "10.0.0.4", false},
      {"bindings without a cursor", "198.18.0.1/16", false, "198.18.0.1/16", "198.18.0.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Restart(c.first_prefix);
    // The cases share one cache file, so each first clears what the one before it left.
    ASSERT_FALSE(pool->FlushFakeIP());
    pool->Lookup("a.example");
    pool->Lookup("b.example");
    if (c.store_state) pool->StoreState();
    pool = Restart(c.second_prefix);
    EXPECT_EQ(pool->LookBack(IP("198.18.0.4")).second, c.old_binding_kept);
    EXPECT_EQ(pool->Lookup("new.example"), IP(c.next));
  }
}

TEST_F(PersistentPool, ACursorThatWrappedKeepsReplacing) {
  auto pool = Restart("10.0.0.0/29");
  for (const char* n : {"a", "b", "c", "d"}) pool->Lookup(n);  // d took 10.0.0.4 back from a
  pool->StoreState();
  pool = Restart("10.0.0.0/29");
  EXPECT_EQ(pool->Lookup("e"), IP("10.0.0.5"));
  EXPECT_EQ(pool->LookBack(IP("10.0.0.4")).first, "d");
  EXPECT_EQ(pool->Lookup("b"), IP("10.0.0.6"));  // b lost its address to e
}

TEST_F(PersistentPool, FlushForgetsEverythingAndRestartsTheCursor) {
  auto pool = Restart("198.18.0.1/16");
  pool->Lookup("a.example");
  pool->StoreState();
  ASSERT_FALSE(pool->FlushFakeIP());
  pool = Restart("198.18.0.1/16");
  EXPECT_FALSE(pool->LookBack(IP("198.18.0.4")).second);
  // Had the saved cursor outlived the flush, this name would get 198.18.0.5.
  EXPECT_EQ(pool->Lookup("b.example"), IP("198.18.0.4"));
}

TEST(PersistentPoolOfTheEngine, LivesInTheHomeFoldersCacheFile) {
  char tmpl[] = "/tmp/fakeip-home-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  // The home folder must be set before the first persistent pool is made, since that opens the
  // process's cache file.
  constant::Paths().SetHomeDir(home);
  ASSERT_EQ(constant::Paths().Cache(), home + "/cache.db") << "the home folder was set before this test";
  const auto prefix4 = *netip::Prefix::Parse("198.18.0.1/16"), prefix6 = *netip::Prefix::Parse("fc00::/18");
  auto pool4 = *New(prefix4, 1000, true);
  auto pool6 = *New(prefix6, 1000, true);
  const auto a4 = pool4->Lookup("a.example"), a6 = pool6->Lookup("a.example");
  EXPECT_TRUE(std::filesystem::exists(home + "/cache.db"));
  // Each pool has its own bucket in the one file.
  auto& cache = profile::cachefile::Cache();
  EXPECT_EQ(cache.FakeIpStore4().GetByHost("a.example").first, a4);
  EXPECT_EQ(cache.FakeIpStore6().GetByHost("a.example").first, a6);

  // The next configuration's pool over the same file takes them over.
  pool4->StoreState();
  // The new pool finds the cursor pool4 just saved; without it, building this pool would flush the
  // bindings both share.
  auto next4 = *New(prefix4, 1000, true);
  EXPECT_EQ(next4->LookBack(a4), std::make_pair(std::string("a.example"), true));
  EXPECT_FALSE((*New(prefix4, 1000, false))->LookBack(a4).second) << "a memory pool starts empty";
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace harlix::component::fakeip
