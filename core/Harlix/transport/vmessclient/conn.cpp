/*
 * Runs the VMess wire format in both directions over an inner stream. A Conn built with a Client
 * puts a request header before its first payload and parses the response header on its first read;
 * one built from a ServerSession reads with the request keys and answers with a response header.
 * Writes gather the header and sealed chunks in wbuf_; framed reads go through Need into rbuf_,
 * where ReadChunk decrypts in place and hands out spans. Both ends must take masks, paddings and
 * nonce counts in the same order, or the stream can no longer be decoded.
 */
#include "Harlix/transport/vmessclient/conn.h"

#include <algorithm>
#include <cstring>

#include "Harlix/common/runtime/runtime.h"

namespace harlix::transport::vmessclient {
namespace {

constexpr size_t kTag = Aead::kTagSize;
// The largest chunk the size field can announce, plus its size field.
constexpr size_t kReadBufferSize = 2 + 65535 + kTag + 2;

std::span<const std::uint8_t> U8(std::span<const std::byte> b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}
std::span<std::byte> AsBytes(std::span<std::uint8_t> b) { return {reinterpret_cast<std::byte*>(b.data()), b.size()}; }

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

bool IsAeadSecurity(Security s) { return s == Security::kAes128Gcm || s == Security::kChacha20Poly1305; }

// ChaCha20-Poly1305 takes a 32-byte key made from the 16-byte body key.
std::vector<std::uint8_t> BodyKey(Security s, const Bytes16& key) {
  if (s != Security::kChacha20Poly1305) return {key.begin(), key.end()};
  // The first half is the MD5 of the key, the second half the MD5 of that first half.
  const Bytes16 a = Md5(key);
  const Bytes16 b = Md5(a);
  std::vector<std::uint8_t> k(a.begin(), a.end());
  k.insert(k.end(), b.begin(), b.end());
  return k;
}

// Bytes 0 and 1 carry the chunk count, big-endian, and bytes 2 to 11 come from the IV, whose last
// four bytes are not used. Count 258 puts 01 02 at the front. The count is not sent: each end
// keeps its own, so a skipped chunk makes the next tag check fail.
std::array<std::uint8_t, 12> ChunkNonce(std::uint16_t count, const Bytes16& iv) {
  std::array<std::uint8_t, 12> n;
  std::memcpy(n.data(), iv.data(), 12);
  n[0] = static_cast<std::uint8_t>(count >> 8);
  n[1] = static_cast<std::uint8_t>(count);
  return n;
}

const Error& ErrBadChunk() {
  static const Error e = Error::New("vmess: chunk authentication failed");
  return e;
}

}  // namespace

// Padding lengths are drawn from the mask generator, so padding is offered only together with
// masking, and an authenticated length needs an AEAD cipher. AES-128-GCM with both client options
// gives 0x01 | 0x04 | 0x08 | 0x10 = 0x1D, AES-128-CFB gives 0x01.
std::uint8_t RequestOption(Security security, const ClientOptions& options) {
  if (security == Security::kZero) return 0;
  std::uint8_t o = kOptionChunkStream;
  if (IsAeadSecurity(security) || security == Security::kNone) o |= kOptionChunkMasking;
  if (options.global_padding && (o & kOptionChunkMasking)) o |= kOptionGlobalPadding;
  if (options.authenticated_length && IsAeadSecurity(security)) o |= kOptionAuthenticatedLength;
  return o;
}

// Creates just the ciphers that security and option call for; SealChunk then tests which of them
// exist. The CFB stream, the mask generator and the counts carry state from chunk to chunk, so
// chunks must reach the wire in the order they were sealed.
ChunkSealer::ChunkSealer(Security security, std::uint8_t option, const Bytes16& key, const Bytes16& iv, bool packet,
                         const Bytes16& length_key, const Bytes16& length_iv)
    : security_(security), option_(option), packet_(packet), iv_(iv), length_iv_(length_iv) {
  if (IsAeadSecurity(security)) {
    const auto kind = security == Security::kAes128Gcm ? Aead::Kind::kAes128Gcm : Aead::Kind::kChacha20Poly1305;
    aead_ = std::make_unique<Aead>(kind, BodyKey(security, key));
    if (option & kOptionAuthenticatedLength) length_aead_ = std::make_unique<Aead>(Aead::Kind::kAes128Gcm, length_key);
  } else if (security == Security::kAes128Cfb) {
    cfb_ = std::make_unique<CfbStream>(key, iv, true);
  }
  if (option & kOptionChunkMasking) shake_.emplace(iv);
}

void ChunkSealer::Seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
  SealChunk(plain, out, false);
}

