/*
 * Implements AEZ and wraps it as an AEAD. Hash condenses the nonce, associated data and tag length
 * into a 16-byte delta, which then steers Encipher, or Prf when there is no plaintext. Encipher
 * works in place on the message with its zero tag bytes appended, using Tiny below 32 bytes and
 * Core from there on. Opening deciphers the whole buffer and accepts it only if those tag bytes
 * come back as zero. The free functions take a tag length as argument, while Aez384 fixes nonce
 * and tag sizes.
 */
#include "Harlix/transport/shadowsocks/shadowaead/aez.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "Harlix/transport/shadowsocks/shadowaead/more_aead.h"

namespace harlix::transport::shadowsocks::shadowaead::aez {
namespace {

using u8 = std::uint8_t;
using aes_round::Blk;
using aes_round::Load;
using aes_round::Round;
using aes_round::Store;

const Blk kZero{};

// Doubling in GF(2^128) with the block read as a big-endian number.
Blk Double(const Blk& b) {
  u8 p[16];
  Store(b, p);
  // Kept because the loop shifts this bit out, and it decides whether the reduction by 0x87
  // applies.
  const u8 top = p[0];
  for (int i = 0; i < 15; ++i) p[i] = u8(p[i] << 1 | p[i + 1] >> 7);
  p[15] = u8(p[15] << 1 ^ (top & 0x80 ? 0x87 : 0));
  return Load(p);
}

// x times `b` for a small integer x, by doubling.
Blk Times(unsigned x, Blk b) {
  Blk r{};
  // Walks the bits of x from the lowest up while b doubles: x = 5 adds b and 4b. Addition is XOR
  // here.
  for (; x != 0; x >>= 1) {
    if (x & 1) r ^= b;
    b = Double(b);
  }
  return r;
}

// A last partial block: its bytes, then 0x80, then zeros.
Blk Pad(std::span<const u8> part) {
  u8 p[16] = {};
  std::copy(part.begin(), part.end(), p);
  p[part.size()] = 0x80;
  return Load(p);
}

}  // namespace

// The 48 bytes split into I, J and L. Their small multiples are computed here once, so that
// forming an offset later is mostly table lookups and XOR.
Key::Key(std::span<const u8, kKeySize> key) {
  for (int k = 0; k < 3; ++k) key_[k] = Load(key.data() + 16 * k);
  i_[0] = key_[0];
  i_[1] = Double(i_[0]);
  j_[0] = key_[1];
  j_[1] = Double(j_[0]);
  j_[2] = Double(j_[1]);
  l_[0] = kZero;
  for (unsigned k = 1; k < 8; ++k) l_[k] = Times(k, key_[2]);
}

Key::~Key() { OPENSSL_cleanse(this, sizeof(*this)); }

Blk Key::Aes4(const Blk& j, const Blk& i, const Blk& l, const Blk& x) const {
  Blk s = x ^ j ^ i ^ l;
  s = Round(s, key_[1]);
  s = Round(s, key_[0]);
  s = Round(s, key_[2]);
  // The fourth round has an all-zero round key, so nothing is added after its MixColumns.
  return Round(s, kZero);
}

Blk Key::Aes10(const Blk& l, const Blk& x) const {
  Blk s = x ^ l;
  // The three keys repeat in turn, so the tenth round uses key_[0] again.
  for (int r = 0; r < 10; ++r) s = Round(s, key_[r % 3]);
  return s;
}

void Key::Hash(std::span<const u8> nonce, std::span<const std::span<const u8>> ads, std::uint32_t tau_bits,
               u8 delta[16]) const {
  u8 t[16] = {};
  t[12] = u8(tau_bits >> 24);
  t[13] = u8(tau_bits >> 16);
  t[14] = u8(tau_bits >> 8);
  t[15] = u8(tau_bits);
  // The tag length is hashed first, as a big-endian number under offset 3J (J ^ 2J), so the same
  // nonce and data give another delta for another tag length.
  Blk sum = Aes4(j_[0] ^ j_[1], i_[1], l_[1], Load(t));
  // The nonce is hashed as the string of tweak 4J, each associated-data
  // string k as the string of tweak (5 + k)J.
  const auto absorb = [&](std::span<const u8> str, const Blk& j) {
    Blk i = i_[1];
    size_t at = 0;
    // Full blocks count from 1. Blocks 1 to 8 use 2I with the L multiples 1 to 7 and then 0; block
    // 9 starts again at L with 4I, so offsets do not repeat within a run of eight.
    for (unsigned n = 1; str.size() - at >= 16; ++n, at += 16) {
      sum ^= Aes4(j, i, l_[n % 8], Load(str.data() + at));
      if (n % 8 == 0) i = Double(i);
    }
    if (at < str.size() || str.empty()) sum ^= Aes4(j, i_[0], l_[0], Pad(str.subspan(at)));
  };
  absorb(nonce, j_[2]);
  for (size_t k = 0; k < ads.size(); ++k) absorb(ads[k], Times(unsigned(5 + k), j_[0]));
  Store(sum, delta);
}

void Key::Prf(const u8 delta[16], std::span<u8> out) const {
  const Blk d = Load(delta);
  u8 ctr[16] = {}, block[16];
  for (size_t at = 0; at < out.size(); at += 16) {
    // The counter starts at zero and is XORed into delta, giving one 16-byte block per value; the
    // last block is cut to fit.
    Store(Aes10(l_[3], d ^ Load(ctr)), block);
    std::copy_n(block, std::min<size_t>(16, out.size() - at), out.data() + at);
    // Big-endian increment: the carry moves to the next byte on the left only while the current
    // one wraps to zero.
    for (int b = 15; b >= 0 && ++ctr[b] == 0; --b) {
    }
  }
}

void Key::Encipher(const u8 delta[16], std::span<u8> buf, bool decipher) const {
  if (buf.empty()) return;
  if (buf.size() < 32) {
    Tiny(delta, buf, decipher);
  } else {
    Core(Load(delta), buf, decipher);
  }
}

// AEZ-tiny: a Feistel network over the two halves (which meet inside a byte
// for odd lengths), with more rounds the shorter the input.
void Key::Tiny(const u8 delta[16], std::span<u8> in, bool decipher) const {
  // For n = 3, half is 1 and half_up is 2: both sides copy the middle byte, and each owns one
  // nibble of it.
  const size_t n = in.size(), half = n / 2, half_up = (n + 1) / 2;
  const Blk d = Load(delta);
  unsigned rounds, li = 7;
  if (n == 1) {
    rounds = 24;
  } else if (n == 2) {
    rounds = 16;
  } else if (n < 16) {
    rounds = 10;
  } else {
    li = 6;
    rounds = 8;
  }
  u8 L[16] = {}, R[16] = {}, buf[32] = {}, tmp[16];
  u8 mask = 0x00, pad = 0x80;
  std::copy_n(in.data(), half_up, L);
  std::copy_n(in.data() + half, half_up, R);
  // For n = 3, R holds bytes 1 and 2 and is shifted to start at the low nibble of byte 1. L keeps
  // that nibble too, but the mask in f drops it.
  if (n & 1) {  // R starts half a byte in
    for (size_t k = 0; k < half; ++k) R[k] = u8(R[k] << 4 | R[k + 1] >> 4);
    R[half] = u8(R[half] << 4);
    pad = 0x08;
    mask = 0xf0;
  }
  // Below 16 bytes the top bit of the first byte is enciphered apart.
  const auto top_bit = [&](const u8* block) {
    u8 b[16] = {};
    std::copy_n(block, n, b);
    // Forcing the top bit makes the result independent of it, so deciphering computes the same
    // flip from the ciphertext as enciphering did.
    b[0] |= 0x80;
    Store(Aes4(kZero, i_[1], l_[3], Load(b) ^ d), tmp);
    return u8(tmp[0] & 0x80);
  };
  int j = 0, step = 1;
  // Deciphering undoes the top-bit flip first and then counts the round tweaks down from rounds -
  // 1 to 0.
  if (decipher) {
    if (n < 16) L[0] ^= top_bit(in.data());
    j = int(rounds) - 1;
    step = -1;
  }
  const auto f = [&](const u8* side, int tweak, u8* into) {
    u8 b[16] = {};
    std::copy_n(side, half_up, b);
    // Ends the half with a padding bit right after its last byte, or after its last nibble when n
    // is odd. Whatever earlier rounds XORed beyond the half is thereby ignored.
    b[half] = u8((b[half] & mask) | pad);
    Blk x = Load(b) ^ d;
    Store(x, b);
    b[15] ^= u8(tweak);
    Store(Aes4(kZero, i_[1], l_[li], Load(b)), tmp);
    for (int k = 0; k < 16; ++k) into[k] ^= tmp[k];
  };
  for (unsigned k = 0; k < rounds / 2; ++k, j += 2 * step) {
    f(R, j, L);
    f(L, j + step, R);
  }
  // The halves are written out swapped, so deciphering loads them in the roles the last round left
  // them in and the same loop runs backwards.
  std::copy_n(R, half, buf);
  std::copy_n(L, half_up, buf + half);
  if (n & 1) {
    // Moves L half a byte to the right, from the end down so that each byte still sees its left
    // neighbour unshifted. The middle byte then joins the last nibble of R with the first of L.
    for (size_t k = n - 1; k > half; --k) buf[k] = u8(buf[k] >> 4 | buf[k - 1] << 4);
    buf[half] = u8(L[0] >> 4 | (R[half] & 0xf0));
  }
  std::copy_n(buf, n, in.data());
  if (n < 16 && !decipher) in[0] ^= top_bit(buf);
  OPENSSL_cleanse(L, sizeof(L));
  OPENSSL_cleanse(R, sizeof(R));
  OPENSSL_cleanse(buf, sizeof(buf));
}

// AEZ-core: two passes over pairs of blocks, the last pair and the fragment
// before it handled apart. Works in place.
void Key::Core(const Blk& delta, std::span<u8> io, bool decipher) const {
  // The length must be at least 32. For n = 70, frag is 6 and initial is 32: one pair, then 6
  // bytes, then the last pair at offset 38.
  const size_t n = io.size(), frag = n % 32, initial = n - frag - 32;
  const unsigned d = decipher ? 1 : 0;
  u8* p = io.data();
  Blk X{}, Y{};

  Blk i = i_[1];
  // The first pass replaces each pair by intermediate values and sums one half into X, so the last
  // pair comes to depend on all earlier input.
  for (size_t at = 0, k = 1; at < initial; at += 32, ++k) {
    const Blk m0 = Load(p + at), m1 = Load(p + at + 16);
    const Blk w = m0 ^ Aes4(j_[0], i, l_[k % 8], m1);
    const Blk x = m1 ^ Aes4(kZero, i_[0], l_[0], w);
    Store(w, p + at);
    Store(x, p + at + 16);
    X ^= x;
    if (k % 8 == 0) i = Double(i);
  }

  u8* f = p + initial;
  if (frag >= 16) {
    X ^= Aes4(kZero, i_[1], l_[4], Load(f));
    // With frag = 16 this second piece is empty and still adds a padded block; the fragment step
    // below does the same for Y.
    X ^= Aes4(kZero, i_[1], l_[5], Pad({f + 16, frag - 16}));
  } else if (frag > 0) {
    X ^= Aes4(kZero, i_[1], l_[4], Pad({f, frag}));
  }

  u8* last = p + n - 32;
  const Blk m0 = Load(last), m1 = Load(last + 16);
  const Blk s0 = X ^ m0 ^ delta ^ Aes4(kZero, i_[1], l_[(1 + d) % 8], m1);
  const Blk s1 = m1 ^ Aes10(l_[(1 + d) % 8], s0);
  // S depends on the whole input through X, delta and the last pair, and it masks every earlier
  // pair in the second pass.
  const Blk S = s0 ^ s1;

  i = i_[1];
  for (size_t at = 0, k = 1; at < initial; at += 32, ++k) {
    const Blk t = Aes4(j_[1], i, l_[k % 8], S);
    Blk w = Load(p + at) ^ t, x = Load(p + at + 16) ^ t;
    Y ^= w;
    w ^= Aes4(kZero, i_[0], l_[0], x);
    x ^= Aes4(j_[0], i, l_[k % 8], w);
    // The halves are stored swapped, so running both passes over the output restores the input.
    // Only the tweaks of the last pair differ by direction.
    Store(x, p + at);
    Store(w, p + at + 16);
    if (k % 8 == 0) i = Double(i);
  }

  // The fragment is enciphered with keystream from S and folded into Y.
  const auto fragment = [&](u8* at, size_t len, const Blk& l) {
    u8 ks[16];
    Store(Aes10(l, S), ks);
    for (size_t k = 0; k < len; ++k) at[k] ^= ks[k];
    // Y takes the fragment after the XOR, whereas X took it before. Deciphering sees the two
    // exchanged, which makes the sums match.
    Y ^= Aes4(kZero, i_[1], l, len == 16 ? Load(at) : Pad({at, len}));
  };
  if (frag >= 16) {
    fragment(f, 16, l_[4]);
    fragment(f + 16, frag - 16, l_[5]);
  } else if (frag > 0) {
    fragment(f, frag, l_[4]);
  }

  // Enciphering uses L multiple 1 above and 2 here, deciphering 2 and then 1, so the four steps on
  // the last pair are undone in reverse order.
  const Blk c1 = s0 ^ Aes10(l_[(2 - d) % 8], s1);
  const Blk c0 = s1 ^ delta ^ Y ^ Aes4(kZero, i_[1], l_[(2 - d) % 8], c1);
  Store(c0, last);
  Store(c1, last + 16);
}

std::vector<u8> Encrypt(const Key& key, std::span<const u8> nonce, std::span<const std::span<const u8>> ads, size_t tau,
                        std::span<const u8> plain) {
  u8 delta[16];
  key.Hash(nonce, ads, std::uint32_t(tau * 8), delta);
  std::vector<u8> out(plain.begin(), plain.end());
  // The added bytes are zero; they are the redundancy that Decrypt looks for.
  out.resize(plain.size() + tau);
  if (plain.empty()) {
    key.Prf(delta, out);
  } else {
    key.Encipher(delta, out, false);
  }
  return out;
}

std::optional<std::vector<u8>> Decrypt(const Key& key, std::span<const u8> nonce,
                                       std::span<const std::span<const u8>> ads, size_t tau,
                                       std::span<const u8> sealed) {
  if (sealed.size() < tau) return std::nullopt;
  u8 delta[16];
  key.Hash(nonce, ads, std::uint32_t(tau * 8), delta);
  std::vector<u8> out(sealed.begin(), sealed.end());
  u8 bad = 0;
  if (sealed.size() == tau) {
    key.Prf(delta, out);
    // Differences are gathered with OR and no early exit, so the time does not show where the
    // first one lies.
    for (size_t k = 0; k < tau; ++k) bad |= u8(out[k] ^ sealed[k]);
  } else {
    key.Encipher(delta, out, true);
    for (size_t k = sealed.size() - tau; k < sealed.size(); ++k) bad |= out[k];
  }
  if (bad != 0) return std::nullopt;
  out.resize(sealed.size() - tau);
  return out;
}

}  // namespace harlix::transport::shadowsocks::shadowaead::aez

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

