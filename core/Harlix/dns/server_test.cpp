/*
 * Runs a real DNS server on loopback sockets and checks what comes back over UDP and TCP. A test
 * hands a service to the fixture's Start, which finds a usable port; the ask helpers then send one
 * query each from a fresh socket and return the parsed reply or the error. The server is reached
 * through ReCreateServer alone, with no handle held here, so the fixture has to stop it after each
 * test. Stub services encode their identity in the number of records, which lets a test tell which
 * service answered.
 */
#include "Harlix/dns/server.h"

#include <gtest/gtest.h>

#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/dns/dns_testing.h"
#include "Harlix/dns/exchange.h"
#include "Harlix/dns/middleware.h"
#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/testing/testing.h"

namespace harlix::dns {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;
using testing::FakeClient;
using testing::IP;

// A service that answers by a function.
class StubService final : public component::resolver::Service {
 public:
  using Fn = std::function<Result<Msg>(const Msg&)>;
  explicit StubService(Fn fn) : fn_(std::move(fn)) {}
  Task<Result<MsgPtr>> ServeMsg(ContextPtr, MsgPtr query) override {
    auto r = fn_(*query);
    if (!r) co_return Fail(r.error());
    co_return Copy(*r);
  }

 private:
  Fn fn_;
};

// Answers with `count` A records of 10.0.x.y, or fails for "fail.example.".
ServicePtr Records(int count) {
  return std::make_shared<StubService>([count](const Msg& q) -> Result<Msg> {
    // An error, not a failure reply, is returned here, so turning it into SERVFAIL is left to the
    // server under test.
    if (q.question.empty() || q.question[0].name == "fail.example.") return Fail(Error::New("no answer"));
    Msg m = ReplyTo(q, rcode::kSuccess);
    for (int i = 0; i < count; ++i) {
      m.answer.push_back(
          NewA(q.question[0].name, 60,
               netip::Addr::From4({10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)})));
    }
    return m;
  });
}

// One datagram to 127.0.0.1:`port` and the reply, if one comes within 1 s.
Result<Msg> UdpAsk(std::uint16_t port, std::vector<std::uint8_t> wire) {
  // The lambda captures nothing and takes the port and bytes by value, so the coroutine owns what
  // it uses across its suspensions.
  auto ask = [](std::uint16_t p, std::vector<std::uint8_t> w) -> Task<Result<Msg>> {
    auto conn = *common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
    // Without a deadline a server that rightly stays silent, as for a malformed datagram, would
    // leave the test waiting forever.
    conn->SetReadDeadline(Clock::now() + 1s);
    const net::SocketAddr to("udp", netip::AddrPort(IP("127.0.0.1"), p));
    co_await conn->WriteTo(std::as_bytes(std::span(w)), to);
    std::vector<std::byte> buf(kMaxMsgSize);
    auto got = co_await conn->ReadFrom(buf);
    conn->Close();
    if (!got) co_return Fail(got.error());
    auto m = Msg::Unpack(std::span<const std::byte>(buf.data(), got->first));
    co_return m;
  };
  return RunTask(ask(port, std::move(wire)));
}

Result<Msg> UdpAsk(std::uint16_t port, const Msg& q) { return UdpAsk(port, *q.Pack()); }

// One query over a TCP connection of its own.
Result<Msg> TcpAsk(std::uint16_t port, const Msg& q) {
  // The query is copied into the coroutine, as in UdpAsk. The connection is closed before the
  // answer is examined, so a failed exchange releases it too.
  auto ask = [](std::uint16_t p, Msg query) -> Task<Result<Msg>> {
    auto conn = co_await common::socket::DialTcp(Context::Background(), netip::AddrPort(IP("127.0.0.1"), p));
    if (!conn) co_return Fail(conn.error());
    auto answer = co_await ExchangeConn(**conn, true, query, kMinMsgSize, 2s);
    (*conn)->Close();
    if (!answer) co_return Fail(answer.error());
    co_return **answer;
  };
  return RunTask(ask(port, q));
}

class DnsServer : public ::testing::Test {
 protected:
  // An empty address stops the listeners, so the next test does not begin with this one's server
  // and service.
  void TearDown() override { RunTask(ReCreateServer("", nullptr)); }

