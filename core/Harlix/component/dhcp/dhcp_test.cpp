/*
 * Checks the two DHCP messages as bytes, without a socket or an interface. One test reads a built
 * discover at fixed offsets; the other feeds hand-made datagrams to ParseOffer. Most of those come
 * from Reply, which reuses BuildDiscover's output, so they carry the header fields the parser
 * compares. Offsets are written as plain numbers here, so a changed constant in the code under
 * test shows up.
 */
#include "Harlix/component/dhcp/dhcp.h"

#include <gtest/gtest.h>

namespace harlix::component::dhcp {
namespace {

constexpr std::uint32_t kXid = 0x12345678;
const std::vector<std::uint8_t> kMac = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

std::uint8_t Byte(const std::vector<std::byte>& m, size_t i) { return std::to_integer<std::uint8_t>(m[i]); }

// A server's answer to our discover: the discover turned into a reply with
// the given options after the cookie.
std::vector<std::byte> Reply(std::vector<std::uint8_t> options, std::uint32_t xid = kXid,
                             std::vector<std::uint8_t> mac = kMac) {
  auto m = BuildDiscover(xid, mac);
  // Cuts off the discover's options and padding and keeps the header and cookie, so the given
  // options start at 240.
  m.resize(240);
  m[0] = std::byte{2};
  for (auto b : options) m.push_back(std::byte{b});
  return m;
}

TEST(DhcpMessage, DiscoverAsksForTheNameServersByBroadcast) {
  const auto m = BuildDiscover(kXid, kMac);
  ASSERT_GE(m.size(), 300u);
  EXPECT_EQ(Byte(m, 0), 1);  // request
  EXPECT_EQ(Byte(m, 2), 6);  // hardware address length
  // The first byte is 0x12, so the combined value stays inside a signed int.
  EXPECT_EQ((Byte(m, 4) << 24 | Byte(m, 5) << 16 | Byte(m, 6) << 8 | Byte(m, 7)), static_cast<int>(kXid));
  EXPECT_EQ(Byte(m, 10), 0x80);  // broadcast flag
  for (size_t i = 0; i < kMac.size(); ++i) EXPECT_EQ(Byte(m, 28 + i), kMac[i]);
  EXPECT_EQ((std::vector<std::uint8_t>{Byte(m, 236), Byte(m, 237), Byte(m, 238), Byte(m, 239)}),
            (std::vector<std::uint8_t>{99, 130, 83, 99}));
  // Message type DISCOVER, then the parameter list holding option 6.
  EXPECT_EQ((std::vector<std::uint8_t>{Byte(m, 240), Byte(m, 241), Byte(m, 242)}),
            (std::vector<std::uint8_t>{53, 1, 1}));
  ASSERT_EQ(Byte(m, 243), 55);
  std::vector<std::uint8_t> asked;
  // The count is at 244 and the codes follow it; their order does not matter here, only that 6 is
  // among them.
  for (size_t i = 0; i < Byte(m, 244); ++i) asked.push_back(Byte(m, 245 + i));
  EXPECT_NE(std::find(asked.begin(), asked.end(), 6), asked.end());
}

TEST(DhcpMessage, OnlyAnOfferForOurTransactionAndAddressCounts) {
  using Addrs = std::optional<std::vector<std::string>>;
  const std::vector<std::uint8_t> offer = {53, 1, 2};
  const std::vector<std::uint8_t> two_servers = {6, 8, 192, 168, 1, 1, 192, 168, 1, 2};
  auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto with_end = [&](std::vector<std::uint8_t> o) { return cat(std::move(o), {255}); };
  std::vector<std::byte> request = Reply(with_end(cat(offer, two_servers)));
  // A correct offer except for its first byte, which marks it as a request again.
  request[0] = std::byte{1};
  std::vector<std::byte> bad_cookie = Reply(with_end(cat(offer, two_servers)));
  bad_cookie[236] = std::byte{0};
  const struct {
    const char* name;
    std::vector<std::byte> datagram;
    // nullopt stands for a datagram that is ignored, an empty list for a valid offer that names no
    // usable servers; ReadOffer treats the two differently.
    Addrs want;
  } cases[] = {
      {"offer with two servers", Reply(with_end(cat(offer, two_servers))),
       std::vector<std::string>{"192.168.1.1", "192.168.1.2"}},
      {"pads and options in any order", Reply(with_end(cat(cat({0, 0, 1, 4, 255, 255, 255, 0}, two_servers), offer))),
       std::vector<std::string>{"192.168.1.1", "192.168.1.2"}},
      {"option split in two (RFC 3396)", Reply(with_end(cat(offer, {6, 4, 10, 0, 0, 1, 6, 4, 10, 0, 0, 2}))),
       std::vector<std::string>{"10.0.0.1", "10.0.0.2"}},
      {"offer without servers", Reply(with_end(offer)), std::vector<std::string>{}},
      {"servers not a list of IPv4 addresses", Reply(with_end(cat(offer, {6, 3, 1, 2, 3}))),
       std::vector<std::string>{}},
      {"another transaction", Reply(with_end(cat(offer, two_servers)), kXid + 1), std::nullopt},
      {"another hardware address", Reply(with_end(cat(offer, two_servers)), kXid, {2, 0, 0, 0, 0, 1}), std::nullopt},
      {"an acknowledgement, not an offer", Reply(with_end(cat({53, 1, 5}, two_servers))), std::nullopt},
      {"no message type", Reply(with_end(two_servers)), std::nullopt},
      {"a request", request, std::nullopt},
      {"wrong magic cookie", bad_cookie, std::nullopt},
      {"option longer than the datagram", Reply(cat(offer, {6, 200, 1, 2, 3, 4})), std::nullopt},
      {"shorter than the fixed header", std::vector<std::byte>(200, std::byte{2}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since the cases share one assertion.
    SCOPED_TRACE(c.name);
    auto got = ParseOffer(c.datagram, kXid, kMac);
    Addrs texts;
    if (got) {
      // Set before the loop, so that an empty offer gives an empty list and not nullopt.
      texts.emplace();
      for (const auto& a : *got) texts->push_back(a.String());
    }
    EXPECT_EQ(texts, c.want);
  }
}

}  // namespace
}  // namespace harlix::component::dhcp
