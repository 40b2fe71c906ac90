// ShadowsocksR protocol plug-ins: the innermost layer of a ShadowsocksR
// connection. On the plaintext of the stream cipher they put an
// authenticated first packet (client id, connection id, time, user) and
// frames with lengths, random padding and checksums; datagrams get a user
// id and a tag. Client side.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/carried.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/packet/packet.h"

namespace harlix::transport::shadowsocksr::protocol {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// What the adapter knows about the proxy; shared read-only.
struct Base {
  Bytes Key;          // the stream cipher's key (16 bytes from the password without one)
  int Overhead = 0;   // the obfuscation's overhead; PickProtocol adds the plug-in's own
  std::string Param;  // protocol-param
};

// The framing of one connection (or of one packet connection). Encode runs
// on the writing task, Decode on the reading task; they share nothing.
class Protocol {
 public:
  virtual ~Protocol() = default;
  // Appends the framed form of `data` (the first call adds the first
  // packet).
  virtual Error Encode(Bytes& out, View data) = 0;
  // Takes every whole frame off the front of `in` and appends its payload
  // to `out`; an incomplete frame stays in `in`. After an error the
  // instance keeps failing.
  virtual Error Decode(Bytes& out, Bytes& in) = 0;
  virtual Error EncodePacket(Bytes& out, View data) {
    out.insert(out.end(), data.begin(), data.end());
    return Error();
  }
  // The payload part of `pkt`, deciphered in place where the plug-in
  // enciphers datagrams.
  virtual Result<std::span<std::uint8_t>> DecodePacket(std::span<std::uint8_t> pkt) { return pkt; }
};

// One plug-in per configured proxy; every connection gets a fresh
// Protocol from it.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // A fresh stream instance keyed with the cipher's write IV; null when
  // the plug-in frames nothing.
  virtual std::unique_ptr<Protocol> NewStream(View iv) const = 0;
  // A fresh packet instance; null when datagrams pass unchanged.
  virtual std::unique_ptr<Protocol> NewPacket() const = 0;
  const Base& GetBase() const { return *base_; }

  // The cipher connection framed by a fresh instance (itself for origin).
  net::NetConnPtr StreamConn(net::NetConnPtr c, View iv) const;
  // The cipher's packet connection framed likewise.
  net::packet::EnhancePacketConnPtr PacketConn(net::packet::EnhancePacketConnPtr pc) const;

 protected:
  explicit Plugin(Base base) : base_(std::make_shared<const Base>(std::move(base))) {}
  // Shared with the connections, which may outlive the plug-in.
  std::shared_ptr<const Base> base_;
};
using PluginPtr = std::shared_ptr<const Plugin>;

// The plug-in registered under `name` (exact), with the registered overhead
// added to the base's: "protocol %s not supported".
Result<PluginPtr> PickProtocol(std::string_view name, Base base);

// The stream wrapper: every write is one encoded burst (an empty one sends
// nothing); reads deliver decoded payload. A decode error ends the stream:
// it is returned by that read and every later one, and no undecoded byte is
// ever delivered.
class Conn final : public net::NetConn, public net::Carried {
 public:
  Conn(net::NetConnPtr c, std::unique_ptr<Protocol> p) : conn_(std::move(c)), protocol_(std::move(p)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  const net::NetConnPtr& Carrier() const override { return conn_; }

 private:
  net::NetConnPtr conn_;
  std::unique_ptr<Protocol> protocol_;
  Bytes decoded_, under_decoded_;
  size_t at_ = 0;
  Error failed_;
};

// The packet wrapper: one encoded datagram per write; a datagram that does
// not decode is reported by ReadFrom and dropped by WaitReadFrom.
class PacketConn final : public net::packet::EnhancePacketConn {
 public:
  PacketConn(net::packet::EnhancePacketConnPtr pc, std::unique_ptr<Protocol> p)
      : pc_(std::move(pc)), protocol_(std::move(p)) {}
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  Task<net::packet::WaitReadResult> WaitReadFrom() override;
  Error Close() override { return pc_->Close(); }
  net::SocketAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  net::packet::EnhancePacketConnPtr pc_;
  std::unique_ptr<Protocol> protocol_;
};

}  // namespace harlix::transport::shadowsocksr::protocol
