// The AEAD chunk stream and datagrams: round trips for every AEAD kind,
// chunk boundaries, the salt's own write, short reads served from one
// chunk, the zero-length marker chunk, and what a wrong key, an altered
// byte, a zero chunk or a cut stream give.
#include "Harlix/transport/shadowsocks/shadowaead/conn.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/packet.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

using harlix::testing::RunTask;
using testing::RecordConn;

// The key size is stored next to the constructor because one constructor serves several AES key
// lengths.
struct Kind {
  const char* name;
  Result<CipherPtr> (*make)(std::span<const std::uint8_t>);
  size_t key_size;
};
// Some tests pick entries by index: 0 for a 16-byte key and salt, 4 for a 32-byte one. Reordering
// the table changes what they cover.
const Kind kKinds[] = {{"aes-128-gcm", AESGCM, 16},
                       {"aes-192-gcm", AESGCM, 24},
                       {"aes-256-gcm", AESGCM, 32},
                       {"aes-128-ccm", AESCCM, 16},
                       {"chacha20-poly1305", Chacha20Poly1305, 32},
                       {"xchacha20-poly1305", XChacha20Poly1305, 32},
                       {"chacha8-poly1305", Chacha8Poly1305, 32}};

// Dereferences the result unchecked, so key_size must be one the constructor accepts. Another
// `fill` gives another key, which the wrong-key cases rely on. The key vector is a temporary; the
// cipher holds its own copy.
CipherPtr Make(const Kind& k, std::uint8_t fill = 0x42) { return *k.make(std::vector<std::uint8_t>(k.key_size, fill)); }

// Starts 7, 138, 13 and repeats after 256 bytes, with no value twice within a period because 131
// is odd. Bytes that are shifted or swapped between chunks therefore show up in the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) & 0xff);
  return s;
}

// What a writer over `cipher` sends for the given writes.
std::shared_ptr<RecordConn> Seal(const CipherPtr& cipher, const std::vector<std::string>& writes) {
  auto rec = std::make_shared<RecordConn>();
  // Uses the default constructor argument, so the salt is recorded as a write of its own ahead of
  // the chunks.
  Conn w(rec, cipher);
  for (const auto& s : writes) {
    auto n = RunTask(w.Write(testing::Bytes(s)));
    // Write reports plaintext bytes, not the larger number that reaches the wire. A failed write
    // counts as 0 here and fails the check unless the string is empty.
    EXPECT_EQ(n.value_or(0), s.size());
  }
  return rec;
}

