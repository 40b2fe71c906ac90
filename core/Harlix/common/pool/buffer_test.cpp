/*
 * Checks how Buffer moves its window, returns its block and stops on bad offsets, then how
 * ByteBuilder reads, steps back and is recycled. Two tests recognise recycled storage by its
 * address. That works because both the thread's free list and the builders' idle list hand out the
 * last item returned, so nothing else may take from them in between.
 */
#include "Harlix/common/pool/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/pool/builder.h"

namespace harlix::common::pool {
namespace {

std::string Str(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
void Fill(std::span<std::byte> dst, std::string_view s) {
  ASSERT_EQ(dst.size(), s.size());
  std::memcpy(dst.data(), s.data(), s.size());
}

TEST(Buffer, HeadroomTakesAHeaderInFrontOfThePayload) {
  Buffer b = Buffer::NewPacket();
  EXPECT_EQ(b.Cap(), 16384u);
  EXPECT_EQ(b.FreeLen(), 16384u);
  b.Reset(8);
  EXPECT_EQ(b.Headroom(), 8u);
  // A read lands in the free space and Extend takes it in.
  Fill(b.FreeBytes().first(7), "payload");
  b.Extend(7);
  Fill(b.ExtendHeader(3), "hdr");
  EXPECT_EQ(Str(b.Bytes()), "hdrpayload");
  EXPECT_EQ(b.Headroom(), 5u);
  // Only the 8 reserved bytes and the 7 of payload count against the free space; the header used 3
  // bytes of headroom, leaving 5.
  EXPECT_EQ(b.FreeLen(), 16384u - 15);
  b.Advance(3);
  EXPECT_EQ(Str(b.Bytes()), "payload");
  b.Truncate(3);
  EXPECT_EQ(Str(b.Bytes()), "pay");
  b.Advance(3);
  EXPECT_TRUE(b.IsEmpty());
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.FreeLen(), b.Cap());
}

TEST(Buffer, BlockGoesBackToTheAllocator) {
  std::byte* block;
  {
    Buffer b = Buffer::NewSize(3000);
    EXPECT_EQ(b.Cap(), 3000u);
    // Nothing has been written and start is 0, so the free space begins at the block's first byte.
    block = b.FreeBytes().data();
  }
  // The thread's free list hands out the block it got back last.
  Bytes again = Get(4096);
  EXPECT_EQ(again.data(), block);

  Buffer moved = Buffer::From(std::move(again));
  EXPECT_EQ(moved.Len(), 4096u);
  Buffer target = std::move(moved);
  // A moved-from buffer has zero offsets and no block, so its destructor has nothing to give back
  // a second time.
  EXPECT_EQ(moved.Cap(), 0u);
  Bytes released = target.Release();
  EXPECT_EQ(released.data(), block);
  EXPECT_EQ(released.size(), 4096u);
  EXPECT_EQ(released.capacity(), 4096u);
  EXPECT_EQ(target.Cap(), 0u);
  EXPECT_TRUE(Put(std::move(released)).IsNil());
}

TEST(BufferDeathTest, OffsetsOutsideTheBlockAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(Buffer&)> op;
    const char* text;
  };
  // Each case asks for one byte more than allowed. With capacity 100, headroom 4 and 10 readable
  // bytes, that is 87 to extend, 5 for a header, 11 to advance or truncate, and 101 to reset.
  const Case cases[] = {
      {"extend", [](Buffer& b) { b.Extend(b.FreeLen() + 1); }, "extend beyond capacity"},
      {"header", [](Buffer& b) { b.ExtendHeader(b.Headroom() + 1); }, "header larger than headroom"},
      {"advance", [](Buffer& b) { b.Advance(b.Len() + 1); }, "advance beyond end"},
      {"truncate", [](Buffer& b) { b.Truncate(b.Len() + 1); }, "truncate beyond end"},
      {"reset", [](Buffer& b) { b.Reset(b.Cap() + 1); }, "headroom beyond capacity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          Buffer b = Buffer::NewSize(100);
          b.Reset(4);
          b.Extend(10);
          c.op(b);
        },
        c.text);
  }
}

TEST(ByteBuilder, ReadsWhatWasWrittenAndStepsBackOneByte) {
  auto b = GetBuffer();
  b->WriteString("ab");
  b->WriteByte(std::byte{'c'});
  std::byte x;
  ASSERT_TRUE(b->ReadByte(x));
  EXPECT_EQ(x, std::byte{'a'});
  EXPECT_TRUE(b->UnreadByte());
  // The first step back cleared the last-read flag, so only one byte can be returned per ReadByte.
  EXPECT_FALSE(b->UnreadByte());
  std::byte out[8];
  EXPECT_EQ(b->Read(out), 3u);
  EXPECT_EQ(Str(std::span(out, 3)), "abc");
  EXPECT_FALSE(b->ReadByte(x));
  EXPECT_EQ(b->Len(), 0u);
}

TEST(ByteBuilder, PutThenGetYieldsAnEmptyBuilderWithItsStorage) {
  auto b = GetBuffer();
  b->WriteString(std::string(1000, 'x'));
  std::byte x;
  // Leaves a read offset of 1 and the last-read flag set, so the checks below fail unless the pool
  // resets both.
  b->ReadByte(x);
  ByteBuilder* same = b.get();
  size_t cap = b->Cap();
  PutBuffer(std::move(b));
  auto again = GetBuffer();
  ASSERT_EQ(again.get(), same);
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_EQ(again->Cap(), cap);
  EXPECT_FALSE(again->UnreadByte());
  // A builder dropped without PutBuffer goes back the same way.
  again.reset();
  EXPECT_EQ(GetBuffer()->Len(), 0u);
}

TEST(ByteBuilder, ConcurrentGetPutHandsEachBuilderToOneHolder) {
  std::vector<std::thread> threads;
  std::atomic<int> broken{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string mine(16, static_cast<char>('a' + t));
      for (int i = 0; i < 5000; ++i) {
        auto b = GetBuffer();
        if (b->Len() != 0) ++broken;
        b->WriteString(mine);
        // Yielding between the write and the check gives other threads a chance to write into the
        // same builder if the pool ever handed it out twice.
        std::this_thread::yield();
        if (Str(b->Bytes()) != mine) ++broken;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(broken, 0);
}

}  // namespace
}  // namespace harlix::common::pool
