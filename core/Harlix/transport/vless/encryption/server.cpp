// The server handshake of VLESS encryption and its ticket store.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/transport/vless/encryption/encryption.h"
#include "Harlix/transport/vless/encryption/internal.h"

namespace harlix::transport::vless::encryption {

namespace tls = component::tls;
namespace mlkem = component::tls::mlkem;

namespace {

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Reads exactly `n` bytes, appended to `log` when there is one.
Task<Result<Bytes>> ReadLogged(net::NetConn& conn, std::size_t n, Bytes* log) {
  Bytes out(n);
  if (Error e = co_await net::ReadFull(conn, std::as_writable_bytes(std::span(out)))) co_return Fail(e);
  // Runs after a complete read, so a failed one leaves the log as it was, without the bytes that
  // did arrive.
  if (log != nullptr) log->insert(log->end(), out.begin(), out.end());
  co_return out;
}

}  // namespace

// The order of the keys is the order in which hellos must pass the hops. `initialized_` is set
// last, so Handshake refuses to run on an instance whose Init failed.
Error ServerInstance::Init(const std::vector<Bytes>& private_keys, XorMode mode, std::int64_t seconds_from,
                           std::int64_t seconds_to, std::string_view padding) {
  if (initialized_) return Error::New("already initialized");
  if (private_keys.empty()) return Error::New("empty nfsSKeysBytes");
  // The ticket carries its lifetime in 16 bits.
  if (seconds_from > 0xffff || seconds_to > 0xffff) return Error::New("ticket lifetime above 65535 seconds");
  std::vector<std::size_t> sizes;
  for (const Bytes& key : private_keys) {
    Hop hop;
    // The key's size selects the hop kind: 32 bytes is X25519, and anything else must be accepted
    // as an ML-KEM seed.
    if (key.size() == kX25519Size) {
      hop.private_bytes = key;
      // The public half: X25519 of the private key with the base point 9.
      Bytes base(kX25519Size, 0);
      base[0] = 9;
      auto pub = tls::X25519(key, base);
      if (!pub) return pub.error();
      hop.public_bytes = std::move(*pub);
    } else {
      auto kem = mlkem::DecapsulationKey::FromSeed(key);
      if (!kem) return kem.error();
      hop.public_bytes = kem->EncapsulationKey();
      // Follows the line above because it moves `kem` away. Whether hop.kem is set is how
      // Handshake later tells the two kinds apart.
      hop.kem.emplace(std::move(*kem));
    }
    hop.hash = Hash32(hop.public_bytes);
    sizes.push_back(hop.public_bytes.size());
    hops_.push_back(std::move(hop));
  }
  relays_length_ = RelayLength(sizes);
  mode_ = mode;
  seconds_from_ = seconds_from;
  seconds_to_ = seconds_to;
  if (Error e = ParsePadding(padding, padding_lens_, padding_gaps_)) return e;
  initialized_ = true;
  return {};
}

void ServerInstance::Close() {
  std::lock_guard lk(lock_);
  closed_ = true;
  lasts_.clear();
  tickets_.clear();
  sessions_.clear();
}

std::size_t ServerInstance::LiveTickets() const {
  std::lock_guard lk(lock_);
  return sessions_.size();
}

// The caller must hold `lock_`. Each entry of `lasts_` names the last ticket due in that minute,
// which is enough because `tickets_` is in order of issue.
void ServerInstance::CleanUp() {
  const std::int64_t minute = UnixSeconds(now()) / 60;
  while (!lasts_.empty() && lasts_.begin()->first <= minute) {
    // A copy, as the erase on the next line would leave a reference dangling.
    const Ticket last = lasts_.begin()->second;
    lasts_.erase(lasts_.begin());
    // Tickets were issued in order: everything up to the minute's last one
    // is due. One pushed out by the store's bound is already gone.
    const auto it = std::find(tickets_.begin(), tickets_.end(), last);
    if (it == tickets_.end()) continue;
    for (auto t = tickets_.begin(); t != std::next(it); ++t) sessions_.erase(*t);
    tickets_.erase(tickets_.begin(), std::next(it));
  }
}

// Reads the hop section to get the hop key, then a sealed length that selects the path: 32
// announces a ticket and resumes its session, while 1232 or more is a key block for a full
// handshake.
Task<Result<std::shared_ptr<CommonConn>>> ServerInstance::Handshake(net::NetConnPtr conn, Bytes* read_log) {
  if (!initialized_) co_return Fail(Error::New("uninitialized"));
  auto c = std::make_shared<CommonConn>(conn, true);
  auto head = co_await ReadLogged(*conn, 16 + relays_length_, read_log);
  if (!head) co_return Fail(head.error());
  // A view into `head`, used until the end of the handshake, so `head` must not be resized or
  // moved.
  const ByteView r = ByteView(*head).first(16);

  Bytes hop_key;
  std::size_t at = 16;
  std::array<std::uint8_t, 64> previous{};
  for (std::size_t j = 0; j < hops_.size(); ++j) {
    const Hop& hop = hops_[j];
    const std::size_t size = hop.kem ? mlkem::kCiphertextSize : kX25519Size;
    // A copy, so that unmasking leaves the received bytes alone. With an X25519 and an ML-KEM hop
    // the material lies at 16 to 47, the hash at 48 to 79 and the second material at 80 to 1167.
    Bytes material(head->begin() + static_cast<std::ptrdiff_t>(at),
                   head->begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    if (j > 0) {
      // Undoes the previous hop's mask, which covers all of an X25519 key but just the first 32 of
      // the 1088 ML-KEM bytes.
      for (std::size_t i = 0; i < 32; ++i) material[i] ^= previous[32 + i];
    }
    if (mode_ != kNative) Ctr(hop.public_bytes, r).Xor(material.data(), material.size());
    Result<Bytes> secret = Fail(Error());
    if (hop.kem) {
      secret = hop.kem->Decapsulate(material);
    } else {
      if (material[31] & 0x80) {
        co_return Fail(Error::New("the highest bit of the last byte of the peer-sent X25519 public key is not 0"));
      }
      secret = tls::X25519(hop.private_bytes, material);
    }
    if (!secret) co_return Fail(secret.error());
    if (j + 1 < hops_.size()) {
      previous = HopStream(*secret, r);
      std::uint8_t hash[32];
      for (std::size_t i = 0; i < 32; ++i) hash[i] = (*head)[at + i] ^ previous[i];
      at += 32;
      if (!tls::Equal(ByteView(hash, 32), hops_[j + 1].hash)) {
        co_return Fail(Errorf("unexpected hash32: %s", ByteList(ByteView(hash, 32))));
      }
    }
    // The last hop's secret is what remains. Earlier secrets matter through the masks they put on
    // the hop after them.
    hop_key = std::move(*secret);
  }

  auto handshake = std::make_unique<Aead>(r, hop_key, c->use_aes_);
  auto length_block = co_await ReadLogged(*conn, 2 + kTagSize, read_log);
  if (!length_block) co_return Fail(length_block.error());
  std::uint8_t length[2];
  if (Error e = handshake->Open(*length_block, {}, length)) {
    // A client without AES instructions seals with ChaCha20-Poly1305.
    c->use_aes_ = !c->use_aes_;
    handshake = std::make_unique<Aead>(r, hop_key, c->use_aes_);
    if (Error again = handshake->Open(*length_block, {}, length)) co_return Fail(again);
  }
  // The length block has opened, so the peer knows the hop keys. The log is emptied, and no later
  // read is recorded.
  if (read_log != nullptr) read_log->clear();
  read_log = nullptr;
  const std::size_t l = std::size_t{length[0]} << 8 | length[1];

  // A 16-byte ticket and its 16-byte tag.
  if (l == 32) {
    if (seconds_from_ == 0 && seconds_to_ == 0) co_return Fail(Error::New("0-RTT is not allowed"));
    auto sealed = co_await ReadLogged(*conn, 16 + kTagSize, nullptr);
    if (!sealed) co_return Fail(sealed.error());
    Ticket ticket;
    if (Error e = handshake->Open(*sealed, {}, ticket.data())) co_return Fail(e);
    Bytes pfs_key;
    bool expired = false, replayed = false;
    {
      // The outcome leaves this block in flags and a copied key, so the lock is released before
      // anything is awaited.
      std::lock_guard lk(lock_);
      CleanUp();
      auto it = sessions_.find(ticket);
      if (it == sessions_.end()) {
        expired = true;
      } else if (!it->second.seen.insert(hop_key).second) {
        // The hop key comes from the client's ephemeral key, so the same hello sent twice gives
        // the same key and the second insert fails.
        replayed = true;
      } else {
        pfs_key = it->second.pfs_key;
      }
    }
    if (replayed) co_return Fail(Error::New("replay detected"));
    if (expired) {
      // Random bytes that the client cannot take for a record: it drops
      // its ticket and makes a full handshake next time.
      Bytes noise;
      do {
        noise = tls::RandomBytes(static_cast<std::size_t>(RandBetween(1279, 2279)));
      } while (!DecodeHeader(noise.data()).second);
      co_await net::WriteAll(*conn, std::as_bytes(std::span(noise)));
      co_return Fail(Error::New("expired ticket"));
    }
    // The stored session key stays the same across resumptions; the fresh hop key makes each
    // connection's keys differ.
    c->united_key_ = Concat(pfs_key, hop_key);
    OPENSSL_cleanse(pfs_key.data(), pfs_key.size());
    const Bytes s = tls::RandomBytes(16);
    c->aead_ = std::make_unique<Aead>(s, c->united_key_, c->use_aes_);
    c->peer_aead_ = std::make_unique<Aead>(*sealed, c->united_key_, c->use_aes_);
    if (mode_ == kRandom) {
      auto x = std::make_shared<XorConn>(conn, std::make_unique<Ctr>(c->united_key_, s),
                                         std::make_unique<Ctr>(c->united_key_, r), 16, 0);
      // A plain pointer to the object that `conn_` owns from the next line on.
      c->xor_ = x.get();
      c->conn_ = x;
    }
    // A successful resumption sends nothing here. The client needs these 16 bytes to derive the
    // server's sending key, so they are left with the connection.
    c->pre_write_ = s;
    co_return c;
  }
  // The smallest key block is 1184 + 32 bytes of public keys and a 16-byte tag, 1232 in all.
  if (l <= 1231) co_return Fail(Error::New("too short length"));

  auto key_block = co_await ReadLogged(*conn, l, nullptr);
  if (!key_block) co_return Fail(key_block.error());
  if (Error e = handshake->Open(*key_block, {}, key_block->data())) co_return Fail(e);
  key_block->resize(l - kTagSize);
  const std::size_t client_keys = mlkem::kEncapsulationKeySize + kX25519Size;
  if (key_block->size() < client_keys) co_return Fail(Error::New("too short length"));
  // Anything behind the two keys is cut off, so it does not enter the receiving key derived from
  // this block.
  key_block->resize(client_keys);
  auto kem = mlkem::Encapsulate(ByteView(*key_block).first(mlkem::kEncapsulationKeySize));
  if (!kem) co_return Fail(kem.error());
  auto x25519 = tls::AnswerKeyShare(tls::kX25519, ByteView(*key_block).subspan(mlkem::kEncapsulationKeySize));
  if (!x25519) co_return Fail(x25519.error());
  const Bytes session_key = Concat(kem->first, x25519->secret);
  const Bytes answer_plain = Concat(kem->second, x25519->share);
  c->united_key_ = Concat(session_key, hop_key);
  c->aead_ = std::make_unique<Aead>(answer_plain, c->united_key_, c->use_aes_);
  c->peer_aead_ = std::make_unique<Aead>(*key_block, c->united_key_, c->use_aes_);

  Ticket ticket;
  const Bytes random_ticket = tls::RandomBytes(16);
  std::copy(random_ticket.begin(), random_ticket.end(), ticket.begin());
  // A range 300-600 draws 300 to 599 seconds. A single 600 draws 50 to 99 percent of it, 300 to
  // 594, multiplied before dividing to keep whole numbers.
  const std::int64_t lifetime =
      seconds_to_ != 0 ? RandBetween(seconds_from_, seconds_to_) : RandBetween(50, 100) * seconds_from_ / 100;
  // The lifetime replaces the first two random bytes, high byte first: 594 becomes 2 and 82.
  // Fourteen random bytes remain.
  ticket[0] = static_cast<std::uint8_t>(lifetime >> 8);
  ticket[1] = static_cast<std::uint8_t>(lifetime);
  if (lifetime > 0) {
    std::lock_guard lk(lock_);
    CleanUp();
    // Issued at second 6000 with a setting of 600, a ticket is due in minute 6600 / 60 + 2 = 112,
    // after even the longest lifetime has ended. A later ticket for the same minute replaces the
    // entry, as CleanUp needs the last one.
    lasts_[(UnixSeconds(now()) + std::max(seconds_from_, seconds_to_)) / 60 + 2] = ticket;
    tickets_.push_back(ticket);
    sessions_[ticket] = Session{session_key, {}};
    while (sessions_.size() > max_tickets) {
      sessions_.erase(tickets_.front());
      tickets_.pop_front();
    }
  }

  const Padding padding = CreatPadding(padding_lens_, padding_gaps_);
  Bytes out(answer_plain.size() + kTagSize);
  // The client seals its blocks under this same key with running nonces, so the server's one block
  // takes the maximum nonce to avoid repeating one.
  handshake->Seal(answer_plain, {}, out.data(), MaxNonce().data());
  SealTo(*c->aead_, ticket, out);
  AppendPadding(*c->aead_, padding.total, out);
  // 1120 bytes of answer with a 16-byte tag and the sealed ticket of 32 bytes make 1168, which go
  // out with the first padding piece.
  if (Error e = co_await SendInPieces(*conn, out, 1168, padding)) co_return Fail(e);

  auto client_padding = co_await ReadLogged(*conn, 2 + kTagSize, nullptr);
  if (!client_padding) co_return Fail(client_padding.error());
  if (Error e = handshake->Open(*client_padding, {}, client_padding->data())) co_return Fail(e);
  // Counts the tag too: 35 bytes of padding in total announce 17. The body must be read off here,
  // or it would be taken for the first record.
  const std::size_t n = std::size_t{(*client_padding)[0]} << 8 | (*client_padding)[1];
  auto padding_body = co_await ReadLogged(*conn, n, nullptr);
  if (!padding_body) co_return Fail(padding_body.error());
  if (Error e = handshake->Open(*padding_body, {}, padding_body->data())) co_return Fail(e);

  if (mode_ == kRandom) {
    // Built after the handshake's own bytes have passed, so those go unmasked and masking starts
    // with the records. The ticket seeds the sending stream and the client's `r` the receiving
    // one.
    auto x = std::make_shared<XorConn>(conn, std::make_unique<Ctr>(c->united_key_, ticket),
                                       std::make_unique<Ctr>(c->united_key_, r), 0, 0);
    c->xor_ = x.get();
    c->conn_ = x;
  }
  co_return c;
}

}  // namespace harlix::transport::vless::encryption
