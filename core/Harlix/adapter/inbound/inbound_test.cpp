/*
 * Checks the inbound helpers: parsing SOCKS targets, building connection records, applying
 * additions, consulting the LAN lists, resolving listen addresses and setting keep-alive on
 * accepted sockets. Most tests run a table of cases through one helper and compare the fields it
 * filled in, with an empty string standing for an address that must stay unset. The LAN and
 * keep-alive tests change the engine settings that the helpers read back through the current
 * snapshot, so each sets them again at its end. The keep-alive test also opens a real loopback
 * listener and reads the socket options of the connections it serves.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/adapter/inbound/builder.h"
#include "Harlix/adapter/inbound/lan.h"
#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/settings/settings.h"

namespace harlix::adapter::inbound {
namespace {

// The parse result is dereferenced unchecked, so `text` must be a valid IP literal with a port, an
// IPv6 one in brackets.
net::SocketAddr Tcp(std::string_view text) { return net::SocketAddr("tcp", *netip::AddrPort::Parse(text)); }

// A connection that only knows its two addresses.
class AddrConn final : public net::NetConn {
 public:
  AddrConn(net::SocketAddr remote, net::SocketAddr local) : remote_(std::move(remote)), local_(std::move(local)) {}
  // Reading and writing fail at once with the closed error, while Close and the deadline setters
  // succeed without effect, so only the addresses can feed a record built from this connection.
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(errors::Closed()); }
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(errors::Closed()); }
  Error Close() override { return {}; }
  net::SocketAddr LocalAddr() const override { return local_; }
  net::SocketAddr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  net::SocketAddr remote_, local_;
};

// Builds a SOCKS domain target: type byte 3, one length byte, the name, then the port with its
// high byte first. Port 443 becomes 0x01 0xbb. The length must fit one byte, so 255 is the longest
// name this can describe.
std::vector<std::uint8_t> DomainTarget(size_t len, std::uint16_t port) {
  std::vector<std::uint8_t> b = {3, static_cast<std::uint8_t>(len)};
  b.insert(b.end(), len, 'a');
  b.push_back(port >> 8);
  b.push_back(port & 0xff);
  return b;
}

TEST(ParseSocksAddr, ReadsEveryKindAndStopsAtTheGivenBytes) {
  struct Case {
    std::vector<std::uint8_t> target;
    std::string host;
    std::string ip;
    std::uint16_t port;
  };
  // The length byte 14 covers the 11 characters of "example.com" and three trailing dots. The
  // expected host has no dots at its end, so all three must be cut, not just one.
  std::vector<std::uint8_t> dotted = {3, 14};
  for (char c : std::string_view("example.com...")) dotted.push_back(c);
  dotted.insert(dotted.end(), {0x01, 0xbb});
  std::vector<std::uint8_t> mapped = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0, 53};
  // A name with spaces and a line break, whose length byte is correct. Its case expects a blank
  // record, port included, so the refusal must come from the characters and not from the framing.
  const std::string_view crlf_name = "a.example:80 HTTP/1.1\r\nX-Injected";
  std::vector<std::uint8_t> injected = {3, static_cast<std::uint8_t>(crlf_name.size())};
  injected.insert(injected.end(), crlf_name.begin(), crlf_name.end());
  injected.insert(injected.end(), {0, 80});
  // The last three cases are an unknown type byte 2, an IPv4 target cut off after three of its
  // four address bytes, and a name that announces 10 bytes but brings one. Each must leave host,
  // IP and port untouched. In the first IPv4 case the port bytes 0x1f 0x90 give 31 * 256 + 144 =
  // 8080.
  const Case cases[] = {
      {injected, "", "", 0},
      {{1, 10, 0, 0, 1, 0x1f, 0x90}, "", "10.0.0.1", 8080},
      {DomainTarget(253, 1), std::string(253, 'a'), "", 1},
      {DomainTarget(255, 65535), std::string(255, 'a'), "", 65535},
      {dotted, "example.com", "", 443},
      {mapped, "", "192.0.2.1", 53},
      {{2, 1, 2, 3, 4, 0, 80}, "", "", 0},
      {{1, 10, 0, 0}, "", "", 0},
      {{3, 10, 'a'}, "", "", 0},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    ParseSocksAddr(c.target, m);
    EXPECT_EQ(m.host, c.host);
    // An unset address is compared as "", so a name target that also filled in an IP would fail
    // here.
    EXPECT_EQ(m.dst_ip.IsValid() ? m.dst_ip.String() : "", c.ip);
    EXPECT_EQ(m.dst_port, c.port);
  }
}

TEST(Builders, SocketAndHTTPSRecordsCarryAddressesAndAdditionsInOrder) {
  // The remote address is IPv4 in mapped form; the record below must carry it as 10.0.0.2.
  AddrConn conn(Tcp("[::ffff:10.0.0.2]:5000"), Tcp("127.0.0.1:7890"));
  const std::vector<std::uint8_t> target = {1, 1, 2, 3, 4, 0, 80};
  // Additions run in list order and a later one overwrites an earlier one, which is why the name
  // given twice ends as "second".
  auto m = NewSocket(target, conn, constant::Type::kSOCKS5,
                     {WithInName("first"), WithInName("second"), WithSpecialRules("r"), WithInUser("u")});
  EXPECT_EQ(m->network, constant::NetWork::kTCP);
  EXPECT_EQ(m->type, constant::Type::kSOCKS5);
  EXPECT_EQ(m->dst_ip.String(), "1.2.3.4");
  EXPECT_EQ(m->src_ip.String(), "10.0.0.2");
  EXPECT_EQ(m->src_port, 5000);
  EXPECT_EQ(m->in_ip.String(), "127.0.0.1");
  EXPECT_EQ(m->in_port, 7890);
  EXPECT_EQ(m->in_name, "second");
  EXPECT_EQ(m->special_rules, "r");
  EXPECT_EQ(m->in_user, "u");
  // A socket record leaves the raw source address unset, whereas the HTTPS records below must
  // carry the connection's remote address unchanged.
  EXPECT_FALSE(m->raw_src_addr.IsValid());

  struct Case {
    const char* hostport;
    const char* host;
    const char* ip;
    std::uint16_t port;
  };
  // A target without a port gets 80, one trailing dot is dropped from a name, and an IP literal
  // goes to the IP field with the host left empty.
  const Case cases[] = {
      {"example.com", "example.com", "", 80},
      {"example.com.:8443", "example.com", "", 8443},
      {"[2001:db8::1]:443", "", "2001:db8::1", 443},
      {"192.0.2.9:22", "", "192.0.2.9", 22},
  };
  for (const auto& c : cases) {
    auto h = NewHTTPS(c.hostport, conn, {});
    ASSERT_TRUE(h) << c.hostport;
    EXPECT_EQ(h->type, constant::Type::kHTTPS);
    EXPECT_EQ(h->host, c.host) << c.hostport;
    EXPECT_EQ(h->dst_ip.IsValid() ? h->dst_ip.String() : "", c.ip) << c.hostport;
    EXPECT_EQ(h->dst_port, c.port) << c.hostport;
    EXPECT_EQ(h->raw_src_addr, conn.RemoteAddr());
  }
}

// Each target must give a null record instead of a partly filled one. The port 4294967739 is 2^32
// + 443, so a parser that wrapped at 32 bits would take it for 443; signs and trailing letters are
// refused as well.
TEST(Builders, HTTPSRecordRefusesTargetsThatAreNoHostAndPort) {
  AddrConn conn(Tcp("127.0.0.1:5000"), Tcp("127.0.0.1:7890"));
  for (std::string_view target :
       {"a.example\r\nX-Injected: yes:443", "a b.example:443", "user@a.example:443", ":443", "a.example:99999",
        "a.example:4294967739", "a.example:-443", "a.example:+443", "a.example:44x"}) {
    EXPECT_EQ(NewHTTPS(target, conn, {}), nullptr) << target;
  }
  // The largest port still passes, which fixes the upper bound as inclusive.
  auto m = NewHTTPS("a.example:65535", conn, {});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->dst_port, 65535);
}

TEST(Additions, AddressAdditionsReadOrKeep) {
  constant::Metadata m;
  m.src_ip = *netip::Addr::Parse("10.1.1.1");
  m.src_port = 9;
  // A unix socket path holds no IP or port, so the values set above must survive. The empty
  // address that follows is different: it clears both fields.
  WithSrcAddr(net::SocketAddr::Named("unix", "/tmp/sock"))(m);
  EXPECT_EQ(m.src_port, 9) << "an unreadable address changes nothing";
  WithSrcAddr(net::SocketAddr())(m);
  EXPECT_FALSE(m.src_ip.IsValid());
  EXPECT_EQ(m.src_port, 0);
  // A destination given by name lands in the host field, since there is no IP to store.
  WithDstAddr(net::SocketAddr("tcp", "example.org", 443))(m);
  EXPECT_EQ(m.host, "example.org");
  EXPECT_EQ(m.dst_port, 443);
  // A connection's own address: a mapped IPv4 address reads as IPv4.
  WithInAddr(net::SocketAddr("tcp", *netip::AddrPort::Parse("[::ffff:127.0.0.1]:7890")))(m);
  EXPECT_EQ(m.in_ip.String(), "127.0.0.1");
  EXPECT_EQ(m.in_port, 7890);
  WithSrcAddr(net::SocketAddr("tcp", *netip::AddrPort::Parse("[2001:db8::2]:50000")))(m);
  EXPECT_EQ(m.src_ip.String(), "2001:db8::2");
  EXPECT_EQ(m.src_port, 50000);
}

TEST(Lan, AllowDenyAndSkipAuthLists) {
  auto P = [](const char* s) { return *netip::Prefix::Parse(s); };
  // The engine's lists are shared by the whole process, so this test sets every list it relies on
  // before using it.
  component::settings::Engine().SetAllowedIPs({});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Tcp("127.0.0.1:1"))) << "an empty allow list admits nobody";
  component::settings::Engine().SetAllowedIPs({P("0.0.0.0/0"), P("::/0")});
  component::settings::Engine().SetDisAllowedIPs({P("10.0.0.0/8")});
  component::settings::Engine().SetSkipAuthPrefixes({P("127.0.0.0/8"), P("fe80::/10")});
  struct Case {
    net::SocketAddr addr;
    bool admitted;
    bool skip_auth;
  };
  const Case cases[] = {
      {Tcp("127.0.0.1:1"), true, true},          {Tcp("[::ffff:10.0.0.2]:1"), false, false},
      {Tcp("[::ffff:127.0.0.5]:1"), true, true}, {Tcp("[fe80::1%eth0]:1"), true, true},
      {Tcp("192.0.2.1:1"), true, false},         {net::SocketAddr::Named("unix", "/tmp/x"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRemoteAddrDisAllowed(c.addr), c.admitted) << c.addr.String();
    EXPECT_EQ(SkipAuthRemoteAddr(c.addr), c.skip_auth) << c.addr.String();
  }
  component::settings::Engine().SetAllowedIPs({});
  component::settings::Engine().SetDisAllowedIPs({});
  component::settings::Engine().SetSkipAuthPrefixes({});
}

TEST(PreResolve, TakesLiteralsAndLocalhostOnly) {
  struct Case {
    const char* network;
    const char* address;
    const char* want;  // "" for an error
  };
  // Plain "tcp" takes localhost as IPv4 but an empty host as the IPv6 wildcard; a digit at the end
  // of the network name picks the family. A host name and an address without a port are both
  // errors.
  const Case cases[] = {
      {"tcp", "localhost:7890", "127.0.0.1:7890"},
      {"tcp6", "localhost:7890", "[::1]:7890"},
      {"tcp", ":7890", "[::]:7890"},
      {"udp4", ":53", "0.0.0.0:53"},
      {"tcp", "[::1]:80", "[::1]:80"},
      {"tcp", "example.com:80", ""},
      {"tcp", "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    auto got = PreResolve(c.network, c.address);
    if (*c.want == 0) {
      EXPECT_FALSE(got) << c.address;
      continue;
    }
    ASSERT_TRUE(got) << c.address << ": " << got.error().Text();
    EXPECT_EQ(got->String(), c.want);
  }
  EXPECT_EQ(PreResolve("tcp", "example.com:80").error().Text(), "invalid network address: example.com:80");
}

// The keep-alive options an accepted connection carries: whether on, and
// the idle time and interval in seconds.
struct KeepAlive {
  // -1 means the option was never read, which keeps it apart from 0 for "off". A default value
  // also stands for a connection that never arrived.
  int on = -1, idle = -1, interval = -1;
  bool operator==(const KeepAlive&) const = default;
};

KeepAlive KeepAliveOf(int fd) {
  KeepAlive k;
  // getsockopt writes the size it used back into `len`, so it is reset before each call.
  socklen_t len = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.on, &len);
  len = sizeof(int);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &len);
  len = sizeof(int);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &len);
  return k;
}

// Accepted connections carry the keep-alive settings in force when they
// come: those the listener started with (set once on the listening socket,
// which hands them on), and the new ones after a change while it listens.
TEST(ListenContext, AcceptedConnectionsCarryTheKeepAliveSettingsOfTheMoment) {
  auto& engine = component::settings::Engine();
  // Copies the snapshot's contents, so the values put back at the end are those from before the
  // changes below.
  const auto saved = *component::settings::Current();
  engine.SetDisableKeepAlive(false);
  engine.SetKeepAliveIdle(std::chrono::seconds(37));
  engine.SetKeepAliveInterval(std::chrono::seconds(11));
  // The serve callback runs on the listener's side while the test thread polls, so `seen` is
  // touched only under this lock. Both are captured by reference and must outlive the listener,
  // which is closed and waited for before they go out of scope.
  std::mutex mu;
  std::vector<KeepAlive> seen;
  common::socket::SpreadListener::Serve serve = [&](std::shared_ptr<common::socket::TcpConn> conn) -> Task<void> {
    std::lock_guard lk(mu);
    // The options are read while the connection is still held, since the descriptor is valid only
    // that long.
    seen.push_back(KeepAliveOf(conn->NativeHandle()));
    co_return;
  };
  auto ln = ListenContext("tcp", "127.0.0.1:0", serve);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listener was opened on port 0, so the port the system picked has to be asked from it.
  to.sin_port = htons((*ln)->Addr().Port());
  // Connects once and returns what the served connection carried.
  auto connect_once = [&] {
    // Counted before connecting, so that growth of the list marks the new connection and not an
    // earlier one.
    const size_t before = [&] {
      std::lock_guard lk(mu);
      return seen.size();
    }();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Waits at most about 500 * 10 ms = 5 seconds. The lock is released before each sleep,
    // otherwise the callback could not record its result.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu);
        if (seen.size() > before) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    std::lock_guard lk(mu);
    // On a timeout this returns the -1 defaults, which match none of the expectations below.
    return seen.size() > before ? seen.back() : KeepAlive{};
  };
  EXPECT_EQ(connect_once(), (KeepAlive{1, 37, 11}));
  // The listening socket still carries 37 seconds, so seeing 53 proves that the accepted socket
  // was given the new settings itself.
  engine.SetKeepAliveIdle(std::chrono::seconds(53));
  EXPECT_EQ(connect_once(), (KeepAlive{1, 53, 11}));
  engine.SetDisableKeepAlive(true);
  // Only the switch is compared here; idle time and interval play no part once keep-alive is off.
  EXPECT_EQ(connect_once().on, 0);
  (*ln)->Close();
  (*ln)->WaitBlocking();
  engine.SetDisableKeepAlive(saved.DisableKeepAlive);
  engine.SetKeepAliveIdle(saved.KeepAliveIdle);
  engine.SetKeepAliveInterval(saved.KeepAliveInterval);
}

}  // namespace
}  // namespace harlix::adapter::inbound
