// Packet obfuscation: the obfuscators (the pass-through one and XPlus, a
// per-packet salt with a SHA-256 key stream) and the packet connections that
// apply them to every datagram, plainly or behind the WeChat-video header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/sync.h"

namespace harlix::transport::hysteria {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Writes the disguised form of `in` into `out`; returns its length.
  virtual size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) = 0;
  // Writes the plain form of `in` into `out`; returns its length, 0 when
  // `in` is not a valid packet or `out` too short.
  virtual size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) = 0;
};
using ObfuscatorPtr = std::shared_ptr<Obfuscator>;

class DummyObfuscator final : public Obfuscator {
 public:
  size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) override;
  size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) override;
};

// Each packet: 16 random salt bytes, then the packet XOR the cycled
// SHA-256(key ‖ salt).
class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr size_t kSaltLen = 16;
  explicit XPlusObfuscator(std::vector<std::byte> key) : key_(std::move(key)) {}
  size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) override;
  size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) override;
  // Obfuscate with a given salt (the fixed vectors of the tests use it).
  size_t ObfuscateWithSalt(std::span<const std::byte, kSaltLen> salt, std::span<const std::byte> in,
                           std::span<std::byte> out) const;

 private:
  const std::vector<std::byte> key_;
};

inline constexpr size_t kObfsBufferSize = 65535;

// A packet connection whose datagrams pass through an obfuscator. Packets
// that do not deobfuscate are dropped; a packet too large for the buffer
// together with what the obfuscator adds fails with "packet too large".
class ObfsUDPConn : public net::NetPacketConn {
 public:
  ObfsUDPConn(net::NetPacketConnPtr orig, ObfuscatorPtr obfs);
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  Error Close() override { return orig_->Close(); }
  net::SocketAddr LocalAddr() const override { return orig_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return orig_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return orig_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return orig_->SetWriteDeadline(t); }
  const net::NetPacketConnPtr& Orig() const { return orig_; }

 protected:
  // Bytes written in front of, and skipped before, every obfuscated packet.
  virtual size_t HeaderSize() const { return 0; }
  virtual void WriteHeader(std::span<std::byte>) {}

 private:
  const net::NetPacketConnPtr orig_;
  const ObfuscatorPtr obfs_;
  AsyncMutex read_mu_, write_mu_;
  std::vector<std::byte> read_buf_, write_buf_;
};

// The same behind a 13-byte header shaped like a WeChat video packet, with
// a counter that starts below 65536 and rises by one per packet.
class ObfsWeChatUDPConn final : public ObfsUDPConn {
 public:
  static constexpr size_t kHeaderSize = 13;
  ObfsWeChatUDPConn(net::NetPacketConnPtr orig, ObfuscatorPtr obfs);

 protected:
  size_t HeaderSize() const override { return kHeaderSize; }
  void WriteHeader(std::span<std::byte> out) override;

 private:
  std::uint32_t sn_;  // changed only under the write lock
};

void RandomBytes(std::span<std::byte> out);

}  // namespace harlix::transport::hysteria