void ChunkSealer::SealEnd(std::vector<std::uint8_t>& out) { SealChunk({}, out, true); }

// Appends one chunk behind whatever `out` already holds: size field, body with its tag, then
// padding. With AES-128-GCM, 100 plain bytes and 10 of padding the size is 126, sent as two bytes
// xored with the mask, or as 110 sealed into 18 bytes when lengths are authenticated.
void ChunkSealer::SealChunk(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out, bool end) {
  // Without framing an end leaves no mark in the stream, which is why CloseWrite closes the inner
  // connection directly in that case.
  if (!(option_ & kOptionChunkStream)) {
    out.insert(out.end(), plain.begin(), plain.end());
    return;
  }
  const size_t start = out.size();
  if (security_ == Security::kAes128Cfb) {
    // The size includes the 4-byte checksum, so 10 plain bytes announce 14. Size and checksum are
    // encrypted along with the data; Apply begins at `start` to leave a header in front of the
    // chunk untouched.
    PutU16(out, static_cast<std::uint16_t>(plain.size() + 4));
    const std::uint32_t h = Fnv1a32(plain);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
    out.insert(out.end(), plain.begin(), plain.end());
    cfb_->Apply(std::span(out).subspan(start));
    return;
  }
  // Plain streams carry no padding; datagrams and AEAD chunks may.
  const bool padded = (option_ & kOptionGlobalPadding) && (packet_ || aead_);
  // Gives 0 to 63 bytes. This draw must come before the mask draw below, since ReadChunk takes the
  // two from its own generator in that order.
  const size_t padding = padded ? shake_->Next() % 64 : 0;
  const size_t overhead = aead_ ? kTag : 0;
  // A plain stream ends with an empty chunk of size 0.
  const size_t sealed = (end && !aead_) ? 0 : plain.size() + overhead;
  const size_t size = sealed + padding;
  if (length_aead_) {
    // The authenticated length leaves out the body's tag, and the reader adds it back. It cannot
    // drop below zero, because length_aead_ exists only beside aead_, whose tag is part of `size`.
    const std::uint8_t len[2] = {static_cast<std::uint8_t>((size - kTag) >> 8), static_cast<std::uint8_t>(size - kTag)};
    out.resize(start + 2 + kTag);
    length_aead_->Seal(ChunkNonce(length_count_++, length_iv_), {}, len, out.data() + start);
  } else {
    // A size of 0x0074 under the mask 0x1234 is sent as 0x1240; the reader xors with the same mask
    // to get it back.
    const std::uint16_t mask = shake_ ? shake_->Next() : 0;
    PutU16(out, static_cast<std::uint16_t>(size ^ mask));
  }
  const size_t body = out.size();
  out.resize(body + sealed + padding);
  if (aead_) {
    aead_->Seal(ChunkNonce(count_++, iv_), {}, plain, out.data() + body);
  } else if (sealed > 0) {
    std::memcpy(out.data() + body, plain.data(), plain.size());
  }
  if (padding > 0) RandomBytes(std::span(out).subspan(body + sealed, padding));
}

