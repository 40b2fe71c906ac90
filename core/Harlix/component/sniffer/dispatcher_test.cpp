/*
 * Runs the dispatcher against real loopback connections and prepared packets. The usual TCP path
 * is to build a Config, turn it into a dispatcher with Make, describe the destination with To and
 * send a crafted byte string through SniffBytes; the checks then look at the Metadata left behind,
 * the failure count and the log lines. Counts live in the dispatcher, so a test of repeated
 * failures must keep using one instance. The last test takes its bytes from a curl process
 * instead.
 */
#include "Harlix/component/sniffer/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/sniffer/quic_sniffer.h"
#include "Harlix/component/sniffer/sniffer_testing.h"
#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::sniffer {
namespace {

using constant::Metadata;
using constant::sniffer::Type;
namespace socket = ::harlix::common::socket;

// The parse result is dereferenced unchecked, so the text must be a valid address.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// Matches one exact name.
class Names final : public constant::DomainMatcher {
 public:
  explicit Names(std::vector<std::string> n) : n_(std::move(n)) {}
  // Compares byte for byte with each stored name: case matters, and a subdomain does not match.
  bool MatchDomain(std::string_view d) const override { return std::find(n_.begin(), n_.end(), d) != n_.end(); }

 private:
  std::vector<std::string> n_;
};

class OneIp final : public constant::IpMatcher {
 public:
  explicit OneIp(netip::Addr a) : a_(std::move(a)) {}
  bool MatchIp(const netip::Addr& ip) const override { return ip == a_; }

