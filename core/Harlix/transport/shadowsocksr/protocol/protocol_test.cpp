// The protocol plug-ins checked the way a server reads them: the registry
// and its overheads, the user a protocol-param names, the padding block,
// the frames of auth_sha1_v4 and auth_aes128 (lengths, tags, sizes), the
// datagram tags, the auth_chain padding rules, and what a malformed or
// altered reply does to the stream (it ends; raw bytes never pass).
#include "Harlix/transport/shadowsocksr/protocol/protocol.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/core/cipher.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/shadowsocksr/protocol/auth_chain.h"
#include "Harlix/transport/shadowsocksr/protocol/shared.h"

namespace harlix::transport::shadowsocksr::protocol {
namespace {

namespace tl = tools;
using harlix::testing::RunTask;
using shadowsocks::testing::RecordConn;

const Bytes kKey = shadowsocks::core::Kdf("loopback", 16);
const Bytes kIv(16, 0x11);
const Bytes kIPv4Addr = {0x01, 127, 0, 0, 1, 0x00, 0x50};  // 127.0.0.1:80

// The bytes repeat only every 256 positions, and 8100 is no multiple of 256, so frames joined in
// the wrong order do not match the original.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + 3);
  return b;
}

PluginPtr Pick(std::string_view name, std::string param = "", int overhead = 0) {
  auto p = PickProtocol(name, Base{kKey, overhead, std::move(param)});
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Builds the key of a frame tag: the user key followed by the frame counter in little-endian
// order.
Bytes Key32(View user_key, std::uint32_t n) {
  Bytes k(user_key.begin(), user_key.end());
  tl::PutLE32(k, n);
  return k;
}

// The data frames of auth_aes128 as a server reads them: each length and
// body tag checked with the user key and the frame counter from `id`.
std::vector<Bytes> AesFrames(View in, View user_key, bool sha1, std::uint32_t id) {
  const auto h = sha1 ? tl::HmacSHA1 : tl::HmacMD5;
  std::vector<Bytes> out;
  size_t at = 0;
  while (at < in.size()) {
    const std::uint8_t* p = in.data() + at;
    // The counter moves on with each frame, so a lost, repeated or reordered frame fails its tag
    // check here.
    const Bytes k = Key32(user_key, id++);
    // This tag covers just the two length bytes, which lets a reader check the length before the
    // rest of the frame has come in.
    const Bytes len_tag = h(k, View(p, 2));
    EXPECT_EQ(Bytes(p + 2, p + 4), Bytes(len_tag.begin(), len_tag.begin() + 2));
    const size_t len = tl::LE16(p);
    const Bytes tag = h(k, View(p, len - 4));
    EXPECT_EQ(Bytes(p + len - 4, p + len), Bytes(tag.begin(), tag.begin() + 4));
    // The padding count includes its own header. The long form is little-endian here, unlike the
    // big-endian one of auth_sha1_v4.
    const size_t start = p[4] == 0xFF ? 4 + tl::LE16(p + 5) : 4 + p[4];
    out.emplace_back(p + start, p + len - 4);
    at += len;
  }
  return out;
}

// A server's auth_aes128 frame carrying `data` with counter `id`.
Bytes ServerAesFrame(View data, View user_key, std::uint32_t id, int pad = 3) {
  Bytes f;
  // Five payload bytes with the default padding of 3 make 5 + 3 + 9 = 17. The 9 is length 2,
  // length tag 2, padding header 1 and body tag 4.
  tl::PutLE16(f, std::uint16_t(data.size() + static_cast<size_t>(pad) + (pad < 128 ? 9 : 11)));
  const Bytes k = Key32(user_key, id);
  // At this point f holds nothing but the length, so the whole buffer is the right input; the same
  // holds for the body tag below, once padding and data are in.
  const Bytes lt = tl::HmacMD5(k, f);
  f.insert(f.end(), lt.begin(), lt.begin() + 2);
  PackRandData(f, pad, false);
  tl::Append(f, data);
  const Bytes t = tl::HmacMD5(k, f);
  f.insert(f.end(), t.begin(), t.begin() + 4);
  return f;
}

// Each case starts from an overhead of 5, so the expected value is 5 plus the registered one, such
// as 5 + 9 = 14 for auth_aes128_md5.
TEST(SsrProtocol, RegistryAddsItsOverheadAndRefusesUnknownNames) {
  const struct {
    const char* name;
    int overhead;
  } cases[] = {{"origin", 5},       {"auth_sha1_v4", 12}, {"auth_aes128_md5", 14}, {"auth_aes128_sha1", 14},
               {"auth_chain_a", 9}, {"auth_chain_b", 9}};
  for (const auto& c : cases) EXPECT_EQ(Pick(c.name, "", 5)->GetBase().Overhead, c.overhead) << c.name;
  auto bad = PickProtocol("auth_chain_z", Base{kKey, 0, ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "protocol auth_chain_z not supported");
  // A null stream is how origin tells StreamConn to leave the connection unwrapped.
  EXPECT_EQ(Pick("origin")->NewStream(kIv), nullptr);
}

// The stored count includes the header: 127 becomes 128 in one byte, while 128 needs the 0xFF
// marker and becomes 128 + 3 = 131 in two bytes. The last two cases differ in byte order only.
TEST(SsrProtocol, PaddingBlockHasBothForms) {
  const struct {
    int r;
    bool big;
    Bytes head;
  } cases[] = {{0, false, {1}}, {127, false, {128}}, {128, false, {0xFF, 131, 0}}, {128, true, {0xFF, 0, 131}}};
  for (const auto& c : cases) {
    Bytes out;
    PackRandData(out, c.r, c.big);
    EXPECT_EQ(out.size(), c.head.size() + static_cast<size_t>(c.r)) << c.r;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head) << c.r;
  }
}

TEST(SsrProtocol, ProtocolParamNamesTheUserOfDatagrams) {
  // A datagram ends with the user id and the tag keyed with the user key.
  const Bytes md5_key = tl::MD5Sum(tl::AsView(std::string_view("user-secret")));
  // 1234 is 0x04D2, hence D2 04 in little-endian order. An id that is no number, is absent or
  // exceeds 32 bits, as 99999999999 does, makes the plug-in fall back to a random id and the
  // cipher key.
  const struct {
    const char* param;
    std::optional<Bytes> user_id;  // nothing: random
    Bytes user_key;
  } cases[] = {
      {"1234:user-secret", Bytes{0xD2, 0x04, 0x00, 0x00}, md5_key},
      {"abc:user-secret", std::nullopt, kKey},
      {"", std::nullopt, kKey},
      {"99999999999:user-secret", std::nullopt, kKey},
  };
  for (const auto& c : cases) {
    auto p = Pick("auth_aes128_md5", c.param)->NewPacket();
    Bytes out;
    ASSERT_FALSE(p->EncodePacket(out, tl::AsView(std::string_view("payload"))));
    // Seven bytes of payload, four of user id and four of tag. The tag covers the first 11 bytes,
    // so the id is authenticated too.
    ASSERT_EQ(out.size(), 7u + 4 + 4) << c.param;
    if (c.user_id) {
      EXPECT_EQ(Bytes(out.begin() + 7, out.begin() + 11), *c.user_id) << c.param;
    }
    const Bytes tag = tl::HmacMD5(c.user_key, View(out.data(), 11));
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(tag.begin(), tag.begin() + 4)) << c.param;
  }
}

// Datagrams from the server carry no user id: the payload is followed directly by four tag bytes.
// Three bytes cannot even hold a tag, so they fail on length before any checksum is computed.
TEST(SsrProtocol, Aes128DatagramsFromTheServer) {
  auto p = Pick("auth_aes128_sha1")->NewPacket();
  Bytes good = {'h', 'i'};
  const Bytes tag = tl::HmacSHA1(kKey, good);
  good.insert(good.end(), tag.begin(), tag.begin() + 4);
  auto ok = p->DecodePacket(good);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(Bytes(ok->begin(), ok->end()), (Bytes{'h', 'i'}));
  Bytes short_one = {1, 2, 3};
  EXPECT_EQ(p->DecodePacket(short_one).error().Text(), "auth_aes128 decode data wrong length");
  // One flipped bit in the last tag byte is enough to turn the accepted datagram into a checksum
  // error.
  good.back() ^= 1;
  EXPECT_EQ(p->DecodePacket(good).error().Text(), "auth_aes128 decode data wrong checksum");
}

TEST(SsrProtocol, Aes128FirstPacketAndFramesAsTheServerChecksThem) {
  for (bool sha1 : {false, true}) {
    const auto h = sha1 ? tl::HmacSHA1 : tl::HmacMD5;
    const std::string salt = sha1 ? "auth_aes128_sha1" : "auth_aes128_md5";
    auto p = Pick(salt, "", 5)->NewStream(kIv);
    Bytes first;
    ASSERT_FALSE(p->Encode(first, kIPv4Addr));
    // The tags in the head are keyed with the IV followed by the key; the tag at the end of the
    // packet uses the key alone.
    Bytes mac_key = kIv;
    tl::Append(mac_key, kKey);
    // The head starts with one byte and six bytes of its tag, which puts the user id at offset 7.
    const Bytes head_tag = h(mac_key, View(first.data(), 1));
    EXPECT_EQ(Bytes(first.begin() + 1, first.begin() + 7), Bytes(head_tag.begin(), head_tag.begin() + 6));
    // The 20 bytes are the 4-byte user id and the 16-byte enciphered block, offsets 7 to 26; their
    // tag follows at 27.
    const Bytes id_tag = h(mac_key, View(first.data() + 7, 20));
    EXPECT_EQ(Bytes(first.begin() + 27, first.begin() + 31), Bytes(id_tag.begin(), id_tag.begin() + 4));
    // The enciphered block names the whole length and the padding.
    const auto aes_key = shadowsocks::core::Kdf(tl::Base64(kKey) + salt, 16);
    // Twice the block size, since OpenSSL asks for up to one block of room beyond the input when
    // it decrypts.
    std::uint8_t block[32];
    int n = 0;
    const std::uint8_t zero_iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, aes_key.data(), zero_iv);
    // The block carries no cipher padding. With padding left on, OpenSSL would hold back the last
    // block, here the only one, and nothing would be written.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, block, &n, first.data() + 11, 16);
    EVP_CIPHER_CTX_free(ctx);
    const size_t total = tl::LE16(block + 12), pad = tl::LE16(block + 14);
    ASSERT_EQ(total, first.size());
    // Padding begins at offset 31, after the head, and the address fills what remains before the
    // final four tag bytes.
    EXPECT_EQ(Bytes(first.begin() + 31 + static_cast<std::ptrdiff_t>(pad), first.end() - 4), kIPv4Addr);
    const Bytes tag = h(kKey, View(first.data(), first.size() - 4));
    EXPECT_EQ(Bytes(first.end() - 4, first.end()), Bytes(tag.begin(), tag.begin() + 4));

    // Later data: frames of 8100, 8100 and the rest, each with at most 31
    // bytes of padding, counters from 1.
    const Bytes data = Pattern(20000);
    Bytes frames;
    ASSERT_FALSE(p->Encode(frames, data));
    const auto got = AesFrames(frames, kKey, sha1, 1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), 8100u);
    EXPECT_EQ(got[2].size(), 3800u);
    Bytes joined;
    for (const auto& g : got) tl::Append(joined, g);
    EXPECT_EQ(joined, data);
    // Three frames add at most 3 * (9 + 31) = 120 bytes to the data.
    EXPECT_LE(frames.size(), 20000u + 3 * (9 + 31));

