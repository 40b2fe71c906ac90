// The client handshake of VLESS encryption: the hop section, a full
// handshake with a fresh ML-KEM-768 and X25519 key, or a resumption with a
// stored ticket.
#include <openssl/crypto.h>

#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/transport/vless/encryption/encryption.h"
#include "Harlix/transport/vless/encryption/internal.h"

namespace harlix::transport::vless::encryption {

namespace tls = component::tls;
namespace mlkem = component::tls::mlkem;

// Sets up the client side of a connection from the servers' public keys and returns it as a
// CommonConn. Init must succeed once before Handshake runs; it fixes the hops, the mode and the
// padding items that the connections then share. Handshake takes the hop section and hop key from
// Relays, then resumes with the stored ticket or exchanges fresh keys. The ticket, its session key
// and its expiry change under lock_, and CommonConn::Read calls back into ExpireTicket when a
// resumption fails.
Error ClientInstance::Init(const std::vector<Bytes>& public_keys, XorMode mode, bool zero_rtt,
                           std::string_view padding) {
  if (initialized_) return Error::New("already initialized");
  if (public_keys.empty()) return Error::New("empty nfsPKeysBytes");
  std::vector<std::size_t> sizes;
  for (const Bytes& key : public_keys) {
    if (key.size() != kX25519Size) {
      // Checks the length and that every coefficient is reduced.
      if (auto probe = mlkem::Encapsulate(key); !probe) return probe.error();
    }
    Hop hop{key, Hash32(key)};
    hops_.push_back(std::move(hop));
    sizes.push_back(key.size());
  }
  relays_length_ = RelayLength(sizes);
  mode_ = mode;
  seconds_ = zero_rtt ? 1 : 0;
  if (Error e = ParsePadding(padding, padding_lens_, padding_gaps_)) return e;
  initialized_ = true;
  return {};
}

// Each hop adds its key share or ciphertext and, unless it is the last, 32 masked bytes of the
// next key's hash. An X25519 hop before an ML-KEM-768 hop gives 32 + 32 + 1088 = 1152 bytes.
// hop_key is overwritten each round, so it ends as the last hop's secret.
Result<Bytes> ClientInstance::Relays(ByteView r, Bytes& hop_key) const {
  Bytes out;
  out.reserve(relays_length_);
  std::array<std::uint8_t, 64> previous{};
  for (std::size_t j = 0; j < hops_.size(); ++j) {
    const Hop& hop = hops_[j];
    Bytes material, secret;
    if (hop.public_bytes.size() == kX25519Size) {
      auto eph = tls::KeyShare::Generate(tls::kX25519);
      if (!eph) return Fail(eph.error());
      auto shared = (*eph)->Agree(hop.public_bytes);
      if (!shared) return Fail(shared.error());
      material = (*eph)->Public();
      secret = std::move(*shared);
    } else {
      auto enc = mlkem::Encapsulate(hop.public_bytes);
      if (!enc) return Fail(enc.error());
      secret = std::move(enc->first);
      material = std::move(enc->second);
    }
    if (mode_ != kNative) Ctr(hop.public_bytes, r).Xor(material.data(), material.size());
    if (j > 0) {
      for (std::size_t i = 0; i < 32; ++i) material[i] ^= previous[32 + i];
    }
    out.insert(out.end(), material.begin(), material.end());
    if (j + 1 < hops_.size()) {
      previous = HopStream(secret, r);
      for (std::size_t i = 0; i < 32; ++i) out.push_back(hops_[j + 1].hash[i] ^ previous[i]);
    }
    hop_key = std::move(secret);
  }
  return out;
}

bool ClientInstance::HasTicket() const {
  std::shared_lock lk(lock_);
  return now() < expire_;
}

void ClientInstance::ExpireTicket(ByteView session_key) {
  std::unique_lock lk(lock_);
  // Another connection may have stored a newer ticket meanwhile; the key comparison keeps that one
  // alive.
  if (!pfs_key_.empty() && tls::Equal(pfs_key_, session_key)) expire_ = now();
}

Task<Result<std::shared_ptr<CommonConn>>> ClientInstance::Handshake(net::NetConnPtr conn) {
  if (!initialized_) co_return Fail(Error::New("uninitialized"));
  auto c = std::make_shared<CommonConn>(conn, use_aes);
  const Padding padding = CreatPadding(padding_lens_, padding_gaps_);
  const Bytes r = tls::RandomBytes(16);
  Bytes hop_key;
  auto relays = Relays(r, hop_key);
  if (!relays) co_return Fail(relays.error());
  Bytes hello = Concat(r, *relays);
  Aead handshake(r, hop_key, c->use_aes_);

  if (seconds_ != 0) {
    std::shared_lock lk(lock_);
    if (now() < expire_) {
      c->client_ = shared_from_this();
      c->united_key_ = Concat(pfs_key_, hop_key);
      const std::uint8_t length[2] = {0x00, 0x20};
      SealTo(handshake, ByteView(length, 2), hello);
      SealTo(handshake, ticket_, hello);
      // The context is the sealed ticket, 16 bytes plus a 16-byte tag, so nothing may be appended
      // to hello before this.
      c->aead_ = std::make_unique<Aead>(ByteView(hello).last(32), c->united_key_, c->use_aes_);
      lk.unlock();
      if (mode_ == kRandom) {
        // The hello passes unmasked in the first write, and so do the server's 16 opening bytes,
        // from which Read later builds the missing peer key stream.
        auto x = std::make_shared<XorConn>(conn, std::make_unique<Ctr>(c->united_key_, r), nullptr, hello.size(), 16);
        c->xor_ = x.get();
        c->conn_ = x;
      }
      // Nothing has been sent yet: the hello leaves with the first non-empty Write.
      c->pre_write_ = std::move(hello);
      co_return c;
    }
  }

  const mlkem::DecapsulationKey kem = mlkem::DecapsulationKey::Generate();
  auto x25519 = tls::KeyShare::Generate(tls::kX25519);
  if (!x25519) co_return Fail(x25519.error());
  const Bytes key_block = Concat(kem.EncapsulationKey(), (*x25519)->Public());
  const std::uint8_t length[2] = {0x04, 0xd0};
  SealTo(handshake, ByteView(length, 2), hello);
  SealTo(handshake, key_block, hello);
  AppendPadding(handshake, padding.total, hello);
  // 1250 is the sealed length (18) plus the sealed key block (1184 + 32 + 16 = 1232), so the first
  // piece holds the whole key exchange and only padding is split further.
  if (Error e = co_await SendInPieces(*conn, hello, 16 + relays_length_ + 1250, padding)) co_return Fail(e);

  Bytes answer(1120 + kTagSize);
  if (Error e = co_await net::ReadFull(*conn, std::as_writable_bytes(std::span(answer)))) co_return Fail(e);
  // The fixed nonce keeps the answer apart from the client's own blocks, which used counter values
  // 1 to 4 under the same key.
  if (Error e = handshake.Open(answer, {}, answer.data(), MaxNonce().data())) co_return Fail(e);
  // The tag must go: what follows the ciphertext is read as the X25519 share, and the whole answer
  // is the context of peer_aead_.
  answer.resize(1120);
  auto kem_secret = kem.Decapsulate(ByteView(answer).first(mlkem::kCiphertextSize));
  if (!kem_secret) co_return Fail(kem_secret.error());
  auto x_secret = (*x25519)->Agree(ByteView(answer).subspan(mlkem::kCiphertextSize));
  if (!x_secret) co_return Fail(x_secret.error());
  const Bytes session_key = Concat(*kem_secret, *x_secret);
  c->united_key_ = Concat(session_key, hop_key);
  c->aead_ = std::make_unique<Aead>(key_block, c->united_key_, c->use_aes_);
  c->peer_aead_ = std::make_unique<Aead>(answer, c->united_key_, c->use_aes_);

  Bytes ticket(16 + kTagSize);
  if (Error e = co_await net::ReadFull(*conn, std::as_writable_bytes(std::span(ticket)))) co_return Fail(e);
  if (Error e = c->peer_aead_->Open(ticket, {}, ticket.data())) co_return Fail(e);
  ticket.resize(16);
  // The ticket's first two bytes hold the lifetime in seconds, so 0x02 0x58 means 600; with zero
  // the ticket is not kept.
  const std::uint16_t lifetime = static_cast<std::uint16_t>(ticket[0] << 8 | ticket[1]);
  if (seconds_ != 0 && lifetime != 0) {
    std::unique_lock lk(lock_);
    expire_ = now() + std::chrono::seconds(lifetime);
    pfs_key_ = session_key;
    ticket_ = ticket;
  }

  Bytes padding_length(2 + kTagSize);
  if (Error e = co_await net::ReadFull(*conn, std::as_writable_bytes(std::span(padding_length)))) co_return Fail(e);
  if (Error e = c->peer_aead_->Open(padding_length, {}, padding_length.data())) co_return Fail(e);
  // This count includes the tag. The padding itself is left for the first Read, and XorConn skips
  // n bytes so that it stays unmasked.
  const std::size_t n = std::size_t{padding_length[0]} << 8 | padding_length[1];
  c->peer_padding_ = n;
  if (mode_ == kRandom) {
    auto x = std::make_shared<XorConn>(conn, std::make_unique<Ctr>(c->united_key_, r),
                                       std::make_unique<Ctr>(c->united_key_, ticket), 0, n);
    c->xor_ = x.get();
    c->conn_ = x;
  }
  co_return c;
}

}  // namespace harlix::transport::vless::encryption