using u8 = std::uint8_t;

// The Shadowsocks method: a 12-byte nonce (the CAESAR submission's size), a
// 16-byte tag, and no associated-data string when none is given.
class Aez384 final : public AeadWithAd {
 public:
  explicit Aez384(std::span<const u8, aez::kKeySize> key) : key_(key) {}
  size_t NonceSize() const override { return 12; }

  void SealAd(const u8* nonce, std::span<const u8> ad, std::span<const std::byte> plain, std::byte* out) override {
    u8 delta[16];
    Delta(nonce, ad, delta);
    // `out` must hold the message plus the tag. A 15-byte message makes 31 bytes and goes through
    // Tiny, a 16-byte one makes 32 and goes through Core.
    std::span<u8> buf(reinterpret_cast<u8*>(out), plain.size() + kTagSize);
    // memmove allows `plain` and `out` to overlap; the tag bytes are zeroed only after the message
    // has been moved.
    if (!plain.empty()) std::memmove(buf.data(), plain.data(), plain.size());
    std::memset(buf.data() + plain.size(), 0, kTagSize);
    if (plain.empty()) {
      key_.Prf(delta, buf);
    } else {
      key_.Encipher(delta, buf, false);
    }
  }

  bool OpenAd(const u8* nonce, std::span<const u8> ad, std::span<const std::byte> sealed, std::byte* out) override {
    if (sealed.size() < kTagSize) return false;
    const size_t len = sealed.size() - kTagSize;
    u8 delta[16];
    Delta(nonce, ad, delta);
    // Deciphering needs the whole block, tag included, which `out` is too
    // short to hold.
    if (scratch_.size() < sealed.size()) scratch_.resize(sealed.size());
    std::span<u8> buf(scratch_.data(), sealed.size());
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    u8 bad = 0;
    if (len == 0) {
      u8 want[kTagSize];
      key_.Prf(delta, want);
      bad = CRYPTO_memcmp(want, buf.data(), kTagSize) != 0;
    } else {
      key_.Encipher(delta, buf, true);
      for (size_t k = len; k < buf.size(); ++k) bad |= buf[k];
    }
    // `out` is written only after the check has passed; on failure it is left as it was.
    if (bad == 0 && len > 0) std::memcpy(out, buf.data(), len);
    OPENSSL_cleanse(buf.data(), buf.size());
    return bad == 0;
  }

 private:
  void Delta(const u8* nonce, std::span<const u8> ad, u8 delta[16]) const {
    const std::span<const u8> ads[1] = {ad};
    // Empty data is passed as no string at all. One empty string would add a padded block to the
    // hash and give another delta.
    key_.Hash({nonce, 12}, std::span(ads, ad.empty() ? 0 : 1), 8 * kTagSize, delta);
  }

  aez::Key key_;
  std::vector<u8> scratch_;
};

}  // namespace

Result<AeadWithAdPtr> NewAEZ384(std::span<const u8> key) {
  if (key.size() != aez::kKeySize) return Fail(KeySizeError(aez::kKeySize));
  // The size check above has to come first, because first<> requires that many bytes to be there.
  return AeadWithAdPtr(std::make_unique<Aez384>(key.first<aez::kKeySize>()));
}

}  // namespace harlix::transport::shadowsocks::shadowaead