    // A write that fills a whole read gets no padding at all.
    Bytes big;
    // The 14 is the configured overhead of 5 plus the plug-in's 9. The 32754 bytes split into four
    // frames of 8100 and one of 354, and five frames without padding add exactly 5 * 9 bytes. The
    // counter goes on at 4 because the write above used 1 to 3.
    ASSERT_FALSE(p->Encode(big, Pattern(32768 - 14)));
    size_t payload = 0;
    for (const auto& g : AesFrames(big, kKey, sha1, 4)) payload += g.size();
    EXPECT_EQ(big.size(), payload + 5 * 9);
  }
}

TEST(SsrProtocol, Sha1V4FirstPacketAndFrames) {
  auto p = Pick("auth_sha1_v4")->NewStream(kIv);
  Bytes out;
  ASSERT_FALSE(p->Encode(out, kIPv4Addr));
  const size_t total = tl::BE16(out.data());
  ASSERT_EQ(total, out.size());
  // The CRC is taken over the two length bytes, the protocol name and the key, but only the length
  // is sent.
  Bytes crc_in(out.begin(), out.begin() + 2);
  tl::Append(crc_in, tl::AsView(std::string_view("auth_sha1_v4")));
  tl::Append(crc_in, kKey);
  EXPECT_EQ(tl::LE32(out.data() + 2), tl::Crc32(crc_in));
  Bytes mac_key = kIv;
  tl::Append(mac_key, kKey);
  // The HMAC covers the whole packet except its own last 10 bytes, and the address sits right
  // before it.
  const Bytes mac = tl::HmacSHA1(mac_key, View(out.data(), total - 10));
  EXPECT_EQ(Bytes(out.end() - 10, out.end()), Bytes(mac.begin(), mac.begin() + 10));
  EXPECT_EQ(Bytes(out.end() - 10 - 7, out.end() - 10), kIPv4Addr);

  // The client's frames read back by the decoder (the server's form is the same).
  Bytes frames;
  // 9000 bytes make a full frame of 8100 without padding and a second one of 900 with random
  // padding, so decoding passes through both cases.
  const Bytes data = Pattern(9000);
  ASSERT_FALSE(p->Encode(frames, data));
  // A fresh stream can decode these frames because their checksums depend on neither a counter nor
  // the IV.
  auto reader = Pick("auth_sha1_v4")->NewStream(kIv);
  Bytes plain;
  ASSERT_FALSE(reader->Decode(plain, frames));
  EXPECT_EQ(plain, data);
  EXPECT_TRUE(frames.empty());
  // Five bytes are just enough for the decoder to look at the header. The length says 16, yet the
  // CRC is checked before waiting for the rest, so the call fails instead of asking for more.
  Bytes bad = {0x00, 0x10, 0x00, 0x00, 0x00};
  EXPECT_EQ(reader->Decode(plain, bad).Text(), "auth_sha1_v4 decode data wrong crc32");
}

