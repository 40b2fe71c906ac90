// The client side of VLESS: a user id with optional add-ons (the flow),
// streams whose request header leaves together with the first payload, and
// the plain UDP form (each datagram behind its 16-bit length).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/utils/uuid.h"

namespace harlix::transport::vless {

inline constexpr std::string_view kXRV = "xtls-rprx-vision";

inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomainName = 2;
inline constexpr std::uint8_t kAtypIPv6 = 3;

inline constexpr std::uint8_t kCommandTCP = 1;
inline constexpr std::uint8_t kCommandUDP = 2;
inline constexpr std::uint8_t kCommandMux = 3;

// The add-ons record; only the flow is ever set.
struct Addons {
  std::string flow;
  std::vector<std::uint8_t> seed;
};
// Its Protocol Buffers wire form (field 1 flow, field 2 seed; empty fields
// left out).
std::vector<std::uint8_t> EncodeAddons(const Addons& a);

// The destination of one stream.
struct DstAddr {
  bool udp = false;
  std::uint8_t addr_type = 0;
  std::vector<std::uint8_t> addr;  // 4 bytes; length byte and name; or 16 bytes
  std::uint16_t port = 0;
  bool mux = false;
};

class Client;
using ClientPtr = std::shared_ptr<const Client>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // A UUID text, or any text mapped to its version-5 UUID.
  static Result<ClientPtr> New(std::string_view uuid, std::optional<Addons> addons);
  // The VLESS stream over `c`; with the flow "xtls-rprx-vision" inside the
  // Vision layer, which needs a TLS 1.3 connection beneath that hands its
  // buffers over (VisionConn::New's errors otherwise).
  Result<net::NetConnPtr> StreamConn(net::NetConnPtr c, DstAddr dst) const;

  const common::utils::UUID& Id() const { return id_; }
  const std::optional<Addons>& GetAddons() const { return addons_; }

 private:
  Client() = default;
  common::utils::UUID id_;
  std::optional<Addons> addons_;
};

// The request header for `dst`.
std::vector<std::uint8_t> EncodeRequestHeader(const common::utils::UUID& id, const std::optional<Addons>& addons,
                                              const DstAddr& dst);

// "unexpected response version".
const Error& ErrUnexpectedVersion();

class Conn final : public net::PassThroughConn, public net::HandshakeAware {
 public:
  Conn(net::NetConnPtr inner, common::utils::UUID id, std::optional<Addons> addons, DstAddr dst)
      : PassThroughConn(std::move(inner)), id_(id), addons_(std::move(addons)), dst_(std::move(dst)) {}

  // The first call consumes the response header (version 0, add-ons
  // skipped).
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  // The first call writes the request header and `buf` in one write; a
  // failed first write leaves the header to the next one.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error CloseWrite() override { return net::CloseWriteOrClose(*inner_); }

  bool ReaderReplaceable() const override { return received_; }
  bool WriterReplaceable() const override { return sent_; }
  bool ReaderPossiblyReplaceable() const override { return !received_; }
  bool NeedHandshake() const override { return !sent_; }

 private:
  common::utils::UUID id_;
  std::optional<Addons> addons_;
  DstAddr dst_;
  bool received_ = false;  // reader side only
  bool sent_ = false;      // writer side only
};

// The plain UDP form over a VLESS stream with `udp` set and `mux` clear:
// every datagram goes to, and comes from, `remote`.
class PacketConn final : public net::packet::EnhancePacketConn {
 public:
  PacketConn(net::NetConnPtr conn, net::SocketAddr remote) : conn_(std::move(conn)), remote_(std::move(remote)) {}
  // The length and the datagram, in one write; the address is not used.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  // One datagram; "short buffer" when `buf` cannot hold it (its bytes then
  // stay unread).
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<net::packet::WaitReadResult> WaitReadFrom() override;
  Error Close() override { return conn_->Close(); }
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  net::NetConnPtr conn_;
  net::SocketAddr remote_;
};

// "short buffer".
const Error& ErrShortBuffer();

}  // namespace harlix::transport::vless