// Everything a reader gets until the stream ends, or the error.
Result<std::string> ReadAll(Conn& r, size_t buf_size) {
  std::string got;
  std::vector<std::byte> buf(buf_size);
  while (true) {
    auto n = RunTask(r.Read(buf));
    if (!n.has_value()) {
      // The unexpected end is ruled out by name, so that a stream cut inside a chunk is returned
      // as an error and not mistaken for a clean end. Text read before an error is dropped.
      if (n.error().Is(ErrorKind::kEOF) && !n.error().Is(errors::UnexpectedEOF())) return got;
      return Fail(n.error());
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// 100,000 bytes need several chunks, and "tail" gets one of its own because a chunk never spans
// two Write calls.
TEST(AeadConn, RoundTripsEveryKindWithLargeAndSmallReadBuffers) {
  const std::string a = Pattern(100000), b = "tail";
  for (const Kind& k : kKinds) {
    auto cipher = Make(k);
    auto rec = Seal(cipher, {a, b});
    // 65,536 is larger than any chunk, so each is opened straight into the buffer. The smaller
    // sizes go through the pending bytes: a full 16,383-byte chunk comes out as 16 reads of 1,000
    // and one of 383.
    for (size_t buf_size : {size_t(65536), size_t(1000), size_t(77)}) {
      for (size_t chunk : {size_t(1 << 20), size_t(4093)}) {
        auto in = std::make_shared<RecordConn>(rec->Written(), chunk);
        Conn r(in, cipher);
        auto got = ReadAll(r, buf_size);
        ASSERT_TRUE(got.has_value()) << k.name << ": " << got.error().Text();
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings of 100,004 bytes
        // on a mismatch.
        EXPECT_TRUE(*got == a + b) << k.name << " buf " << buf_size << " chunk " << chunk;
      }
    }
  }
}

TEST(AeadConn, ChunkBoundariesAndTheSaltInAWriteOfItsOwn) {
  auto cipher = Make(kKinds[0]);
  // What one chunk adds to its payload: the 2-byte length with its tag, and the payload's own tag.
  const size_t salt = cipher->SaltSize(), overhead = 2 + 2 * kTagSize;
  struct Case {
    size_t len;
    size_t wire;  // bytes after the salt
  };
  // 16,383 bytes fill exactly one chunk. One byte more opens a second chunk with a single byte in
  // it, so the overhead is paid twice.
  for (const Case& c : {Case{16383, 16383 + overhead}, Case{16384, 16384 + 2 * overhead}, Case{1, 1 + overhead}}) {
    auto rec = Seal(cipher, {Pattern(c.len)});
    // Stops the test before Writes()[0] is read from a list that may be empty.
    ASSERT_GE(rec->Writes().size(), 2u);
    EXPECT_EQ(rec->Writes()[0].size(), salt) << c.len;
    EXPECT_EQ(rec->Written().size(), salt + c.wire) << c.len;
  }
}

TEST(AeadConn, EmptyWriteSendsNothing) {
  auto cipher = Make(kKinds[0]);
  auto rec = std::make_shared<RecordConn>();
  Conn w(rec, cipher);
  EXPECT_EQ(RunTask(w.Write({})).value(), 0u);
  // Not even the salt goes out for an empty write; it waits for the first real data.
  EXPECT_TRUE(rec->Writes().empty());
  EXPECT_EQ(RunTask(w.Write(testing::Bytes(std::string("x")))).value(), 1u);
  EXPECT_EQ(RunTask(w.Write({})).value(), 0u);
  // One salt and one chunk with a single byte: the empty writes before and after it added nothing.
  EXPECT_EQ(rec->Written().size(), cipher->SaltSize() + 1 + 2 + 2 * kTagSize);
}

TEST(AeadConn, ZeroChunkMarkerIsTakenWholeAndTheStreamGoesOn) {
  auto cipher = Make(kKinds[0]);
  auto rec = std::make_shared<RecordConn>();
  Conn w(rec, cipher);
  ASSERT_EQ(RunTask(w.Write(testing::Bytes(std::string("first")))).value(), 5u);
  // An Error converts to true when it holds a failure, so false here means the marker was sent.
  ASSERT_FALSE(RunTask(w.WriteZeroChunk()));
  ASSERT_EQ(RunTask(w.Write(testing::Bytes(std::string("second")))).value(), 6u);
  // Read one byte at a time, so the marker's tag may sit alone in a read.
  Conn r(std::make_shared<RecordConn>(rec->Written(), 7), cipher);
  // Large enough for either text, so each successful Read returns one whole chunk.
  std::vector<std::byte> buf(64);
  auto a = RunTask(r.Read(buf));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *a), "first");
  auto marker = RunTask(r.Read(buf));
  ASSERT_FALSE(marker.has_value());
  EXPECT_EQ(marker.error(), ErrZeroChunk());
  // The same reader goes on after the failure. The marker used two nonces on the writing side, so
  // "second" opens only if the reader also took both its length and its empty payload.
  auto b = RunTask(r.Read(buf));
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *b), "second");
}

// Without Flush, "HEAD" and "body" share one 8-byte chunk. With Flush, "HEAD" leaves first in a
// 4-byte chunk together with the salt, and "body" follows in a second write.
TEST(AeadConn, PrefixTravelsInTheFirstChunkAndFlushSendsItAlone) {
  auto cipher = Make(kKinds[4]);
  for (bool flush : {false, true}) {
    auto rec = std::make_shared<RecordConn>();
    Conn w(rec, cipher, /*salt_own_write=*/false);
    const std::string head = "HEAD";
    w.SetWritePrefix(
        {reinterpret_cast<const std::byte*>(head.data()), reinterpret_cast<const std::byte*>(head.data()) + 4});
    if (flush) {
      EXPECT_FALSE(RunTask(w.Flush()));
      EXPECT_EQ(rec->Writes().size(), 1u);
    }
    // The result is not looked at here; the text the reader gets below shows whether the write
    // worked.
    RunTask(w.Write(testing::Bytes(std::string("body"))));
    EXPECT_EQ(rec->Writes().size(), flush ? 2u : 1u);  // salt shares the first write
    Conn r(std::make_shared<RecordConn>(rec->Written()), cipher);
    // The joined text is the same in both cases, as ReadAll does not show where chunks begin.
    EXPECT_EQ(ReadAll(r, 100).value(), "HEADbody");
  }
}