TEST(SsrProtocol, StreamDeliversAFrameSplitOverThreeReads) {
  // 14 bytes of text with 200 of padding give 14 + 200 + 11 = 225 bytes. Pieces of 225 / 3 + 1 =
  // 76 arrive as 76, 76 and 73, so one Read has to go to the carrier three times before it has
  // payload.
  const Bytes frame = ServerAesFrame(tl::AsView(std::string_view("server says hi")), kKey, 1, 200);
  const std::string wire(frame.begin(), frame.end());
  auto rec = std::make_shared<RecordConn>(wire, frame.size() / 3 + 1);
  Conn c(rec, Pick("auth_aes128_md5")->NewStream(kIv));
  std::vector<std::byte> buf(64);
  auto n = RunTask(c.Read(buf));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "server says hi");
  EXPECT_EQ(rec->Reads(), 3);
}

TEST(SsrProtocol, MalformedReplyEndsTheStreamForGood) {
  const Bytes good = ServerAesFrame(tl::AsView(std::string_view("first")), kKey, 1);
  Bytes wrong_length;
  // A length of 6 is too short for a frame, but it gets a valid tag below, so the length check and
  // not the tag check has to catch it.
  tl::PutLE16(wrong_length, 6);
  // Counter 2, because the good frame before it on the same stream used 1.
  const Bytes lt = tl::HmacMD5(Key32(kKey, 2), wrong_length);
  wrong_length.insert(wrong_length.end(), lt.begin(), lt.begin() + 2);
  tl::Append(wrong_length, tl::AsView(std::string_view("plain text that must not leak")));
  Bytes altered = ServerAesFrame(tl::AsView(std::string_view("second")), kKey, 2);
  // Only the body tag is damaged; length, length tag and contents remain valid.
  altered[altered.size() - 1] ^= 1;
  const struct {
    const char* name;
    Bytes tail;
    std::string error;
  } cases[] = {
      {"length 6", wrong_length, "auth_aes128 decode data wrong length"},
      {"altered tag", altered, "auth_aes128 decode data wrong checksum"},
  };
  for (const auto& c : cases) {
    Bytes wire = good;
    tl::Append(wire, c.tail);
    // Reads are as long as the good frame, so the first one delivers that frame alone and the bad
    // bytes come with a later read.
    auto rec = std::make_shared<RecordConn>(std::string(wire.begin(), wire.end()), good.size());
    Conn conn(rec, Pick("auth_aes128_md5")->NewStream(kIv));
    std::vector<std::byte> buf(64);
    auto first = RunTask(conn.Read(buf));
    ASSERT_TRUE(first.has_value()) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *first), "first");
    // The second round shows that the error is kept: the stream gives the same answer again rather
    // than trying to resume.
    for (int i = 0; i < 2; ++i) {
      auto r = RunTask(conn.Read(buf));
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
}

