// What both ends of VLESS encryption share: padding, the AEAD and the key
// stream, the record header, header masking and the record layer.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/shadowsocks/blake3/blake3.h"
#include "Harlix/transport/vless/encryption/encryption.h"
#include "Harlix/transport/vless/encryption/internal.h"

namespace harlix::transport::vless::encryption {

namespace blake3 = transport::shadowsocks::blake3;

// Supplies the padding draws, key derivation, ciphers and record layer that the handshake builds
// on. CommonConn::Write cuts data into chunks, seals each behind a 5-byte header and passes it
// down; Read reverses this and keeps what the caller's buffer can't hold. Where an XorConn lies
// beneath, it masks just those headers. Each direction has its own Aead counter and, with masking,
// its own Ctr position, so both ends must process the same bytes in the same order, and a failed
// record can't be retried.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The whole text must be digits with at most a leading minus: "12a", "+5", an empty text and
// values beyond 64 bits give no result.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string ByteList(ByteView b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(b[i]);
  }
  return out + "]";
}

// Items alternate, so "100-111-1111.75-0-111.50-0-3333" gives two lengths and one gap. A minus
// sign splits like any other dash and leaves an empty part, so negative numbers are refused; parts
// after the third are ignored.
Error ParsePadding(std::string_view text, std::vector<PaddingItem>& lengths, std::vector<PaddingItem>& gaps) {
  if (text.empty()) return {};
  std::size_t index = 0;
  for (std::string_view item : Split(text, '.')) {
    const auto parts = Split(item, '-');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return Error::New("invalid padding lenth/gap parameter: " + std::string(item));
    }
    std::int64_t v[3];
    for (int i = 0; i < 3; ++i) {
      auto n = ParseDecimal(parts[static_cast<std::size_t>(i)]);
      if (!n)
        return Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(parts[static_cast<std::size_t>(i)]));
      v[i] = *n;
    }
    (index++ % 2 == 0 ? lengths : gaps).push_back({v[0], v[1], v[2]});
  }
  // 35 is 18 bytes of sealed length, a 16-byte tag and one byte of padding, as AppendPadding lays
  // them out. A non-empty text puts its first item into lengths, so lengths[0] exists.
  if (lengths[0].probability < 100 || lengths[0].min < 35 || lengths[0].max < 35) {
    return Error::New("first padding length must not be smaller than 35");
  }
  std::int64_t total = 0;
  for (const auto& l : lengths) total += std::max(l.min, l.max);
  // 65553 - 18 = 65535, the largest padding body the two-byte length can carry.
  if (total > 65553) return Error::New("total padding length must not be larger than 65553");
  return {};
}

namespace {

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) | rd();
  }());
  return rng;
}

std::int64_t Draw(const PaddingItem& item) {
  // r runs from 0 to 99: a probability of 50 draws for 0 to 50 and gives zero for 51 to 99, while
  // 100 draws every time.
  const auto r = static_cast<std::int64_t>(Rng()() % 100);
  return r > item.probability ? 0 : RandBetween(item.min, item.max);
}

}  // namespace

std::int64_t RandBetween(std::int64_t a, std::int64_t b) {
  // Without this the modulo below would divide by zero.
  if (a == b) return a;
  const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
  return lo + static_cast<std::int64_t>(Rng()() % static_cast<std::uint64_t>(hi - lo));
}

Padding CreatPadding(const std::vector<PaddingItem>& lengths, const std::vector<PaddingItem>& gaps) {
  static const std::vector<PaddingItem> kLengths = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingItem> kGaps = {{75, 0, 111}};
  // An empty length list selects both defaults; given lengths without gaps mean no pauses.
  const bool defaults = lengths.empty();
  Padding p;
  for (const auto& item : defaults ? kLengths : lengths) {
    p.lengths.push_back(Draw(item));
    p.total += p.lengths.back();
  }
  for (const auto& item : defaults ? kGaps : gaps) p.gaps.emplace_back(Draw(item));
  return p;
}

void DeriveKey(ByteView context, ByteView material, std::span<std::uint8_t> out) {
  blake3::DeriveKey(std::string_view(reinterpret_cast<const char*>(context.data()), context.size()), material, out);
}

std::array<std::uint8_t, 32> Hash32(ByteView data) { return blake3::Hash(data); }

std::array<std::uint8_t, 64> HopStream(ByteView secret, ByteView r) {
  std::array<std::uint8_t, 64> ks{};
  Ctr(secret, r).Xor(ks.data(), ks.size());
  return ks;
}

bool HasAesHardware() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#else
  return true;
#endif
}

const std::array<std::uint8_t, 12>& MaxNonce() {
  static const std::array<std::uint8_t, 12> max = [] {
    std::array<std::uint8_t, 12> a;
    a.fill(0xff);
    return a;
  }();
  return max;
}

