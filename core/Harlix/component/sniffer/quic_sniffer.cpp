/*
 * Learns the server name of a QUIC flow from the client's Initial packets while the packets go on
 * to the wrapped sender. Send hands each datagram to ReadQuicData, which derives the keys from the
 * packet itself, decrypts it and walks its frames. StoreCrypto gathers the handshake bytes in one
 * buffer, and TryAssemble parses them once they have no gap. lock_ guards the buffer, the ranges,
 * the result and the closed flag. Sniffing ends in EndLocked, whose event wakes a waiting DoSniff.
 */
#include "Harlix/component/sniffer/quic_sniffer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/component/sniffer/tls_sniffer.h"

namespace harlix::component::sniffer {
namespace {

constexpr std::uint32_t kVersion1 = 0x00000001;
constexpr std::uint32_t kVersionDraft29 = 0xff00001d;
constexpr std::array<std::uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                       0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

Error ErrNotQuic() { return Error::New("not QUIC", ErrorKind::kInvalid); }
Error ErrNotInitial() { return Error::New("not QUIC initial packet", ErrorKind::kInvalid); }
Error ErrEOF() { return Error::New("unexpected EOF", ErrorKind::kEOF); }
Error ErrShortBuffer() { return Error::New("short buffer", ErrorKind::kInvalid); }

// A read cursor over a byte span.
struct Cursor {
  std::span<const std::uint8_t> data;
  // Stays at or below data.size(), since each reader checks Left() before advancing; otherwise the
  // subtraction in Left() would wrap.
  std::size_t pos = 0;

  std::size_t Left() const { return data.size() - pos; }
  bool Byte(std::uint8_t& out) {
    if (Left() < 1) return false;
    out = data[pos++];
    return true;
  }
  bool Take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (Left() < n) return false;
    out = data.subspan(pos, n);
    pos += n;
    return true;
  }
  // Takes 64 bits so that a length read by Varint is compared in full before it is narrowed.
  bool Skip(std::uint64_t n) {
    if (Left() < n) return false;
    pos += static_cast<std::size_t>(n);
    return true;
  }
  // A variable-length integer: the two high bits give 1, 2, 4 or 8 bytes.
  bool Varint(std::uint64_t& out) {
    if (Left() < 1) return false;
    // For the bytes 0x40 0x01 the high bits are 1, so the length is 2 and the value is 1. On
    // failure the cursor does not move.
    const std::size_t len = std::size_t{1} << (data[pos] >> 6);
    if (Left() < len) return false;
    out = data[pos] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) out = (out << 8) | data[pos + i];
    pos += len;
    return true;
  }
};

using Secret = std::array<std::uint8_t, 32>;

// HKDF-Expand-Label of TLS 1.3 with SHA-256 and an empty context, for
// outputs of at most one hash length.
template <std::size_t N>
std::array<std::uint8_t, N> ExpandLabel(const Secret& secret, std::string_view label) {
  // One HMAC-SHA-256 block gives 32 bytes, and the code computes just that one.
  static_assert(N <= 32);
  // The output length in two bytes, then the label length including the six bytes of "tls13 ". For
  // "quic hp" and N = 16 this is 0, 16, 13.
  std::vector<std::uint8_t> info = {0, static_cast<std::uint8_t>(N), static_cast<std::uint8_t>(6 + label.size())};
  info.insert(info.end(), {'t', 'l', 's', '1', '3', ' '});
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(0);  // empty context
  info.push_back(1);  // HKDF-Expand's first block counter
  Secret block{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), info.data(), info.size(), block.data(), &len);
  std::array<std::uint8_t, N> out{};
  std::copy_n(block.begin(), N, out.begin());
  return out;
}

// HKDF-Extract with the version's salt over the connection ID, then the expansion for the client's
// direction. Any version other than 1 gets the draft 29 salt, so the caller has to filter versions
// first.
Secret ClientSecret(std::uint32_t version, std::span<const std::uint8_t> dcid) {
  const auto& salt = version == kVersion1 ? kSaltV1 : kSaltDraft29;
  Secret initial{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), dcid.data(), dcid.size(), initial.data(), &len);
  return ExpandLabel<32>(initial, "client in");
}

