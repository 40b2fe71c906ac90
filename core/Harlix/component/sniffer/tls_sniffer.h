// The TLS sniffer: the server name of a ClientHello in the first record.
#pragma once

#include <span>
#include <string>

#include "Harlix/component/sniffer/base.h"
#include "Harlix/constant/sniffer/sniffer.h"

namespace harlix::component::sniffer {

// The server name of the ClientHello that begins `data` (a TLS record);
// NeedAtLeastData when the first record is not complete yet.
Result<std::string> SniffTLS(std::span<const std::byte> data);

// The server name of one handshake message holding a ClientHello. Works in
// place; only the name is copied.
Result<std::string> ReadClientHello(std::span<const std::uint8_t> message);

class TLSSniffer final : public constant::sniffer::Sniffer {
 public:
  // Port 443 when `ports` is empty.
  explicit TLSSniffer(PortRanges ports) : base_(PortsOr(std::move(ports), 443), constant::NetWork::kTCP) {}
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const std::byte> bytes) override { return SniffTLS(bytes); }
  constant::NetWork SupportNetwork() const override { return base_.SupportNetwork(); }
  bool SupportPort(std::uint16_t port) const override { return base_.SupportPort(port); }

 private:
  const BaseSniffer base_;
};

}  // namespace harlix::component::sniffer
