// The server side of VLESS: the request header a client opens a stream
// with, and the stream that answers it (the two-byte response header goes
// out with the first bytes written).
#pragma once

#include <cstdint>
#include <span>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/transport/vless/vless.h"

namespace harlix::transport::vless {

// Reads the add-ons message (field 1 flow, field 2 seed; other fields
// skipped). "invalid addons" for a malformed message.
Result<Addons> DecodeAddons(std::span<const std::uint8_t> b);

struct Request {
  common::utils::UUID id;
  Addons addons;
  std::uint8_t command = 0;
  net::SocketAddr destination;  // none for the multiplexed command
};

// The destination of a name in a request: the IP address when the name is
// an IP literal, else the name.
net::SocketAddr NamedDestination(const char* network, std::string name, std::uint16_t port);

// Reads version, user id, add-ons, command and (except for command 3) the
// destination. Errors: "unknown version: %d", "invalid addons", "unknown
// address type: %d", a short read. The command is not checked here.
Task<Result<Request>> ReadRequest(net::NetConn& c);

// The answering side of an accepted stream: the first write is preceded by
// the response header 00 00 (version 0, no add-ons), in the same write.
class ServerConn final : public net::PassThroughConn {
 public:
  using PassThroughConn::PassThroughConn;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  bool WriterReplaceable() const override { return written_; }

 private:
  bool written_ = false;
};

}  // namespace harlix::transport::vless
