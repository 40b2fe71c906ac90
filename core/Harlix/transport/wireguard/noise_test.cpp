/*
 * Pins the primitives to fixed hexadecimal results, then plays both sides of the handshake against
 * each other. The fixed results matter because two sides running the same code would still agree
 * if a primitive were wrong in both. The handshake calls depend on one another: each
 * HandshakeState filled while one message is built or read is needed for the next, so the order is
 * create initiation, consume it, create response, consume that. Static keys there are fresh on
 * every run, so the two sides are compared with each other and not with constants.
 */
#include "Harlix/transport/wireguard/noise.h"

#include <gtest/gtest.h>

#include <cstring>

namespace harlix::transport::wireguard {
namespace {

// Feeds KeyToHex, which takes exactly 32 bytes, one chunk at a time. A 30-byte message makes one
// chunk with n = 30, and 60 of the 64 digits are kept, which cuts off the bytes of k that the
// chunk did not fill.
std::string ToHex(std::span<const std::uint8_t> b) {
  Key k{};
  std::string s;
  for (size_t i = 0; i < b.size(); i += 32) {
    size_t n = std::min<size_t>(32, b.size() - i);
    std::memcpy(k.data(), b.data() + i, n);
    s += KeyToHex(k).substr(0, 2 * n);
  }
  return s;
}
// The span borrows the characters, so the text must outlive its use; string literals do.
Bytes S(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
// Dereferences without a check: the text must be 64 valid digits.
Key K(std::string_view hex) { return *KeyFromHex(hex); }

// Bytes 0 to 31 in order, all different, so a swapped or skipped byte changes the result.
Key Counting() {
  Key k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Reference values from RFC 7693 and RFC 7748, and from Python's hashlib,
// hmac and the cryptography package for the keyed and chained forms.
TEST(Noise, PrimitivesMatchReferenceValues) {
  EXPECT_EQ(KeyToHex(Hash({S("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(KeyToHex(InitialNoise().chaining_key), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  Key k = Counting();
  EXPECT_EQ(ToHex(Mac(k, S("hello wireguard"))), "d7ced850c9c0917a705fad04539c3a01");
  EXPECT_EQ(KeyToHex(Hmac(k, {S("in"), S("put")})), "bbe722d569a4845b94c23b9ae71c3dc04877099c376a541d26f313ca7348fd3a");
  auto t = Kdf(k, S("input"), 3);
  EXPECT_EQ(KeyToHex(t[0]), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(KeyToHex(t[1]), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(KeyToHex(t[2]), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");

  Key alice = K("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(KeyToHex(PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = Dh(alice, K("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(KeyToHex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives an all-zero secret, which is refused.
  EXPECT_FALSE(Dh(alice, Key{}));
}

TEST(Noise, AeadUsesTheCounterNonceAndRejectsTampering) {
  Key k = Counting();
  std::vector<std::uint8_t> out(14 + kTagLen);
  // Eight different counter bytes make the byte order visible: the nonce is four zeros, then 08 07
  // 06 05 04 03 02 01.
  Seal(k, 0x0102030405060708ULL, S("wireguard data"), S("aad"), out.data());
  EXPECT_EQ(ToHex(out), "8720df81cc4c8b6a008b4ead0719447b0749be73449d1b6bfe25be95846a");
  std::vector<std::uint8_t> plain(14);
  EXPECT_TRUE(Open(k, 0x0102030405060708ULL, out, S("aad"), plain.data()));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "wireguard data");
  EXPECT_FALSE(Open(k, 0x0102030405060709ULL, out, S("aad"), plain.data()));
  EXPECT_FALSE(Open(k, 0x0102030405060708ULL, out, S("aae"), plain.data()));
  // Alters the message for good, so the checks that need it intact come before this.
  out[3] ^= 1;
  EXPECT_FALSE(Open(k, 0x0102030405060708ULL, out, S("aad"), plain.data()));
  // Fifteen bytes cannot hold a 16-byte tag, and the unsigned size minus 16 would wrap around.
  EXPECT_FALSE(Open(k, 0, Bytes(out.data(), 15), {}, plain.data()));

  std::array<std::uint8_t, 24> nonce{};
  // XChaCha20 derives a subkey from the first 16 nonce bytes and uses the last 8 directly; byte 23
  // is in the second group.
  nonce[23] = 9;
  std::vector<std::uint8_t> sealed(16 + kTagLen), opened(16);
  XSeal(k, nonce, Bytes(k.data(), 16), S("mac1"), sealed.data());
  EXPECT_TRUE(XOpen(k, nonce, sealed, S("mac1"), opened.data()));
  EXPECT_TRUE(std::equal(opened.begin(), opened.end(), k.begin()));
  EXPECT_FALSE(XOpen(k, nonce, sealed, S("mac2"), opened.data()));
}

TEST(Noise, HandshakeGivesBothSidesMatchingKeys) {
  StaticIdentity i{.private_key = GeneratePrivateKey()}, r{.private_key = GeneratePrivateKey()};
  i.public_key = PublicKey(i.private_key);
  r.public_key = PublicKey(r.private_key);
  struct Case {
    Key psk_i, psk_r;
    bool match;
  } cases[] = {{Key{}, Key{}, true}, {Counting(), Counting(), true}, {Counting(), Key{}, false}};
  for (const Case& c : cases) {
    std::array<std::uint8_t, kInitiationSize> init;
    HandshakeState hi;
    ASSERT_TRUE(CreateInitiation(i, r.public_key, Tai64nNow(), 7, init, hi));
    EXPECT_EQ(init[0], kTypeInitiation);
    EXPECT_EQ(Load32(init.data() + 4), 7u);
    auto got = ConsumeInitiation(r, init);
    // Expected even in the row with differing pre-shared keys, as none has been used yet.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->initiator_static, i.public_key);
    EXPECT_EQ(got->state.remote_index, 7u);
    std::array<std::uint8_t, kResponseSize> resp;
    auto rkeys = CreateResponse(got->state, i.public_key, c.psk_r, 9, resp);
    ASSERT_TRUE(rkeys);
    EXPECT_EQ(Load32(resp.data() + 8), 7u);
    auto ikeys = ConsumeResponse(i, c.psk_i, hi, resp);
    // The responder already holds keys by now; a pre-shared key mismatch first shows when the
    // initiator opens the response.
    ASSERT_EQ(ikeys.has_value(), c.match);
    if (!c.match) continue;
    EXPECT_EQ(hi.remote_index, 9u);
    // The directions cross: what one side sends with, the other receives with.
    EXPECT_EQ(ikeys->send, rkeys->recv);
    EXPECT_EQ(ikeys->recv, rkeys->send);
    EXPECT_NE(ikeys->send, ikeys->recv);
  }
  // An initiation for another responder, or with a flipped bit, does not decrypt.
  std::array<std::uint8_t, kInitiationSize> init;
  HandshakeState hi;
  ASSERT_TRUE(CreateInitiation(i, r.public_key, Tai64nNow(), 1, init, hi));
  EXPECT_FALSE(ConsumeInitiation(i, init));
  // Byte 60 falls in the encrypted static key, which occupies bytes 40 to 87 of an initiation.
  init[60] ^= 0x80;
  EXPECT_FALSE(ConsumeInitiation(r, init));
}

TEST(Noise, TimestampsGrowAndKeysRoundTripThroughHex) {
  auto a = Tai64nNow();
  // A TAI64 label is 2^62 plus the seconds, stored big-endian, so its first byte is 0x40.
  EXPECT_EQ(a[0], 0x40);
  // Within the clock's granularity the next timestamp is still later.
  auto b = NextTimestamp(a), c = NextTimestamp(b);
  // Arrays compare byte by byte from the front, which for big-endian timestamps is order in time.
  EXPECT_GT(b, a);
  EXPECT_GT(c, b);
  Timestamp carry{};
  carry.fill(0);
  carry[11] = 0xff;
  carry[0] = 0x7f;  // far in the future: only the increment can pass it
  // Adding one to the final bytes 00 ff must carry and give 01 00.
  auto d = NextTimestamp(carry);
  EXPECT_EQ(d[11], 0);
  EXPECT_EQ(d[10], 1);
  Key k = Counting();
  EXPECT_EQ(KeyFromHex(KeyToHex(k)), k);
  Key ones;
  ones.fill(0xff);
  // Upper-case digits are read too, although KeyToHex writes lower case.
  EXPECT_EQ(KeyFromHex(std::string(64, 'F')), ones);
  EXPECT_FALSE(KeyFromHex("00"));
  EXPECT_FALSE(KeyFromHex(std::string(63, '0') + "g"));
}

}  // namespace
}  // namespace harlix::transport::wireguard
