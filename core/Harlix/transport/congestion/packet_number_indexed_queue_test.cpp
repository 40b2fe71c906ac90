/*
 * Checks the packet-number ring through its public calls: which numbers it accepts and finds, how
 * the front moves as packets are dropped, and whether records survive growth. The cases use small
 * hand-made gaps first, then a run long enough to wrap and enlarge the ring.
 */
#include "Harlix/transport/congestion/packet_number_indexed_queue.h"

#include <gtest/gtest.h>

namespace harlix::transport::congestion {
namespace {

TEST(PacketNumberIndexedQueueTest, EmplaceOnlyBeyondTheLastSlot) {
  PacketNumberIndexedQueue<int> queue;
  EXPECT_FALSE(queue.Emplace(kInvalidPacketNumber, 1));
  EXPECT_TRUE(queue.Emplace(10, 100));
  EXPECT_TRUE(queue.Emplace(13, 130));  // 11 and 12 become absent slots
  EXPECT_FALSE(queue.Emplace(12, 120));
  EXPECT_FALSE(queue.Emplace(13, 131));
  EXPECT_EQ(queue.NumberOfPresentEntries(), 2u);
  EXPECT_EQ(queue.FirstPacket(), 10);
  EXPECT_EQ(queue.LastPacket(), 13);
  EXPECT_EQ(*queue.GetEntry(10), 100);
  EXPECT_EQ(queue.GetEntry(11), nullptr);
  EXPECT_EQ(*queue.GetEntry(13), 130);
  for (PacketNumber absent : {kInvalidPacketNumber, PacketNumber{9}, PacketNumber{14}}) {
    EXPECT_EQ(queue.GetEntry(absent), nullptr) << absent;
  }
}

TEST(PacketNumberIndexedQueueTest, RemoveUpToDropsTheFrontAndLeadingGaps) {
  PacketNumberIndexedQueue<int> queue;
  queue.Emplace(1, 1);
  queue.Emplace(2, 2);
  queue.Emplace(5, 5);
  queue.RemoveUpTo(2);  // drops 1, keeps 2
  EXPECT_EQ(queue.FirstPacket(), 2);
  queue.RemoveUpTo(3);  // drops 2, then the absent 3 and 4
  EXPECT_EQ(queue.FirstPacket(), 5);
  EXPECT_EQ(queue.NumberOfPresentEntries(), 1u);
  // Removal stops once the queue is empty, so the first packet becomes invalid rather than 100,
  // and the lower number 3 is accepted next.
  queue.RemoveUpTo(100);
  EXPECT_EQ(queue.FirstPacket(), kInvalidPacketNumber);
  EXPECT_EQ(queue.NumberOfPresentEntries(), 0u);
  EXPECT_TRUE(queue.Emplace(3, 3));  // an empty queue starts anywhere
  EXPECT_EQ(queue.FirstPacket(), 3);
}

TEST(PacketNumberIndexedQueueTest, GrowsKeepingOrderAcrossTheRingsWrap) {
  PacketNumberIndexedQueue<PacketNumber> queue;
  for (PacketNumber n = 0; n < 200; ++n) queue.Emplace(n, n * 10);
  queue.RemoveUpTo(150);  // the front is now in the middle of the ring
  // With 150 at ring index 150, packet 256 wraps to index 0. Packets 150 to 405 fill all 256
  // slots, so pushing 406 grows the ring while its contents are wrapped.
  for (PacketNumber n = 200; n < 1000; ++n) queue.Emplace(n, n * 10);
  EXPECT_GE(queue.Capacity(), 850u);
  EXPECT_EQ(queue.NumberOfPresentEntries(), 850u);
  for (PacketNumber n = 150; n < 1000; ++n) {
    ASSERT_NE(queue.GetEntry(n), nullptr) << n;
    EXPECT_EQ(*queue.GetEntry(n), n * 10);
  }
}

}  // namespace
}  // namespace harlix::transport::congestion