// Consecutive ids differ by one until the limit 0xFF000000 is passed. The limit itself still
// counts on to 0xFF000001; from there the next call draws a new start of at most 0x1000000.
TEST(SsrProtocol, NextDrawsNewIdsOnceTheyRunOut) {
  AuthData data;
  const AuthIds first = data.Next();
  EXPECT_LE(first.connection_id, 0x1000000u);
  EXPECT_EQ(data.Next().connection_id, first.connection_id + 1);
  AuthIds late = first;
  late.connection_id = 0xFF000001;
  data.Set(late);
  const AuthIds fresh = data.Next();
  EXPECT_LE(fresh.connection_id, 0x1000000u);
  AuthIds edge = first;
  edge.connection_id = 0xFF000000;
  data.Set(edge);
  EXPECT_EQ(data.Next().connection_id, 0xFF000001u);
}

TEST(SsrProtocol, FirstPacketTakesTheAddressAndUpToThirtyOneBytes) {
  // Bounds are the address length and that length plus 31. The IPv4 form takes 7 bytes, giving 7
  // to 38. The name form takes type, length byte, 10 characters and 2 port bytes, so 14 to 45.
  // Data shorter than an address is taken whole.
  const struct {
    Bytes data;
    size_t low, high;
  } cases[] = {
      {[] {
         Bytes b = kIPv4Addr;
         tl::Append(b, Pattern(100));
         return b;
       }(),
       7, 38},
      {[] {
         Bytes b = {0x03, 10};
         tl::Append(b, Pattern(200));
         return b;
       }(),
       14, 45},
      {Bytes{0x01}, 1, 1},
  };
  for (const auto& c : cases) {
    // The length is random, so one draw would say little about the bounds.
    for (int i = 0; i < 50; ++i) {
      const size_t n = FirstPacketLength(c.data);
      EXPECT_GE(n, c.low);
      EXPECT_LE(n, c.high);
    }
  }
}

