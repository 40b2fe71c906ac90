#include "Harlix/adapter/outbound/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harlix/testing/testing.h"

namespace harlix::adapter::outbound {
namespace {

std::vector<std::byte> B(const std::string& s) {
  auto b = std::as_bytes(std::span(s));
  return {b.begin(), b.end()};
}
std::string S(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A stand-in DNS service: answers "re:<query>", refuses "bad", answers
// "big" with 3000 bytes.
Task<Result<std::vector<std::byte>>> FakeService(ContextPtr, std::vector<std::byte> query) {
  const std::string q = S(query);
  if (q == "bad") co_return Fail(Error::New("unparsable"));
  if (q == "big") co_return std::vector<std::byte>(3000, std::byte{'z'});
  co_return B("re:" + q);
}

class DnsOutboundTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDnsAnswerer(&FakeService); }
  void TearDown() override { SetDnsAnswerer(nullptr); }
};

Task<std::vector<std::string>> Exchange(constant::PacketConnPtr pc, std::vector<std::string> queries, size_t read_size,
                                        int answers) {
  const net::SocketAddr to("udp", *netip::AddrPort::Parse("10.0.0.53:53"));
  for (const auto& q : queries) {
    const auto bytes = q == "oversized" ? std::vector<std::byte>(2049, std::byte{'q'}) : B(q);
    auto w = co_await pc->WriteTo(bytes, to);
    EXPECT_TRUE(w.has_value());
    if (w.has_value()) {
      EXPECT_EQ(*w, bytes.size());
    }
  }
  std::vector<std::string> got;
  for (int i = 0; i < answers; ++i) {
    std::vector<std::byte> buf(read_size);
    auto r = co_await pc->ReadFrom(buf);
    if (!r.has_value()) break;
    EXPECT_EQ(r->second.String(), "10.0.0.53:53");
    got.push_back(S(std::span(buf).first(r->first)));
  }
  // Nothing more comes.
  pc->SetReadDeadline(Clock::now() + std::chrono::milliseconds(150));
  std::vector<std::byte> extra(4096);
  auto more = co_await pc->ReadFrom(extra);
  if (more.has_value()) got.push_back("unexpected:" + S(std::span(extra).first(more->first)));
  co_return got;
}

TEST_F(DnsOutboundTest, DatagramsAreAnsweredByTheService) {
  struct Case {
    const char* name;
    std::vector<std::string> queries;
    size_t read_size;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one", {"a"}, 512, {"re:a"}},
      {"two quick queries both answered", {"a", "b"}, 512, {"re:a", "re:b"}},
      {"oversized and unparsable give nothing", {"oversized", "bad", "c"}, 512, {"re:c"}},
      {"answer cut to the reader's array", {"abcdef"}, 4, {"re:a"}},
      {"answer cut to the packet size", {"big"}, 4096, {std::string(2048, 'z')}},
  };
  auto dns = NewDnsWithOption("dns-out", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = std::make_shared<constant::Metadata>();
    auto pc = testing::RunTask(dns->ListenPacketContext(Context::Background(), md));
    ASSERT_TRUE(pc.has_value());
    EXPECT_EQ(md->dst_ip.String(), "127.0.0.2");
    auto got = testing::RunTask(Exchange(*pc, c.queries, c.read_size, static_cast<int>(c.want.size())));
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    (*pc)->Close();
  }
}

Task<std::string> ReadAfterClose(constant::PacketConnPtr pc) {
  pc->Close();
  std::vector<std::byte> buf(16);
  auto r = co_await pc->ReadFrom(buf);
  const auto q = B("x");
  auto w = co_await pc->WriteTo(q, net::SocketAddr());
  if (r.has_value() || w.has_value()) co_return "succeeded";
  co_return r.error().Text() + " / " + w.error().Text();
}

TEST_F(DnsOutboundTest, ClosedConnectionFails) {
  auto md = std::make_shared<constant::Metadata>();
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

Task<std::string> AskOverStream(constant::ConnPtr c, std::string q) {
  std::vector<std::byte> frame{std::byte{0}, static_cast<std::byte>(q.size())};
  const auto body = B(q);
  frame.insert(frame.end(), body.begin(), body.end());
  Error err = co_await net::WriteAll(*c, frame);
  if (err) co_return err.Text();
  std::array<std::byte, 2> head{};
  err = co_await net::ReadFull(*c, head);
  if (err) co_return err.Text();
  std::vector<std::byte> answer(static_cast<size_t>(head[1]));
  err = co_await net::ReadFull(*c, answer);
  if (err) co_return err.Text();
  co_return S(answer);
}

TEST_F(DnsOutboundTest, StreamQueriesAreFramedAnswers) {
  auto dns = NewDnsWithOption("dns-out", {});
  auto c = testing::RunTask(dns->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"dns-out"}));
  EXPECT_EQ(testing::RunTask(AskOverStream(*c, "one")), "re:one");
  EXPECT_EQ(testing::RunTask(AskOverStream(*c, "two")), "re:two");
  (*c)->Close();
}

}  // namespace
}  // namespace harlix::adapter::outbound
