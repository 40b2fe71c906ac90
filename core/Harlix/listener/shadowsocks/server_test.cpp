// The server's settings: the ss-config URL, which implementation a method
// name selects (and what it refuses), the addresses it opens, the salt
// memory, and the listeners-section entry.
#include "Harlix/listener/shadowsocks/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Harlix/listener/shadowsocks/inbound.h"
#include "Harlix/listener/shadowsocks/manager.h"
#include "Harlix/listener/shadowsocks/salt_filter.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/method/method.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::listener::shadowsocks {
namespace {

// Ends whatever reaches it: a stream is closed before the coroutine returns and a datagram is
// dropped, so nothing is dialed. NatTable aborts the process, so code under test that asks for it
// cannot pass unnoticed.
class NullTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr) override {
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
  constant::NatTable& NatTable() override { std::abort(); }
};

TEST(ParseSSURL, Texts) {
  struct Case {
    std::string text, addr, cipher, password, error;
  };
  // The second case shows that the password is percent-decoded (p%40ss becomes p@ss) while an IPv6
  // host keeps its brackets in the address. A URL without a user part parses with cipher and
  // password empty; the missing scheme is the one error here.
  const Case cases[] = {
      {"ss://aes-128-gcm:pass@127.0.0.1:8388", "127.0.0.1:8388", "aes-128-gcm", "pass", ""},
      {"ss://AEAD_CHACHA20_POLY1305:p%40ss@[::1]:1", "[::1]:1", "AEAD_CHACHA20_POLY1305", "p@ss", ""},
      {"ss://0.0.0.0:8388", "0.0.0.0:8388", "", "", ""},
      {"127.0.0.1:8388", "", "", "", "missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto r = ParseSSURL(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(std::get<0>(*r), c.addr);
    EXPECT_EQ(std::get<1>(*r), c.cipher);
    EXPECT_EQ(std::get<2>(*r), c.password);
  }
}

TEST(Listener, MethodNamesChooseTheImplementationOrFail) {
  struct Case {
    const char* cipher;
    bool shadow_tls;
    std::string error;  // empty: it starts
  };
  // The version stays 0 in this test, which the ShadowTLS layer refuses. That aes-256-cfb starts
  // with shadow_tls on therefore shows the layer was not set up for it, and the last case shows
  // that the 2022 method's key is checked before the version: it reports "pw" as bad, not version
  // 0.
  const Case cases[] = {
      {"aes-128-gcm", false, ""},
      {"AES-128-GCM", false, ""},  // not in the exact list: the cipher table takes it
      {"none", false, ""},
      {"aes-256-cfb", true, ""},  // the table's server ignores the layer
      {"", false, "cipher not supported"},
      {"aes-128-gcm", true, "unknown protocol version: 0"},
      {"aez-384", false, ""},
      {"2022-blake3-aes-128-gcm", false, "bad key: the password is not Base64"},
      {"2022-blake3-aes-128-gcm", true, "bad key: the password is not Base64"},
  };
  for (const auto& c : cases) {
    ShadowsocksServer cfg;
    // Port 0 lets the system pick a free port, so the cases cannot collide with each other or with
    // other programs.
    cfg.listen = "127.0.0.1:0";
    cfg.cipher = c.cipher;
    cfg.password = "pw";
    cfg.shadow_tls.enable = c.shadow_tls;
    auto l = Listener::New(cfg, std::make_shared<NullTunnel>());
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not asked of a
      // result that holds a listener.
      EXPECT_TRUE(l.has_value()) << c.cipher << ": " << l.error().Text();
      // The comma keeps both calls under the one `if` and in this order: close first, then wait. A
      // failed start has no listener to close, hence the guard.
      if (l.has_value()) (*l)->Close(), (*l)->WaitBlocking();
    } else {
      // ASSERT leaves the test on failure, so the error() below is read only from a result that
      // has one.
      ASSERT_FALSE(l.has_value()) << c.cipher;
      EXPECT_EQ(l.error().Text(), c.error);
    }
  }
}