Aead::Aead(ByteView context, ByteView key, bool use_aes) : use_aes_(use_aes), ctx_(EVP_CIPHER_CTX_new()) {
  DeriveKey(context, key, key_);
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
  OPENSSL_cleanse(key_.data(), key_.size());
}

// Carries from the last byte, so 00 ff becomes 01 00. The counter starts at zero and is increased
// before use, so the first nonce is 1. From all ff it wraps to zero, a value not yet used with
// this key; CommonConn checks AtMaxNonce beforehand and replaces the Aead after that record.
void Aead::Increase() {
  for (int i = 11; i >= 0; --i) {
    if (++nonce_[static_cast<std::size_t>(i)] != 0) return;
  }
}

bool Aead::AtMaxNonce() const { return nonce_ == MaxNonce(); }

// out must hold plain.size() + 16 bytes: ciphertext of equal length, then the tag.
void Aead::Seal(ByteView plain, ByteView aad, std::uint8_t* out, const std::uint8_t* nonce) {
  if (nonce == nullptr) {
    Increase();
    nonce = nonce_.data();
  }
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  const EVP_CIPHER* cipher = use_aes_ ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  int len = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key_.data(), nonce);
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size());
}

// The counter advances even when opening fails. EVP writes plaintext to out before the final call
// checks the tag, so out must not be used after an error.
Error Aead::Open(ByteView sealed, ByteView aad, std::uint8_t* out, const std::uint8_t* nonce) {
  if (nonce == nullptr) {
    Increase();
    nonce = nonce_.data();
  }
  if (sealed.size() < kTagSize) return Error::New("cipher: message authentication failed");
  const std::size_t n = sealed.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + n, kTagSize);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  const EVP_CIPHER* cipher = use_aes_ ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  int len = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx, cipher, nullptr, key_.data(), nonce) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
  if (!ok) return Error::New("cipher: message authentication failed");
  return {};
}

Ctr::Ctr(ByteView key, ByteView iv) : ctx_(EVP_CIPHER_CTX_new()) {
  std::uint8_t k[32];
  DeriveKey(ByteView(reinterpret_cast<const std::uint8_t*>("VLESS"), 5), key, k);
  EVP_EncryptInit_ex(static_cast<EVP_CIPHER_CTX*>(ctx_), EVP_aes_256_ctr(), nullptr, k, iv.data());
  OPENSSL_cleanse(k, sizeof k);
}

Ctr::~Ctr() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// The context keeps its place in the key stream, so two calls of 3 and 2 bytes equal one of 5; the
// same call masks and unmasks.
void Ctr::Xor(std::uint8_t* data, std::size_t n) {
  int len = 0;
  EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), data, &len, data, static_cast<int>(n));
}

std::pair<std::size_t, Error> DecodeHeader(const std::uint8_t* h) {
  const bool prefix = h[0] == 23 && h[1] == 3 && h[2] == 3;
  const std::size_t length = prefix ? (std::size_t{h[3]} << 8 | h[4]) : 0;
  // At least 17 means one byte of plaintext beside the tag, so Read can subtract kTagSize without
  // wrapping.
  if (prefix && length >= kMinBody && length <= kMaxBody) return {length, {}};
  return {length, Errorf("%w: %s", ErrInvalidHeader(), ByteList(ByteView(h, kHeaderSize)))};
}

void EncodeHeader(std::uint8_t* h, std::size_t body_length) {
  h[0] = 23;
  h[1] = 3;
  h[2] = 3;
  h[3] = static_cast<std::uint8_t>(body_length >> 8);
  h[4] = static_cast<std::uint8_t>(body_length);
}

const Error& ErrInvalidHeader() {
  static const Error e = Error::New("invalid header");
  return e;
}

XorConn::XorConn(net::NetConnPtr raw, std::unique_ptr<Ctr> ctr, std::unique_ptr<Ctr> peer_ctr, std::size_t out_skip,
                 std::size_t in_skip)
    : raw_(std::move(raw)), ctr_(std::move(ctr)), peer_ctr_(std::move(peer_ctr)) {
  out_.skip = out_skip;
  in_.skip = in_skip;
}

// Side carries over between calls, so a header may arrive split, say 3 bytes and then 2. Once five
// are gathered, the decoded length becomes the skip: 17 03 03 00 15 lets the next 21 bytes pass
// unchanged.
void XorConn::Walk(Side& side, Ctr& ctr, std::uint8_t* data, std::size_t n, bool output) {
  std::size_t i = 0;
  while (i < n) {
    if (side.skip > 0) {
      const std::size_t k = std::min(side.skip, n - i);
      side.skip -= k;
      i += k;
      continue;
    }
    const std::size_t k = std::min(kHeaderSize - side.header_len, n - i);
    // Output must be copied before the XOR and input after it, as the length is readable only in
    // plain form.
    if (output) std::memcpy(side.header + side.header_len, data + i, k);
    ctr.Xor(data + i, k);
    if (!output) std::memcpy(side.header + side.header_len, data + i, k);
    side.header_len += k;
    i += k;
    if (side.header_len == kHeaderSize) {
      side.skip = DecodeHeader(side.header).first;
      side.header_len = 0;
    }
  }
}