// Builds the plain header first, from version to checksum, and then protects it in one of two
// ways, depending on whether the client has alternate ids. The header hands the server the keys,
// the options and the response byte that the rest of the session rests on, so they must be the
// ones the Conn's sealer was built with.
Result<std::vector<std::uint8_t>> EncodeRequestHeader(const Client& client, const SessionKeys& keys,
                                                      std::uint8_t option, std::uint8_t command,
                                                      const net::SocketAddr& destination) {
  std::vector<std::uint8_t> h;
  h.reserve(64 + 256);
  h.push_back(1);
  h.insert(h.end(), keys.request_iv.begin(), keys.request_iv.end());
  h.insert(h.end(), keys.request_key.begin(), keys.request_key.end());
  h.push_back(keys.response_v);
  h.push_back(option);
  std::uint8_t pad = 0;
  RandomBytes(std::span(&pad, 1));
  // The padding length shares a byte with the security value and so has four bits, 0 to 15. A
  // padding of 5 with AES-128-GCM gives 0x53.
  pad &= 0x0f;
  const Security sent = client.security() == Security::kZero ? Security::kNone : client.security();
  h.push_back(static_cast<std::uint8_t>(pad << 4 | static_cast<std::uint8_t>(sent)));
  h.push_back(0);
  h.push_back(command);
  // A multiplexed stream has no single destination, so neither port nor address is written for it.
  if (command != kCommandMux) {
    if (Error e = AppendPortThenAddr(h, destination)) return Fail(e);
  }
  const size_t p = h.size();
  h.resize(p + pad);
  RandomBytes(std::span(h).subspan(p));
  // The checksum covers the padding too, so it has to be computed after the padding is filled and
  // be appended last.
  const std::uint32_t f = Fnv1a32(h);
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(f >> (8 * i)));

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(client.Now().time_since_epoch()).count();
  std::vector<std::uint8_t> out;
  if (client.IsAEAD()) {
    // Auth id: the time, 4 random bytes and their CRC32, in one AES block.
    std::array<std::uint8_t, 16> auth_id;
    for (int i = 0; i < 8; ++i) auth_id[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(now) >> (56 - 8 * i));
    RandomBytes(std::span(auth_id).subspan(8, 4));
    const std::uint32_t crc = Crc32(std::span(auth_id).first(12));
    for (int i = 0; i < 4; ++i) auth_id[12 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    // The block is encrypted once its CRC32 is in place. From here on the encrypted form counts:
    // it is sent, mixed into the key derivation below and bound to both sealed parts as additional
    // data, so `aid` must not be taken earlier.
    Aes128EncryptBlock(KDF16(client.CmdKey(), {"AES Auth ID Encryption"}), auth_id);
    std::array<std::uint8_t, 8> nonce;
    RandomBytes(nonce);
    const std::string_view aid(reinterpret_cast<const char*>(auth_id.data()), auth_id.size());
    const std::string_view cn(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    // Auth id, sealed length, nonce, sealed header: a header of 50 bytes gives 16 + 18 + 8 + 66 =
    // 108.
    out.resize(16 + 2 + kTag + 8 + h.size() + kTag);
    std::memcpy(out.data(), auth_id.data(), 16);
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(h.size() >> 8), static_cast<std::uint8_t>(h.size())};
    {
      Aead a(Aead::Kind::kAes128Gcm, KDF16(client.CmdKey(), {"VMess Header AEAD Key_Length", aid, cn}));
      const Bytes32 n = KDF(client.CmdKey(), {"VMess Header AEAD Nonce_Length", aid, cn});
      a.Seal(std::span(n).first<12>(), auth_id, len, out.data() + 16);
    }
    std::memcpy(out.data() + 16 + 2 + kTag, nonce.data(), 8);
    {
      Aead a(Aead::Kind::kAes128Gcm, KDF16(client.CmdKey(), {"VMess Header AEAD Key", aid, cn}));
      const Bytes32 n = KDF(client.CmdKey(), {"VMess Header AEAD Nonce", aid, cn});
      a.Seal(std::span(n).first<12>(), auth_id, h, out.data() + 16 + 2 + kTag + 8);
    }
    return out;
  }
  // Legacy: HMAC-MD5 of a time near now under one alternate id, then the
  // header under AES-CFB keyed by the primary id.
  std::uint8_t offset = 0;
  RandomBytes(std::span(&offset, 1));
  // The remainder is 0 to 60, so the time sent lies within 30 seconds either side of now.
  const std::int64_t ts = now + static_cast<std::int64_t>(offset % 61) - 30;
  std::array<std::uint8_t, 8> tsb;
  for (int i = 0; i < 8; ++i) tsb[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ts) >> (56 - 8 * i));
  std::uint8_t pick[2];
  RandomBytes(pick);
  const auto& alters = client.AlterIds();
  // The modulo needs a list that is not empty, which holds here because IsAEAD is true for an
  // empty one.
  const auto& id = alters[((pick[0] << 8) | pick[1]) % alters.size()];
  const Bytes16 auth = HmacMd5(id.bytes, tsb);
  // The IV is the MD5 of the 8 time bytes repeated four times. A server that has found the time
  // matching the HMAC can rebuild it, so it is not sent.
  std::array<std::uint8_t, 32> ts4;
  for (int i = 0; i < 4; ++i) std::memcpy(ts4.data() + 8 * i, tsb.data(), 8);
  CfbStream cfb(client.CmdKey(), Md5(ts4), true);
  cfb.Apply(h);
  out.insert(out.end(), auth.begin(), auth.end());
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