TEST(SsrChain, XorShiftFollowsItsRecurrence) {
  tl::XorShift128Plus g;
  Bytes seed(16, 0);
  seed[0] = 1;
  seed[8] = 2;
  g.InitFromBin(seed);
  // With state 1 and 2: 1 ^ (1 << 23) is 0x800001. Mixing in 2 and 0x800001 >> 17 = 0x40 gives
  // 0x800043, and adding the second word, 2, gives 0x800045.
  EXPECT_EQ(g.Next(), 0x800045u);
  // The length replaces the first two bytes before seeding, four results
  // are dropped.
  tl::XorShift128Plus a, b;
  // The length goes in with its low byte first, so 0x0201 becomes the bytes 01 02 set by hand
  // below.
  a.InitFromBinAndLength(seed, 0x0201);
  Bytes replaced = seed;
  replaced[0] = 0x01;
  replaced[1] = 0x02;
  b.InitFromBin(replaced);
  for (int i = 0; i < 4; ++i) b.Next();
  EXPECT_EQ(a.Next(), b.Next());
}

TEST(SsrChain, PaddingLengthRules) {
  const Bytes tag = tl::MD5Sum(tl::AsView(std::string_view("tag")));
  tl::XorShift128Plus g, ref;
  EXPECT_EQ(ChainAPadLength(1441, tag, g), 0);
  // The reference generator is seeded anew before each comparison, because drawing a number moves
  // its state on.
  ref.InitFromBinAndLength(tag, 1440);
  // 1440 is the largest size that still gets padding, at most 30 bytes; a size of 100 can get up
  // to 1020.
  EXPECT_EQ(ChainAPadLength(1440, tag, g), static_cast<int>(ref.Next() % 31));
  ref.InitFromBinAndLength(tag, 100);
  EXPECT_EQ(ChainAPadLength(100, tag, g), static_cast<int>(ref.Next() % 1021));

  // With the sizes 100, 500, 900, 1300 and overhead 4 a 200-byte frame
  // searches from index 1: 296, 696 or 1096 bytes of padding, or the
  // second list's choice.
  const ChainSizes sizes{{100, 500, 900, 1300}, {1440}};
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    const Bytes t = tl::MD5Sum(Bytes{std::uint8_t(i)});
    seen.insert(ChainBPadLength(200, t, g, sizes, 4));
  }
  // Comparing whole sets shows both that no other padding occurs and that, over 200 tags, each of
  // the four choices is reached.
  EXPECT_EQ(seen, (std::set<int>{296, 696, 1096, 1236}));
  EXPECT_EQ(ChainBPadLength(1440, tag, g, sizes, 4), 0);
}