// Encrypts exactly one 16-byte block. With padding left on, OpenSSL would write a second block
// past the caller's 16-byte output.
bool AesEcb(const std::array<std::uint8_t, 16>& key, const std::uint8_t* in, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &n, in, 16) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// AES-128-GCM open; the plaintext, or the authentication error.
Result<std::vector<std::uint8_t>> Open(const std::array<std::uint8_t, 16>& key,
                                       const std::array<std::uint8_t, 12>& nonce, std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> sealed) {
  // The last 16 bytes are the tag; shorter input has none, and the size computed below would wrap.
  if (sealed.size() < 16) return Fail(Error::New("cipher: message authentication failed"));
  std::vector<std::uint8_t> plain(sealed.size() - 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  std::array<std::uint8_t, 16> tag{};
  std::copy_n(sealed.end() - 16, 16, tag.begin());
  // The order matters to OpenSSL: cipher, nonce length, key and nonce, associated data (null
  // output), ciphertext, and the expected tag before the final call. That final call checks the
  // tag, so the plaintext is returned only after it succeeds.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
                  EVP_DecryptUpdate(ctx, plain.data(), &n, sealed.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail(Error::New("cipher: message authentication failed"));
  return plain;
}

}  // namespace

Result<std::string> QuicSniffer::SniffData(std::span<const std::byte>) {
  return Fail(Error::New("unsupported sniffer", ErrorKind::kUnsupported));
}

constant::PacketSenderPtr QuicSniffer::WrapperSender(constant::PacketSenderPtr sender,
                                                     constant::sniffer::ReplaceDomain replace) {
  return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replace));
}

QuicPacketSender::QuicPacketSender(constant::PacketSenderPtr sender, constant::sniffer::ReplaceDomain replace)
    : sender_(std::move(sender)), replace_(std::move(replace)) {}

QuicPacketSender::~QuicPacketSender() {
  // A capacity above zero marks a buffer still held from the pool, which is the case when the flow
  // is destroyed before sniffing ended.
  if (buffer_.capacity() > 0) (void)common::pool::Put(std::move(buffer_));
}

bool QuicPacketSender::Ended() const {
  std::shared_lock lk(lock_);
  return closed_;
}

std::string QuicPacketSender::Result() const {
  std::shared_lock lk(lock_);
  return result_;
}

void QuicPacketSender::Send(constant::PacketAdapterPtr packet) {
  if (!Ended()) {
    const auto data = packet->Data();
    // The packet is read before it is moved away below, and an error only stops sniffing:
    // forwarding happens either way. When a name is found, TryAssemble has already ended the flow
    // and no error is returned.
    if (ReadQuicData({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()})) End();
  }
  sender_->Send(std::move(packet));
}

Task<Error> QuicPacketSender::DoSniff(const constant::MetadataPtr& metadata) {
  // True when the event was set in time, false when the limit passed; in that case End makes later
  // packets skip the reading.
  if (co_await ch_close_.Wait(Clock::now() + std::chrono::seconds(3))) {
    std::string name;
    {
      // The name is copied so that the lock is released before replace_ runs and before the
      // co_await below.
      std::shared_lock lk(lock_);
      name = result_;
    }
    if (!name.empty() && replace_ && metadata) replace_(*metadata, name);
  } else {
    End();
  }
  co_return co_await sender_->DoSniff(metadata);
}

void QuicPacketSender::Close() {
  sender_->Close();
  End();
}

void QuicPacketSender::End() {
  std::unique_lock lk(lock_);
  EndLocked();
}

void QuicPacketSender::EndLocked() {
  // Makes repeated calls harmless: Close, the time limit and a found name may all end the same
  // flow, but the buffer goes back to the pool once.
  if (closed_) return;
  closed_ = true;
  // The caller holds lock_ exclusively, so a woken DoSniff can read result_ only after this
  // function's caller has released it.
  ch_close_.Set();
  if (buffer_.capacity() > 0) (void)common::pool::Put(std::move(buffer_));
  buffer_ = {};
  buffer_len_ = 0;
  ranges_.clear();
}