  // Starts the server on a free port of 127.0.0.1, written as `host`
  // (another program may take the port first: then again on another).
  void Start(ServicePtr service, std::string host = "127.0.0.1") {
    host_ = std::move(host);
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Port 0 lets the system choose a free port. The probe must be closed before the server can
      // bind that port, which leaves a moment in which another program may take it.
      auto probe = *common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
      port_ = probe->LocalAddr().Port();
      probe->Close();
      log::logtest::LogLines lines;
      RunTask(ReCreateServer(Address(), service));
      lines.Drain();
      // Both start lines are required because the probe showed only that the UDP port was free;
      // the TCP port of the same number may be in use.
      if (lines.Count("DNS server(UDP) listening at: 127.0.0.1:") == 1 &&
          lines.Count("DNS server(TCP) listening at: 127.0.0.1:") == 1) {
        return;
      }
      // One transport may have started while the other failed, so the server is stopped before
      // another port is tried.
      RunTask(ReCreateServer("", nullptr));
    }
    FAIL() << "no free port for the DNS server";
  }
  std::string Address() const { return host_ + ":" + std::to_string(port_); }

  std::string host_;
  std::uint16_t port_ = 0;
};

TEST_F(DnsServer, AnswersOverUdpAndTcpThroughTheFakeIPChain) {
  auto r = NewResolver(Config{})->GeneralResolver;
  // The only upstream always fails, so a successful A answer below can come from the fake-IP pool
  // alone.
  r->SetMain({std::make_shared<FakeClient>(
      "down", [](const Msg&) -> Result<Msg> { return Fail(Error::New("upstream down")); })});
  auto pool = *component::fakeip::New(*netip::Prefix::Parse("198.18.0.1/16"), 1000);
  auto enhancer = NewEnhancer(false, constant::DNSMode::kFakeIP, pool, nullptr, nullptr, false);
  Start(NewService(r, *enhancer));

  auto q = Msg::Query("a.example", type::kA);
  // TcpAsk has a single signature, which fixes the element type of the list and selects the UdpAsk
  // overload that takes a Msg.
  for (const auto& ask : {UdpAsk, TcpAsk}) {
    auto answer = ask(port_, q);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->id, q.id);
    ASSERT_EQ(answer->answer.size(), 1u);
    // The pool's first address here is 198.18.0.4. The TCP round expects it again, since a name
    // keeps the address it was given over UDP.
    EXPECT_EQ(answer->answer[0].Address(), IP("198.18.0.4"));
    EXPECT_EQ(answer->answer[0].ttl, 1u);

    // The upstream fails: SERVFAIL with the query's id and question.
    auto txt = Msg::Query("a.example", type::kTXT);
    auto failed = ask(port_, txt);
    ASSERT_TRUE(failed) << failed.error().Text();
    EXPECT_EQ(failed->rcode, rcode::kServerFailure);
    EXPECT_EQ(failed->id, txt.id);
    EXPECT_EQ(failed->question, txt.question);
  }

  // No question: SERVFAIL without a question section.
  Msg bare;
  bare.id = 77;
  auto refused = UdpAsk(port_, bare);
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->rcode, rcode::kServerFailure);
  EXPECT_EQ(refused->id, 77);
  EXPECT_TRUE(refused->question.empty());

  // Malformed datagrams get nothing, and the server goes on.
  EXPECT_FALSE(UdpAsk(port_, std::vector<std::uint8_t>{1, 2, 3}));
  auto later = UdpAsk(port_, Msg::Query("b.example", type::kA));
  ASSERT_TRUE(later);
  // A second name gets the next address, which also shows that the rejected datagram used none up.
  EXPECT_EQ(later->answer.at(0).Address(), IP("198.18.0.5"));
}

