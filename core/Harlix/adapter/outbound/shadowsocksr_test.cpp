// The ShadowsocksR entry's key material and the datagrams of its flows: a
// reply must start with an IP address; the destination goes out as a
// SOCKS5 address before the payload.
#include "Harlix/adapter/outbound/shadowsocksr.h"

#include <gtest/gtest.h>

#include <deque>

#include "Harlix/testing/testing.h"

namespace harlix::adapter::outbound {
namespace {

using harlix::testing::RunTask;

// Hands out the given datagrams and records what is written.
class FakePacketConn final : public net::packet::EnhancePacketConn {
 public:
  // Needs an entry before each read, since front() on an empty deque is undefined.
  std::deque<std::string> in;
  std::vector<std::pair<std::string, std::string>> out;  // bytes, address

  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    // Copied, because pop_front destroys the element.
    const std::string d = in.front();
    in.pop_front();
    // There is no length check, so `buf` must hold the whole datagram. The longest one below is
    // the IPv6 case with 1 + 16 + 2 + 1 = 20 bytes, against buffers of 64 and 2048.
    std::memcpy(buf.data(), d.data(), d.size());
    // This sender differs from each address the cases expect, so they pass only if SsrPacketConn
    // replaces it.
    co_return std::pair{d.size(), net::SocketAddr("udp", *netip::AddrPort::Parse("127.0.0.1:9"))};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    out.emplace_back(std::string(reinterpret_cast<const char*>(buf.data()), buf.size()), addr.String());
    co_return buf.size();
  }
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    auto block = std::make_shared<std::vector<std::byte>>(2048);
    auto r = co_await ReadFrom(*block);
    // The empty `put` captures `block` by value, which keeps the bytes alive as long as the
    // function object exists.
    co_return net::packet::WaitReadResult{std::span(*block).first(r->first), [block] {}, r->second, Error()};
  }
  Error Close() override { return Error(); }
  net::SocketAddr LocalAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
};

TEST(ShadowSocksREntry, NoneKeysThePlugInsFromThePassword) {
  ShadowSocksROption o{.name = "r",
                       .server = "1.2.3.4",
                       .port = 8388,
                       .password = "pw",
                       .cipher = "none",
                       .obfs = "plain",
                       .protocol = "auth_chain_a"};
  auto a = NewShadowSocksR(o);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ((*a)->Protocol().GetBase().Key, transport::shadowsocks::core::Kdf("pw", 16));
  EXPECT_EQ((*a)->Protocol().GetBase().Overhead, 4);
  o.cipher = "aes-256-cfb";
  o.obfs = "tls1.2_ticket_auth";
  auto b = NewShadowSocksR(o);
  ASSERT_TRUE(b.has_value());
  // 256 bits are 32 bytes, which shows that the key came from the cipher and not from the 16-byte
  // derivation.
  EXPECT_EQ((*b)->Protocol().GetBase().Key.size(), 32u);
  EXPECT_EQ((*b)->Protocol().GetBase().Overhead, 9);
}

TEST(ShadowSocksREntry, DatagramsCarryTheAddressFirst) {
  auto fake = std::make_shared<FakePacketConn>();
  const net::SocketAddr server("udp", *netip::AddrPort::Parse("10.9.8.7:8388"));
  SsrPacketConn pc(fake, server);
  // The explicit length 2 leaves out the literal's terminating zero.
  ASSERT_EQ(RunTask(pc.WriteTo(std::as_bytes(std::span("hi", 2)),
                               net::SocketAddr("udp", *netip::AddrPort::Parse("1.2.3.4:53"))))
                .value(),
            2u);
  // The length is given because the literal contains a zero byte: 1 type + 4 address + 2 port
  // (0x0035 = 53) + 2 payload = 9.
  EXPECT_EQ(fake->out[0].first, std::string("\x01\x01\x02\x03\x04\x00\x35hi", 9));
  EXPECT_EQ(fake->out[0].second, "10.9.8.7:8388");

  // Ports are big-endian, so 01 bb is 443. The domain literal is split in two because \x03a would
  // be read as one hex escape.
  const struct {
    const char* name;
    std::string datagram;
    std::string want;  // "addr payload" or the error
  } cases[] = {
      {"IPv4", std::string("\x01\x05\x06\x07\x08\x00\x35", 7) + "answer", "5.6.7.8:53 answer"},
      {"IPv6", std::string("\x04", 1) + std::string(15, '\0') + "\x01" + std::string("\x01\xbb", 2) + "x",
       "[::1]:443 x"},
      {"domain",
       std::string("\x03\x03"
                   "a.b\x00\x35",
                   7) +
           "x",
       "parse addr error"},
      {"short", std::string("\x01\x05\x06", 3), "parse addr error"},
      {"other type", std::string("\x05\x05\x06\x07\x08\x00\x35", 7), "parse addr error"},
  };
  for (const auto& c : cases) {
    // Each datagram is queued once per read path, so copying and lending must agree on address,
    // payload and error text.
    for (bool wait : {false, true}) {
      fake->in.push_back(c.datagram);
      std::string got;
      if (wait) {
        auto r = RunTask(pc.WaitReadFrom());
        got = r.err ? r.err.Text()
                    : r.addr.String() + " " + std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size());
        // Released only after `got` has copied the data.
        if (r.put) r.put();
      } else {
        std::vector<std::byte> buf(64);
        auto r = RunTask(pc.ReadFrom(buf));
        got = r.has_value()
                  ? r->second.String() + " " + std::string(reinterpret_cast<const char*>(buf.data()), r->first)
                  : r.error().Text();
      }
      EXPECT_EQ(got, c.want) << c.name << (wait ? " (lent buffer)" : "");
    }
  }
}

}  // namespace
}  // namespace harlix::adapter::outbound