TEST(Listener, ShadowTLSSettingsAreChecked) {
  struct Case {
    const char* name;
    int version;
    std::string dest, wildcard;
    bool users;
    std::string error;  // empty: it starts
  };
  // Versions 1 and 2 need no users, version 3 does even though the common password is set below. A
  // handshake address that does not parse is reported as if it were absent, and wildcard SNI "all"
  // lets version 3 start with no default handshake server.
  const Case cases[] = {
      {"version 2", 2, "127.0.0.1:443", "", false, ""},
      {"version 3 with users", 3, "cover.example:443", "", true, ""},
      {"version 4", 4, "127.0.0.1:443", "", false, "unknown protocol version: 4"},
      {"version 3 without users", 3, "127.0.0.1:443", "", false, "missing users"},
      {"no handshake server", 2, "", "", false, "missing default handshake information"},
      {"a handshake server that is no host name", 1, "bad host!:443", "", false,
       "missing default handshake information"},
      {"no handshake server but wildcard SNI", 3, "", "all", true, ""},
  };
  for (const auto& c : cases) {
    ShadowsocksServer cfg;
    cfg.listen = "127.0.0.1:0";
    cfg.cipher = "aes-128-gcm";
    cfg.password = "pw";
    cfg.shadow_tls.enable = true;
    cfg.shadow_tls.version = c.version;
    cfg.shadow_tls.password = "stls";
    cfg.shadow_tls.handshake.dest = c.dest;
    cfg.shadow_tls.wildcard_sni = c.wildcard;
    // Users are given just where the case asks for them, so "missing users" can come from nothing
    // but the empty list.
    if (c.users) cfg.shadow_tls.users = {{"alice", "a-pw"}};
    auto l = Listener::New(cfg, std::make_shared<NullTunnel>());
    if (c.error.empty()) {
      EXPECT_TRUE(l.has_value()) << c.name << ": " << l.error().Text();
      if (l.has_value()) (*l)->Close(), (*l)->WaitBlocking();
    } else {
      ASSERT_FALSE(l.has_value()) << c.name;
      EXPECT_EQ(l.error().Text(), c.error) << c.name;
    }
  }
}

