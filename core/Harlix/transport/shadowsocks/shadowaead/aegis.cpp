// AEGIS-128L and AEGIS-256 on the table-driven AES round of aes_round.h (no
// library at hand offers either).
#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "Harlix/transport/shadowsocks/shadowaead/aes_round.h"
#include "Harlix/transport/shadowsocks/shadowaead/more_aead.h"

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

using u8 = std::uint8_t;
using u64 = std::uint64_t;
using aes_round::Blk;
using aes_round::Load;
using aes_round::Round;
using aes_round::Store;

// Implements two AEADs as one template, Aegis, over a state type that supplies the sizes and
// cipher steps. Each call builds a fresh state from key and nonce and absorbs the associated data.
// Then, for each block, it takes keystream before absorbing the plaintext, and it closes with a
// tag over both lengths. The object itself holds just the key. The factories at the end check the
// key length, which the constructor relies on.
const u8* U8(const std::byte* p) { return reinterpret_cast<const u8*>(p); }
u8* U8(std::byte* p) { return reinterpret_cast<u8*>(p); }

const u8 kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d, 0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
const u8 kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1, 0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// Packs both lengths as bit counts, each a little-endian 64-bit number: 3 bytes of associated data
// and 20 of message give b[0] = 24 and b[8] = 160.
Blk Lengths(u64 ad_len, u64 msg_len) {
  u8 b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = u8((ad_len * 8) >> (8 * i));
    b[8 + i] = u8((msg_len * 8) >> (8 * i));
  }
  return Load(b);
}

// The two variants as state types: their block size (`kRate` bytes
// absorbed per update), initialisation, keystream, update and tag.
struct State128L {
  static constexpr size_t kKey = 16, kNonce = 16, kRate = 32;
  Blk s[8];
  void Update(const Blk& m0, const Blk& m1) {
    // The assignments run from the highest index down so that each one reads its neighbour's old
    // value. s[0] needs the old s[7], which is overwritten first, hence this copy.
    const Blk t = s[7];
    s[7] = Round(s[6], s[7]);
    s[6] = Round(s[5], s[6]);
    s[5] = Round(s[4], s[5]);
    s[4] = Round(s[3], s[4] ^ m1);
    s[3] = Round(s[2], s[3]);
    s[2] = Round(s[1], s[2]);
    s[1] = Round(s[0], s[1]);
    s[0] = Round(t, s[0] ^ m0);
  }
  void Absorb(const u8* in) { Update(Load(in), Load(in + 16)); }
  void Init(const u8* key, const u8* nonce) {
    const Blk k = Load(key), n = Load(nonce), c0 = Load(kC0), c1 = Load(kC1);
    s[0] = k ^ n;
    s[1] = c1;
    s[2] = c0;
    s[3] = c1;
    s[4] = k ^ n;
    s[5] = k ^ c0;
    s[6] = k ^ c1;
    s[7] = k ^ c0;
    // Ten updates with nonce and key as the message mix both through the state before any data
    // enters or keystream leaves.
    for (int i = 0; i < 10; ++i) Update(n, k);
  }
  // Leaves the state unchanged, so an Absorb must come between two calls or the same 32 bytes come
  // out again.
  void Keystream(u8 z[32]) const {
    Store(s[6] ^ s[1] ^ (s[2] & s[3]), z);
    Store(s[2] ^ s[5] ^ (s[6] & s[7]), z + 16);
  }
  void Tag(u64 ad_len, u64 msg_len, u8 tag[16]) {
    // Taken once, because the updates below change s[2] while all seven must absorb the same
    // block.
    const Blk t = s[2] ^ Lengths(ad_len, msg_len);
    for (int i = 0; i < 7; ++i) Update(t, t);
    Store(s[0] ^ s[1] ^ s[2] ^ s[3] ^ s[4] ^ s[5] ^ s[6], tag);
  }
};

struct State256 {
  static constexpr size_t kKey = 32, kNonce = 32, kRate = 16;
  Blk s[6];
  void Update(const Blk& m) {
    // Same descending order as in State128L: s[5] is overwritten first but s[0] still needs its
    // old value.
    const Blk t = s[5];
    s[5] = Round(s[4], s[5]);
    s[4] = Round(s[3], s[4]);
    s[3] = Round(s[2], s[3]);
    s[2] = Round(s[1], s[2]);
    s[1] = Round(s[0], s[1]);
    s[0] = Round(t, s[0] ^ m);
  }
  void Absorb(const u8* in) { Update(Load(in)); }
  void Init(const u8* key, const u8* nonce) {
    const Blk k0 = Load(key), k1 = Load(key + 16), n0 = Load(nonce), n1 = Load(nonce + 16);
    const Blk c0 = Load(kC0), c1 = Load(kC1);
    s[0] = k0 ^ n0;
    s[1] = k1 ^ n1;
    s[2] = c1;
    s[3] = c0;
    s[4] = k0 ^ c0;
    s[5] = k1 ^ c1;
    // Sixteen updates in all, feeding both key halves bare and then masked with the nonce halves.
    for (int i = 0; i < 4; ++i) {
      Update(k0);
      Update(k1);
      Update(k0 ^ n0);
      Update(k1 ^ n1);
    }
  }
  void Keystream(u8 z[16]) const { Store(s[1] ^ s[4] ^ s[5] ^ (s[2] & s[3]), z); }
  void Tag(u64 ad_len, u64 msg_len, u8 tag[16]) {
    const Blk t = s[3] ^ Lengths(ad_len, msg_len);
    for (int i = 0; i < 7; ++i) Update(t);
    Store(s[0] ^ s[1] ^ s[2] ^ s[3] ^ s[4] ^ s[5], tag);
  }
};

