// VLESS encryption ("mlkem768x25519plus"): a hybrid ML-KEM-768 and X25519
// key agreement with resumable sessions in place of TLS under a VLESS
// stream, after which the data travels in AEAD records shaped like TLS
// application-data records. The client instance belongs to a VLESS outbound
// (its `encryption` setting), the server instance to a VLESS listener (its
// `decryption` setting); each runs Handshake on every connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/net/carried.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/component/ca/handover.h"
#include "Harlix/component/tls/crypto.h"
#include "Harlix/component/tls/mlkem.h"

namespace harlix::transport::vless::encryption {

using component::tls::Bytes;
using component::tls::ByteView;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kMaxPlain = 8192;  // per record written
inline constexpr std::size_t kMinBody = 17;     // smallest body read
inline constexpr std::size_t kMaxBody = 17000;  // largest body read
inline constexpr std::size_t kTagSize = 16;

enum XorMode : std::uint32_t { kNative = 0, kXorPub = 1, kRandom = 2 };

// One padding item: the chance in percent and the bounds of the length in
// bytes (or of the gap in milliseconds).
struct PaddingItem {
  std::int64_t probability = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
};

// Reads a padding text into length items (even places) and gap items (odd
// places); an empty text leaves both empty.
Error ParsePadding(std::string_view text, std::vector<PaddingItem>& lengths, std::vector<PaddingItem>& gaps);

// One draw of the padding: the total length, each piece's length and the
// gaps after the pieces.
struct Padding {
  std::int64_t total = 0;
  std::vector<std::int64_t> lengths;
  std::vector<std::chrono::milliseconds> gaps;
};
Padding CreatPadding(const std::vector<PaddingItem>& lengths, const std::vector<PaddingItem>& gaps);

// `a` when both are equal, else uniform from the smaller (inclusive) to the
// larger (exclusive).
std::int64_t RandBetween(std::int64_t a, std::int64_t b);

// An AEAD (AES-256-GCM or ChaCha20-Poly1305) with a 12-byte big-endian
// counter for its nonces, keyed by BLAKE3 key derivation.
class Aead {
 public:
  // The key is derived with `context` as the context string and `key` as
  // the material.
  Aead(ByteView context, ByteView key, bool use_aes);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // With no nonce, the counter is first increased and then used; a given
  // nonce leaves the counter alone. Seal appends to `out`; Open writes the
  // plaintext (sealed size − 16 bytes) to `out`, which may be `sealed`.
  void Seal(ByteView plain, ByteView aad, std::uint8_t* out, const std::uint8_t* nonce = nullptr);
  Error Open(ByteView sealed, ByteView aad, std::uint8_t* out, const std::uint8_t* nonce = nullptr);
  bool AtMaxNonce() const;

 private:
  void Increase();
  bool use_aes_;
  std::array<std::uint8_t, 32> key_;
  std::array<std::uint8_t, 12> nonce_{};
  void* ctx_;  // EVP_CIPHER_CTX
};

// AES-256 in counter mode from a BLAKE3-derived key ("VLESS" context) and a
// 16-byte IV: a key stream that XORs bytes in place.
class Ctr {
 public:
  Ctr(ByteView key, ByteView iv);
  ~Ctr();
  Ctr(const Ctr&) = delete;
  Ctr& operator=(const Ctr&) = delete;
  void Xor(std::uint8_t* data, std::size_t n);

 private:
  void* ctx_;  // EVP_CIPHER_CTX
};

// The 12 bytes FF…FF: the re-keying point and the explicit nonce of the
// server's key answer.
const std::array<std::uint8_t, 12>& MaxNonce();

// The body length of a record header; "invalid header: [b0 b1 …]" for
// anything but 17 03 03 and a length in 17..17000, with the header's length
// field (0 when the first three bytes differ).
std::pair<std::size_t, Error> DecodeHeader(const std::uint8_t* h);
void EncodeHeader(std::uint8_t* h, std::size_t body_length);

class ClientInstance;

// Whether this processor has AES instructions (then AES-256-GCM is the
// client's cipher, else ChaCha20-Poly1305).
bool HasAesHardware();

// Masks the record headers of a stream with a key stream each way; record
// bodies pass unchanged. Made by the handshake in the "random" mode.
class XorConn final : public net::NetConn, public net::Carried {
 public:
  XorConn(net::NetConnPtr raw, std::unique_ptr<Ctr> ctr, std::unique_ptr<Ctr> peer_ctr, std::size_t out_skip,
          std::size_t in_skip);
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return raw_->Close(); }
  net::SocketAddr LocalAddr() const override { return raw_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  const net::NetConnPtr& Carrier() const override { return raw_; }

  void SetPeerCtr(std::unique_ptr<Ctr> ctr) { peer_ctr_ = std::move(ctr); }

 private:
  struct Side {
    std::size_t skip = 0;
    std::uint8_t header[kHeaderSize] = {};
    std::size_t header_len = 0;
  };
  // Walks `data` with `side`: header bytes are XORed with `ctr`, in plain
  // form after (output) or before (input) the XOR.
  static void Walk(Side& side, Ctr& ctr, std::uint8_t* data, std::size_t n, bool output);

  net::NetConnPtr raw_;
  std::unique_ptr<Ctr> ctr_;
  std::unique_ptr<Ctr> peer_ctr_;
  Side out_;
  Side in_;
  std::vector<std::uint8_t> write_buf_;
};

// The record layer over a finished handshake. It hands its stream over as a
// TLS connection does, so XTLS Vision can run inside it and go direct on
// the connection beneath.
class CommonConn final : public net::NetConn, public component::ca::TLSHandOver {
 public:
  CommonConn(net::NetConnPtr conn, bool use_aes) : conn_(std::move(conn)), use_aes_(use_aes) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return conn_->Close(); }
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  // The hand-over: the connection beneath, the opened record bytes not read
  // yet, and nothing undecrypted (records are read whole). The record layer
  // has no TLS version; it counts as the TLS 1.3 Vision needs.
  const net::NetConnPtr& Raw() const override { return conn_; }
  std::vector<std::byte> TakePlaintext() override;
  std::vector<std::byte> TakeUndecrypted() override { return {}; }
  bool IsTLS13() const override { return true; }