namespace {

// Response key and IV are derived from the request's, so the header need not carry them: the first
// 16 bytes of a SHA-256 in AEAD mode, an MD5 in legacy mode. The random response_v has to come
// back in the response header, which ties the answer to this request.
SessionKeys NewSessionKeys(bool aead) {
  SessionKeys k;
  RandomBytes(k.request_key);
  RandomBytes(k.request_iv);
  RandomBytes(std::span(&k.response_v, 1));
  if (aead) {
    const Bytes32 key = Sha256(k.request_key);
    const Bytes32 iv = Sha256(k.request_iv);
    std::memcpy(k.response_key.data(), key.data(), 16);
    std::memcpy(k.response_iv.data(), iv.data(), 16);
  } else {
    k.response_key = Md5(k.request_key);
    k.response_iv = Md5(k.request_iv);
  }
  return k;
}

}  // namespace

// The sealer's initializer reads option_, packet_ and keys_, so those members must be declared
// before it. Readers for the body are not set up yet; ReadResponseHeader does that once the header
// has been accepted.
Conn::Conn(net::NetConnPtr inner, std::shared_ptr<const Client> client, std::uint8_t command,
           net::SocketAddr destination)
    : inner_(std::move(inner)),
      client_(std::move(client)),
      security_(client_->security()),
      command_(command),
      destination_(std::move(destination)),
      option_(RequestOption(client_->security(), client_->Options())),
      packet_(command == kCommandUDP),
      keys_(NewSessionKeys(client_->IsAEAD())),
      sealer_(client_->security(), option_, keys_.request_key, keys_.request_iv, packet_,
              KDF16(keys_.request_key, {"auth_len"}), keys_.request_iv),
      read_iv_(keys_.response_iv) {}

// The server end mirrors the client: it seals with the response keys and reads with the request
// keys. client_ stays null, which AppendHeaderOnce takes as the sign to send a response header.
// The request has already been parsed into `session`, so the body reader is ready at once and
// response_read_ is set.
Conn::Conn(net::NetConnPtr inner, const ServerSession& session)
    : inner_(std::move(inner)),
      security_(session.security),
      command_(session.command),
      option_(session.option),
      packet_(session.command == kCommandUDP),
      keys_(session.keys),
      sealer_(security_, option_, keys_.response_key, keys_.response_iv, packet_,
              KDF16(keys_.request_key, {"auth_len"}), keys_.request_iv),
      read_iv_(keys_.request_iv),
      legacy_(session.legacy) {
  SetUpBodyReader(keys_.request_key);
  response_read_ = true;
}

