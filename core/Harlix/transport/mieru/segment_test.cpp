// The segments on the wire: which metadata blocks are taken, what a reader
// opens with which key, and which changes to the bytes it refuses.
#include "Harlix/transport/mieru/segment.h"

#include <gtest/gtest.h>

#include <cstring>

namespace harlix::transport::mieru {
namespace {

// The view's own length counts, so no terminating zero is added.
std::vector<std::byte> Bytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

// Feeds `wire` to `reader` in the sizes it asks for; the segments it gave,
// or the first error.
Result<std::vector<Segment>> ReadAll(SegmentReader& reader, std::span<const std::byte> wire) {
  // Plays the part of the connection: Want sets the size of each slice and Take consumes it. Many
  // steps give no segment, since the nonce and a metadata block with a payload still to come
  // return an empty optional. A wire that ends inside a block gives "short".
  std::vector<Segment> out;
  size_t at = 0;
  while (at < wire.size()) {
    const size_t want = reader.Want();
    if (wire.size() - at < want) return Fail(Error::New("short"));
    auto s = reader.Take(wire.subspan(at, want));
    if (!s) return Fail(s.error());
    if (*s) out.push_back(std::move(**s));
    at += want;
  }
  return out;
}

// Works on plain blocks, with no key or seal. EncodeMetadata checks nothing, which lets the table
// build blocks that DecodeMetadata must refuse. One byte past kMaxPayload is 0x8001, which still
// fits the 16-bit field, so the decoder sees the real length.
TEST(MieruSegment, MetadataChecks) {
  struct Case {
    std::uint8_t type;
    size_t payload_len;
    const char* error;  // null: taken
  } cases[] = {
      {1, 0, nullptr},
      {2, 0, nullptr},
      {3, 0, nullptr},
      {3, kMaxPayload, nullptr},
      {4, 0, nullptr},
      {0, 0, "mieru: unknown segment type"},
      {5, 0, "mieru: unknown segment type"},
      {3, kMaxPayload + 1, "mieru: payload too long"},
      {1, 1, "mieru: payload on a segment that takes none"},
      {2, 7, "mieru: payload on a segment that takes none"},
      {4, 100, "mieru: payload on a segment that takes none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " payload " << c.payload_len);
    // Every byte of the two numbers differs, so a swapped byte order or mixed-up fields would
    // show. Types 0 and 5 are valid casts because the enum has a fixed underlying type.
    Segment s{static_cast<SegmentType>(c.type), 0x01020304, 0x0A0B0C0D, 9, {}};
    const auto block = EncodeMetadata(s, c.payload_len);
    auto md = DecodeMetadata(block);
    if (!c.error) {
      ASSERT_TRUE(md.has_value()) << md.error().Text();
      EXPECT_EQ(md->session_id, 0x01020304u);
      EXPECT_EQ(md->timestamp, 0x0A0B0C0Du);
      EXPECT_EQ(md->status, 9);
      EXPECT_EQ(md->payload_len, c.payload_len);
    } else {
      ASSERT_FALSE(md.has_value());
      EXPECT_EQ(md.error().Text(), c.error);
    }
  }
}

TEST(MieruSegment, ReaderFindsTheUsersKeyAndOpensEverySegment) {
  const Key alice = DeriveKey("alice", "pw"), bob = DeriveKey("bob", "pw");
  EXPECT_NE(alice, bob);  // the user name salts the key
  SegmentWriter w(bob);
  std::vector<std::byte> wire;
  // A payload of exactly kMaxPayload covers the upper limit of one segment.
  const auto big = std::vector<std::byte>(kMaxPayload, std::byte{0x5A});
  w.Append({SegmentType::kOpenSessionRequest, 7, 100, 0, {}}, {}, wire);
  w.Append({SegmentType::kData, 7, 100, 0, {}}, Bytes("hello"), wire);
  w.Append({SegmentType::kData, 7, 100, 0, {}}, big, wire);
  w.Append({SegmentType::kCloseSession, 7, 100, 0, {}}, {}, wire);

  // The writer used bob's key, which stands second, so the reader has to fail on alice's first and
  // still open the block with an unspoilt nonce; hence index 1 below.
  SegmentReader r({alice, bob});
  auto segs = ReadAll(r, wire);
  ASSERT_TRUE(segs.has_value()) << segs.error().Text();
  ASSERT_EQ(segs->size(), 4u);
  EXPECT_EQ(r.KeyIndex(), std::optional<size_t>(1));
  EXPECT_EQ((*segs)[0].type, SegmentType::kOpenSessionRequest);
  EXPECT_EQ((*segs)[1].payload, Bytes("hello"));
  EXPECT_EQ((*segs)[2].payload, big);
  EXPECT_EQ((*segs)[3].type, SegmentType::kCloseSession);
  // The nonce that started the direction is what a server remembers.
  EXPECT_EQ(0, std::memcmp(r.FirstNonce().data(), wire.data(), kNonceSize));
}

TEST(MieruSegment, ReaderRefusesAlteredWrongKeyAndReorderedSegments) {
  const Key key = DeriveKey("alice", "pw");
  SegmentWriter w(key);
  std::vector<std::byte> wire;
  w.Append({SegmentType::kOpenSessionRequest, 7, 100, 0, {}}, {}, wire);
  // Offsets of the segment borders: 24 + 48 = 72 for the second, and 72 + 48 + 3 + 16 = 139 for
  // the third.
  const size_t second = wire.size();
  w.Append({SegmentType::kData, 7, 100, 0, {}}, Bytes("abc"), wire);
  const size_t third = wire.size();
  w.Append({SegmentType::kData, 7, 100, 0, {}}, Bytes("xyz"), wire);

  struct Case {
    const char* name;
    std::function<void(std::vector<std::byte>&)> change;
    std::vector<Key> keys;
    const char* error;
  } cases[] = {
      {"nonce bit", [](auto& b) { b[3] ^= std::byte{1}; }, {key}, "mieru: no key opens the first segment"},
      {"first metadata bit",
       [](auto& b) { b[kNonceSize + 5] ^= std::byte{1}; },
       {key},
       "mieru: no key opens the first segment"},
      {"later metadata bit", [&](auto& b) { b[second + 1] ^= std::byte{0x80}; }, {key}, "mieru: segment fails to open"},
      {"payload bit", [&](auto& b) { b[third - 2] ^= std::byte{1}; }, {key}, "mieru: payload fails to open"},
      {"two segments swapped",
       [&](auto& b) {
         // Counting nonces from N, the opening uses N, "abc" N+1 and N+2, "xyz" N+3 and N+4. With
         // "xyz" moved forward the reader tries N+1 on a block sealed with N+3 and fails.
         std::vector<std::byte> swapped(b.begin(), b.begin() + second);
         swapped.insert(swapped.end(), b.begin() + third, b.end());
         swapped.insert(swapped.end(), b.begin() + second, b.begin() + third);
         b = swapped;
       },
       {key},
       "mieru: segment fails to open"},
      {"another user's key", [](auto&) {}, {DeriveKey("alice", "other")}, "mieru: no key opens the first segment"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so the offsets stay valid for the next one.
    auto changed = wire;
    c.change(changed);
    SegmentReader r(c.keys);
    auto segs = ReadAll(r, changed);
    ASSERT_FALSE(segs.has_value());
    EXPECT_EQ(segs.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace harlix::transport::mieru