TEST_F(DnsServer, AnUdpAnswerFitsTheClientsSizeAndTcpCarriesItWhole) {
  Start(Records(100));  // 100 A records: about 1.6 KB
  auto plain = Msg::Query("big.example", type::kA);
  auto cut = UdpAsk(port_, plain);
  ASSERT_TRUE(cut) << cut.error().Text();
  // The plain query announces no larger size, so about 1.6 KB of records has to be cut to
  // kMinMsgSize, with some answers kept and the truncated flag set.
  EXPECT_TRUE(cut->truncated);
  EXPECT_FALSE(cut->answer.empty());
  cut->compress = true;  // as the server sent it
  EXPECT_LE(cut->Pack()->size(), kMinMsgSize);

  auto edns = Msg::Query("big.example", type::kA);
  // The OPT record announces 4096 bytes, enough for the same answer to travel whole in one
  // datagram.
  edns.extra.push_back(NewOPT(4096));
  auto whole = UdpAsk(port_, edns);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->answer.size(), 100u);

  // The query is the one that was truncated over UDP, so the transport alone makes the difference.
  auto over_tcp = TcpAsk(port_, plain);
  ASSERT_TRUE(over_tcp) << over_tcp.error().Text();
  EXPECT_FALSE(over_tcp->truncated);
  EXPECT_EQ(over_tcp->answer.size(), 100u);
}

// Only standard queries are answered from the records: any other opcode
// (NOTIFY, UPDATE, the unassigned 15) gets "not implemented" with the
// query's id and opcode, over both transports.
TEST_F(DnsServer, OtherOpcodesThanQueryAreNotImplemented) {
  Start(Records(1));
  // The service would answer any query that has a question, so an empty answer shows that the
  // opcode was checked before the service's records were used.
  for (int opcode : {4, 5, 15}) {
    SCOPED_TRACE(opcode);
    auto q = Msg::Query("big.example", type::kA);
    q.opcode = opcode;
    for (const auto& ask : {UdpAsk, TcpAsk}) {
      auto answer = ask(port_, q);
      ASSERT_TRUE(answer) << answer.error().Text();
      EXPECT_EQ(answer->rcode, rcode::kNotImplemented);
      EXPECT_EQ(answer->opcode, opcode);
      EXPECT_EQ(answer->id, q.id);
      EXPECT_TRUE(answer->answer.empty());
    }
  }
  auto plain = UdpAsk(port_, Msg::Query("big.example", type::kA));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->rcode, rcode::kSuccess);
  EXPECT_EQ(plain->answer.size(), 1u);
}

TEST_F(DnsServer, LocalhostListensOnTheIPv4Loopback) {
  Start(Records(1), "localhost");
  auto q = Msg::Query("x.example", type::kA);
  EXPECT_EQ(UdpAsk(port_, q)->answer.size(), 1u);
  EXPECT_EQ(TcpAsk(port_, q)->answer.size(), 1u);
}

TEST_F(DnsServer, ReCreatingSwapsTheServiceInPlaceOrStopsTheListeners) {
  Start(Records(1));
  auto q = Msg::Query("x.example", type::kA);
  ASSERT_EQ(UdpAsk(port_, q)->answer.size(), 1u);

  {
    log::logtest::LogLines lines;
    // The first service gives one record and this one two, so the counts below prove the swap on
    // both transports.
    RunTask(ReCreateServer(Address(), Records(2)));  // same address: the sockets stay
    EXPECT_EQ(UdpAsk(port_, q)->answer.size(), 2u);
    EXPECT_EQ(TcpAsk(port_, q)->answer.size(), 2u);
    EXPECT_EQ(lines.Count("DNS server("), 0);
  }
  // An address without a port is an error, port 0 or an empty port turns the server off silently,
  // and a host name that cannot be used fails when the UDP side starts.
  const struct {
    std::string address;
    const char* line;  // "": no line at all
  } cases[] = {
      {"127.0.0.1", "Start DNS server error: "},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:", ""},
      {"dns.example:53", "Start DNS server(UDP) error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Each case needs a running server of its own, because the previous case closed the listeners.
    Start(Records(1));
    log::logtest::LogLines lines;
    // The service is not null, so if the server goes off, the address is the cause.
    RunTask(ReCreateServer(c.address, Records(3)));
    EXPECT_FALSE(UdpAsk(port_, q)) << "the old listener still answers";
    EXPECT_FALSE(TcpAsk(port_, q));
    lines.Drain();
    if (*c.line) {
      EXPECT_EQ(lines.Count(c.line), 1);
    } else {
      EXPECT_EQ(lines.Count("Start DNS server"), 0);
    }
  }
}

}  // namespace
}  // namespace harlix::dns