// `key` and read_iv_ belong to the direction being read. The length key comes from the request key
// in both directions, matching what the constructors give the sealer.
void Conn::SetUpBodyReader(const Bytes16& key) {
  if (IsAeadSecurity(security_)) {
    const auto kind = security_ == Security::kAes128Gcm ? Aead::Kind::kAes128Gcm : Aead::Kind::kChacha20Poly1305;
    read_aead_ = std::make_unique<Aead>(kind, BodyKey(security_, key));
    if (option_ & kOptionAuthenticatedLength) {
      read_length_aead_ = std::make_unique<Aead>(Aead::Kind::kAes128Gcm, KDF16(keys_.request_key, {"auth_len"}));
    }
  } else if (security_ == Security::kAes128Cfb) {
    read_cfb_ = std::make_unique<CfbStream>(key, read_iv_, false);
  }
  if (option_ & kOptionChunkMasking) read_shake_.emplace(read_iv_);
}

// Two sealed pieces, first the length and then the 4-byte head, 18 + 20 = 38 bytes in total. Each
// has its own key and nonce, derived from the response key and IV under different labels, which
// ReadResponseHeader must repeat exactly.
std::vector<std::uint8_t> EncodeResponseHeader(const SessionKeys& keys) {
  const std::uint8_t head[4] = {keys.response_v, 0, 0, 0};
  const std::uint8_t len[2] = {0, sizeof(head)};
  std::vector<std::uint8_t> out(2 + kTag + sizeof(head) + kTag);
  {
    Aead a(Aead::Kind::kAes128Gcm, KDF16(keys.response_key, {"AEAD Resp Header Len Key"}));
    const Bytes32 n = KDF(keys.response_iv, {"AEAD Resp Header Len IV"});
    a.Seal(std::span(n).first<12>(), {}, len, out.data());
  }
  Aead a(Aead::Kind::kAes128Gcm, KDF16(keys.response_key, {"AEAD Resp Header Key"}));
  const Bytes32 n = KDF(keys.response_iv, {"AEAD Resp Header IV"});
  a.Seal(std::span(n).first<12>(), {}, head, out.data() + 2 + kTag);
  return out;
}

// Does not set header_sent_ itself: the callers do so after their write has succeeded. On an error
// the caller must give up its write, as a body without a header in front means nothing to the
// peer.
Error Conn::AppendHeaderOnce(std::vector<std::uint8_t>& out) {
  if (header_sent_) return Error();
  if (!client_) {
    if (legacy_) {
      std::uint8_t head[4] = {keys_.response_v, 0, 0, 0};
      CfbStream(keys_.response_key, keys_.response_iv, true).Apply(head);
      out.insert(out.end(), head, head + 4);
      return Error();
    }
    const auto h = EncodeResponseHeader(keys_);
    out.insert(out.end(), h.begin(), h.end());
    return Error();
  }
  auto h = EncodeRequestHeader(*client_, keys_, option_, command_, destination_);
  if (!h.has_value()) return h.error();
  out.insert(out.end(), h->begin(), h->end());
  return Error();
}

// The header and the first chunks leave in one write to the inner connection. An empty `buf` runs
// no loop pass, so it sends the header alone, which is how DialConn pushes the request out.
Task<Result<size_t>> Conn::Write(std::span<const std::byte> buf) {
  wbuf_.clear();
  if (Error e = AppendHeaderOnce(wbuf_)) co_return Fail(e);
  const auto plain = U8(buf);
  for (size_t off = 0; off < plain.size(); off += kMaxChunkPlain) {
    sealer_.Seal(plain.subspan(off, std::min(kMaxChunkPlain, plain.size() - off)), wbuf_);
  }
  // Reached with an empty buffer once the header is out and there is no payload. No chunk is made
  // for it, because an empty chunk marks the end of the payload.
  if (wbuf_.empty()) co_return 0;
  if (Error e = co_await net::WriteAll(*inner_, AsBytes(std::span(wbuf_)).subspan(0))) co_return Fail(e);
  header_sent_ = true;
  co_return buf.size();
}

