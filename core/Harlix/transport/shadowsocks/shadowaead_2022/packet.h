// Shadowsocks 2022 datagrams. Every datagram names its session (a random
// 64-bit id per client socket and per server-side association) and a packet
// id that counts up within the session. The AES methods encipher that
// 16-byte pair with AES under the key and seal the body with the session's
// AEAD, whose nonce is the pair's last 12 bytes; the ChaCha methods seal
// everything under the key with XChaCha and a random 24-byte nonce. The
// body holds the type, the time, (replies) the client's session id, a
// padding length and padding, then the address and the payload.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "Harlix/transport/shadowsocks/shadowaead_2022/cipher.h"

namespace harlix::transport::shadowsocks::shadowaead_2022 {

// Packet ids seen recently: refuses a repeated id and one older than the
// window.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kSize = 1024;
  // True for a fresh id (now remembered).
  bool Check(std::uint64_t id);

 private:
  bool any_ = false;
  std::uint64_t last_ = 0;
  std::bitset<kSize> seen_;
};

// The client side of one packet connection: seals requests in its own
// session and opens the server's replies. Safe for a sending and a
// receiving task at once.
class ClientSession {
 public:
  explicit ClientSession(CipherPtr cipher);
  // Room in front of and behind the plaintext (address and payload).
  size_t Front() const;
  size_t Rear() const;
  // Seals the plaintext at dst[Front(), Front() + len); the datagram.
  Result<std::span<std::byte>> Seal(std::span<std::byte> dst, size_t len);
  // Opens a reply in place; the plaintext (address and payload).
  Result<std::span<std::byte>> Open(std::span<std::byte> pkt);
  std::uint64_t Id() const { return id_; }

 private:
  CipherPtr cipher_;
  const std::uint64_t id_;
  std::mutex send_mu_;
  std::uint64_t next_packet_ = 0;
  shadowaead::AeadPtr seal_;
  std::mutex recv_mu_;
  std::uint64_t server_id_ = 0;
  shadowaead::AeadPtr open_;
  ReplayWindow window_;
};

class ServerSessions;

// One client's association on the server: its replay window and the
// server's own session for the replies.
class ServerSession {
 public:
  size_t Front() const;
  size_t Rear() const;
  // Seals a reply whose plaintext sits at dst[Front(), Front() + len).
  Result<std::span<std::byte>> Seal(std::span<std::byte> dst, size_t len);

 private:
  friend class ServerSessions;
  ServerSession(CipherPtr cipher, std::uint64_t client_id);

  CipherPtr cipher_;
  const std::uint64_t client_id_;
  const std::uint64_t id_;
  std::mutex mu_;
  shadowaead::AeadPtr open_;  // the client's session (AES methods)
  shadowaead::AeadPtr seal_;  // the server's session, or the key's XChaCha
  std::uint64_t next_packet_ = 0;
  ReplayWindow window_;
  std::chrono::steady_clock::time_point last_seen_;
};

// The server's associations by client session id. A datagram creates one
// only once it authenticates; associations idle longer than `idle` go.
class ServerSessions {
 public:
  explicit ServerSessions(CipherPtr cipher, std::chrono::seconds idle = std::chrono::seconds(300));
  struct Opened {
    std::span<std::byte> plain;  // address and payload, inside the datagram
    std::shared_ptr<ServerSession> session;
  };
  // Opens a client's datagram in place. Fails with "short packet", the
  // AEAD's authentication error, a header error or ErrPacketReplayed().
  Result<Opened> Open(std::span<std::byte> pkt);
  size_t Size();

 private:
  std::shared_ptr<ServerSession> Find(std::uint64_t client_id, std::chrono::steady_clock::time_point now);
  void Sweep(std::chrono::steady_clock::time_point now);

  CipherPtr cipher_;
  const std::chrono::seconds idle_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ServerSession>> sessions_;
  std::chrono::steady_clock::time_point last_sweep_;
  // Opens the ChaCha methods' datagrams before their session is known.
  std::mutex open_mu_;
  shadowaead::AeadPtr open_;
};

}  // namespace harlix::transport::shadowsocks::shadowaead_2022
