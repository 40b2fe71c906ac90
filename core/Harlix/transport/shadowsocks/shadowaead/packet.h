// AEAD datagrams: a fresh salt, then the payload sealed once under the
// salt's AEAD with an all-zero nonce.
#pragma once

#include "Harlix/common/net/packet/packet.h"
#include "Harlix/transport/shadowsocks/shadowaead/cipher.h"

namespace harlix::transport::shadowsocks::shadowaead {

// "short buffer", "short packet".
const Error& ErrShortBuffer();
const Error& ErrShortPacket();

// Seals `plain` behind a random salt into `dst`; the datagram's bytes.
// `plain` may lie inside `dst` behind the salt position.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plain, const Cipher& cipher);
// Opens `pkt` into `dst` (which may be `pkt` shifted by the salt size);
// the plaintext's bytes.
Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& cipher);

// Enciphers every datagram written and deciphers every datagram read; other
// operations go to the wrapped connection. Safe for several tasks at once.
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

}  // namespace harlix::transport::shadowsocks::shadowaead
