// The HTTP and SOCKS5 outbounds dialled through real proxies: tinyproxy and
// microsocks started here on free loopback ports, and the engine's own HTTP
// and SOCKS listeners.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Harlix/adapter/outbound/http.h"
#include "Harlix/adapter/outbound/socks5.h"
#include "Harlix/adapter/parser.h"
#include "Harlix/testing/testing.h"
#include "tests/listener_e2e/fixture.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
using adapter::outbound::HttpOption;
using adapter::outbound::Socks5Option;
using tunnel::road::testing::EchoServer;

// Sets only an address and port, no host name, so the outbounds are asked for a literal IP. The
// network defaults to TCP; the UDP association below passes kUDP explicitly.
constant::MetadataPtr To(const netip::AddrPort& ap, constant::NetWork net = constant::NetWork::kTCP) {
  auto md = std::make_shared<constant::Metadata>();
  md->network = net;
  md->dst_ip = ap.addr();
  md->dst_port = ap.port();
  return md;
}

// Sends 256 KiB of patterned bytes through `c` to the echo server and checks
// that exactly those bytes come back.
Task<std::string> EchoBulk(constant::ConnPtr c) {
  std::string out(256 << 10, '\0');
  // The multiplier is odd, so each run of 256 bytes holds every byte value once: it starts 7, 138,
  // 13 (269 & 0xFF) and repeats from index 256.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  // The lambda captures nothing and takes both arguments by value, so they live in the coroutine's
  // own frame and stay valid however long the spawned write runs.
  auto writer = [](constant::ConnPtr c, std::string out) -> Task<void> {
    co_await net::WriteAll(*c, std::as_bytes(std::span(out)));
  };
  // Writing runs beside the read below. Writing all 256 KiB first could stall: the echo comes back
  // while nobody reads it, the buffers fill up, and both directions wait on each other.
  harlix::testing::Spawn(writer(c, out));
  std::string in(out.size(), '\0');
  Error err = co_await net::ReadFull(*c, std::as_writable_bytes(std::span(in)));
  // Closed before the result is looked at, so the failure path releases the connection too. The
  // outcome is returned as text so that a failed EXPECT_EQ prints the reason.
  c->Close();
  if (err) co_return "read failed: " + err.Text();
  co_return in == out ? "intact" : "corrupted";
}

// A peer program on a free port, or a skip reason.
struct Peer {
  // Null when the program was not found or did not listen in time; tests check this before they
  // use the port.
  std::unique_ptr<Child> child;
  std::uint16_t port = 0;
};

