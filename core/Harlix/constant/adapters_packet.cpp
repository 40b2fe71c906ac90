/*
 * Joins a datagram with its connection record behind one PacketAdapter. The flow key and idle time
 * are settled once, in the constructor, while payload access, release and replies still go to the
 * held packet. Dropping the adapter therefore drops that packet.
 */
#include "Harlix/constant/adapters_packet.h"

namespace harlix::constant {
namespace {

class PacketWithMetadata final : public PacketAdapter {
 public:
  PacketWithMetadata(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)) {
    // Reads packet_ because the parameter has already been moved from. The cast yields null for a
    // packet without UDPPacketFlow, whose idle time then stays zero.
    if (const auto* flow = dynamic_cast<const UDPPacketFlow*>(packet_.get())) {
      key_ = flow->FlowKey();
      idle_timeout_ = flow->FlowIdleTimeout();
    } else {
      key_ = packet_->LocalAddr().String();
    }
  }

  std::span<const std::byte> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  net::SocketAddr LocalAddr() const override { return packet_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) override {
    return packet_->WriteBack(b, addr);
  }
  std::string Key() const override { return key_; }
  MetadataPtr Metadata() const override { return metadata_; }
  Duration IdleTimeout() const override { return idle_timeout_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
  Duration idle_timeout_ = Duration::zero();
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<PacketWithMetadata>(std::move(packet), std::move(metadata));
}

}  // namespace harlix::constant
