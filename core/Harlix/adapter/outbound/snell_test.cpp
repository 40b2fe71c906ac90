// The Snell entry's request over an open connection: the header a server
// reads for each version and network, and a failed header write reported
// as itself.
#include "Harlix/adapter/outbound/snell.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"

namespace harlix::adapter::outbound {
namespace {

using harlix::testing::RunTask;
using transport::shadowsocks::testing::RecordConn;
using transport::shadowsocks::testing::ToHex;

// A connection whose writes fail.
class BrokenConn final : public net::NetConn {
 public:
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(errors::EndOfStream()); }
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(Error::New("broken pipe")); }
  Error Close() override { return Error(); }
  net::SocketAddr LocalAddr() const override { return {}; }
  net::SocketAddr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
};

std::shared_ptr<Snell> Entry(int version, bool udp) {
  SnellOption o{.name = "s", .server = "127.0.0.1", .port = 1, .psk = "psk", .udp = udp, .version = version};
  auto a = NewSnell(o);
  EXPECT_TRUE(a.has_value());
  return *a;
}

// Each case lets the adapter write its request into a recording connection, then replays the
// recorded bytes to a second Snell stream with the same key and version. That stream opens them as
// a server would, so the expected values are plain header bytes, not ciphertext.
TEST(SnellEntry, RequestHeaderOfEachVersionAndNetwork) {
  const struct {
    const char* name;
    int version;
    constant::NetWork network;
    std::string host;
    // In "01010009...01bb" the 09 is the length of the nine-character host and 01bb is port 443,
    // high byte first. The UDP header stops after three bytes and carries neither host nor port,
    // although the metadata has both.
    std::string want;  // hex of the first chunk the server opens
  } cases[] = {
      {"version 1", 1, constant::NetWork::kTCP, "a.example",
       "01010009" + ToHex(std::as_bytes(std::span("a.example", 9))) + "01bb"},
      // Also outside the pool (a dialer handed in) version 2 asks for a
      // reusable connection.
      {"version 2", 2, constant::NetWork::kTCP, "a.example",
       "01050009" + ToHex(std::as_bytes(std::span("a.example", 9))) + "01bb"},
      {"IP without a name", 3, constant::NetWork::kTCP, "",
       "01010009" + ToHex(std::as_bytes(std::span("127.0.0.1", 9))) + "01bb"},
      {"UDP", 3, constant::NetWork::kUDP, "a.example", "010600"},
  };
  for (const auto& c : cases) {
    auto adapter = Entry(c.version, c.network == constant::NetWork::kUDP);
    auto m = std::make_shared<constant::Metadata>();
    m->network = c.network;
    m->host = c.host;
    m->dst_ip = *netip::Addr::Parse("127.0.0.1");
    m->dst_port = 443;
    auto rec = std::make_shared<RecordConn>();
    auto s = RunTask(adapter->StreamConnContext(Context::Background(), rec, m));
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Text();
    // Must match the psk given in Entry. The length of 3 leaves out the terminating zero of the
    // literal.
    const std::span<const std::uint8_t> psk(reinterpret_cast<const std::uint8_t*>("psk"), 3);
    auto server = transport::snell::StreamConn(std::make_shared<RecordConn>(rec->Written()), psk, c.version);
    std::vector<std::byte> buf(256);
    // The longest expected header is 4 + 9 + 2 = 15 bytes, so 256 bytes hold it with room to
    // spare.
    auto n = RunTask(server->Stream()->Read(buf));
    ASSERT_TRUE(n.has_value()) << c.name;
    EXPECT_EQ(ToHex(std::span(buf).first(*n)), c.want) << c.name;
  }
}

// The comparison is with the whole error text, so a prefix added on the way out of
// StreamConnContext would fail it. The last check shows that SupportUOT does not depend on the
// entry's udp flag, which is false here.
TEST(SnellEntry, FailedHeaderWriteIsReportedAsItself) {
  auto adapter = Entry(2, false);
  auto m = std::make_shared<constant::Metadata>();
  m->network = constant::NetWork::kTCP;
  m->host = "a.example";
  m->dst_port = 80;
  auto s = RunTask(adapter->StreamConnContext(Context::Background(), std::make_shared<BrokenConn>(), m));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "broken pipe");
  EXPECT_TRUE(adapter->SupportUOT());
}

}  // namespace
}  // namespace harlix::adapter::outbound