// The first Read pulls salt, length and payload into the buffer at once, since Fill asks for as
// much as there is room for. It returns 100 bytes and leaves 900 pending, which the other nine
// calls copy out.
TEST(AeadConn, SmallReadsOfOneChunkReadTheConnectionOnce) {
  auto cipher = Make(kKinds[0]);
  auto rec = Seal(cipher, {Pattern(1000)});
  auto in = std::make_shared<RecordConn>(rec->Written());
  Conn r(in, cipher);
  std::string got;
  std::vector<std::byte> buf(100);
  // Ten reads drain the chunk exactly. An eleventh would go to the connection for more and spoil
  // the count below.
  for (int i = 0; i < 10; ++i) {
    auto n = RunTask(r.Read(buf));
    ASSERT_EQ(n.value_or(0), 100u);
    got.append(reinterpret_cast<const char*>(buf.data()), 100);
  }
  EXPECT_EQ(in->Reads(), 1);
  EXPECT_EQ(got, Pattern(1000));
}

// A hand-built stream: salt, then the given (length field, payload) chunks.
std::string Build(const CipherPtr& cipher, const std::vector<std::pair<std::uint16_t, std::string>>& chunks) {
  // A fixed salt makes the stream the same on each run. The length field is given apart from the
  // payload, so a case can send a field that Conn's own writer would not produce.
  std::vector<std::uint8_t> salt(cipher->SaltSize(), 9);
  auto aead = *cipher->Encrypter(salt);
  std::uint8_t nonce[32] = {};
  std::string out(salt.begin(), salt.end());
  for (const auto& [len, payload] : chunks) {
    // Big-endian, as the reader expects: 0xC005 becomes C0 05. The remaining bytes are room for
    // the tag, which Seal adds in place.
    std::byte l[2 + kTagSize] = {std::byte(len >> 8), std::byte(len & 0xff)};
    aead->Seal(nonce, std::span<const std::byte>(l, 2), l);
    // Steps once after the length and once after the payload, the same order in which the reader
    // counts.
    Increment(std::span(nonce, aead->NonceSize()));
    out.append(reinterpret_cast<const char*>(l), sizeof(l));
    std::vector<std::byte> p(payload.size() + kTagSize);
    aead->Seal(nonce, testing::Bytes(payload), p.data());
    Increment(std::span(nonce, aead->NonceSize()));
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
  }
  return out;
}

TEST(AeadConn, FailuresOfTheReadingSide) {
  auto cipher = Make(kKinds[0]);
  const std::string good = Build(cipher, {{5, "hello"}});
  std::string altered = good;
  // Flips one bit in the second byte of the sealed payload. The length before it stays intact, so
  // it is the payload's Open that fails.
  altered[cipher->SaltSize() + 2 + kTagSize + 1] ^= 1;
  struct Case {
    const char* name;
    std::string stream;
    CipherPtr reader;
    std::string want_data;
    std::string want_error;
  };
  // A wrong key already fails at the length. The cut chunk loses 3 bytes of its last tag, after
  // its length was opened, and the cut salt leaves 3 bytes of 16 in the buffer; both count as an
  // unexpected end.
  const Case cases[] = {
      {"top length bits ignored", Build(cipher, {{0xC000 | 5, "hello"}}), cipher, "hello", ""},
      {"zero chunk", Build(cipher, {{0, ""}}), cipher, "", "zero chunk"},
      {"wrong key", good, Make(kKinds[0], 0x43), "", "message authentication failed"},
      {"altered payload", altered, cipher, "", "message authentication failed"},
      {"cut inside a chunk", good.substr(0, good.size() - 3), cipher, "", "unexpected EOF"},
      {"cut inside the salt", good.substr(0, 3), cipher, "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Conn r(std::make_shared<RecordConn>(c.stream), c.reader);
    auto got = ReadAll(r, 65536);
    // An empty want_error marks a case that must succeed, and want_data is compared for those
    // alone.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want_data) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.want_error) << c.name;
    }
  }
}

