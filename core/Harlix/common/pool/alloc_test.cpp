#include "Harlix/common/pool/alloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace harlix::common::pool {
namespace {

constexpr std::byte kMark{0xAB};

// The smallest class block that holds n, found the slow way.
size_t NaiveBlock(size_t n) {
  size_t b = kMinBlock;
  while (b < n) b *= 2;
  return b;
}

TEST(Alloc, EverySizeTakesTheSmallestClassThatHoldsIt) {
  for (size_t n = 1; n <= kMaxBlock; ++n) {
    int cls = SizeClass(n);
    ASSERT_GE(cls, 0) << n;
    ASSERT_LT(cls, kNumClasses) << n;
    ASSERT_EQ(ClassBlockSize(cls), NaiveBlock(n)) << n;
  }
  EXPECT_EQ(ClassBlockSize(kNumClasses - 1), 65536u);
}

TEST(Alloc, GetGivesLengthAndClassCapacity) {
  struct Case {
    std::int64_t size;
    size_t len, cap;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 1, 64},
      {64, 64, 64},
      {65, 65, 128},
      {128, 128, 128},
      {129, 129, 256},
      {1000, 1000, 1024},
      {4097, 4097, 8192},
      {65536, 65536, 65536},
      {65537, 65537, 65537},
      {200000, 200000, 200000},
  };
  for (const auto& c : cases) {
    auto a = NewAllocator();
    Bytes b = a->Get(c.size);
    EXPECT_EQ(b.size(), c.len) << c.size;
    EXPECT_EQ(b.capacity(), c.cap) << c.size;
    EXPECT_EQ(c.size == 0, b.data() == nullptr) << c.size;
    if (c.cap > 0) {
      // A new block is zero-filled and writable over its whole capacity.
      EXPECT_EQ(b.block().front(), std::byte{0});
      EXPECT_EQ(b.block().back(), std::byte{0});
      std::memset(b.data(), 1, b.capacity());
    }
    EXPECT_TRUE(a->Put(std::move(b)).IsNil()) << c.size;
  }
}

// Takes one block of every class from `a` and says which class handed back a
// block carrying the mark (-1: none did). A block made new is zero-filled, so
// the mark is seen only on a block the allocator kept.
int ClassHoldingMark(Allocator& a) {
  int found = -1;
  std::vector<Bytes> taken;
  for (int c = 0; c < kNumClasses; ++c) {
    Bytes b = a.Get(static_cast<std::int64_t>(ClassBlockSize(c)));
    if (b.data()[0] == kMark) found = c;
    taken.push_back(std::move(b));
  }
  return found;
}

TEST(Alloc, PutKeepsOnlyBlocksOfAClassSize) {
  struct Case {
    const char* name;
    size_t len, cap;      // the buffer handed to Put
    bool from_get;        // made by Get(len) rather than by hand
    bool incorrect_size;  // Put answers "allocator Put() incorrect buffer size"
    int kept_class;       // -1: nothing kept
  };
  const Case cases[] = {
      {"capacity 100", 100, 100, false, true, -1},
      {"capacity 32", 32, 32, false, false, -1},
      {"capacity 1", 1, 1, false, false, -1},
      {"capacity 131072", 131072, 131072, false, false, -1},
      {"Get of 65537", 65537, 65537, true, false, -1},
      {"capacity 64", 64, 64, false, false, 0},
      {"4096 narrowed to 10", 10, 4096, true, false, 6},
      {"65536 from Get", 65536, 65536, true, false, 10},
      {"capacity 512 made by hand", 3, 512, false, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = NewAllocator();
    Bytes b = c.from_get ? a->Get(static_cast<std::int64_t>(c.cap)) : Bytes::Allocate(c.cap, c.cap);
    ASSERT_EQ(b.capacity(), c.cap);
    std::memset(b.data(), static_cast<int>(kMark), b.capacity());
    b.resize(c.len);
    Error err = a->Put(std::move(b));
    if (c.incorrect_size) {
      EXPECT_EQ(err, ErrIncorrectSize());
      EXPECT_EQ(err.Text(), "allocator Put() incorrect buffer size");
    } else {
      EXPECT_TRUE(err.IsNil()) << err.Text();
    }
    EXPECT_EQ(ClassHoldingMark(*a), c.kept_class);
  }
  EXPECT_TRUE(NewAllocator()->Put(Bytes()).IsNil());
}

TEST(Alloc, RecycledBlockKeepsItsOldContents) {
  auto a = NewAllocator();
  Bytes b = a->Get(1000);
  std::byte* block = b.data();
  std::memset(block, 7, b.size());
  ASSERT_TRUE(a->Put(std::move(b)).IsNil());
  Bytes again = a->Get(600);  // same class (1024)
  EXPECT_EQ(again.data(), block);
  EXPECT_EQ(again.size(), 600u);
  EXPECT_EQ(again.data()[999], std::byte{7});
  a->Put(std::move(again));
}

TEST(AllocDeathTest, NegativeSizeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Get(-1), "alloc.Get: len out of range");
}

// Many threads take and give back blocks of every class at once; each writes
// its own pattern over what it holds and checks it before giving it back, so a
// block handed to two holders at the same time shows up as a broken pattern.
TEST(Alloc, ConcurrentGetPutNeverSharesABlock) {
  auto own = NewAllocator();
  for (Allocator* a : {&DefaultAllocator(), own.get()}) {
    constexpr int kThreads = 8, kRounds = 20000, kHeld = 16;
    std::atomic<int> broken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t);
        std::uniform_int_distribution<std::int64_t> size(1, kMaxBlock + 100);
        std::vector<Bytes> held(kHeld);
        auto mark = static_cast<unsigned char>(t + 1);
        for (int i = 0; i < kRounds; ++i) {
          Bytes& slot = held[rng() % kHeld];
          if (slot.data()) {
            for (std::byte x : slot.span()) {
              if (x != std::byte{mark}) {
                ++broken;
                break;
              }
            }
            if (a->Put(std::move(slot))) ++broken;
            slot = Bytes();
          }
          // Mostly small sizes, as packet traffic is.
          std::int64_t n = i % 4 == 0 ? size(rng) : 1 + static_cast<std::int64_t>(rng() % 2048);
          slot = a->Get(n);
          std::memset(slot.data(), mark, slot.size());
        }
        for (auto& b : held) a->Put(std::move(b));
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(broken, 0);
  }
}

}  // namespace
}  // namespace harlix::common::pool
