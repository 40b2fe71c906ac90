// What every sniffer shares: the ports it serves and the errors it answers.
#pragma once

#include <cstdint>
#include <memory>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/utils/ranges.h"
#include "Harlix/constant/metadata.h"

namespace harlix::component::sniffer {

using PortRanges = ::harlix::common::utils::IntRanges<std::uint16_t>;

// "not enough information for making a decision"
const Error& ErrNoClue();
// "not an HTTP method"
const Error& ErrNoHttpMethod();
// "host is ip"
const Error& ErrHostIsIP();
// "not TLS header"
const Error& ErrNotTLS();
// "not client hello"
const Error& ErrNotClientHello();

// What an error made by NeedAtLeastData carries: the bytes wanted, counted
// from the start of the connection, and the underlying error.
struct NeedAtLeast {
  std::size_t length = 0;
  Error err;
};
// "<err>, need at least length: <length>"
Error NeedAtLeastData(std::size_t length, Error err);

// The port ranges a sniffer serves and its network.
class BaseSniffer {
 public:
  BaseSniffer(PortRanges ports, constant::NetWork network) : ports_(std::move(ports)), network_(network) {}
  // True for an empty list, else when a range holds the port.
  bool SupportPort(std::uint16_t port) const { return ports_.Check(port); }
  constant::NetWork SupportNetwork() const { return network_; }

 private:
  const PortRanges ports_;
  const constant::NetWork network_;
};

// The list itself, or just `port` when it is empty.
PortRanges PortsOr(PortRanges ports, std::uint16_t port);

}  // namespace harlix::component::sniffer