  // Set by the handshake.
  net::NetConnPtr conn_;
  bool use_aes_;
  std::shared_ptr<ClientInstance> client_;  // a resumed client until its first valid record
  Bytes united_key_;
  Bytes pre_write_;
  std::unique_ptr<Aead> aead_;
  std::unique_ptr<Aead> peer_aead_;
  std::optional<std::size_t> peer_padding_;
  XorConn* xor_ = nullptr;  // conn_ when it is one

 private:
  Bytes raw_input_;
  Bytes input_;
  std::size_t input_off_ = 0;
};

// The client side, shared by all connections of an outbound.
class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  Error Init(const std::vector<Bytes>& public_keys, XorMode mode, bool zero_rtt, std::string_view padding);
  // The encrypted connection over `conn`: after a full handshake (one round
  // trip), or at once with a stored ticket (its hello goes out with the
  // first record).
  Task<Result<std::shared_ptr<CommonConn>>> Handshake(net::NetConnPtr conn);

  std::size_t RelaysLength() const { return relays_length_; }
  // Whether a ticket is stored and alive now.
  bool HasTicket() const;
  // Ends the stored ticket's life when it belongs to `session_key`.
  void ExpireTicket(ByteView session_key);

  WallClock now = [] { return std::chrono::system_clock::now(); };
  bool use_aes = HasAesHardware();

 private:
  struct Hop {
    Bytes public_bytes;  // 32 (X25519) or 1184 (ML-KEM-768)
    std::array<std::uint8_t, 32> hash;
  };
  // The hop section of a hello opened by `r`, and the hop key of the
  // connection.
  Result<Bytes> Relays(ByteView r, Bytes& hop_key) const;

  bool initialized_ = false;
  std::vector<Hop> hops_;
  std::size_t relays_length_ = 0;
  XorMode mode_ = kNative;
  std::uint32_t seconds_ = 0;
  std::vector<PaddingItem> padding_lens_, padding_gaps_;
  mutable std::shared_mutex lock_;
  std::chrono::system_clock::time_point expire_{};
  Bytes pfs_key_;
  Bytes ticket_;
};

// The server side, shared by all connections of a listener.
class ServerInstance {
 public:
  // Live tickets beyond this many push out the oldest ones, whose clients
  // then make a full handshake again.
  static constexpr std::size_t kMaxTickets = 1 << 16;

  Error Init(const std::vector<Bytes>& private_keys, XorMode mode, std::int64_t seconds_from, std::int64_t seconds_to,
             std::string_view padding);
  // The encrypted connection over `conn`. When `read_log` is given, every
  // byte read is appended to it until the length block has been opened;
  // then it is emptied.
  Task<Result<std::shared_ptr<CommonConn>>> Handshake(net::NetConnPtr conn, Bytes* read_log = nullptr);
  void Close();

  std::size_t RelaysLength() const { return relays_length_; }
  std::size_t LiveTickets() const;

  WallClock now = [] { return std::chrono::system_clock::now(); };
  std::size_t max_tickets = kMaxTickets;

 private:
  struct Hop {
    Bytes private_bytes;  // X25519 private key
    std::optional<component::tls::mlkem::DecapsulationKey> kem;
    Bytes public_bytes;
    std::array<std::uint8_t, 32> hash;
  };
  struct Session {
    Bytes pfs_key;
    std::set<Bytes> seen;  // hop keys already used with this ticket
  };
  using Ticket = std::array<std::uint8_t, 16>;
  // Removes the tickets whose clean-up minute has come; under `lock_`.
  void CleanUp();

  bool initialized_ = false;
  std::vector<Hop> hops_;
  std::size_t relays_length_ = 0;
  XorMode mode_ = kNative;
  std::int64_t seconds_from_ = 0, seconds_to_ = 0;
  std::vector<PaddingItem> padding_lens_, padding_gaps_;
  mutable std::mutex lock_;
  bool closed_ = false;
  std::map<std::int64_t, Ticket> lasts_;
  std::deque<Ticket> tickets_;
  std::map<Ticket, Session> sessions_;
};

// The instance of an `encryption` setting; none for empty or "none".
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view setting);
// The instance of a `decryption` setting; none for empty or "none".
Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view setting);

}  // namespace harlix::transport::vless::encryption
