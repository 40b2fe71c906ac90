/*
 * Tests the DNS outbound end to end, over datagrams and over a stream, with a fake service
 * installed as the global resolver service. Query packs a request, Exchange or AskOverStream sends
 * it and reads the reply, and Describe turns the reply into a short text that the cases compare.
 * The service must be installed before a query is sent, and TearDown removes it so that no other
 * test inherits it.
 */
#include "Harlix/adapter/outbound/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harlix/component/resolver/resolver.h"
#include "Harlix/dns/msg/msg.h"
#include "Harlix/testing/testing.h"

namespace harlix::adapter::outbound {
namespace {

namespace resolver = component::resolver;

// A stand-in DNS service: answers "big.test." with 300 A records, fails for
// "fail.test.", and answers anything else with one A record 192.0.2.1 under
// a question and id of its own (the outbound's reply header must win).
class FakeService final : public resolver::Service {
 public:
  Task<Result<resolver::MsgPtr>> ServeMsg(ContextPtr, resolver::MsgPtr query) override {
    const std::string name = query->question.at(0).name;
    if (name == "fail.test.") co_return Fail(Error::New("all upstreams failed"));
    auto m = std::make_shared<dns::Msg>();
    // The fixed id and the foreign question differ from those of every test query. A reply showing
    // the query's own id and name therefore proves that the outbound replaced them.
    m->id = 7;
    m->question.push_back(dns::Question{"other.test.", dns::type::kTXT, dns::kClassINET});
    // 300 records are enough to exceed the 2048-byte datagram limit. The last address byte runs
    // from 1 to 200 and then starts again at 1, so it stays within a byte.
    const int records = name == "big.test." ? 300 : 1;
    for (int i = 0; i < records; ++i)
      m->answer.push_back(dns::NewA(name, 60, netip::Addr::From4({192, 0, 2, static_cast<std::uint8_t>(1 + i % 200)})));
    co_return m;
  }
};

// Names are passed without the final dot, yet they come back from the unpacked message with it:
// a.test is reported as a.test.
std::vector<std::byte> Query(const char* name, std::uint16_t id) {
  dns::Msg q = dns::Msg::Query(name, dns::type::kA);
  q.id = id;
  auto wire = *q.Pack();
  auto b = std::as_bytes(std::span(wire));
  return {b.begin(), b.end()};
}

// "<id> <rcode> <question> <answers>[ TC]", or "unparsable (<n> bytes)".
std::string Describe(std::span<const std::byte> wire) {
  // A reply cut in the middle does not unpack, so its length is reported instead, which lets a
  // case check where the cut fell.
  auto m = dns::Msg::Unpack(wire);
  if (!m) return "unparsable (" + std::to_string(wire.size()) + " bytes)";
  const std::string question = m->question.empty() ? "-" : m->question[0].name;
  return std::to_string(m->id) + " " + std::to_string(m->rcode) + " " + question + " " +
         std::to_string(m->answer.size()) + (m->truncated ? " TC" : "");
}

class DnsOutboundTest : public ::testing::Test {
 protected:
  void TearDown() override { resolver::DefaultService.store(nullptr); }
  // Passing false stores a null service, which is how the missing-service cases are set up.
  void Install(bool service) { resolver::DefaultService.store(service ? std::make_shared<FakeService>() : nullptr); }
};

// Writes every query, reads `answers` answers into arrays of `read_size`
// bytes, then checks that nothing more comes.
Task<std::vector<std::string>> Exchange(constant::PacketConnPtr pc, std::vector<std::vector<std::byte>> queries,
                                        size_t read_size, int answers) {
  // The address is made up and nothing is sent to it; each answer must name it as its source, as a
  // real server's would.
  const net::SocketAddr to("udp", *netip::AddrPort::Parse("10.0.0.53:53"));
  // All queries go out before the first read, so several answers can be pending while the queue
  // has room for only one.
  for (const auto& q : queries) {
    auto w = co_await pc->WriteTo(q, to);
    EXPECT_TRUE(w.has_value());
    if (w.has_value()) {
      EXPECT_EQ(*w, q.size());
    }
  }
  std::vector<std::string> got;
  for (int i = 0; i < answers; ++i) {
    std::vector<std::byte> buf(read_size);
    auto r = co_await pc->ReadFrom(buf);
    // Stopping early leaves the list short, and the caller's comparison then fails with the
    // answers that did arrive.
    if (!r.has_value()) break;
    EXPECT_EQ(r->second.String(), "10.0.0.53:53");
    got.push_back(Describe(std::span(buf).first(r->first)));
  }
  // The normal end is a read that fails at this deadline. The connection is no system socket, so
  // the deadline comes from the emulation added by NewPacketConn. An extra answer within the 150
  // ms is added to the list and breaks the comparison.
  pc->SetReadDeadline(Clock::now() + std::chrono::milliseconds(150));
  std::vector<std::byte> extra(4096);
  auto more = co_await pc->ReadFrom(extra);
  if (more.has_value()) got.push_back("unexpected: " + Describe(std::span(extra).first(more->first)));
  co_return got;
}

TEST_F(DnsOutboundTest, DatagramsAreAnsweredByTheService) {
  const std::vector<std::byte> garbage(40, std::byte{0xff});
  // One byte above kDnsPacketSize, the smallest size that is dropped.
  const std::vector<std::byte> oversized(2049, std::byte{0});
  struct Case {
    const char* name;
    bool service;
    std::vector<std::vector<std::byte>> queries;
    size_t read_size;
    std::vector<std::string> want;
  };
  // The 126 follows from the limit: a 12-byte header and a 14-byte question leave 2022 of 2048
  // bytes, and a compressed A record takes 16, so 126 records (2016 bytes) fit and 127 do not.
  // That case reads into 4096 bytes, so the cut is the outbound's and not the reader's. In the
  // last case 12 bytes hold just the header, which announces a question that is not there.
  const std::vector<Case> cases = {
      {"answered with the query's id and question", true, {Query("a.test", 11)}, 512, {"11 0 a.test. 1"}},
      {"two quick queries both answered",
       true,
       {Query("a.test", 1), Query("b.test", 2)},
       512,
       {"1 0 a.test. 1", "2 0 b.test. 1"}},
      {"oversized and unparsable give nothing", true, {oversized, garbage, Query("c.test", 3)}, 512, {"3 0 c.test. 1"}},
      {"a failing service answers SERVFAIL", true, {Query("fail.test", 4)}, 512, {"4 2 fail.test. 0"}},
      {"a missing service answers SERVFAIL", false, {Query("a.test", 5)}, 512, {"5 2 a.test. 0"}},
      {"answer cut to the packet size", true, {Query("big.test", 6)}, 4096, {"6 0 big.test. 126 TC"}},
      {"answer cut to the reader's array", true, {Query("a.test", 8)}, 12, {"unparsable (12 bytes)"}},
  };
  auto dns = NewDnsWithOption("dns-out", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.service);
    // A fresh record without an IP, so the check below sees the placeholder address filled in by
    // ListenPacketContext.
    auto md = std::make_shared<constant::Metadata>();
    auto pc = testing::RunTask(dns->ListenPacketContext(Context::Background(), md));
    ASSERT_TRUE(pc.has_value());
    EXPECT_EQ(md->dst_ip.String(), "127.0.0.2");
    auto got = testing::RunTask(Exchange(*pc, c.queries, c.read_size, static_cast<int>(c.want.size())));
    // Two queries are answered by separate tasks and may finish in either order, so both lists are
    // sorted before they are compared.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    (*pc)->Close();
  }
}

// Close comes first, so the read must return without any answer and the write must be refused
// before its empty address matters.
Task<std::string> ReadAfterClose(constant::PacketConnPtr pc) {
  pc->Close();
  std::vector<std::byte> buf(16);
  auto r = co_await pc->ReadFrom(buf);
  const auto q = Query("a.test", 1);
  auto w = co_await pc->WriteTo(q, net::SocketAddr());
  if (r.has_value() || w.has_value()) co_return "succeeded";
  co_return r.error().Text() + " / " + w.error().Text();
}

TEST_F(DnsOutboundTest, ClosedConnectionFails) {
  auto md = std::make_shared<constant::Metadata>();
  // An IP set beforehand must survive, in contrast to the placeholder given to an empty record.
  md->dst_ip = *netip::Addr::Parse("1.1.1.1");
  auto dns = NewDnsWithOption("dns-out", {});
  auto pc = testing::RunTask(dns->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ(md->dst_ip.String(), "1.1.1.1");
  EXPECT_EQ(testing::RunTask(ReadAfterClose(*pc)),
            "use of closed network connection / use of closed network connection");
  EXPECT_FALSE(dns->IsL3Protocol(md));
  EXPECT_EQ(dns->Type(), constant::AdapterType::kDns);
}

Task<std::string> AskOverStream(constant::ConnPtr c, std::vector<std::byte> q) {
  std::vector<std::byte> frame(2 + q.size());
  // The length goes ahead of the message, high byte first: 300 bytes would give 0x01 0x2c.
  frame[0] = static_cast<std::byte>(q.size() >> 8);
  frame[1] = static_cast<std::byte>(q.size() & 0xff);
  std::copy(q.begin(), q.end(), frame.begin() + 2);
  Error err = co_await net::WriteAll(*c, frame);
  if (err) co_return err.Text();
  std::array<std::byte, 2> head{};
  // ReadFull is needed because a stream may deliver the two length bytes, or the answer after
  // them, in pieces.
  err = co_await net::ReadFull(*c, head);
  if (err) co_return err.Text();
  // Reverses the framing: 0x01 and 0x2c give 256 + 44 = 300 bytes to read.
  std::vector<std::byte> answer((static_cast<size_t>(head[0]) << 8) | static_cast<size_t>(head[1]));
  err = co_await net::ReadFull(*c, answer);
  if (err) co_return err.Text();
  co_return Describe(answer);
}

TEST_F(DnsOutboundTest, StreamQueriesAreFramedAnswers) {
  struct Case {
    bool service;
    const char* name;
    std::uint16_t id;
    const char* want;
  };
  const Case cases[] = {
      {true, "one.test", 21, "21 0 one.test. 1"},
      {true, "fail.test", 22, "22 2 fail.test. 0"},
      {true, "big.test", 23, "23 0 big.test. 300"},  // streams are not cut
      {false, "two.test", 24, "24 2 two.test. 0"},
  };
  auto dns = NewDnsWithOption("dns-out", {});
  // One connection serves all the cases below, so the stream must survive a failing service and a
  // missing one. The service is looked up per query, since Install changes it between them.
  auto c = testing::RunTask(dns->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"dns-out"}));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Install(k.service);
    EXPECT_EQ(testing::RunTask(AskOverStream(*c, Query(k.name, k.id))), k.want);
  }
  (*c)->Close();
}

}  // namespace
}  // namespace harlix::adapter::outbound