// The lists are built from the key alone and must come out the same every time, since both ends
// need them to agree on padding without sending its length.
TEST(SsrChain, SizeListsDependOnlyOnTheKey) {
  const ChainSizes a = ChainDataSizes(kKey), b = ChainDataSizes(kKey);
  EXPECT_EQ(a.first, b.first);
  EXPECT_GE(a.first.size(), 4u);
  EXPECT_LE(a.first.size(), 11u);
  EXPECT_GE(a.second.size(), 8u);
  EXPECT_LE(a.second.size(), 23u);
  EXPECT_TRUE(std::is_sorted(a.second.begin(), a.second.end()));
  for (int v : a.first) EXPECT_LT(v, 1440);
}

TEST(SsrChain, FirstPacketAndFirstFrameAsTheServerReadsThem) {
  for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
    // Only auth_chain_b uses the size lists, so the padding rule below is chosen by this flag.
    const bool b = std::string_view(name) == "auth_chain_b";
    auto plugin = Pick(name, "77:chain-secret", 5);
    auto p = plugin->NewStream(kIv);
    Bytes out;
    ASSERT_FALSE(p->Encode(out, kIPv4Addr));
    // The key text itself serves as the user key here, where auth_aes128_md5 hashes it first.
    const Bytes user_key = {'c', 'h', 'a', 'i', 'n', '-', 's', 'e', 'c', 'r', 'e', 't'};
    Bytes mac_key = kIv;
    tl::Append(mac_key, kKey);
    // One 16-byte hash serves several fields: bytes 0 to 7 are sent as a tag, 8 to 11 mask the
    // user id and 14 to 15 mask the length of the first frame.
    const Bytes client_hash = tl::HmacMD5(mac_key, View(out.data(), 4));
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 12), Bytes(client_hash.begin(), client_hash.begin() + 8));
    EXPECT_EQ(tl::LE32(out.data() + 12) ^ tl::LE32(client_hash.data() + 8), 77u) << name;
    // The first frame: the masked length, the data at its place in the
    // padding, enciphered with RC4 keyed from the first tag, and its tag.
    const std::uint8_t* f = out.data() + 36;
    const int d = tl::LE16(f) ^ tl::LE16(client_hash.data() + 14);
    ASSERT_EQ(d, 7) << name;
    tl::XorShift128Plus g;
    // The overhead of 9 is the configured 5 plus the plug-in's 4, and it has to match the value
    // the sender used or the padding lengths differ.
    const int r = b ? ChainBPadLength(d, client_hash, g, ChainDataSizes(kKey), 9) : ChainAPadLength(d, client_hash, g);
    // The start position comes from the same generator as the padding length, so it must be drawn
    // second. Without padding nothing is drawn and the data starts right after the length.
    const int start = r > 0 ? RandStartPos(r, g) : 0;
    ASSERT_EQ(out.size(), 36u + 2 + static_cast<size_t>(d + r) + 2) << name;
    tl::RC4 rc4;
    rc4.SetKey(shadowsocks::core::Kdf(tl::Base64(user_key) + tl::Base64(client_hash), 16));
    Bytes plain(f + 2 + start, f + 2 + start + d);
    rc4.XOR(plain.data(), plain);
    EXPECT_EQ(plain, kIPv4Addr) << name;
    // The frame tag is keyed with the user key and counter 1, and covers the masked length, the
    // padding and the enciphered data; two bytes of it are sent.
    const Bytes tag = tl::HmacMD5(Key32(user_key, 1), View(f, 2 + static_cast<size_t>(d + r)));
    EXPECT_EQ(Bytes(out.end() - 2, out.end()), Bytes(tag.begin(), tag.begin() + 2)) << name;
  }
}