TEST(Listener, AddressesTcpFirstThenUdp) {
  for (bool udp : {true, false}) {
    ShadowsocksServer cfg;
    cfg.listen = "127.0.0.1:0,127.0.0.1:0";
    cfg.cipher = "aes-128-gcm";
    cfg.udp = udp;
    auto l = Listener::New(cfg, std::make_shared<NullTunnel>());
    ASSERT_TRUE(l.has_value());
    const auto addrs = (*l)->AddrList();
    // Two listen addresses give two TCP entries, and two more when `udp` opens a socket beside
    // each: 4 or 2.
    ASSERT_EQ(addrs.size(), udp ? 4u : 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the port after
    // the colon is whatever the system chose.
    for (const auto& a : addrs) EXPECT_EQ(a.rfind("127.0.0.1:", 0), 0u) << a;
    (*l)->Close();
    (*l)->WaitBlocking();
  }
}

// KCP takes each address's UDP socket and opens no TCP listener, whatever
// `udp` says; a method of the legacy table is served on plain TCP instead;
// a missing key is refused.
TEST(Listener, KcpTunTakesTheUdpSocketsOnly) {
  struct Case {
    const char* cipher;
    const char* key;
    size_t addrs;
    bool tcp;
    std::string error;
  };
  // Both working cases list 2 addresses but for different reasons: with aes-128-gcm they are the
  // two KCP sockets, with aes-256-cfb the two TCP listeners, since `udp` is off. The count alone
  // cannot tell them apart, so `tcp` says whether a connection must succeed.
  const Case cases[] = {
      {"aes-128-gcm", "k", 2, false, ""},
      {"aes-256-cfb", "k", 2, true, ""},
      {"aes-128-gcm", "", 0, false, "kcptun key missing: both ends must name the same key"},
  };
  for (const auto& c : cases) {
    ShadowsocksServer cfg;
    cfg.listen = "127.0.0.1:0,127.0.0.1:0";
    cfg.cipher = c.cipher;
    cfg.password = "pw";
    cfg.udp = false;
    cfg.kcp_tun.enable = true;
    cfg.kcp_tun.config.Key = c.key;
    auto l = Listener::New(cfg, std::make_shared<NullTunnel>());
    if (!c.error.empty()) {
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(l.has_value()) << c.cipher << ": " << l.error().Text();
    const auto addrs = (*l)->AddrList();
    ASSERT_EQ(addrs.size(), c.addrs) << c.cipher;
    // A TCP connection to the first address is taken only without KCP.
    const auto port = netip::AddrPort::Parse(addrs[0])->port();
    // TCP and UDP port numbers are separate spaces, so a port held by a KCP socket still refuses a
    // TCP connection. Over loopback the blocking connect settles at once either way, because the
    // kernel completes the handshake without waiting for an accept.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, c.tcp) << c.cipher;
    ::close(fd);
    (*l)->Close();
    (*l)->WaitBlocking();
  }
}

TEST(SaltFilter, RefusesRepeatsAcrossOneRotation) {
  // One generation holds 2 salts: a and b fill it, so the third new salt, c, forces the rotation.
  // The repeats of a and b after it pass only if the previous generation is searched as well as
  // the current one.
  SaltFilter f(2);
  const std::vector<std::uint8_t> a(16, 1), b(16, 2), c(16, 3), d(16, 4);
  EXPECT_TRUE(f.CheckAndAdd(a));
  EXPECT_FALSE(f.CheckAndAdd(a));
  EXPECT_TRUE(f.CheckAndAdd(b));
  EXPECT_TRUE(f.CheckAndAdd(c));  // rotates: a and b are now the previous generation
  EXPECT_FALSE(f.CheckAndAdd(a));
  EXPECT_FALSE(f.CheckAndAdd(b));
  EXPECT_TRUE(f.CheckAndAdd(d));
}

// What the server makes of one client stream: the request's address, or
// why it refused the stream.
Result<std::string> ServeStream(const transport::shadowsocks::method::Method& m,
                                const transport::shadowsocks::shadowaead::SaltCheck& check, std::string bytes) {
  // A fresh RecordConn wraps the bytes on each call, so what links one call to the next is the
  // salt memory behind `check`. The request's address is the first thing deciphered, which makes
  // reading it enough to trigger authentication and the salt check.
  auto conn = m.ServerConn(std::make_shared<transport::shadowsocks::testing::RecordConn>(std::move(bytes)), check);
  auto addr = harlix::testing::RunTask(transport::socks5::ReadAddr(*conn));
  if (!addr.has_value()) return Fail(addr.error());
  return transport::socks5::AddrString(*addr);
}

// Only salts whose first chunk authenticates enter the memory: connections
// of random bytes, however many, cannot push a recorded genuine connection
// out of it, so its replay stays refused.
TEST(SaltFilter, ReplayAfterAFloodOfUndecipherableSaltsIsRefused) {
  // The 2022 method refuses a password that is not Base64, so it cannot share the plain word the
  // other two use.
  const std::pair<const char*, const char*> methods[] = {{"aes-128-gcm", "password"},
                                                         {"chacha20-ietf-poly1305", "password"},
                                                         {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="}};
  for (const auto& [name, password] : methods) {
    SCOPED_TRACE(name);
    auto m = transport::shadowsocks::method::CreateMethod(name, password);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    SaltFilter salts(2);
    // Holds `salts` by reference, so the filter must outlive every connection given this check.
    // Both are made anew for each method, which keeps one method's salts out of the next one's
    // memory.
    const transport::shadowsocks::shadowaead::SaltCheck check = [&salts](std::span<const std::uint8_t> salt) {
      return salts.CheckAndAdd(salt);
    };
    auto wire = std::make_shared<transport::shadowsocks::testing::RecordConn>();
    const auto dest = transport::socks5::ParseAddr("127.0.0.1:8080");
    // The target address goes in as early data, so the one Write below leaves a complete client
    // stream on `wire`: salt, address and payload, ready to be served and then replayed byte for
    // byte.
    auto client = (*m)->DialEarlyConn(
        wire, std::vector<std::byte>(reinterpret_cast<const std::byte*>(dest.data()),
                                     reinterpret_cast<const std::byte*>(dest.data()) + dest.size()));
    // The length 5 leaves out the literal's terminating zero.
    ASSERT_TRUE(harlix::testing::RunTask(client->Write(std::as_bytes(std::span("hello", 5)))).has_value());
    const std::string recorded = wire->Written();

    auto first = ServeStream(**m, check, recorded);
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_EQ(*first, "127.0.0.1:8080");
    // Eight is enough to show a leak. Were failed salts stored, the genuine one and noise 1 would
    // fill a generation, noise 2 would rotate it to the previous one, and noise 4 would rotate it
    // out, so the replay would then be accepted.
    for (int i = 0; i < 8; ++i) {
      // As long as the genuine stream, so a refusal cannot be put down to too few bytes.
      std::string noise(recorded.size(), '\0');
      RAND_bytes(reinterpret_cast<unsigned char*>(noise.data()), int(noise.size()));
      EXPECT_FALSE(ServeStream(**m, check, noise).has_value());
    }
    auto replay = ServeStream(**m, check, recorded);
    ASSERT_FALSE(replay.has_value());
    // The exact text matters: any other failure would also refuse the stream without showing that
    // the salt was remembered.
    EXPECT_EQ(replay.error().Text(), "salt replayed");
  }
}

TEST(InboundEntry, ListensOnItsPortsAndComparesByOptions) {
  inbound::ShadowSocksOption o;
  o.base.name = "ss-in";
  o.base.listen = "127.0.0.1";
  o.cipher = "chacha20-ietf-poly1305";
  o.password = "pw";
  auto e = inbound::ShadowSocks::New(o);
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  // The address is empty until Listen has opened the sockets; afterwards it shows the port really
  // bound.
  EXPECT_EQ((*e)->Address(), "");
  // Listen returns an Error, which tests true when it holds one, so false means success.
  ASSERT_FALSE((*e)->Listen(std::make_shared<NullTunnel>()));
  EXPECT_NE((*e)->Address().find("127.0.0.1:"), std::string::npos);
  inbound::ShadowSocksOption same = o, other = o;
  other.cipher = "aes-128-gcm";
  EXPECT_TRUE((*e)->Config().Equal(same));
  EXPECT_FALSE((*e)->Config().Equal(other));
  (*e)->Close();
}

}  // namespace
}  // namespace harlix::listener::shadowsocks

namespace harlix::listener::shadowsocks {
namespace {

// The manager keeps its server between calls, so each step depends on the one before. A bad cipher
// does not leave the old server in place: the config text goes from `first` to empty. The last
// call, with empty settings, also leaves no server behind for later tests in the process.
TEST(Manager, UnchangedSettingsKeepTheServerEmptyOnesStopIt) {
  auto tunnel = std::make_shared<NullTunnel>();
  ReCreateShadowSocks("ss://aes-128-gcm:pw@127.0.0.1:0", tunnel);
  const std::string first = ShadowSocksConfig();
  ASSERT_NE(first, "");
  ReCreateShadowSocks("ss://aes-128-gcm:pw@127.0.0.1:0", tunnel);
  EXPECT_EQ(ShadowSocksConfig(), first);
  ReCreateShadowSocks("ss://bogus:pw@127.0.0.1:0", tunnel);  // fails to start: logged, no server
  EXPECT_EQ(ShadowSocksConfig(), "");
  ReCreateShadowSocks("ss://aes-128-gcm:pw@127.0.0.1:0", tunnel);
  EXPECT_NE(ShadowSocksConfig(), "");
  ReCreateShadowSocks("", tunnel);
  EXPECT_EQ(ShadowSocksConfig(), "");
}

}  // namespace
}  // namespace harlix::listener::shadowsocks
