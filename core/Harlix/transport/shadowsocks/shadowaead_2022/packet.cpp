/*
 * Seals and opens Shadowsocks 2022 datagrams in the caller's buffer, for a client socket and for
 * the server's table of associations. Both Seal methods go through SealDatagram, which writes the
 * headers in front of the plaintext. Both Open methods decrypt, let Body check the header, and
 * only then show the packet id to the ReplayWindow, so a datagram refused earlier does not use up
 * its id. The table's mutex may be held while a session's is taken, as Sweep does, so Find must
 * not be called with a session locked.
 */
#include "Harlix/transport/shadowsocks/shadowaead_2022/packet.h"

#include <cstring>

#include "Harlix/transport/shadowsocks/shadowaead/packet.h"

namespace harlix::transport::shadowsocks::shadowaead_2022 {
namespace {

using shadowaead::kTagSize;
using u8 = std::uint8_t;

constexpr size_t kIdPair = 16;      // session id and packet id
constexpr size_t kXNonce = 24;      // XChaCha nonce
// 1 + 8 + 2 bytes, and 1 + 8 + 8 + 2 below. In both the padding length takes the last two, which
// SealDatagram and Body rely on.
constexpr size_t kClientBody = 11;  // type, time, padding length
constexpr size_t kServerBody = 19;  // type, time, client session id, padding length

u8* U8(std::byte* p) { return reinterpret_cast<u8*>(p); }

std::uint64_t RandomId() {
  u8 b[8];
  // No fixed id could stand in: with the AES methods the id selects the session AEAD and packet
  // ids restart at 0, so a repeated id would repeat nonces.
  if (RandomBytes(b)) std::abort();  // the random source of the whole process failed
  return U64(b);
}

// The session AEAD of an id (AES methods).
Result<shadowaead::AeadPtr> SessionOf(const Cipher& c, std::uint64_t id) {
  u8 b[8];
  PutU64(b, id);
  // The id's eight bytes take the place the salt has in the stream.
  return c.SessionAead(b);
}

// For a client this gives 16 + 11 = 27 bytes with AES and 24 + 16 + 11 = 51 with XChaCha; a server
// needs 8 more for the client's id.
size_t FrontFor(const Cipher& c, size_t body) { return (c.XChachaDatagrams() ? kXNonce + kIdPair : kIdPair) + body; }

// Writes the id pair and the body header in front of the plaintext at
// dst[front, front + len) and seals it under `aead` (made on first use).
Result<std::span<std::byte>> SealDatagram(const Cipher& c, shadowaead::AeadPtr& aead, std::uint64_t id,
                                          std::uint64_t packet, std::span<std::byte> dst, size_t len,
                                          const u8* client_id) {
  // A non-null `client_id` is what marks the datagram as a server's reply.
  const size_t body_fixed = client_id ? kServerBody : kClientBody;
  const size_t front = FrontFor(c, body_fixed);
  if (dst.size() < front + len + kTagSize) return Fail(shadowaead::ErrShortBuffer());
  u8* out = U8(dst.data());
  // The body header ends exactly where the plaintext begins, so both are sealed in one piece
  // without moving the payload.
  u8* body = out + front - body_fixed;
  body[0] = client_id ? kHeaderTypeServer : kHeaderTypeClient;
  PutU64(body + 1, std::uint64_t(c.Unix()));
  if (client_id) std::memcpy(body + 9, client_id, 8);
  // No padding is added: the plaintext follows the length directly.
  PutU16(body + body_fixed - 2, 0);
  if (c.XChachaDatagrams()) {
    if (!aead) {
      auto a = c.DatagramAead();
      if (!a.has_value()) return Fail(a.error());
      aead = std::move(*a);
    }
    // This AEAD is not tied to a session, so the packet id alone could not keep nonces apart; each
    // datagram draws its own.
    if (Error e = RandomBytes(std::span(out, kXNonce))) return Fail(e);
    PutU64(out + kXNonce, id);
    PutU64(out + kXNonce + 8, packet);
    const size_t sealed = kIdPair + body_fixed + len;
    // Sealed over itself, with the tag behind. Five bytes of a client's plaintext make 16 + 11 + 5
    // = 32 sealed bytes.
    aead->Seal(out, std::as_bytes(std::span(out + kXNonce, sealed)), dst.data() + kXNonce);
    return dst.first(kXNonce + sealed + kTagSize);
  }
  if (!aead) {
    auto a = SessionOf(c, id);
    if (!a.has_value()) return Fail(a.error());
    aead = std::move(*a);
  }
  u8 pair[kIdPair];
  PutU64(pair, id);
  PutU64(pair + 8, packet);
  const size_t sealed = body_fixed + len;
  // The nonce is the last 4 bytes of the session id and the 8 of the packet id, taken from the
  // plain pair; the receiver must decipher the pair before it can open the body.
  aead->Seal(pair + 4, std::as_bytes(std::span(body, sealed)), dst.data() + kIdPair);
  c.EncryptHeader(pair, out);
  return dst.first(kIdPair + sealed + kTagSize);
}

// The body of an opened datagram: its fixed part checked, the padding
// skipped; the address and payload.
Result<std::span<std::byte>> Body(const Cipher& c, std::span<std::byte> body, bool from_server, std::uint64_t own_id) {
  const size_t fixed = from_server ? kServerBody : kClientBody;
  // Both callers have checked that the datagram holds at least the fixed part and a tag, so these
  // reads stay inside the body.
  const u8* b = U8(body.data());
  if (b[0] != (from_server ? kHeaderTypeServer : kHeaderTypeClient)) return Fail(ErrBadHeaderType());
  if (!c.FreshTime(std::int64_t(U64(b + 1)))) return Fail(ErrBadTimestamp());
  if (from_server && U64(b + 9) != own_id) return Fail(ErrBadRequest());
  const size_t padding = U16(b + fixed - 2);
  // The padding length is the sender's word. With a client body of 20 bytes, 9 leaves an empty
  // plaintext, while 10 would reach past the end.
  if (fixed + padding > body.size()) return Fail(ErrBadRequest());
  return body.subspan(fixed + padding);
}

}  // namespace

bool ReplayWindow::Check(std::uint64_t id) {
  // A separate flag is needed because 0 is a real packet id, the first one a session uses.
  if (!any_) {
    any_ = true;
    last_ = id;
    seen_.set(id % kSize);
    return true;
  }
  if (id > last_) {
    // After a jump of 1024 or more no earlier id is left in the window.
    if (id - last_ >= kSize) {
      seen_.reset();
    } else {
      // The slots of the skipped ids may still hold marks from ids 1024 lower; left set, they
      // would refuse those datagrams when they arrive late.
      for (std::uint64_t i = last_ + 1; i <= id; ++i) seen_.reset(i % kSize);
    }
    last_ = id;
    seen_.set(id % kSize);
    return true;
  }
  // With 2000 as the highest id, 977 (1023 behind) can still be judged; 976 is refused, since it
  // shares its slot with 2000.
  if (last_ - id >= kSize || seen_.test(id % kSize)) return false;
  seen_.set(id % kSize);
  return true;
}

ClientSession::ClientSession(CipherPtr cipher) : cipher_(std::move(cipher)), id_(RandomId()) {}

size_t ClientSession::Front() const { return FrontFor(*cipher_, kClientBody); }
size_t ClientSession::Rear() const { return kTagSize; }

Result<std::span<std::byte>> ClientSession::Seal(std::span<std::byte> dst, size_t len) {
  std::lock_guard lock(send_mu_);
  // The id is spent even if sealing fails. The receiver's window tolerates the gap, whereas a
  // reused id would repeat an AES nonce.
  return SealDatagram(*cipher_, seal_, id_, next_packet_++, dst, len, nullptr);
}

Result<std::span<std::byte>> ClientSession::Open(std::span<std::byte> pkt) {
  const Cipher& c = *cipher_;
  std::lock_guard lock(recv_mu_);
  std::uint64_t server = 0, packet = 0;
  std::span<std::byte> body;
  if (c.XChachaDatagrams()) {
    if (pkt.size() < kXNonce + kIdPair + kServerBody + kTagSize) return Fail(shadowaead::ErrShortPacket());
    if (!open_) {
      auto a = c.DatagramAead();
      if (!a.has_value()) return Fail(a.error());
      open_ = std::move(*a);
    }
    if (!open_->Open(U8(pkt.data()), pkt.subspan(kXNonce), pkt.data() + kXNonce)) {
      return Fail(shadowaead::ErrAuthentication());
    }
    const u8* p = U8(pkt.data() + kXNonce);
    server = U64(p);
    packet = U64(p + 8);
    body = pkt.subspan(kXNonce + kIdPair, pkt.size() - kXNonce - kIdPair - kTagSize);
    // The pair is itself sealed here, so the server's id is known only after the datagram has
    // authenticated. Packet ids count per session, hence the new window.
    if (server != server_id_) {
      server_id_ = server;
      window_ = ReplayWindow();
    }
  } else {
    if (pkt.size() < kIdPair + kServerBody + kTagSize) return Fail(shadowaead::ErrShortPacket());
    u8 pair[kIdPair];
    // Deciphering the pair proves nothing: altered bytes just yield other ids. They count only
    // once the body opens under the AEAD and nonce derived from them.
    c.DecryptHeader(U8(pkt.data()), pair);
    server = U64(pair);
    packet = U64(pair + 8);
    // A new server session replaces the old one only once it authenticates.
    shadowaead::AeadPtr fresh;
    // `server_id_` starts at 0, a value an id may have, so a missing `open_` is tested on its own.
    if (!open_ || server != server_id_) {
      auto a = SessionOf(c, server);
      if (!a.has_value()) return Fail(a.error());
      fresh = std::move(*a);
    }
    shadowaead::Aead& aead = fresh ? *fresh : *open_;
    if (!aead.Open(pair + 4, pkt.subspan(kIdPair), pkt.data() + kIdPair)) {
      return Fail(shadowaead::ErrAuthentication());
    }
    if (fresh) {
      open_ = std::move(fresh);
      server_id_ = server;
      window_ = ReplayWindow();
    }
    body = pkt.subspan(kIdPair, pkt.size() - kIdPair - kTagSize);
  }
  auto plain = Body(c, body, true, id_);
  if (!plain.has_value()) return plain;
  if (!window_.Check(packet)) return Fail(ErrPacketReplayed());
  return plain;
}

ServerSession::ServerSession(CipherPtr cipher, std::uint64_t client_id)
    : cipher_(std::move(cipher)), client_id_(client_id), id_(RandomId()) {}

size_t ServerSession::Front() const { return FrontFor(*cipher_, kServerBody); }
size_t ServerSession::Rear() const { return kTagSize; }

Result<std::span<std::byte>> ServerSession::Seal(std::span<std::byte> dst, size_t len) {
  std::lock_guard lock(mu_);
  u8 client[8];
  PutU64(client, client_id_);
  return SealDatagram(*cipher_, seal_, id_, next_packet_++, dst, len, client);
}

ServerSessions::ServerSessions(CipherPtr cipher, std::chrono::seconds idle)
    : cipher_(std::move(cipher)), idle_(idle), last_sweep_(std::chrono::steady_clock::now()) {}

size_t ServerSessions::Size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::shared_ptr<ServerSession> ServerSessions::Find(std::uint64_t client_id,
                                                    std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  // With the default of 300 seconds a sweep runs at most once a minute, and only when a datagram
  // comes in, so an idle association can outlive its limit for a while.
  if (now - last_sweep_ > idle_ / 5) Sweep(now);
  auto it = sessions_.find(client_id);
  return it == sessions_.end() ? nullptr : it->second;
}

// The caller holds `mu_`. Erasing drops only the table's reference; a task that still has the
// session from Open can go on using it.
void ServerSessions::Sweep(std::chrono::steady_clock::time_point now) {
  last_sweep_ = now;
  std::erase_if(sessions_, [&](const auto& kv) {
    std::lock_guard lock(kv.second->mu_);
    return now - kv.second->last_seen_ > idle_;
  });
}

Result<ServerSessions::Opened> ServerSessions::Open(std::span<std::byte> pkt) {
  const Cipher& c = *cipher_;
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t client = 0, packet = 0;
  std::span<std::byte> body;
  std::shared_ptr<ServerSession> session;
  shadowaead::AeadPtr fresh;
  if (c.XChachaDatagrams()) {
    if (pkt.size() < kXNonce + kIdPair + kClientBody + kTagSize) return Fail(shadowaead::ErrShortPacket());
    {
      // All clients share this AEAD, so the lock covers just the opening, not the checks that
      // follow.
      std::lock_guard lock(open_mu_);
      if (!open_) {
        auto a = c.DatagramAead();
        if (!a.has_value()) return Fail(a.error());
        open_ = std::move(*a);
      }
      if (!open_->Open(U8(pkt.data()), pkt.subspan(kXNonce), pkt.data() + kXNonce)) {
        return Fail(shadowaead::ErrAuthentication());
      }
    }
    const u8* p = U8(pkt.data() + kXNonce);
    client = U64(p);
    packet = U64(p + 8);
    body = pkt.subspan(kXNonce + kIdPair, pkt.size() - kXNonce - kIdPair - kTagSize);
    session = Find(client, now);
  } else {
    if (pkt.size() < kIdPair + kClientBody + kTagSize) return Fail(shadowaead::ErrShortPacket());
    u8 pair[kIdPair];
    c.DecryptHeader(U8(pkt.data()), pair);
    client = U64(pair);
    packet = U64(pair + 8);
    // With AES the lookup comes before authentication, because a known session already holds its
    // AEAD. An unknown id gets a temporary one that is dropped if the datagram fails.
    session = Find(client, now);
    if (!session) {
      auto a = SessionOf(c, client);
      if (!a.has_value()) return Fail(a.error());
      fresh = std::move(*a);
      if (!fresh->Open(pair + 4, pkt.subspan(kIdPair), pkt.data() + kIdPair)) {
        return Fail(shadowaead::ErrAuthentication());
      }
    } else {
      std::lock_guard lock(session->mu_);
      if (!session->open_->Open(pair + 4, pkt.subspan(kIdPair), pkt.data() + kIdPair)) {
        return Fail(shadowaead::ErrAuthentication());
      }
    }
    body = pkt.subspan(kIdPair, pkt.size() - kIdPair - kTagSize);
  }
  // Requests carry no client id to compare, so the 0 is not looked at.
  auto plain = Body(c, body, false, 0);
  if (!plain.has_value()) return Fail(plain.error());
  if (!session) {
    // Authenticated and fresh: the association starts (or, when another
    // task made it meanwhile, that one is used).
    auto made = std::shared_ptr<ServerSession>(new ServerSession(cipher_, client));
    made->open_ = std::move(fresh);
    std::lock_guard lock(mu_);
    // emplace leaves an existing entry alone, so two first datagrams arriving at once end up
    // sharing one replay window; the loser's session is discarded.
    session = sessions_.emplace(client, std::move(made)).first->second;
  }
  std::lock_guard lock(session->mu_);
  if (!session->window_.Check(packet)) return Fail(ErrPacketReplayed());
  // Only an accepted datagram prolongs the association; a replay does not.
  session->last_seen_ = now;
  return Opened{*plain, std::move(session)};
}

}  // namespace harlix::transport::shadowsocks::shadowaead_2022