template <class State>
class Aegis final : public AeadWithAd {
 public:
  // Copies kKey bytes without looking at the span's length, so the caller must have checked it.
  explicit Aegis(std::span<const u8> key) { std::memcpy(key_, key.data(), State::kKey); }
  ~Aegis() override { OPENSSL_cleanse(key_, sizeof(key_)); }
  size_t NonceSize() const override { return State::kNonce; }

  // Writes the ciphertext and then the 16-byte tag, so `out` needs plain.size() + 16 bytes. An
  // empty message skips the loop and yields the tag alone.
  void SealAd(const u8* nonce, std::span<const u8> ad, std::span<const std::byte> plain, std::byte* out) override {
    State st;
    Start(st, nonce, ad);
    const u8* in = U8(plain.data());
    u8* o = U8(out);
    u8 z[State::kRate], block[State::kRate];
    for (size_t at = 0; at < plain.size(); at += State::kRate) {
      // With a rate of 32, a 40-byte message gives n = 32 and then n = 8.
      const size_t n = std::min(State::kRate, plain.size() - at);
      std::memset(block, 0, sizeof(block));
      // The input is copied before any output is written, so `out` may be the same buffer as
      // `plain`.
      std::memcpy(block, in + at, n);
      // Keystream has to come from the state before this block is absorbed, since OpenAd must
      // produce it without knowing the plaintext yet.
      st.Keystream(z);
      st.Absorb(block);
      for (size_t i = 0; i < n; ++i) o[at + i] = block[i] ^ z[i];
    }
    st.Tag(ad.size(), plain.size(), o + plain.size());
    OPENSSL_cleanse(&st, sizeof(st));
  }

  bool OpenAd(const u8* nonce, std::span<const u8> ad, std::span<const std::byte> sealed, std::byte* out) override {
    if (sealed.size() < kTagSize) return false;
    const size_t len = sealed.size() - kTagSize;
    u8 tag[16], want[16];
    std::memcpy(tag, sealed.data() + len, 16);
    State st;
    Start(st, nonce, ad);
    const u8* in = U8(sealed.data());
    u8* o = U8(out);
    u8 z[State::kRate], block[State::kRate];
    for (size_t at = 0; at < len; at += State::kRate) {
      const size_t n = std::min(State::kRate, len - at);
      st.Keystream(z);
      // The plaintext of a last partial block is absorbed zero-padded.
      std::memset(block, 0, sizeof(block));
      for (size_t i = 0; i < n; ++i) block[i] = in[at + i] ^ z[i];
      st.Absorb(block);
      std::memcpy(o + at, block, n);
    }
    st.Tag(ad.size(), len, want);
    OPENSSL_cleanse(&st, sizeof(st));
    // Compared in constant time, so the timing does not tell how many tag bytes matched.
    if (CRYPTO_memcmp(tag, want, 16) != 0) {
      // Plaintext was written to `out` before the tag could be checked, so it is wiped on a
      // mismatch.
      OPENSSL_cleanse(out, len);
      return false;
    }
    return true;
  }

 private:
  // Shared by both directions so that they reach the same state. The last piece of associated data
  // is zero-padded; its true length counts only through Tag.
  void Start(State& st, const u8* nonce, std::span<const u8> ad) {
    st.Init(key_, nonce);
    u8 block[State::kRate];
    for (size_t at = 0; at < ad.size(); at += State::kRate) {
      const size_t n = std::min(State::kRate, ad.size() - at);
      std::memset(block, 0, sizeof(block));
      std::memcpy(block, ad.data() + at, n);
      st.Absorb(block);
    }
  }

  u8 key_[State::kKey];
};

}  // namespace

Result<AeadWithAdPtr> NewAEGIS128L(std::span<const u8> key) {
  if (key.size() != State128L::kKey) return Fail(KeySizeError(State128L::kKey));
  return AeadWithAdPtr(std::make_unique<Aegis<State128L>>(key));
}

Result<AeadWithAdPtr> NewAEGIS256(std::span<const u8> key) {
  if (key.size() != State256::kKey) return Fail(KeySizeError(State256::kKey));
  return AeadWithAdPtr(std::make_unique<Aegis<State256>>(key));
}

}  // namespace harlix::transport::shadowsocks::shadowaead