Task<Error> Conn::WriteChunk(std::span<const std::uint8_t> plain) {
  // Keeps the size within its 16-bit field: the largest datagram, 65455 bytes, with a 16-byte tag
  // and 63 bytes of padding comes to 65534. Write needs no such check because it splits its input.
  if (plain.size() > 65535 - kTag - 64) co_return Error::New("vmess: datagram too large");
  wbuf_.clear();
  if (Error e = AppendHeaderOnce(wbuf_)) co_return e;
  sealer_.Seal(plain, wbuf_);
  if (Error e = co_await net::WriteAll(*inner_, AsBytes(std::span(wbuf_)))) co_return e;
  header_sent_ = true;
  co_return Error();
}

Error Conn::CloseWrite() {
  if (end_sent_) return Error();
  end_sent_ = true;
  if (!(option_ & kOptionChunkStream)) return net::CloseWriteOrClose(*inner_);
  // CloseWrite cannot suspend, so the end chunk is written by a task of its own and success is
  // returned before that write is done. A failure there does not reach the caller.
  tasks_.Spawn(WriteEnd(shared_from_this()), "vmess end of request");
  return Error();
}

// Takes the shared_ptr by value, so the coroutine keeps the Conn alive until the end chunk is out.
// It reuses wbuf_, so no other write may be in progress. If nothing was written before, the header
// goes out in front of the end chunk.
Task<void> Conn::WriteEnd(std::shared_ptr<Conn> self) {
  self->wbuf_.clear();
  if (self->AppendHeaderOnce(self->wbuf_)) co_return;
  self->sealer_.SealEnd(self->wbuf_);
  Error err = co_await net::WriteAll(*self->inner_, AsBytes(std::span(self->wbuf_)));
  if (err) co_return;
  self->header_sent_ = true;
  self->inner_->CloseWrite();
}

