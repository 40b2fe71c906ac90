// The stream-cipher stream over a byte stream: an IV per direction, then
// the data XORed with that direction's keystream.
#pragma once

#include <vector>

#include "Harlix/common/net/carried.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/transport/shadowsocks/shadowstream/cipher.h"

namespace harlix::transport::shadowsocks::shadowstream {

// "short buffer", "short packet".
const Error& ErrShortBuffer();
const Error& ErrShortPacket();

// The reading and writing halves are independent (one task each).
class Conn final : public net::NetConn, public net::Carried {
 public:
  Conn(net::NetConnPtr conn, CipherPtr cipher, bool iv_own_write = true)
      : conn_(std::move(conn)), cipher_(std::move(cipher)), iv_own_write_(iv_own_write) {}

  // The sending IV, made on first use; the first write sends this one.
  Result<std::span<const std::uint8_t>> ObtainWriteIV();
  // The receiving IV, read from the connection on first use.
  Task<Result<std::span<const std::uint8_t>>> ObtainReadIV();
  void SetWritePrefix(std::vector<std::byte> prefix) { prefix_ = std::move(prefix); }
  Task<Error> Flush();

  // Deciphers in place what one read of the wrapped connection brings.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  // An empty buffer sends nothing.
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
  Task<Result<size_t>> Send(std::span<const std::byte> buf);

  net::NetConnPtr conn_;
  CipherPtr cipher_;
  bool iv_own_write_;
  std::vector<std::uint8_t> read_iv_, write_iv_;
  StreamPtr r_, w_;
  bool iv_sent_ = false;
  std::vector<std::byte> prefix_;
};

// Datagrams: IV, then the XORed payload.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plain, const Cipher& cipher);
Result<std::span<std::byte>> UnpackInplace(std::span<std::byte> pkt, const Cipher& cipher);

class PacketConn final : public net::packet::EnhancePacketConn {
 public:
  PacketConn(net::packet::EnhancePacketConnPtr pc, CipherPtr cipher) : pc_(std::move(pc)), cipher_(std::move(cipher)) {}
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
  CipherPtr cipher_;
};

}  // namespace harlix::transport::shadowsocks::shadowstream
