/*
 * Checks the typed atomic holders: their JSON and YAML forms, what the read-modify-write calls
 * return, and what compare-and-swap takes as equal. Apart from the threaded test, each test walks
 * a holder through a chain of states, so an expectation often rests on the value left by the lines
 * before it. The threaded test shows that no successful swap is lost.
 */
#include "Harlix/common/atomic/value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace harlix::common::atomic {
namespace {

TEST(AtomicTest, BoolAndInt64Forms) {
  Bool b;
  EXPECT_EQ(b.MarshalJSON(), "false");
  EXPECT_TRUE(b.UnmarshalJSON("true").IsNil());
  EXPECT_EQ(b.String(), "true");
  EXPECT_FALSE(b.UnmarshalJSON("1").IsNil());  // a number is no boolean
  EXPECT_TRUE(b.Load());
  // The rejected "1" left true in place, so expecting false fails even though the new value is
  // false as well.
  EXPECT_FALSE(b.CompareAndSwap(false, false));
  EXPECT_TRUE(b.CompareAndSwap(true, false));
  EXPECT_TRUE(b.UnmarshalYAML(YAML::Load("true")).IsNil());
  EXPECT_TRUE(b.Load());
  EXPECT_FALSE(b.UnmarshalYAML(YAML::Load("[1]")).IsNil());
  EXPECT_EQ(YAML::Dump(b.MarshalYAML()), "true");

  Int64 n(-5);
  EXPECT_EQ(n.MarshalJSON(), "-5");
  // This is 2^53 + 1, which a double cannot hold; a decode that went through floating point would
  // lose the last digit.
  EXPECT_TRUE(n.UnmarshalJSON("9007199254740993").IsNil());
  EXPECT_EQ(n.Load(), 9007199254740993);
  // Quoted number, boolean, cut-off object and empty text: each must fail and leave the number
  // untouched.
  for (const char* bad : {"\"7\"", "true", "{", ""}) {
    EXPECT_FALSE(n.UnmarshalJSON(bad).IsNil()) << bad;
    EXPECT_EQ(n.Load(), 9007199254740993);
  }
  EXPECT_TRUE(n.UnmarshalYAML(YAML::Load("42")).IsNil());
  EXPECT_EQ(n.String(), "42");
  EXPECT_FALSE(n.UnmarshalYAML(YAML::Load("forty")).IsNil());
  EXPECT_EQ(n.Load(), 42);
  EXPECT_EQ(n.Add(8), 50);
  // And and Or return the value from before the change, unlike Add. 50 is 0x32, so masking with
  // 0x30 leaves 0x30, and Or(1) then leaves 0x31.
  EXPECT_EQ(n.And(0x30), 50);
  EXPECT_EQ(n.Or(1), 0x30);
  EXPECT_EQ(n.Load(), 0x31);
}

TEST(AtomicTest, TypedValueOfText) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  EXPECT_FALSE(v.LoadOk().second);
  EXPECT_EQ(v.MarshalJSON(), "\"\"");
  EXPECT_TRUE(v.CompareAndSwap("", "eth0"));  // empty compares as the zero value
  EXPECT_FALSE(v.CompareAndSwap("", "eth1"));
  EXPECT_EQ(v.LoadOk(), std::make_pair(std::string("eth0"), true));
  EXPECT_EQ(v.Swap("wlan0"), "eth0");
  EXPECT_FALSE(v.UnmarshalJSON("3").IsNil());
  EXPECT_EQ(v.Load(), "wlan0");
  EXPECT_TRUE(v.UnmarshalJSON("\"en0\"").IsNil());
  EXPECT_EQ(v.MarshalJSON(), "\"en0\"");
  EXPECT_TRUE(v.UnmarshalYAML(YAML::Load("utun3")).IsNil());
  EXPECT_EQ(v.Load(), "utun3");
}

TEST(AtomicTest, TypedValueOfInterfaceComparesIdentity) {
  struct Finder {
    virtual ~Finder() = default;
  };
  TypedValue<std::shared_ptr<Finder>> v;
  auto a = std::make_shared<Finder>();
  auto b = std::make_shared<Finder>();
  // With no box stored the holder compares as a null pointer, so expecting nullptr matches.
  EXPECT_TRUE(v.CompareAndSwap(nullptr, a));
  EXPECT_FALSE(v.CompareAndSwap(nullptr, b));
  EXPECT_FALSE(v.CompareAndSwap(b, nullptr));
  EXPECT_TRUE(v.CompareAndSwap(a, nullptr));
  EXPECT_EQ(v.Load(), nullptr);
}

TEST(AtomicTest, CompareAndSwapRacesCountOnce) {
  TypedValue<std::int64_t> v;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // A failed swap means another thread changed the value after the load, so the increment is
        // retried from a fresh read. Each success adds one to both the value and wins, and both
        // end at 4 * 2000 = 8000.
        for (;;) {
          auto cur = v.Load();
          if (v.CompareAndSwap(cur, cur + 1)) break;
        }
        wins++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(v.Load(), wins.load());
}

TEST(AtomicTest, Int32Enum) {
  enum class Status { kSuspend, kInner, kRunning };
  Int32Enum<Status> s;
  // A default holder stores 0, which is the first enumerator here.
  EXPECT_EQ(s.Load(), Status::kSuspend);
  EXPECT_TRUE(s.CompareAndSwap(Status::kSuspend, Status::kRunning));
  EXPECT_FALSE(s.CompareAndSwap(Status::kSuspend, Status::kInner));
  EXPECT_EQ(s.Swap(Status::kInner), Status::kRunning);
}

}  // namespace
}  // namespace harlix::common::atomic
