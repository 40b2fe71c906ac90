/*
 * Drives the relay over loopback TCP connections and through direct datagram calls, with a stub
 * service supplying the answers. A test that needs answers stores the stub in the process-wide
 * DefaultService slot before it sends anything, and the fixture empties the slot afterwards.
 * Connect starts the relay as a task whose result arrives in a channel, so a test talks to the
 * client end first and then collects the outcome with RelayEnd.
 */
#include "Harlix/component/resolver/relay/relay.h"

#include <gtest/gtest.h>

#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/dns/exchange.h"
#include "Harlix/dns/msg/msg.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::resolver::relay {
namespace {

using namespace std::chrono_literals;
using common::socket::TcpConn;
using harlix::testing::RunTask;

// A service that answers every question with `records` A records under a
// question of its own and code NXDOMAIN, so the relay's reply header shows.
class RecordsService final : public Service {
 public:
  explicit RecordsService(int records) : records_(records) {}
  Task<Result<MsgPtr>> ServeMsg(ContextPtr, MsgPtr query) override {
    auto m = std::make_shared<dns::Msg>();
    m->id = 1;
    m->rcode = dns::rcode::kNameError;
    m->question.push_back(dns::Question{"other.example.", dns::type::kTXT, dns::kClassINET});
    for (int i = 0; i < records_; ++i) {
      // The index fills the last two address bytes, so records stay distinct: index 300 gives
      // 10.1.1.44.
      m->answer.push_back(dns::NewA(
          query->question.at(0).name, 60,
          netip::Addr::From4({10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xff)})));
    }
    co_return m;
  }

 private:
  int records_;
};

class DnsRelay : public ::testing::Test {
 protected:
  // A stub left in the slot would answer in later tests too, and the one that expects SERVFAIL
  // would break.
  void TearDown() override { DefaultService.store(nullptr); }

  // Starts the relay on one end of a loopback TCP connection and returns
  // the other end; the relay's result comes through `result_`.
  std::shared_ptr<TcpConn> Connect(Duration read_timeout = Duration::zero()) {
    // The coroutine takes the timeout and the result slot as parameters and captures nothing, so
    // it does not depend on the lambda object. `result` refers to `result_`, which outlives the
    // RunTask call.
    auto pair = [](Duration timeout, std::shared_ptr<Chan<Error>>& result) -> Task<std::shared_ptr<TcpConn>> {
      // Port 0 lets the system choose a free port, which is why the dial below asks the listener
      // for its address.
      auto ln = *common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
      auto client = co_await common::socket::DialTcp(Context::Background(), ln->Addr().AddrPort());
      auto server = co_await ln->Accept();
      ln->Close();
      result = harlix::testing::Start(RelayDnsConn(Context::Background(), *server, timeout));
      co_return *client;
    };
    return RunTask(pair(read_timeout, result_));
  }

  // The relay's result once it has ended; "running" while it still runs after 3 s.
  std::string RelayEnd() {
    // The deadline turns a relay that hangs into a readable mismatch. A relay that ended without
    // an error yields the empty text the tests compare with.
    auto r = RunTask(result_->Recv(Clock::now() + 3s));
    if (!r) return "running";
    return r->Text();
  }

  std::shared_ptr<Chan<Error>> result_;
};

std::vector<std::uint8_t> Wire(const dns::Msg& m) { return *m.Pack(); }

Result<dns::Msg> ReadAnswer(TcpConn& c) {
  auto read = [](TcpConn& conn) -> Task<Result<dns::Msg>> {
    // Without this deadline, a relay that neither answers nor closes would block the test for
    // good.
    conn.SetReadDeadline(Clock::now() + 3s);
    std::vector<std::uint8_t> buf;
    if (Error err = co_await dns::ReadFramed(conn, buf)) co_return Fail(err);
    co_return dns::Msg::Unpack(std::span<const std::uint8_t>(buf));
  };
  return RunTask(read(c));
}

void Send(TcpConn& c, std::vector<std::uint8_t> bytes) {
  auto send = [](TcpConn& conn, std::vector<std::uint8_t> b) -> Task<Error> {
    co_return co_await net::WriteAll(conn, std::as_bytes(std::span(b)));
  };
  // A fatal assertion leaves only this helper; the calling test is marked as failed but keeps
  // running.
  ASSERT_FALSE(RunTask(send(c, std::move(bytes))));
}

// Puts the big-endian two-byte length before the message: 16385 becomes 0x40 0x01. The length must
// stay below 65536 to fit.
std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& wire, size_t length) {
  std::vector<std::uint8_t> out(2 + wire.size());
  out[0] = static_cast<std::uint8_t>(length >> 8);
  out[1] = static_cast<std::uint8_t>(length & 0xff);
  std::copy(wire.begin(), wire.end(), out.begin() + 2);
  return out;
}

TEST_F(DnsRelay, AnswersQueriesOnAStreamInOrderAsRepliesToThem) {
  DefaultService.store(std::make_shared<RecordsService>(1));
  auto c = Connect();
  auto first = dns::Msg::Query("one.example", dns::type::kA);
  auto second = dns::Msg::Query("two.example", dns::type::kAAAA);
  // A header bit that differs between the two queries shows that each reply is built from its own
  // query.
  second.checking_disabled = true;
  auto both = Framed(Wire(first), Wire(first).size());
  auto more = Framed(Wire(second), Wire(second).size());
  both.insert(both.end(), more.begin(), more.end());
  Send(*c, both);  // back to back in one write
  for (const dns::Msg* q : {&first, &second}) {
    auto a = ReadAnswer(*c);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->id, q->id);
    EXPECT_TRUE(a->response);
    EXPECT_EQ(a->question, q->question);
    EXPECT_EQ(a->checking_disabled, q->checking_disabled);
    EXPECT_EQ(a->rcode, dns::rcode::kNameError);  // the service's own code stays
    EXPECT_EQ(a->answer.size(), 1u);
  }
  c->Close();
  EXPECT_EQ(RelayEnd(), "");
}