TEST(AeadPacket, PackUnpackEdgesAndTampering) {
  for (const Kind& k : kKinds) {
    auto cipher = Make(k);
    const size_t salt = cipher->SaltSize();
    std::vector<std::byte> buf(2048);
    const std::string text = "datagram";
    auto pkt = Pack(buf, testing::Bytes(text), *cipher);
    ASSERT_TRUE(pkt.has_value()) << k.name;
    // A datagram is salt, ciphertext and one tag, with no length field: its end is the end of the
    // packet.
    ASSERT_EQ(pkt->size(), salt + text.size() + kTagSize);
    std::vector<std::byte> out(64);
    auto plain = Unpack(out, *pkt, *cipher);
    ASSERT_TRUE(plain.has_value()) << k.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain->data()), plain->size()), text);
    // In place, into the bytes behind the salt.
    std::vector<std::byte> copy(pkt->begin(), pkt->end());
    // The output starts where the ciphertext does, so the plaintext replaces it byte for byte.
    auto inplace = Unpack(std::span(copy).subspan(salt), copy, *cipher);
    ASSERT_TRUE(inplace.has_value());
    EXPECT_EQ(inplace->size(), text.size());

    // Opens into `out`, so the packet itself stays whole for the tampering step below.
    auto wrong = Unpack(out, *pkt, *Make(k, 1));
    EXPECT_EQ(wrong.error().Text(), "message authentication failed") << k.name;
    (*pkt)[salt + 1] ^= std::byte{1};
    EXPECT_EQ(Unpack(out, *pkt, *cipher).error().Text(), "message authentication failed");

    // Packs into `buf` again; the altered `pkt` is not used from here on.
    auto empty = Pack(buf, {}, *cipher);
    ASSERT_EQ(empty->size(), salt + kTagSize);
    EXPECT_EQ(Unpack(out, *empty, *cipher)->size(), 0u);
    // Salt plus tag is the smallest packet, so one byte less is refused, as is one that ends
    // inside the salt.
    EXPECT_EQ(Unpack(out, empty->first(salt + kTagSize - 1), *cipher).error().Text(), "short packet");
    EXPECT_EQ(Unpack(out, empty->first(salt - 1), *cipher).error().Text(), "short packet");
    EXPECT_EQ(
        Pack(std::span(buf).first(salt + text.size() + kTagSize - 1), testing::Bytes(text), *cipher).error().Text(),
        "short buffer");
    // Packed anew because the earlier datagram was altered. Its 8 bytes of plaintext do not fit in
    // the 3 offered.
    auto big = Pack(buf, testing::Bytes(text), *cipher);
    EXPECT_EQ(Unpack(std::span(out).first(3), *big, *cipher).error().Text(), "short buffer");
  }
}

// Hands out one datagram together with an error, as a socket may.
class DataWithErrorConn final : public net::packet::EnhancePacketConn {
 public:
  explicit DataWithErrorConn(std::vector<std::byte> pkt) : pkt_(std::move(pkt)) {}
  // Data, a callback and a timeout come back in one result. `puts` counts how often the callback
  // runs; it captures `this`, so the connection must outlive it.
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    co_return net::packet::WaitReadResult{
        pkt_, [this] { ++puts; }, net::SocketAddr("udp", *netip::AddrPort::Parse("127.0.0.1:9")), errors::Timeout()};
  }
  // Fails outright, so a wrapper that read through this call could not deliver the datagram.
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(errors::Closed());
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const net::SocketAddr&) override { co_return b.size(); }
  Error Close() override { return {}; }
  net::SocketAddr LocalAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  int puts = 0;

 private:
  std::vector<std::byte> pkt_;
};

TEST(AeadPacket, DatagramThatCameWithAnErrorIsDeliveredFirst) {
  auto cipher = Make(kKinds[0]);
  std::vector<std::byte> buf(256);
  const std::string text = "late";
  auto pkt = Pack(buf, testing::Bytes(text), *cipher);
  auto inner = std::make_shared<DataWithErrorConn>(std::vector<std::byte>(pkt->begin(), pkt->end()));
  PacketConn pc(inner, cipher);
  auto r = harlix::testing::RunTask(pc.WaitReadFrom());
  // The data must be decrypted although the result also carries an error, and that error must
  // still reach the caller.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size()), text);
  EXPECT_TRUE(r.err.IsTimeout());
  // Checked first, because an empty callback cannot be called.
  ASSERT_TRUE(r.put);
  r.put();
  // Exactly one means the wrapper passed the callback on without having run it itself.
  EXPECT_EQ(inner->puts, 1);
}

}  // namespace
}  // namespace harlix::transport::shadowsocks::shadowaead