Error QuicPacketSender::ReadQuicData(std::span<const std::uint8_t> payload) {
  Cursor c{payload};
  std::uint8_t first = 0;
  if (!c.Byte(first)) return ErrNotQuic();
  // Both the long-header bit and the fixed bit must be set; a first byte of 0x40 is a short header
  // and ends sniffing.
  if ((first & 0x80) == 0 || (first & 0x40) == 0) return ErrNotInitial();
  std::span<const std::uint8_t> v;
  if (!c.Take(4, v)) return ErrNotQuic();
  const std::uint32_t version = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (v[2] << 8) | v[3];
  if (version != kVersion1 && version != kVersionDraft29) return ErrNotQuic();
  std::uint8_t dcid_len = 0;
  std::span<const std::uint8_t> dcid;
  // An empty connection ID is refused because the keys are derived from it.
  if (!c.Byte(dcid_len) || dcid_len == 0 || !c.Take(dcid_len, dcid)) return ErrNotQuic();
  // 0-RTT, Handshake and Retry packets neither advance nor end sniffing.
  if (((first & 0x30) >> 4) != 0) return {};
  std::uint8_t scid_len = 0;
  std::span<const std::uint8_t> scid;
  if (!c.Byte(scid_len) || !c.Take(scid_len, scid)) return ErrNotQuic();
  std::uint64_t token_len = 0;
  if (!c.Varint(token_len) || token_len > payload.size() || !c.Skip(token_len)) return ErrNotQuic();
  std::uint64_t length = 0;
  if (!c.Varint(length)) return ErrNotQuic();
  // The length just read counts from here and covers the packet number and the sealed data. Bytes
  // beyond it, such as another packet in the same datagram, are not looked at.
  const std::size_t pn_offset = c.pos;

  const Secret client = ClientSecret(version, dcid);
  const auto hp = ExpandLabel<16>(client, "quic hp");
  // The sample for the mask starts 4 bytes after the packet number's start, whatever the number's
  // real length, and is 16 bytes long: 4 + 16 = 20.
  if (payload.size() < pn_offset + 20) return ErrNotQuic();
  std::array<std::uint8_t, 16> mask{};
  if (!AesEcb(hp, payload.data() + pn_offset + 4, mask.data())) return ErrNotQuic();
  // In a long header only the low four bits are masked. The lowest two then hold the packet number
  // length minus one, so 1 means two bytes.
  const std::uint8_t unmasked_first = first ^ (mask[0] & 0x0f);
  const std::size_t pn_len = (unmasked_first & 3) + 1;
  // The last test keeps length - pn_len from wrapping when the ciphertext is cut out below.
  if (payload.size() < pn_offset + length || payload.size() < pn_offset + pn_len || length < pn_len) {
    return ErrNotQuic();
  }
  // The header with the first byte and the packet number unmasked.
  common::pool::Bytes header = common::pool::Get(static_cast<std::int64_t>(pn_offset + pn_len));
  auto* h = reinterpret_cast<std::uint8_t*>(header.data());
  // Unmasking works on a copy because the payload is the packet that will be forwarded.
  std::memcpy(h, payload.data(), pn_offset + pn_len);
  h[0] = unmasked_first;
  for (std::size_t i = 0; i < pn_len; ++i) h[pn_offset + i] ^= mask[1 + i];

  const auto key = ExpandLabel<16>(client, "quic key");
  auto nonce = ExpandLabel<12>(client, "quic iv");
  // The packet number is XORed into the end of the IV: with two bytes, nonce[10] and nonce[11]
  // change.
  for (std::size_t i = 0; i < pn_len; ++i) nonce[12 - pn_len + i] ^= h[pn_offset + i];
  // The unmasked header is the associated data, so its buffer goes back to the pool only after
  // Open has returned.
  auto plain = Open(key, nonce, {h, pn_offset + pn_len},
                    payload.subspan(pn_offset + pn_len, static_cast<std::size_t>(length) - pn_len));
  (void)common::pool::Put(std::move(header));
  if (!plain) return plain.error();

  Cursor f{*plain};
  for (;;) {
    // All frames are read, so the handshake data may now be complete. Each decrypted packet that
    // reaches its end tries this.
    if (f.Left() == 0) return TryAssemble();
    // Close or the time limit may end the flow while the frames are being read.
    if (Ended()) return {};
    std::uint8_t type = 0;
    while (f.Byte(type) && type == 0) {
    }
    if (type == 0 || type == 1) continue;  // padding up to the end, or PING
    std::uint64_t a = 0, b = 0, n = 0;
    switch (type) {
      case 2:
      case 3: {
        std::uint64_t count = 0;
        // An ACK frame: largest acknowledged, delay, range count and first range, then a pair per
        // further range; type 3 adds three ECN counts. The values are read only to find the
        // frame's end, and an oversized count fails as soon as the data runs out.
        if (!f.Varint(a) || !f.Varint(b) || !f.Varint(count) || !f.Varint(n)) return ErrEOF();
        for (std::uint64_t i = 0; i < count; ++i) {
          if (!f.Varint(a) || !f.Varint(b)) return ErrEOF();
        }
        if (type == 3 && (!f.Varint(a) || !f.Varint(a) || !f.Varint(a))) return ErrEOF();
        break;
      }
      case 0x1c:
        // A CONNECTION_CLOSE frame: error code, frame type, and a reason phrase with its length.
        if (!f.Varint(a) || !f.Varint(b) || !f.Varint(n) || !f.Skip(n)) return ErrEOF();
        break;
      case 6: {
        std::uint64_t offset = 0;
        std::span<const std::uint8_t> data;
        if (!f.Varint(offset) || !f.Varint(n) || n > f.Left()) return ErrEOF();
        // Subtracting after the first test avoids an overflowing sum. Offset 16000 with 384 bytes
        // ends exactly at 16384 and passes; 385 bytes do not.
        if (offset > kMaxCryptoEnd || n > kMaxCryptoEnd - offset) return ErrShortBuffer();
        f.Take(static_cast<std::size_t>(n), data);
        if (Error e = StoreCrypto(offset, data)) return e;
        break;
      }
      default:
        return ErrNotInitial();
    }
  }
}