// Starts the outside proxies for the tests. Each Peer is a local of a test body, so it is
// destroyed before dir_, which holds its configuration and output files.
class PeerTest : public ::testing::Test {
 protected:
  Peer StartTinyproxy() {
    const std::string bin = FindProgram({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
    if (bin.empty()) return {};
    Peer p;
    // The port has to be picked before the start, because the configuration file must name it.
    p.port = FreeLoopbackPort();
    const auto conf = dir_.path() / "tinyproxy.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child process opens it.
    std::ofstream(conf) << "Port " << p.port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                        << "MaxClients 20\nLogLevel Info\n";
    // The -d flag keeps tinyproxy in the foreground, so the started process is the proxy itself
    // and not a parent that exits at once.
    p.child = Child::Start({bin, "-d", "-c", conf.string()}, dir_.path(), dir_.path() / "tinyproxy.out",
                           dir_.path() / "tinyproxy.err");
    // Having a process is not enough: a dial before the port listens would be refused. On a
    // timeout the empty Peer is returned and p is dropped along with its child.
    if (!p.child || !WaitTcpListening(p.port, 5s)) return {};
    return p;
  }
  // The tag names the output files, so two instances in one test keep separate logs. The extra
  // arguments go after the address and port, for example -u alice -P s3cret.
  Peer StartMicrosocks(const std::string& tag, std::vector<std::string> extra = {}) {
    const std::string bin = FindProgram({"/usr/bin/microsocks"});
    if (bin.empty()) return {};
    Peer p;
    p.port = FreeLoopbackPort();
    std::vector<std::string> argv = {bin, "-i", "127.0.0.1", "-p", std::to_string(p.port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    p.child = Child::Start(argv, dir_.path(), dir_.path() / (tag + ".out"), dir_.path() / (tag + ".err"));
    if (!p.child || !WaitTcpListening(p.port, 5s)) return {};
    return p;
  }
  std::string Log(const std::string& name) { return ReadFile(dir_.path() / name); }

  TempDir dir_;
};

TEST_F(PeerTest, HttpThroughTinyproxy) {
  Peer tp = StartTinyproxy();
  if (!tp.child) GTEST_SKIP() << "tinyproxy is not installed or did not start (Debian package tinyproxy)";
  EchoServer echo;
  HttpOption o;
  o.name = "tiny";
  o.server = "127.0.0.1";
  o.port = tp.port;
  o.headers = {{"X-Trace", "norvane-e2e"}};
  auto h = std::move(*adapter::outbound::NewHttp(o));
  auto c = testing::RunTask(h->DialContext(Context::Background(), To(echo.TcpAddr())));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(testing::RunTask(EchoBulk(*c)), "intact");
}

TEST_F(PeerTest, Socks5ThroughMicrosocksWithAndWithoutCredentials) {
  Peer open = StartMicrosocks("open");
  if (!open.child) GTEST_SKIP() << "microsocks is not installed or did not start (Debian package microsocks)";
  Peer locked = StartMicrosocks("locked", {"-u", "alice", "-P", "s3cret"});
  // The open instance has already shown that the program can run here, so a failed start now fails
  // the test instead of skipping it.
  ASSERT_TRUE(locked.child);
  EchoServer echo;
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string user, pass;
    std::string want;  // "intact" or the error text
  };
  // The two failing cases expect different texts, so a refused password is told apart from a login
  // that was never offered.
  const Case cases[] = {
      {"no authentication", open.port, "", "", "intact"},
      {"user and password", locked.port, "alice", "s3cret", "intact"},
      {"wrong password", locked.port, "alice", "nope", "rejected username/password"},
      {"no credentials where needed", locked.port, "", "", "SOCKS need auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socks5Option o;
    o.name = "ms";
    o.server = "127.0.0.1";
    o.port = c.port;
    o.username = c.user;
    o.password = c.pass;
    auto s = std::move(*adapter::outbound::NewSocks5(o));
    auto conn = testing::RunTask(s->DialContext(Context::Background(), To(echo.TcpAddr())));
    if (c.want == "intact") {
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      EXPECT_EQ(testing::RunTask(EchoBulk(*conn)), "intact");
    } else {
      // The refusal must surface from the dial itself, not from the first read or write on a
      // connection that looked usable.
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().Text(), c.want);
    }
  }
}

TEST_F(PeerTest, ParsedEntriesDialThroughThePeers) {
  Peer tp = StartTinyproxy();
  Peer ms = StartMicrosocks("parsed", {"-u", "bob", "-P", "pw"});
  if (!tp.child || !ms.child)
    GTEST_SKIP() << "tinyproxy or microsocks is missing (Debian packages tinyproxy, microsocks)";
  EchoServer echo;
  // The port is given once as a string and once as an integer, so the parser has to accept both
  // forms. Only the second entry sets udp, which the checks after the loop rely on.
  const structure::Map entries[] = {
      {{"name", "h"},
       {"type", "http"},
       {"server", "127.0.0.1"},
       {"port", std::to_string(tp.port)},
       {"headers", structure::Map{{"X-A", "b"}}}},
      {{"name", "s"},
       {"type", "socks5"},
       {"server", "127.0.0.1"},
       {"port", int{ms.port}},
       {"username", "bob"},
       {"password", "pw"},
       {"udp", true}},
  };
  for (const auto& e : entries) {
    auto p = adapter::ParseProxy(e);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    auto c = testing::RunTask((*p)->DialContext(Context::Background(), To(echo.TcpAddr())));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ(testing::RunTask(EchoBulk(*c)), "intact");
  }
  EXPECT_FALSE((*adapter::ParseProxy(entries[0]))->SupportUDP());
  EXPECT_TRUE((*adapter::ParseProxy(entries[1]))->SupportUDP());
}

TEST(OwnListeners, HttpAndSocks5OutboundsThroughTheEnginesListeners) {
  Listeners listeners;
  EchoServer echo;
  auto& http = listeners.Start(Kind::kHTTP);
  auto& socks = listeners.Start(Kind::kSOCKS);
  // The TCP listener alone does not cover the datagram part of this test; its UDP side is started
  // separately, and the outbound below sets udp to match.
  listeners.StartUDP(socks);

  HttpOption ho;
  ho.name = "own-http";
  ho.server = "127.0.0.1";
  ho.port = PortOf(http.Address());
  auto h = std::move(*adapter::outbound::NewHttp(ho));
  auto hc = testing::RunTask(h->DialContext(Context::Background(), To(echo.TcpAddr())));
  ASSERT_TRUE(hc.has_value()) << hc.error().Text();
  EXPECT_EQ(testing::RunTask(EchoBulk(*hc)), "intact");

  Socks5Option so;
  so.name = "own-socks";
  so.server = "127.0.0.1";
  so.port = PortOf(socks.Address());
  so.udp = true;
  auto s = std::move(*adapter::outbound::NewSocks5(so));
  auto sc = testing::RunTask(s->DialContext(Context::Background(), To(echo.TcpAddr())));
  ASSERT_TRUE(sc.has_value()) << sc.error().Text();
  EXPECT_EQ(testing::RunTask(EchoBulk(*sc)), "intact");

  // UDP: datagrams of several sizes come back from the echo server intact,
  // named by the echo server's address.
  auto pc =
      testing::RunTask(s->ListenPacketContext(Context::Background(), To(echo.UdpAddr(), constant::NetWork::kUDP)));
  ASSERT_TRUE(pc.has_value()) << pc.error().Text();
  const net::SocketAddr dest("udp", echo.UdpAddr());
  for (size_t size : {1u, 512u, 1400u}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    // The size shifts the pattern, so the first byte is 1, 0 and 120 (1400 & 0xFF) for the three
    // sizes. A late reply from an earlier round therefore cannot pass for the current one.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + size);
    auto w = testing::RunTask((*pc)->WriteTo(std::as_bytes(std::span(payload)), dest));
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    (*pc)->SetReadDeadline(Clock::now() + 3s);
    std::vector<std::byte> buf(4096);
    // The deadline is renewed each round, so a lost datagram ends in a read error after three
    // seconds instead of a hang. The 4096-byte buffer exceeds the largest payload, so no reply is
    // cut short.
    auto r = testing::RunTask((*pc)->ReadFrom(buf));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->first), payload);
    // The sender reported must be the echo server, not the SOCKS listener that relayed the
    // datagram.
    EXPECT_EQ(r->second.AddrPort(), echo.UdpAddr());
  }
  (*pc)->Close();
}

}  // namespace
}  // namespace harlix::e2e