Task<Result<size_t>> XorConn::Write(std::span<const std::byte> buf) {
  write_buf_.assign(reinterpret_cast<const std::uint8_t*>(buf.data()),
                    reinterpret_cast<const std::uint8_t*>(buf.data()) + buf.size());
  Walk(out_, *ctr_, write_buf_.data(), write_buf_.size(), true);
  if (Error e = co_await net::WriteAll(*raw_, std::as_bytes(std::span(write_buf_)))) co_return Fail(e);
  co_return buf.size();
}

Task<Result<size_t>> XorConn::Read(std::span<std::byte> buf) {
  auto n = co_await raw_->Read(buf);
  if (!n) co_return n;
  auto* data = reinterpret_cast<std::uint8_t*>(buf.data());
  if (peer_ctr_ == nullptr) {
    // Only the peer's opening bytes may come before its key stream is known.
    if (*n > in_.skip) co_return Fail(Error::New("vless encryption: record before the peer's key stream"));
    // CommonConn::Read asks for just the 16 opening bytes and then calls SetPeerCtr, so skip
    // reaches zero exactly where the first header starts.
    in_.skip -= *n;
    co_return n;
  }
  Walk(in_, *peer_ctr_, data, *n, false);
  co_return n;
}

namespace {

std::span<std::byte> AsBytes(Bytes& b, std::size_t from, std::size_t n) {
  return std::as_writable_bytes(std::span(b)).subspan(from, n);
}

}  // namespace

// Data goes out in records of at most 8192 plaintext bytes: 10000 bytes become 8192 and 1808, or
// 8213 and 1829 with header and tag. An empty write returns at once and leaves a pending hello
// unsent.
Task<Result<size_t>> CommonConn::Write(std::span<const std::byte> buf) {
  if (buf.empty()) co_return 0;
  constexpr std::size_t kRecord = kHeaderSize + kMaxPlain + kTagSize;
  auto pooled = common::pool::Get(static_cast<std::int64_t>(kRecord));
  auto* rec = reinterpret_cast<std::uint8_t*>(pooled.data());
  const auto* in = reinterpret_cast<const std::uint8_t*>(buf.data());
  Error err;
  for (std::size_t at = 0; at < buf.size() && !err;) {
    const std::size_t n = std::min(kMaxPlain, buf.size() - at);
    EncodeHeader(rec, n + kTagSize);
    // Asked before Seal, which moves the counter. The finished record then is the context of the
    // next key, and Read does the same with the bytes it received.
    const bool rekey = aead_->AtMaxNonce();
    aead_->Seal(ByteView(in + at, n), ByteView(rec, kHeaderSize), rec + kHeaderSize);
    const ByteView record(rec, kHeaderSize + n + kTagSize);
    if (rekey) aead_ = std::make_unique<Aead>(record, united_key_, use_aes_);
    at += n;
    // On a resumed connection the hello and the first record go out in one write.
    if (!pre_write_.empty()) {
      pre_write_.insert(pre_write_.end(), record.begin(), record.end());
      err = co_await net::WriteAll(*conn_, std::as_bytes(std::span(pre_write_)));
      pre_write_.clear();
    } else {
      err = co_await net::WriteAll(*conn_, std::as_bytes(std::span(record)));
    }
  }
  common::pool::Put(std::move(pooled));
  if (err) co_return Fail(err);
  co_return buf.size();
}