TEST_F(DnsRelay, TheLengthPrefixBoundsAQuery) {
  DefaultService.store(std::make_shared<RecordsService>(1));
  // A query of exactly the buffer's size: padded with an EDNS0 option.
  auto padded = dns::Msg::Query("pad.example", dns::type::kA);
  padded.extra.push_back(dns::NewOPT(1232));
  padded.extra.back().options.push_back(dns::EdnsOption{12, {}});
  // The bare size already counts the option's own header, so growing its data by the difference
  // makes the message exactly 16384 bytes long.
  const size_t bare = Wire(padded).size();
  padded.extra.back().options.back().data.resize(kRelayBufferSize - bare);
  ASSERT_EQ(Wire(padded).size(), kRelayBufferSize);

  // The three cases are the longest query accepted, one byte more, which ends the relay right
  // after the prefix, and an empty message, which passes the length check and then fails to
  // unpack.
  const struct {
    std::vector<std::uint8_t> bytes;
    bool answered;
    const char* end;  // the start of the relay's error text; "": no error
  } cases[] = {
      {Framed(Wire(padded), kRelayBufferSize), true, ""},
      {Framed(std::vector<std::uint8_t>(kRelayBufferSize + 1, 0), kRelayBufferSize + 1), false, ""},
      {Framed({}, 0), false, "dns: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    auto conn = Connect();
    Send(*conn, c.bytes);
    auto a = ReadAnswer(*conn);
    EXPECT_EQ(a.has_value(), c.answered) << (a ? "" : a.error().Text());
    if (a) {
      EXPECT_EQ(a->id, padded.id);
    }
    // After an answer the relay waits for the next query, so the client has to close before an end
    // can be seen. In the other cases the relay ends by itself.
    if (c.answered) conn->Close();
    const std::string end = RelayEnd();
    if (*c.end) {
      EXPECT_TRUE(end.starts_with(c.end)) << end;
    } else {
      EXPECT_EQ(end, "");
    }
  }
}

TEST_F(DnsRelay, AQuietPeerEndsTheRelayAtTheReadDeadline) {
  auto c = Connect(100ms);
  const auto start = Clock::now();
  EXPECT_EQ(RelayEnd(), "");
  // The bound lies well above the 100 ms deadline and below the 3 s that RelayEnd waits.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(ReadAnswer(*c));  // closed
}

TEST_F(DnsRelay, WithoutAServiceEveryQueryGetsServFail) {
  auto q = dns::Msg::Query("x.example", dns::type::kA);
  q.recursion_desired = true;
  auto wire = Wire(q);
  // The query's own buffer serves as the answer area here, which also exercises the overlap that
  // RelayDnsPacket allows.
  auto answer = RunTask(
      RelayDnsPacket(Context::Background(), std::as_bytes(std::span(wire)), std::as_writable_bytes(std::span(wire))));
  ASSERT_TRUE(answer) << answer.error().Text();
  auto m = dns::Msg::Unpack(answer->bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rcode, dns::rcode::kServerFailure);
  EXPECT_EQ(m->id, q.id);
  EXPECT_EQ(m->question, q.question);
  EXPECT_TRUE(m->recursion_desired);
  EXPECT_TRUE(m->answer.empty());

  // Three bytes cannot hold the 12-byte DNS header, so unpacking fails and no reply can be built.
  const std::uint8_t junk[] = {1, 2, 3};
  std::vector<std::byte> area(512);
  EXPECT_FALSE(RunTask(RelayDnsPacket(Context::Background(), std::as_bytes(std::span(junk)), area)));
}

TEST_F(DnsRelay, ALargeAnswerIsTruncatedForADatagramAndSentWholeOnAStream) {
  // About 17 KB of records: more than a datagram's 2048 bytes and more than
  // the stream buffer's room, so the stream sends it from a second buffer.
  constexpr int kRecords = 1100;
  DefaultService.store(std::make_shared<RecordsService>(kRecords));
  auto q = dns::Msg::Query("big.example", dns::type::kA);
  auto wire = Wire(q);
  std::vector<std::byte> area(kPacketAnswerLimit);
  auto packet = RunTask(RelayDnsPacket(Context::Background(), std::as_bytes(std::span(wire)), area));
  ASSERT_TRUE(packet) << packet.error().Text();
  // Truncation happens before packing, so the shortened answer fits the 2048-byte area.
  EXPECT_TRUE(packet->InArea());
  EXPECT_LE(packet->bytes().size(), kPacketAnswerLimit);
  auto cut = dns::Msg::Unpack(packet->bytes());
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_GT(cut->answer.size(), 0u);
  EXPECT_LT(cut->answer.size(), static_cast<size_t>(kRecords));

  auto c = Connect();
  Send(*c, Framed(wire, wire.size()));
  auto whole = ReadAnswer(*c);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->answer.size(), static_cast<size_t>(kRecords));
  c->Close();
  EXPECT_EQ(RelayEnd(), "");
}

}  // namespace
}  // namespace harlix::component::resolver::relay