 private:
  netip::Addr a_;
};

// A loopback connection whose server end has received `bytes`; the client
// end is kept open until the sniff is over.
struct Accepted {
  std::shared_ptr<net::BufferedConn> server;
  std::shared_ptr<socket::TcpConn> client;
};

// Port 0 lets the system pick a free port, which is read back for the dial. Dialling and writing
// can finish before Accept because the system queues the new connection on the listening socket.
// Empty bytes give a client that connects and stays silent.
Task<Accepted> Connect(std::string bytes) {
  auto listener = socket::TcpListener::Listen(netip::AddrPort(IP("127.0.0.1"), 0));
  EXPECT_TRUE(listener);
  const auto addr = (*listener)->Addr();
  const ContextPtr ctx = Context::Background();
  auto client = co_await socket::DialTcp(ctx, *netip::AddrPort::Parse(addr.String()));
  EXPECT_TRUE(client);
  if (!bytes.empty()) {
    auto w = co_await (*client)->Write({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(w);
  }
  auto server = co_await (*listener)->Accept();
  EXPECT_TRUE(server);
  (*listener)->Close();
  co_return Accepted{net::NewBufferedConn(*server), *client};
}

Task<bool> SniffBytes(std::shared_ptr<Dispatcher> d, std::string bytes, Metadata& m) {
  Accepted a = co_await Connect(std::move(bytes));
  // The client is closed after this returns, so the sniffer never meets an end of stream caused by
  // the helper itself.
  const bool got = co_await d->TCPSniff(a.server, m);
  (void)a.client->Close();
  co_return got;
}

// A TLS record with a ClientHello naming `sni`.
std::string Hello(std::string_view sni) {
  std::string ext = {0,
                     0,
                     0,
                     static_cast<char>(sni.size() + 5),
                     0,
                     static_cast<char>(sni.size() + 3),
                     0,
                     0,
                     static_cast<char>(sni.size())};
  ext += sni;
  std::string body = {3, 3};
  body += std::string(32, 'r');
  body += std::string{0, 0, 2, 0x13, 0x01, 1, 0, 0, static_cast<char>(ext.size())};
  body += ext;
  std::string m = {1, 0, 0, static_cast<char>(body.size())};
  m += body;
  return std::string{22, 3, 1, 0, static_cast<char>(m.size())} + m;
}

// EXPECT is used because ASSERT cannot appear in a function that returns a value. After a failure
// the caller gets null.
std::shared_ptr<Dispatcher> Make(Config c) {
  auto d = NewDispatcher(c);
  EXPECT_TRUE(d);
  return d ? *d : nullptr;
}

// Both entries leave Ports empty; the cases below expect port 443 to be served and 8443 not.
Config TlsOn443() {
  Config c;
  c.Enable = true;
  c.Sniffers[Type::kTLS] = SnifferConfig{};
  c.Sniffers[Type::kHTTP] = SnifferConfig{};
  return c;
}

Metadata To(std::string_view ip, std::uint16_t port, std::string host = "") {
  Metadata m;
  m.src_ip = IP("127.0.0.1");
  m.src_port = 5555;
  m.dst_ip = IP(ip);
  m.dst_port = port;
  m.host = std::move(host);
  return m;
}

TEST(DispatcherTest, WhichConnectionsAreSniffed) {
  struct Case {
    const char* name;
    Config config;
    Metadata m;
    bool sniffed;
  };
  Config pure = TlsOn443();
  pure.ParsePureIp = true;
  Config none = TlsOn443();
  Config mapping = TlsOn443();
  mapping.ForceDnsMapping = true;
  Config forced = TlsOn443();
  forced.ForceDomain = {std::make_shared<Names>(std::vector<std::string>{"old.test"})};
  // Both skip configurations start from the one that does sniff, so the skip list is what makes
  // the difference.
  Config skip_dst = pure;
  skip_dst.SkipDstAddress = {std::make_shared<OneIp>(IP("1.1.1.1"))};
  Config skip_src = pure;
  skip_src.SkipSrcAddress = {std::make_shared<OneIp>(IP("127.0.0.1"))};
  // The host is filled in so that the pure-IP rule cannot be what lets this connection through.
  Metadata mapped = To("1.1.1.1", 443, "old.test");
  mapped.dns_mode = constant::DNSMode::kMapping;
  const std::vector<Case> cases = {
      {"nothing asks for it", none, To("1.1.1.1", 443), false},
      {"pure IP", pure, To("1.1.1.1", 443), true},
      {"pure IP but has a host", pure, To("1.1.1.1", 443, "old.test"), false},
      {"DNS mapping", mapping, mapped, true},
      {"forced domain", forced, To("1.1.1.1", 443, "old.test"), true},
      {"skipped destination", skip_dst, To("1.1.1.1", 443), false},
      {"skipped source", skip_src, To("1.1.1.1", 443), false},
      {"port without sniffer", pure, To("1.1.1.1", 8443), false},
  };
  // Copied because TCPSniff writes into c.m and the table is const.
  for (auto c : cases) {
    auto d = Make(c.config);
    const bool got = testing::RunTask(SniffBytes(d, Hello("new.test"), c.m));
    EXPECT_EQ(got, c.sniffed) << c.name;
    EXPECT_EQ(c.m.sniff_host, c.sniffed ? "new.test" : "") << c.name;
  }
}

TEST(DispatcherTest, OverrideReplacesTheDestination) {
  for (bool override_dest : {false, true}) {
    Config c = TlsOn443();
    c.ParsePureIp = true;
    c.Sniffers[Type::kTLS].OverrideDest = override_dest;
    auto d = Make(c);
    Metadata m = To("1.1.1.1", 443);
    // Starts from a mode other than kNormal so that the reset, expected with and without override,
    // can be seen.
    m.dns_mode = constant::DNSMode::kFakeIP;
    ASSERT_TRUE(testing::RunTask(SniffBytes(d, Hello("Name.Test"), m)));
    EXPECT_EQ(m.sniff_host, "Name.Test");
    EXPECT_EQ(m.dns_mode, constant::DNSMode::kNormal);
    EXPECT_EQ(m.host, override_dest ? "Name.Test" : "");
    EXPECT_EQ(m.dst_ip.IsValid(), !override_dest);
  }
}

TEST(DispatcherTest, UnacceptableNamesAreNotTaken) {
  Config c = TlsOn443();
  c.ParsePureIp = true;
  c.SkipDomain = {std::make_shared<Names>(std::vector<std::string>{"skip.test"})};
  // One dispatcher serves both names; two attempts stay well below the six failures that would
  // cause a skip.
  auto d = Make(c);
  for (const char* name : {"1.2.3.4", "skip.test"}) {
    Metadata m = To("1.1.1.1", 443);
    EXPECT_FALSE(testing::RunTask(SniffBytes(d, Hello(name), m))) << name;
    EXPECT_EQ(m.sniff_host, "") << name;
    EXPECT_EQ(m.dst_ip, IP("1.1.1.1"));
  }
}

TEST(DispatcherTest, DomainCanReplace) {
  // The pairs sit on the edges of the rules, such as a label of 63 bytes against one of 64. The
  // name with a zero byte is given its length of 12, since otherwise the string would end at that
  // byte and become the valid "a.example".
  const std::vector<std::pair<std::string, bool>> cases = {
      {".", false},
      {"1.2.3.4", false},
      {"a-b_c.d", true},
      {std::string(64, 'a') + ".b", false},
      {"-a.b", false},
      {"a-.b", false},
      {"a..b", false},
      {"a.b.", true},
      {"", false},
      {"a b.c", false},
      {"a.example\r\nX-Injected: yes", false},
      {std::string("a.example\0.b", 12), false},
      {std::string(63, 'a') + ".b", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(DomainCanReplace(name, {}), ok) << name;
  std::string long_name;
  while (long_name.size() < 253) long_name += "a.";
  // The loop stops at 254 bytes; cutting to 253 leaves an "a" at the end. Adding "a" or "." then
  // gives two names of 254 bytes that differ just in the final dot.
  long_name.resize(253);
  EXPECT_FALSE(DomainCanReplace(long_name + "a", {}));  // 254 bytes without a final dot
  EXPECT_TRUE(DomainCanReplace(long_name + ".", {}));
}

TEST(DispatcherTest, RepeatedFailuresSkipTheDestination) {
  log::logtest::LogLines logs;
  Config c = TlsOn443();
  c.ParsePureIp = true;
  c.ForceDomain = {std::make_shared<Names>(std::vector<std::string>{"forced.test"})};
  auto d = Make(c);
  for (int i = 0; i < 6; ++i) {
    Metadata m = To(i % 2 ? "::ffff:1.2.3.4" : "1.2.3.4", 443);  // one key for both forms
    EXPECT_FALSE(testing::RunTask(SniffBytes(d, "garbage!", m)));
  }
  Metadata seventh = To("1.2.3.4", 443);
  EXPECT_EQ(d->FailureCount(seventh), 6);
  // The bytes hold a good name this time, so the refusal comes from the count and not from the
  // content.
  EXPECT_FALSE(testing::RunTask(SniffBytes(d, Hello("late.test"), seventh)));
  EXPECT_EQ(seventh.sniff_host, "");
  EXPECT_EQ(logs.WaitFor("[Sniffer] Skip sniffing"), "[Sniffer] Skip sniffing[1.2.3.4:443] due to multiple failures");

  // A forced host is sniffed anyway, its failures are not counted, and a
  // success clears the destination.
  Metadata forced = To("1.2.3.4", 443, "forced.test");
  EXPECT_FALSE(testing::RunTask(SniffBytes(d, "garbage!", forced)));
  EXPECT_EQ(d->FailureCount(forced), 6);
  EXPECT_TRUE(testing::RunTask(SniffBytes(d, Hello("ok.test"), forced)));
  EXPECT_EQ(d->FailureCount(forced), 0);
}

TEST(DispatcherTest, SilentClientIsClosedAfterOneSecond) {
  for (bool forced : {false, true}) {
    log::logtest::LogLines logs;
    Config c = TlsOn443();
    c.ParsePureIp = true;
    c.ForceDomain = {std::make_shared<Names>(std::vector<std::string>{"forced.test"})};
    auto d = Make(c);
    Metadata m = To("5.6.7.8", 443, forced ? "forced.test" : "");
    // The connection is opened inside the task so that its client end stays open during the sniff
    // and can be read afterwards.
    auto run = [](std::shared_ptr<Dispatcher> d, Metadata& m) -> Task<std::pair<bool, bool>> {
      Accepted a = co_await Connect("");
      const bool got = co_await d->TCPSniff(a.server, m);
      // The server end was closed: the client reads the end of the stream.
      std::byte b[1];
      auto r = co_await a.client->Read(b);
      // Either a read error or zero bytes counts as closed, since the way a close shows up at the
      // other end can differ.
      co_return std::pair<bool, bool>{got, !r || *r == 0};
    };
    const auto start = Clock::now();
    auto [got, closed] = testing::RunTask(run(d, m));
    EXPECT_FALSE(got);
    EXPECT_TRUE(closed);
    // The limit is a little under the one-second wait to leave room for timer tolerance.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    // SniffDomain counts the silent client itself, and TCPSniff counts the failed sniff once more
    // unless the host is forced: 2 against 1.
    EXPECT_EQ(d->FailureCount(m), forced ? 1 : 2);
    EXPECT_EQ(logs.WaitFor("[Sniffer] [5.6.7.8]"),
              "[Sniffer] [5.6.7.8] [tls] may not have any sent data, Consider adding skip");
  }
}

TEST(DispatcherTest, UnknownKindGivesAnEmptyDispatcher) {
  log::logtest::LogLines logs;
  Config c = TlsOn443();
  // A value that no case in NewSniffer handles. The two valid kinds beside it do not save the
  // configuration.
  c.Sniffers[Type(9)] = SnifferConfig{};
  auto d = NewDispatcher(c);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "unsupported sniffer");
  EXPECT_EQ(logs.WaitFor("Sniffer name"), "Sniffer name[Unknown] is error");
}

TEST(DispatcherTest, QuicFlowIsSniffedThroughItsSender) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[Type::kQUIC] = SnifferConfig{true, {}};
  auto d = Make(c);
  auto m = std::make_shared<Metadata>(To("9.9.9.9", 443));
  m->network = constant::NetWork::kUDP;
  auto inner = std::make_shared<sniffertest::RecordingSender>();
  auto first = sniffertest::Packet(sniffertest::Fixture("quic_initial_single.hex"), m);
  constant::PacketSenderPtr sender = d->UDPSniff(first, inner);
  // A different sender shows that the flow was wrapped; the tests below would prove nothing on the
  // inner one.
  ASSERT_NE(sender, inner);
  sender->Send(first);
  EXPECT_FALSE(testing::RunTask(sender->DoSniff(m)));
  EXPECT_EQ(m->host, "quic.example.test");  // override: dialled by name
  EXPECT_FALSE(m->dst_ip.IsValid());
  // The wrapper still hands the packet on to the inner sender, so looking at it does not swallow
  // it.
  EXPECT_EQ(inner->sent.size(), 1u);

  // No sniffer serves this port, so the very same sender must come back without a wrapper.
  auto other_port = std::make_shared<Metadata>(To("9.9.9.9", 8443));
  EXPECT_EQ(d->UDPSniff(sniffertest::Packet({1, 2, 3}, other_port), inner), inner);
}

// curl against a loopback listener: the dispatcher reads the name from the
// client's real first bytes.
TEST(DispatcherTest, RealClientsOverHttpAndTls) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  struct Case {
    const char* scheme;
    const char* tls_flags;
    Type kind;
  };
  const std::vector<Case> cases = {
      {"http", "", Type::kHTTP},
      {"https", "--tlsv1.2 --tls-max 1.2", Type::kTLS},
      {"https", "--tlsv1.3", Type::kTLS},
  };
  for (const auto& c : cases) {
    auto listener = socket::TcpListener::Listen(netip::AddrPort(IP("127.0.0.1"), 0));
    ASSERT_TRUE(listener);
    const std::uint16_t port = (*listener)->Addr().Port();
    Config config;
    config.Enable = true;
    config.ParsePureIp = true;
    // The listener's port is picked by the system, so the sniffer is given exactly that port. With
    // one kind configured, a name found can come from no other sniffer.
    config.Sniffers[c.kind] = SnifferConfig{false, PortRanges{{port, port}}};
    auto d = Make(config);
    const std::string name = std::string(c.scheme) + ".sniff.test";
    // The --resolve option ties the made-up name to loopback, so curl sends it without a DNS
    // lookup. The server never answers, so curl's exit status is ignored, and --max-time bounds
    // how long it can run.
    const std::string cmd = "curl -s -k --max-time 5 " + std::string(c.tls_flags) + " --resolve " + name + ":" +
                            std::to_string(port) + ":127.0.0.1 " + c.scheme + "://" + name + ":" +
                            std::to_string(port) + "/ >/dev/null 2>&1";
    // std::system blocks until curl ends, so it needs its own thread while this one runs the
    // server task.
    std::thread client([cmd] { (void)std::system(cmd.c_str()); });
    auto serve = [](socket::TcpListener* l, std::shared_ptr<Dispatcher> d, std::uint16_t port) -> Task<Metadata> {
      Metadata m = To("127.0.0.1", port);
      auto conn = co_await l->Accept();
      // A failed accept returns m with an empty sniff_host, which the check on the name then
      // reports.
      if (!conn) co_return m;
      auto buffered = net::NewBufferedConn(*conn);
      co_await d->TCPSniff(buffered, m);
      (void)buffered->Close();
      co_return m;
    };
    Metadata m = testing::RunTask(serve(listener->get(), d, port));
    // The task has closed its connection by now, which lets curl finish; the thread must be joined
    // before its object is destroyed.
    client.join();
    (*listener)->Close();
    EXPECT_EQ(m.sniff_host, name) << c.scheme << " " << c.tls_flags;
  }
}

}  // namespace
}  // namespace harlix::component::sniffer
