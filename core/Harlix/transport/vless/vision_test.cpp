// Vision's framing, reshaping and inner-TLS filter on recorded streams: the
// padding sizes, where long writes are cut, which ServerHello allows direct
// mode, the end of framing for traffic that is not TLS, and the read-side
// errors.
#include "Harlix/transport/vless/vision.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"

namespace harlix::transport::vless {
namespace {

using shadowsocks::testing::RecordConn;

// Parsed once for the whole file. ReadErrors puts its 16 bytes in front of recorded frames, so
// what the layer expects and what the stream carries come from one value.
const common::utils::UUID kId = common::utils::UUIDMap("b831381d-6324-4d53-ad4f-8cda48b30811");

// Uses the constructor and not VisionConn::New, which refuses a connection that has no TLS beneath
// it, as a bare RecordConn has not.
std::shared_ptr<VisionConn> New(std::shared_ptr<RecordConn> rec) {
  return std::make_shared<VisionConn>(std::move(rec), nullptr, kId);
}

// `size` can lengthen the result but not cut it: six values with size 0x7f give 127 bytes, zero
// from the seventh on.
std::vector<std::byte> Bytes(std::initializer_list<int> v, size_t size = 0) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  if (out.size() < size) out.resize(size);
  return out;
}

// A frame header ends with the padding length, high byte first, so 03 20 there reads as 800.
// `header` is 21 for a first frame (16 bytes of UUID, the command, two lengths of two bytes) and 5
// for a later one.
size_t PaddingOf(const std::vector<std::byte>& frame, size_t header) {
  return (static_cast<size_t>(frame[header - 2]) << 8) | static_cast<size_t>(frame[header - 1]);
}

TEST(Vision, PaddingSizes) {
  const std::vector<std::byte> hundred(100), thousand(1000);
  // Ranges are checked over fifty rounds, since the padding size is not fixed.
  for (int i = 0; i < 50; ++i) {
    // A new connection each round: on a reused one the header would have 5 bytes, and PaddingOf
    // would read its two bytes out of the content.
    auto first = New(std::make_shared<RecordConn>())->Frame(0, hundred, true);
    const size_t p = PaddingOf(first, 21);  // the first frame carries the UUID
    // Content and padding together come to 900 to 1399 bytes (800 + 100 up to 1299 + 100), the
    // same span as the empty frame below.
    EXPECT_GE(p, 800u);
    EXPECT_LT(p, 1300u);
    EXPECT_EQ(first.size(), 21 + 100 + p);
    auto empty = New(std::make_shared<RecordConn>())->Frame(0, {}, true);
    EXPECT_GE(PaddingOf(empty, 21), 900u);
    EXPECT_LT(PaddingOf(empty, 21), 1400u);
  }
  auto v = New(std::make_shared<RecordConn>());
  auto big = v->Frame(0, thousand, true);
  // 1000 bytes of content get no padding here, although the last argument is true as in the loop
  // above.
  EXPECT_EQ(big.size(), 21u + 1000u);
  auto later = v->Frame(1, thousand, false);
  EXPECT_EQ(later.size(), 5u + 1000u);  // the UUID goes once
  EXPECT_EQ(later[0], std::byte{1});
}

TEST(Vision, LongWritesAreCutAtTheLastApplicationRecordOrEvery4096Bytes) {
  std::vector<std::byte> plain(20000, std::byte{0x41});
  auto pieces = VisionConn::Reshape(plain);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].size(), 4096u);
  // Three cuts of 4096 leave 20000 - 12288 = 7712. That rest stays whole though it is above 4096,
  // while the 11808 bytes before the third cut were still divided.
  EXPECT_EQ(pieces[3].size(), 7712u);
  std::vector<std::byte> marked = plain;
  // 17 03 03 starts a TLS application data record. The cut falls right before it, so the record
  // opens the second piece and the first grows to 5000 bytes.
  marked[5000] = std::byte{0x17};
  marked[5001] = std::byte{0x03};
  marked[5002] = std::byte{0x03};
  EXPECT_EQ(VisionConn::Reshape(marked)[0].size(), 5000u);
  EXPECT_EQ(VisionConn::Reshape(std::vector<std::byte>(8170)).size(), 1u);
}

