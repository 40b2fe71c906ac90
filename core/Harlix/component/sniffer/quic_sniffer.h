// The QUIC sniffer: removes the Initial packet protection of QUIC version 1
// and draft 29 (keys derived from the client's destination connection ID),
// reassembles the CRYPTO frames of one UDP flow and reads the server name of
// the complete ClientHello. It wraps the flow's sender and looks into the
// packets as they pass, forwarding every one of them unchanged.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Harlix/common/pool/bytes.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/component/sniffer/base.h"
#include "Harlix/constant/sniffer/sniffer.h"

namespace harlix::component::sniffer {

class QuicSniffer final : public constant::sniffer::Sniffer, public constant::sniffer::MultiPacketSniffer {
 public:
  // Port 443 when `ports` is empty.
  explicit QuicSniffer(PortRanges ports) : base_(PortsOr(std::move(ports), 443), constant::NetWork::kUDP) {}
  std::string Protocol() const override { return "quic"; }
  // Never used: the flow's packets are sniffed through WrapperSender.
  Result<std::string> SniffData(std::span<const std::byte>) override;
  constant::NetWork SupportNetwork() const override { return base_.SupportNetwork(); }
  bool SupportPort(std::uint16_t port) const override { return base_.SupportPort(port); }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                          constant::sniffer::ReplaceDomain replace) override;

 private:
  const BaseSniffer base_;
};

// The sender of one sniffed flow. Sniffing ends once: with a name (complete
// ClientHello), or without one (any error, a short-header packet, the 3 s
// limit of DoSniff, Close); later packets pass untouched.
class QuicPacketSender final : public constant::PacketSender {
 public:
  // CRYPTO data may end at this offset at most.
  static constexpr std::size_t kMaxCryptoEnd = 16384;

  QuicPacketSender(constant::PacketSenderPtr sender, constant::sniffer::ReplaceDomain replace);
  ~QuicPacketSender() override;

  void Send(constant::PacketAdapterPtr packet) override;
  // Waits for the end of sniffing (3 s at most), applies the name, then
  // answers the wrapped sender's DoSniff.
  Task<Error> DoSniff(const constant::MetadataPtr& metadata) override;
  void Close() override;
  void AddMapping(const constant::MetadataPtr& client, const constant::MetadataPtr& rewritten) override {
    sender_->AddMapping(client, rewritten);
  }
  Task<void> Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr wb) override {
    return sender_->Process(std::move(pc), std::move(wb));
  }
  net::SocketAddr RestoreReadFrom(const net::SocketAddr& addr) const override { return sender_->RestoreReadFrom(addr); }

  // Looks into one datagram; an error means sniffing must end.
  Error ReadQuicData(std::span<const std::uint8_t> payload);
  bool Ended() const;
  // The server name found, if any.
  std::string Result() const;

 private:
  Error StoreCrypto(std::uint64_t offset, std::span<const std::uint8_t> data);
  Error TryAssemble();
  void End();
  void EndLocked();

  const constant::PacketSenderPtr sender_;
  const constant::sniffer::ReplaceDomain replace_;
  mutable std::shared_mutex lock_;
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;  // [start, end), sorted, disjoint
  common::pool::Bytes buffer_;
  std::size_t buffer_len_ = 0;
  std::string result_;
  Event ch_close_;
  bool closed_ = false;
};

}  // namespace harlix::component::sniffer