// The order is fixed: the peer's 16 opening bytes after a resumption, the padding left by a full
// handshake, leftover plaintext, then one new record.
Task<Result<size_t>> CommonConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  if (peer_aead_ == nullptr) {
    std::uint8_t opening[16];
    if (Error e = co_await net::ReadFull(*conn_, std::as_writable_bytes(std::span(opening)))) co_return Fail(e);
    peer_aead_ = std::make_unique<Aead>(ByteView(opening), united_key_, use_aes_);
    if (xor_ != nullptr) xor_->SetPeerCtr(std::make_unique<Ctr>(united_key_, ByteView(opening)));
  }
  if (peer_padding_) {
    raw_input_.resize(*peer_padding_);
    peer_padding_.reset();
    if (Error e = co_await net::ReadFull(*conn_, AsBytes(raw_input_, 0, raw_input_.size()))) co_return Fail(e);
    // The padding is discarded, but opening it moves the counter on, as the first record's nonce
    // requires.
    if (Error e = peer_aead_->Open(raw_input_, {}, raw_input_.data())) co_return Fail(e);
  }
  if (input_off_ < input_.size()) {
    const std::size_t k = std::min(buf.size(), input_.size() - input_off_);
    std::memcpy(buf.data(), input_.data() + input_off_, k);
    input_off_ += k;
    co_return k;
  }
  std::uint8_t header[kHeaderSize];
  if (Error e = co_await net::ReadFull(*conn_, std::as_writable_bytes(std::span(header)))) co_return Fail(e);
  auto [length, bad] = DecodeHeader(header);
  if (bad) {
    if (client_ != nullptr) {
      // The server no longer holds the ticket this connection resumed.
      client_->ExpireTicket(ByteView(united_key_).first(std::min<std::size_t>(united_key_.size(), 64)));
      co_return Fail(Error::New("new handshake needed"));
    }
    co_return Fail(bad);
  }
  // From the first valid header on, a bad one is a plain error and no longer ends the ticket.
  client_.reset();
  raw_input_.resize(length);
  if (Error e = co_await net::ReadFull(*conn_, AsBytes(raw_input_, 0, length))) co_return Fail(e);
  Bytes record;
  const bool rekey = peer_aead_->AtMaxNonce();
  // Copied now because Open may overwrite raw_input_, and the next key needs the record as it was
  // sent.
  if (rekey) {
    record.assign(header, header + kHeaderSize);
    record.insert(record.end(), raw_input_.begin(), raw_input_.end());
  }
  const std::size_t plain = length - kTagSize;
  // A large enough buffer takes the plaintext directly. Otherwise it is opened in place: with 100
  // bytes for a 40-byte buffer, 40 are returned and 60 wait in input_.
  const bool direct = buf.size() >= plain;
  auto* out = direct ? reinterpret_cast<std::uint8_t*>(buf.data()) : raw_input_.data();
  Error opened = peer_aead_->Open(raw_input_, ByteView(header, kHeaderSize), out);
  if (rekey) peer_aead_ = std::make_unique<Aead>(record, united_key_, use_aes_);
  if (opened) co_return Fail(opened);
  if (direct) co_return plain;
  std::memcpy(buf.data(), raw_input_.data(), buf.size());
  input_.assign(raw_input_.begin() + static_cast<std::ptrdiff_t>(buf.size()),
                raw_input_.begin() + static_cast<std::ptrdiff_t>(plain));
  input_off_ = 0;
  co_return buf.size();
}

std::vector<std::byte> CommonConn::TakePlaintext() {
  std::vector<std::byte> out;
  if (input_off_ < input_.size()) {
    const auto* p = reinterpret_cast<const std::byte*>(input_.data());
    out.assign(p + input_off_, p + input_.size());
  }
  input_.clear();
  input_off_ = 0;
  return out;
}

Bytes Concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Seals `plain` with `aead` and appends the result to `out`.
void SealTo(Aead& aead, ByteView plain, Bytes& out) {
  // resize may move the buffer, so the position is kept as an offset and plain must not point into
  // out.
  const std::size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  aead.Seal(plain, {}, out.data() + at);
}

// total counts everything appended. For 100, body is 82: 18 bytes of sealed length come first,
// then 66 zeros and their tag. Below 34 the subtraction would wrap.
void AppendPadding(Aead& aead, std::int64_t total, Bytes& out) {
  const auto body = static_cast<std::size_t>(total - 18);
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body)};
  SealTo(aead, ByteView(length, 2), out);
  SealTo(aead, Bytes(body - kTagSize, 0), out);
}

// The first piece is `first` plus the first drawn length; later pieces are drawn lengths alone. A
// zero length sends nothing, but its gap is still waited out.
Task<Error> SendInPieces(net::NetConn& conn, const Bytes& data, std::size_t first, const Padding& padding) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < padding.lengths.size(); ++i) {
    const std::size_t n =
        std::min(data.size() - at, (i == 0 ? first : 0) + static_cast<std::size_t>(padding.lengths[i]));
    if (n > 0) {
      if (Error e = co_await net::WriteAll(conn, std::as_bytes(std::span(data)).subspan(at, n))) co_return e;
      at += n;
    }
    if (i < padding.gaps.size() && padding.gaps[i].count() > 0) co_await Sleep(padding.gaps[i]);
  }
  // In the client's hello the pieces add up to the whole, so this sends only what other sizes
  // leave over.
  if (at < data.size()) co_return co_await net::WriteAll(conn, std::as_bytes(std::span(data)).subspan(at));
  co_return Error();
}

}  // namespace harlix::transport::vless::encryption