TEST(SsrChain, ProtocolParamNamesTheUserOfDatagrams) {
  const Bytes raw_key = {'r', 'a', 'w'};
  // An id without a key after the colon is treated like an invalid id: the random id and the
  // cipher key are used instead.
  const struct {
    const char* param;
    std::optional<std::uint32_t> user_id;  // nothing: random
    Bytes user_key;
  } cases[] = {
      {"12:raw", 12u, raw_key},  // the key text itself, not hashed
      {"12:", std::nullopt, kKey},
      {"x:raw", std::nullopt, kKey},
  };
  for (const auto& c : cases) {
    auto p = Pick("auth_chain_b", c.param)->NewPacket();
    Bytes out;
    ASSERT_FALSE(p->EncodePacket(out, tl::AsView(std::string_view("payload"))));
    const size_t n = out.size();
    // The 8-byte tail is 3 bytes that seed this hash, 4 of masked user id and 1 of tag. The hash
    // uses the cipher key, so the user id can be unmasked before the user is known.
    const Bytes tag = tl::HmacMD5(kKey, View(out.data() + n - 8, 3));
    if (c.user_id) {
      EXPECT_EQ(tl::LE32(out.data() + n - 5) ^ tl::LE32(tag.data()), *c.user_id) << c.param;
    }
    // The single tag byte covers everything before it and is keyed with the user key, not the
    // cipher key.
    EXPECT_EQ(out.back(), tl::HmacMD5(c.user_key, View(out.data(), n - 1))[0]) << c.param;
    // Padding and payload before the 8-byte tail, the payload enciphered.
    tl::XorShift128Plus g;
    g.InitFromBin(tag);
    // The padding length is not sent; it follows from the hash, at most 126 bytes, and the total
    // is 7 + pad + 8.
    const size_t pad = g.Next() % 127;
    ASSERT_EQ(n, 7 + pad + 8) << c.param;
    tl::RC4 rc4;
    rc4.SetKey(shadowsocks::core::Kdf(tl::Base64(c.user_key) + tl::Base64(tag), 16));
    // The enciphered payload sits at the front of the datagram, with the padding behind it.
    Bytes plain(out.begin(), out.begin() + 7);
    rc4.XOR(plain.data(), plain);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "payload") << c.param;
  }
}

TEST(SsrChain, ReplyErrorsEndTheStream) {
  for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
    auto p = Pick(name)->NewStream(kIv);
    Bytes first;
    // The first packet has to be encoded before anything is decoded, because it sets the hash that
    // unmasks the server's first length.
    ASSERT_FALSE(p->Encode(first, kIPv4Addr));
    ASSERT_GE(first.size(), 36u);
    // The server's first tag comes from bytes 12 to 31 of the first packet.
    const Bytes server_hash = tl::HmacMD5(kKey, View(first.data() + 12, 20));
    EXPECT_EQ(Bytes(first.begin() + 32, first.begin() + 36), Bytes(server_hash.begin(), server_hash.begin() + 4));
    Bytes too_long;
    // Masking 5000 in advance makes the decoder unmask exactly 5000, a length it must refuse at
    // once instead of waiting for that many bytes.
    tl::PutLE16(too_long, std::uint16_t(5000 ^ tl::LE16(server_hash.data() + 14)));
    too_long.resize(40, 0);
    Bytes out;
    EXPECT_EQ(p->Decode(out, too_long).Text(), "auth_chain decode data wrong length") << name;
    // These bytes are too few to be judged afresh, so the repeated error can only be the stored
    // one.
    Bytes later = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(p->Decode(out, later).Text(), "auth_chain decode data wrong length") << name;
    EXPECT_TRUE(out.empty());
  }
  auto packet = Pick("auth_chain_a")->NewPacket();
  // Eight bytes are just the tail with no payload and fail on length. Nine pass that check and
  // fail on the checksum, which fixes the boundary between the two errors.
  Bytes eight(8, 0);
  EXPECT_EQ(packet->DecodePacket(eight).error().Text(), "auth_chain decode data wrong length");
  Bytes nine(9, 0);
  EXPECT_EQ(packet->DecodePacket(nine).error().Text(), "auth_chain decode data wrong checksum");
}

}  // namespace
}  // namespace harlix::transport::shadowsocksr::protocol
