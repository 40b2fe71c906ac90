// The HTTP/1 sniffer: the host of a request's Host header.
#pragma once

#include <span>
#include <string>

#include "Harlix/component/sniffer/base.h"
#include "Harlix/constant/sniffer/sniffer.h"

namespace harlix::component::sniffer {

// The Host header's host (lower case, without port) of the request that
// `data` begins; "host is ip" for an address, ErrNoClue without a Host line.
Result<std::string> SniffHTTP(std::span<const std::byte> data);

class HTTPSniffer final : public constant::sniffer::Sniffer {
 public:
  // Port 80 when `ports` is empty.
  explicit HTTPSniffer(PortRanges ports) : base_(PortsOr(std::move(ports), 80), constant::NetWork::kTCP) {}
  std::string Protocol() const override { return "http1"; }
  Result<std::string> SniffData(std::span<const std::byte> bytes) override { return SniffHTTP(bytes); }
  constant::NetWork SupportNetwork() const override { return base_.SupportNetwork(); }
  bool SupportPort(std::uint16_t port) const override { return base_.SupportPort(port); }

 private:
  const BaseSniffer base_;
};

}  // namespace harlix::component::sniffer