// A ServerHello record naming TLS 1.3 (supported-versions) and `suite`.
std::vector<std::byte> ServerHello(int suite, bool tls13) {
  auto b = Bytes({0x16, 0x03, 0x03, 0x00, 0x7a, 0x02}, 0x7f);
  // Offset 43 is 5 bytes of record header, 4 of handshake header, 2 of version and 32 of random.
  // With an empty session id the suite follows at once, at 44.
  b[43] = std::byte{0};  // session id length
  b[44] = static_cast<std::byte>(suite >> 8);
  b[45] = static_cast<std::byte>(suite & 0xff);
  if (tls13) {
    // Extension type 0x002b, length 2, version 0x0304. The six bytes stand alone among zeros at
    // offset 60; no extension list is built around them.
    const int ext[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
    for (int i = 0; i < 6; ++i) b[60 + i] = static_cast<std::byte>(ext[i]);
  }
  return b;
}

TEST(Vision, ServerHelloDecidesDirectMode) {
  const struct {
    const char* name;
    int suite;
    bool tls13;
    bool direct;
  } cases[] = {
      {"TLS 1.3 AES-128-GCM", 0x1301, true, true},
      {"TLS 1.3 CCM-8", 0x1305, true, false},
      {"TLS 1.2", 0xc02f, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = New(std::make_shared<RecordConn>());
    v->FilterTLS(ServerHello(c.suite, c.tls13));
    EXPECT_TRUE(v->IsTLS());
    // The CCM-8 case shows that TLS 1.3 alone is not enough: the suite has a say too, while IsTLS
    // holds for all three.
    EXPECT_EQ(v->EnableXTLS(), c.direct);
  }
}

TEST(Vision, TrafficThatIsNotTLSEndsFramingWithCommandOne) {
  auto rec = std::make_shared<RecordConn>();
  auto v = New(rec);
  const std::string text = "plain text, not TLS";
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(testing::RunTask(v->Write(std::as_bytes(std::span(text)))).has_value());
  }
  // Six framed writes with command 0; the seventh, which leaves the filter
  // one inspection or none, carries command 1; then no framing.
  ASSERT_EQ(rec->Writes().size(), 8u);
  // The command sits behind the 16 bytes of UUID in the first frame and at offset 0 in later ones.
  EXPECT_EQ(rec->Writes()[0][16], '\0');
  EXPECT_EQ(rec->Writes()[5][0], '\0');
  EXPECT_EQ(rec->Writes()[6][0], '\x01');
  EXPECT_EQ(rec->Writes()[7], text);
}

TEST(Vision, ReadErrors) {
  const std::string id(reinterpret_cast<const char*>(kId.bytes.data()), 16);
  const std::string other(16, 'x');
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"unknown UUID", other + std::string("\0\0\x01\0\0", 5) + "a",
       "XTLS Vision server responded unknown UUID: " +
           common::utils::UUID{std::array<std::uint8_t, 16>{'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x',
                                                            'x', 'x', 'x', 'x'}}
               .String()},
      {"unknown command", id + std::string("\x03\0\0\0\0", 5), "XTLS Vision read unknown command: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = New(std::make_shared<RecordConn>(c.bytes));
    std::array<std::byte, 64> buf;
    auto r = testing::RunTask(v->Read(buf));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A frame with content and padding, then command 1: the rest unframed.
  auto v = New(std::make_shared<RecordConn>(id + std::string("\x01\0\x02\0\x03", 5) + "ab" + "pad" + "rest"));
  std::array<std::byte, 64> buf;
  std::string got;
  for (;;) {
    auto r = testing::RunTask(v->Read(buf));
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  // The header 01 00 02 00 03 means command 1, two bytes of content, three of padding: "ab" is
  // kept, "pad" dropped and "rest" passed on as it is. The loop ends with the first failed read,
  // at the end of the recorded bytes.
  EXPECT_EQ(got, "abrest");
}

}  // namespace
}  // namespace harlix::transport::vless
