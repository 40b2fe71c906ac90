/*
 * Checks that the adapter made by NewPacketAdapter forwards to its packet and takes its key from
 * the local address, using a fake that records what reaches it.
 */
#include "Harlix/constant/adapters_packet.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"

namespace harlix::constant {
namespace {

// Does not implement UDPPacketFlow, so the adapter has to fall back to the text of `local` as the
// key.
class FakePacket : public UDPPacket {
 public:
  std::span<const std::byte> Data() const override { return data; }
  void Drop() override { ++drops; }
  net::SocketAddr LocalAddr() const override { return local; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) override {
    written_to = addr;
    co_return b.size();
  }

  std::vector<std::byte> data{std::byte{1}, std::byte{2}};
  net::SocketAddr local{"udp", *netip::AddrPort::Parse("[::1]:5353")};
  net::SocketAddr written_to;
  int drops = 0;
};

TEST(PacketAdapterTest, JoinsPacketAndRecord) {
  auto packet = std::make_shared<FakePacket>();
  auto record = std::make_shared<Metadata>();
  auto pa = NewPacketAdapter(packet, record);
  EXPECT_EQ(pa->Key(), "[::1]:5353");
  EXPECT_EQ(pa->Metadata(), record);
  // Comparing pointers rather than bytes shows that the payload is passed on without a copy.
  EXPECT_EQ(pa->Data().data(), packet->data.data());
  EXPECT_EQ(pa->LocalAddr(), packet->local);
  net::SocketAddr src("udp", *netip::AddrPort::Parse("1.1.1.1:53"));
  auto n = testing::RunTask(pa->WriteBack(pa->Data(), src));
  // The fake returns the size of the span it got, here the two bytes of `data`.
  EXPECT_EQ(n.value(), 2u);
  EXPECT_EQ(packet->written_to, src);
  pa->Drop();
  EXPECT_EQ(packet->drops, 1);
}

}  // namespace
}  // namespace harlix::constant
