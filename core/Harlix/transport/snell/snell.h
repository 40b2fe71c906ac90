// Snell: one AEAD chunk stream per TCP connection, keyed from a pre-shared
// key and each side's salt through Argon2id. The client opens it with a
// request header naming the target (or asking for UDP), the server answers
// with a reply byte and relays. Version 1 uses ChaCha20-Poly1305, versions
// 2 and 3 AES-128-GCM; version 2 reuses connections, version 3 carries
// datagrams inside the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/pool/pool.h"
#include "Harlix/transport/shadowsocks/shadowaead/cipher.h"
#include "Harlix/transport/shadowsocks/shadowaead/conn.h"

namespace harlix::transport::snell {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kCommandConnect = 1;
inline constexpr std::uint8_t kCommandConnectV2 = 5;
inline constexpr std::uint8_t kCommandUDP = 6;
inline constexpr std::uint8_t kReplyTunnel = 0;
inline constexpr std::uint8_t kReplyError = 2;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kMaxUDPPayload = 16383;
inline constexpr std::int64_t kPoolMaxAgeMs = 15000;
inline constexpr int kPoolSize = 10;

// The Snell cipher: per direction, Argon2id(psk, salt) cut to the key size
// keys the AEAD.
class Cipher final : public shadowsocks::shadowaead::Cipher {
 public:
  using MakeAead = Result<shadowsocks::shadowaead::AeadPtr> (*)(std::span<const std::uint8_t>);
  Cipher(std::vector<std::uint8_t> psk, size_t key_size, MakeAead make)
      : psk_(std::move(psk)), key_size_(key_size), make_(make) {}
  Result<shadowsocks::shadowaead::AeadPtr> Decrypter(std::span<const std::uint8_t> salt) const override;
  Result<shadowsocks::shadowaead::AeadPtr> Encrypter(std::span<const std::uint8_t> salt) const override;
  size_t KeySize() const override { return key_size_; }
  size_t SaltSize() const override { return kSaltSize; }

 private:
  std::vector<std::uint8_t> psk_;
  size_t key_size_;
  MakeAead make_;
};

// Argon2id with 3 passes, 8 KiB, 1 lane and 32 bytes of output.
Result<std::vector<std::uint8_t>> SnellKDF(std::span<const std::uint8_t> psk, std::span<const std::uint8_t> salt);
// Version 2 and 3 (AES-128-GCM) and version 1 (ChaCha20-Poly1305).
shadowsocks::shadowaead::CipherPtr NewAES(std::span<const std::uint8_t> psk);
shadowsocks::shadowaead::CipherPtr NewChacha(std::span<const std::uint8_t> psk);

// A Snell stream: writes go to the chunk stream; the first read of a
// request consumes the server's reply byte first.
class Snell final : public net::NetConn {
 public:
  explicit Snell(std::shared_ptr<shadowsocks::shadowaead::Conn> c) : conn_(std::move(c)) {}
  // Fails with "server reported code: %d, message: %s" or "command not
  // support" when the reply is not a tunnel.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return conn_->Write(buf); }
  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  // Ends the current request's upload with a zero-length chunk; the next
  // request reads a fresh reply byte.
  Task<Error> HalfClose();
  bool ReplyRead() const { return reply_; }
  void ClearReply() { reply_ = false; }
  // The chunk stream itself (datagram frames are read from it directly).
  const std::shared_ptr<shadowsocks::shadowaead::Conn>& Stream() const { return conn_; }

 private:
  std::shared_ptr<shadowsocks::shadowaead::Conn> conn_;
  bool reply_ = false;
};
using SnellPtr = std::shared_ptr<Snell>;

// The Snell stream of `version` over `c`.
SnellPtr StreamConn(net::NetConnPtr c, std::span<const std::uint8_t> psk, int version);

// The request header in one write: version 1, command (0x05 for protocol
// version 2, else 0x01), no client id, the host and the port. A host
// longer than 255 bytes does not fit its length byte and is refused.
Task<Error> WriteHeader(net::NetConn& c, std::string_view host, std::uint16_t port, int version);
// The UDP request header; "unsupport UDP version" below version 3.
Task<Error> WriteUDPHeader(net::NetConn& c, int version);

// The idle streams of a version-2 adapter (at most 10, for 15 s each).
using Pool = component::pool::Pool<SnellPtr>;
std::shared_ptr<Pool> NewPool(component::pool::Factory<SnellPtr> factory, component::pool::PoolClock clock = nullptr);
// Half-closes `s` and keeps it in `pool`; a stream whose half-close fails
// is closed instead.
Task<void> PutBack(std::shared_ptr<Pool> pool, SnellPtr s);

// A stream borrowed from a pool: closing it returns it.
class PoolConn final : public net::NetConn {
 public:
  PoolConn(SnellPtr s, std::shared_ptr<Pool> pool) : s_(std::move(s)), pool_(std::move(pool)) {}
  ~PoolConn() override;
  // A zero-length chunk met before this request's reply is the end of the
  // previous response: it is skipped.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return s_->Write(buf); }
  // Gives the stream back to the pool (never an error). A read still
  // waiting on it is made to fail first, so that it cannot take bytes of
  // the stream's next request.
  Error Close() override;
  net::SocketAddr LocalAddr() const override { return s_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  SnellPtr s_;
  std::shared_ptr<Pool> pool_;
  // Close may come from another thread than the reading task.
  std::mutex mu_;
  bool returned_ = false;
  std::shared_ptr<Event> reading_;  // set when the pending read ends
  // The return to the pool once the pending read has ended.
  TaskGroup tasks_;
};

// Datagrams of `addr` (a SOCKS5-form address) as frames of at most 16383
// payload bytes; the payload bytes written, with the error of a failed
// frame.
Task<Result<size_t>> WritePacket(net::NetConn& c, std::span<const std::uint8_t> addr,
                                 std::span<const std::byte> payload);
// One server frame: the sender and as much payload as fits `buf`.
Task<Result<std::pair<size_t, net::SocketAddr>>> ReadPacket(net::NetConn& c, std::span<std::byte> buf);

class PacketConn final : public net::packet::EnhancePacketConn {
 public:
  explicit PacketConn(net::NetConnPtr c) : conn_(std::move(c)) {}
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<net::packet::WaitReadResult> WaitReadFrom() override;
  Error Close() override { return conn_->Close(); }
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  net::NetConnPtr conn_;
  AsyncMutex r_mux_, w_mux_;
};

}  // namespace harlix::transport::snell