// Copies one CRYPTO piece to its place in the buffer. The caller must have checked that it ends
// within kMaxCryptoEnd, since the copy does not check.
Error QuicPacketSender::StoreCrypto(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::unique_lock lk(lock_);
  if (closed_) return {};
  if (buffer_.capacity() == 0) buffer_ = common::pool::Get(kMaxCryptoEnd);
  const auto start = static_cast<std::size_t>(offset);
  const std::size_t end = start + data.size();
  // The highest end seen so far, even while bytes before it are missing.
  buffer_len_ = std::max(buffer_len_, end);
  std::memcpy(buffer_.data() + start, data.data(), data.size());
  ranges_.emplace_back(start, end);
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& r : ranges_) {
    // Ranges that only touch are joined too: [0, 600) and [600, 1200) become [0, 1200). Duplicates
    // and overlaps collapse the same way, which keeps the list sorted and disjoint.
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
  return {};
}

Error QuicPacketSender::TryAssemble() {
  std::string name;
  {
    std::shared_lock lk(lock_);
    if (closed_) return {};
    // A single range from 0 to the highest end means no gap. Anything else is not an error, just a
    // reason to wait for more packets.
    if (ranges_.size() != 1 || ranges_[0].first != 0 || ranges_[0].second != buffer_len_ || buffer_len_ <= 4) {
      return {};
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(buffer_.data());
    // Bytes 2 and 3 are the low part of the handshake message's length, which excludes its 4-byte
    // header. With 0x01 0x2c, that is 300, the buffer must hold 304 bytes.
    if ((std::size_t{b[2]} << 8 | b[3]) + 4 != buffer_len_) return {};
    auto hello = ReadClientHello({b, buffer_len_});
    if (!hello) return hello.error();
    name = std::move(*hello);
  }
  // A shared lock cannot be upgraded, so it was released first. The flow may have ended in
  // between, hence the second look at closed_, and then the name is dropped.
  std::unique_lock lk(lock_);
  if (closed_) return {};
  // Must be set before EndLocked, because the event tells DoSniff that the result is final.
  result_ = std::move(name);
  EndLocked();
  return {};
}

}  // namespace harlix::component::sniffer