// Makes at least `n` unread bytes available at rstart_ without consuming them; the caller advances
// rstart_. One read may bring in more than asked for, and the surplus stays between rstart_ and
// rend_ for the next call. `n` must not exceed kReadBufferSize.
Task<Error> Conn::Need(size_t n) {
  if (rbuf_.empty()) rbuf_.resize(kReadBufferSize);
  if (rend_ - rstart_ >= n) co_return Error();
  // Moves the unread bytes to the front when `n` bytes no longer fit behind rstart_. This keeps
  // room for the reads below, but it also invalidates spans handed out earlier.
  if (rstart_ + n > rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  while (rend_ - rstart_ < n) {
    auto r = co_await inner_->Read(AsBytes(std::span(rbuf_).subspan(rend_)));
    if (!r.has_value()) {
      // An end of stream with some but too few bytes buffered is reported as unexpected; with none
      // buffered the plain end of stream is passed on.
      if (r.error().Is(errors::EndOfStream()) && rend_ != rstart_) co_return errors::UnexpectedEOF();
      co_return r.error();
    }
    rend_ += *r;
  }
  co_return Error();
}

Task<Error> Conn::ReadResponseHeader() {
  const Security sec = security_;
  std::vector<std::uint8_t> head;
  if (client_->IsAEAD()) {
    if (Error e = co_await Need(2 + kTag)) co_return e;
    std::uint8_t len[2];
    {
      Aead a(Aead::Kind::kAes128Gcm, KDF16(keys_.response_key, {"AEAD Resp Header Len Key"}));
      const Bytes32 n = KDF(keys_.response_iv, {"AEAD Resp Header Len IV"});
      if (!a.Open(std::span(n).first<12>(), {}, std::span(rbuf_).subspan(rstart_, 2 + kTag), len)) {
        co_return Error::New("vmess: failed to decrypt response header length");
      }
    }
    rstart_ += 2 + kTag;
    const size_t hl = GetU16(len);
    if (Error e = co_await Need(hl + kTag)) co_return e;
    head.resize(hl);
    Aead a(Aead::Kind::kAes128Gcm, KDF16(keys_.response_key, {"AEAD Resp Header Key"}));
    const Bytes32 n = KDF(keys_.response_iv, {"AEAD Resp Header IV"});
    if (!a.Open(std::span(n).first<12>(), {}, std::span(rbuf_).subspan(rstart_, hl + kTag), head.data())) {
      co_return Error::New("vmess: failed to decrypt response header");
    }
    rstart_ += hl + kTag;
    // head[3] is the length of a command that follows the four fixed bytes. A head of 02 00 00 00
    // needs 4 bytes, one ending in 06 needs 10.
    if (head.size() < 4 || head.size() < 4u + head[3]) co_return Error::New("vmess: short response header");
  } else {
    read_cfb_ = std::make_unique<CfbStream>(keys_.response_key, keys_.response_iv, false);
    if (Error e = co_await Need(4)) co_return e;
    head.assign(rbuf_.begin() + rstart_, rbuf_.begin() + rstart_ + 4);
    read_cfb_->Apply(head);
    rstart_ += 4;
    // The command is not acted on, but its bytes must still pass through the cipher, or its state
    // would be out of step for a CFB body that follows. The first byte is compared before the
    // length is used, so a wrong header does not make the read wait for bytes that may not come.
    if (head[0] == keys_.response_v && head[3] > 0) {
      const size_t cl = head[3];
      if (Error e = co_await Need(cl)) co_return e;
      read_cfb_->Apply(std::span(rbuf_).subspan(rstart_, cl));
      rstart_ += cl;
    }
  }
  if (head[0] != keys_.response_v) co_return Error::New("vmess: unexpected response header");
  // The legacy header's stream cipher goes on into the body.
  if (sec != Security::kAes128Cfb || client_->IsAEAD()) SetUpBodyReader(keys_.response_key);
  if (sec == Security::kAes128Cfb && !client_->IsAEAD() && (option_ & kOptionChunkMasking)) {
    read_shake_.emplace(read_iv_);
  }
  response_read_ = true;
  co_return Error();
}

// Returns the payload of one chunk as a span into rbuf_, valid only until the next call, which may
// move or overwrite those bytes. The first call on a client conn reads the response header. Once
// an end chunk has been seen, eof_ makes later calls report the end without touching the inner
// connection.
Task<Result<std::span<std::uint8_t>>> Conn::ReadChunk() {
  if (eof_) co_return Fail(errors::EndOfStream());
  if (!response_read_) {
    if (Error e = co_await ReadResponseHeader()) co_return Fail(e);
  }
  const Security sec = security_;
  if (!(option_ & kOptionChunkStream)) {
    // Reading the response header may have pulled in the start of the body as well; those bytes
    // must be handed out before the inner connection is read again.
    if (rend_ > rstart_) {
      auto s = std::span(rbuf_).subspan(rstart_, rend_ - rstart_);
      rstart_ = rend_;
      co_return s;
    }
    rstart_ = rend_ = 0;
    if (rbuf_.empty()) rbuf_.resize(kReadBufferSize);
    auto r = co_await inner_->Read(AsBytes(std::span(rbuf_)));
    if (!r.has_value()) co_return Fail(r.error());
    co_return std::span(rbuf_).first(*r);
  }
  if (sec == Security::kAes128Cfb) {
    if (Error e = co_await Need(2)) co_return Fail(e);
    read_cfb_->Apply(std::span(rbuf_).subspan(rstart_, 2));
    const size_t size = GetU16(rbuf_.data() + rstart_);
    rstart_ += 2;
    // A chunk has to hold at least its 4-byte checksum; a smaller size would make the subspan
    // below run past the chunk.
    if (size < 4) co_return Fail(ErrBadChunk());
    if (Error e = co_await Need(size)) co_return Fail(e);
    auto chunk = std::span(rbuf_).subspan(rstart_, size);
    rstart_ += size;
    read_cfb_->Apply(chunk);
    const auto plain = chunk.subspan(4);
    const std::uint32_t want = Fnv1a32(plain);
    const std::uint32_t got = (std::uint32_t{chunk[0]} << 24) | (chunk[1] << 16) | (chunk[2] << 8) | chunk[3];
    if (want != got) co_return Fail(ErrBadChunk());
    if (plain.empty()) {  // the end of the payload, also of a flow's datagrams
      eof_ = true;
      co_return Fail(errors::EndOfStream());
    }
    co_return plain;
  }
  // This must be the same condition as in SealChunk. If one end drew a padding and the other did
  // not, the generators would drift apart and the sizes after that would be wrong.
  const bool padded = (option_ & kOptionGlobalPadding) && (packet_ || read_aead_);
  const size_t padding = padded ? read_shake_->Next() % 64 : 0;
  size_t size = 0;
  if (read_length_aead_) {
    if (Error e = co_await Need(2 + kTag)) co_return Fail(e);
    std::uint8_t len[2];
    if (!read_length_aead_->Open(ChunkNonce(read_length_count_++, keys_.request_iv), {},
                                 std::span(rbuf_).subspan(rstart_, 2 + kTag), len)) {
      co_return Fail(ErrBadChunk());
    }
    rstart_ += 2 + kTag;
    // The sealer took the tag off the announced length: 110 here means 126 bytes to read, padding
    // included.
    size = GetU16(len) + kTag;
  } else {
    if (Error e = co_await Need(2)) co_return Fail(e);
    const std::uint16_t mask = read_shake_ ? read_shake_->Next() : 0;
    size = GetU16(rbuf_.data() + rstart_) ^ mask;
    rstart_ += 2;
  }
  // Keeps the subtraction below from wrapping around to a huge length.
  if (size < padding) co_return Fail(ErrBadChunk());
  const size_t sealed = size - padding;
  const size_t overhead = read_aead_ ? kTag : 0;
  if (Error e = co_await Need(size)) co_return Fail(e);
  auto chunk = std::span(rbuf_).subspan(rstart_, sealed);
  // Steps over the padding as well, so the next chunk starts at its size field.
  rstart_ += size;
  // An empty chunk ends the payload. A flow's datagrams are chunks too, and
  // v2ray closes a flow with this same chunk: it is no empty datagram.
  if (sealed == overhead) {
    eof_ = true;
    co_return Fail(errors::EndOfStream());
  }
  if (!read_aead_) co_return chunk;
  if (sealed < kTag) co_return Fail(ErrBadChunk());
  // Decrypts in place, so the plain text takes the front of the chunk and the tag's 16 bytes at
  // the end are cut off below.
  if (!read_aead_->Open(ChunkNonce(read_count_++, read_iv_), {}, chunk, chunk.data())) {
    co_return Fail(ErrBadChunk());
  }
  co_return chunk.first(sealed - kTag);
}

// Hands out stored bytes first and fetches a chunk only when none are left, so one call returns
// data from a single chunk at most. It may return fewer bytes than `buf` can hold.
Task<Result<size_t>> Conn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  while (pending_pos_ >= pending_.size()) {
    auto c = co_await ReadChunk();
    if (!c.has_value()) co_return Fail(c.error());
    if (c->empty()) continue;
    const size_t n = std::min(buf.size(), c->size());
    std::memcpy(buf.data(), c->data(), n);
    // What does not fit is copied out, because the next ReadChunk may overwrite the span. A chunk
    // of 1000 bytes read into 600 leaves 400 in pending_ for the next call.
    if (n < c->size()) {
      pending_.assign(c->begin() + n, c->end());
      pending_pos_ = 0;
    }
    co_return n;
  }
  const size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
  std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  if (pending_pos_ == pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
  }
  co_return n;
}

// One chunk is one datagram. If `buf` is shorter, the rest of the datagram is dropped and not kept
// for the next call as Conn::Read would do.
Task<Result<std::pair<size_t, net::SocketAddr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto c = co_await conn_->ReadChunk();
  if (!c.has_value()) co_return Fail(c.error());
  const size_t n = std::min(buf.size(), c->size());
  std::memcpy(buf.data(), c->data(), n);
  co_return std::pair{n, destination_};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr&) {
  // WriteChunk does not split as Write does, so the datagram's bounds survive; one that is too
  // large fails and nothing of it is sent.
  if (Error e = co_await conn_->WriteChunk(U8(buf))) co_return Fail(e);
  co_return buf.size();
}

}  // namespace harlix::transport::vmessclient
