/*
 * Tests the DNS-over-QUIC client in two layers. Two table tests check the answer unpacker and the
 * classification of connection errors without a network. The fixture tests then run a real client
 * against a QUIC server on loopback, which is given the address of a fake DNS server that answers
 * with one fixed record. They switch the server's behaviour between queries and read its counters,
 * so connection reuse and reopening are seen from the server's side.
 */
#include "Harlix/dns/doq.h"

#include <gtest/gtest.h>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/dns/dns_testing.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/quic/errors.h"
#include "Harlix/transport/quic/quic_testing.h"
#include "tests/dns_e2e/quic_dns_servers.h"

namespace harlix::dns {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;
namespace quic = transport::quic;

// The prefix is passed apart from the message so that a case can state a wrong length. It is
// written high byte first: 300 (0x012c) becomes 01 2c.
std::vector<std::byte> Framed(const std::vector<std::uint8_t>& msg, size_t prefix) {
  std::vector<std::byte> out{static_cast<std::byte>(prefix >> 8), static_cast<std::byte>(prefix)};
  for (auto b : msg) out.push_back(static_cast<std::byte>(b));
  return out;
}

// The prefix has to equal the number of bytes behind it, neither more nor less. The last case has
// a correct prefix of 3 and fails later, because three bytes cannot hold a 12-byte DNS header.
TEST(DoQAnswer, LengthPrefixMustMatchTheMessage) {
  const auto wire = *testing::Answer(Msg::Query("a.test", type::kA), {"192.0.2.1"}).Pack();
  struct Case {
    const char* name;
    std::vector<std::byte> framed;
    bool ok;
  };
  std::vector<std::byte> one_byte{std::byte{0}};
  // The prefix keeps the true length while one byte is appended, so the body is one longer than
  // announced.
  auto extra = Framed(wire, wire.size());
  extra.push_back(std::byte{0});
  const Case cases[] = {
      {"whole", Framed(wire, wire.size()), true},
      {"prefix longer than the bytes", Framed(wire, wire.size() + 1), false},
      {"bytes after the message", extra, false},
      {"only one byte", one_byte, false},
      {"prefix alone", Framed({}, 0), false},
      {"no DNS message", Framed({1, 2, 3}, 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = UnpackDoQAnswer(c.framed);
    EXPECT_EQ(m.has_value(), c.ok);
    if (m) {
      EXPECT_EQ(m->answer.size(), 1u);
    }
  }
}

// The close code alone does not decide: code 0 counts when the peer sent it, but not when this
// side closed. The wrapped row requires the check to look through an error chain built with %w.
TEST(DoQ, RetryErrorsAreTheStaleConnectionOnes) {
  auto close = [](std::uint64_t code, bool remote, bool application) {
    return quic::CloseError({code, "", remote, application});
  };
  struct Case {
    const char* name;
    Error err;
    bool retry;
  };
  const Case cases[] = {
      {"nil", Error{}, false},
      {"idle time-out", quic::ErrIdleTimeout(), true},
      {"stateless reset", quic::ErrStatelessReset(), true},
      {"peer closed with application code 0", close(0, true, true), true},
      {"wrapped", Errorf("requesting x: %w", close(0, true, true)), true},
      {"we closed with application code 0", close(0, false, true), false},
      {"peer closed with application code 1", close(1, true, true), false},
      {"transport close without error", close(0, true, false), true},
      {"transport error", close(0xa, true, false), false},
      {"handshake time-out", quic::ErrHandshakeTimeout(), false},
      {"plain time-out", errors::Timeout(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isQUICRetryError(c.err), c.retry) << c.name;
}

class DoQClientTest : public quic::testing::CertFixture {
 protected:
  // The base set-up may skip the test, and a skip there only leaves the base function, hence the
  // explicit return. The fake upstream has to exist before the server, which is started with its
  // address. A failed assertion here keeps the test body from running.
  void SetUp() override {
    CertFixture::SetUp();
    if (IsSkipped()) return;
    upstream_ = std::make_unique<testing::FakeServer>(
        [](const Msg& q) -> Result<Msg> { return testing::Answer(q, {"192.0.2.9"}); });
    auto server = dnsquictest::QuicDnsServer::Start(Udp(), cert_, key_, false,
                                                    net::SocketAddr("udp", *netip::AddrPort::Parse(upstream_->Addr())),
                                                    dnsquictest::Behaviour::kAnswer);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = *server;
    // The port is known only once the server runs. The tests also build their expected error texts
    // from this string.
    addr_ = "127.0.0.1:" + std::to_string(server_->Port());
  }

  // The address is a literal IP, so the client is made without a resolver. With skip_verify false
  // the parameter is left out altogether rather than set to "false".
  std::shared_ptr<dnsOverQUIC> Client(bool skip_verify = true) {
    Params params;
    if (skip_verify) params["skip-cert-verify"] = "true";
    return newDoQ(addr_, nullptr, params, nullptr, "");
  }

  // Runs one query to its end under its own time limit. The id check after the exchange matters
  // because the wire carries id 0: the client must not write that zero into the caller's message.
  static Result<MsgPtr> Ask(dnsOverQUIC& c, std::uint16_t id, Duration limit = 3s) {
    auto q = std::make_shared<Msg>(Msg::Query("a.test", type::kA));
    q->id = id;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
    auto got = RunTask(c.ExchangeContext(ctx, q));
    cancel();
    EXPECT_EQ(q->id, id) << "the caller's query is left as it was";
    return got;
  }

  // Declared before server_, so it is destroyed after the fixture lets go of the server that was
  // given its address.
  std::unique_ptr<testing::FakeServer> upstream_;
  std::shared_ptr<dnsquictest::QuicDnsServer> server_;
  std::string addr_;
};

TEST_F(DoQClientTest, QueriesShareOneConnectionAndKeepTheirIds) {
  auto c = Client();
  // None of the ids is 0, so a client that passed on the id from the wire would fail the
  // comparison below.
  for (std::uint16_t id : {0x1234, 0xbeef, 7}) {
    auto got = Ask(*c, id);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ((*got)->id, id);
    ASSERT_EQ((*got)->answer.size(), 1u);
  }
  EXPECT_EQ(server_->stats().connections.load(), 1);
  EXPECT_EQ(server_->stats().queries.load(), 3);
  EXPECT_EQ(server_->stats().bad_queries.load(), 0) << "id 0 and the length prefix on the wire";
  // A reset closes the connection; the next query opens another.
  c->ResetConnection();
  ASSERT_TRUE(Ask(*c, 1).has_value());
  EXPECT_EQ(server_->stats().connections.load(), 2);
}

// Covers a connection lost between two queries, which the caller must not notice, and faults
// during a query, which must come back as an error in time.
TEST_F(DoQClientTest, ServerFaultsEndTheQueryWithinItsLimit) {
  auto c = Client();
  // A server that closed the connection after answering: a new one is opened.
  server_->set_behaviour(dnsquictest::Behaviour::kCloseAfterAnswer);
  ASSERT_TRUE(Ask(*c, 1).has_value());
  // Leaves time for the server's close to reach the client, so the next query meets a connection
  // that is already closed.
  RunTask(Sleep(300ms));
  // Switched back before the second query, so that the new connection is not closed after its
  // answer too.
  server_->set_behaviour(dnsquictest::Behaviour::kAnswer);
  auto reopened = Ask(*c, 2);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Text();
  EXPECT_EQ(server_->stats().connections.load(), 2);

  struct Case {
    const char* name;
    dnsquictest::Behaviour behaviour;
    std::string text;
  };
  const Case cases[] = {
      {"never answers", dnsquictest::Behaviour::kSilent,
       "reading response from " + addr_ + ": context deadline exceeded"},
      {"ends the stream inside the answer", dnsquictest::Behaviour::kCut,
       "unpacking response from " + addr_ + ": unexpected EOF"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    server_->set_behaviour(k.behaviour);
    const auto start = RuntimeNow();
    // The silent server uses up the whole 400 ms, while the cut stream fails as soon as it ends.
    // The 2 s bound below is loose for slow machines yet under Ask's default of 3 s.
    auto got = Ask(*c, 3, 400ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), k.text);
    EXPECT_LT(RuntimeNow() - start, 2s);
  }
  // The failed exchanges closed the connection; a working server answers again.
  const int before = server_->stats().connections.load();
  server_->set_behaviour(dnsquictest::Behaviour::kAnswer);
  ASSERT_TRUE(Ask(*c, 4).has_value());
  // Counted relative to the value after the failures, so the check does not depend on how many
  // connections those cases opened.
  EXPECT_EQ(server_->stats().connections.load(), before + 1);
}

TEST_F(DoQClientTest, CertificateIsCheckedUnlessSkipped) {
  auto c = Client(false);
  auto got = Ask(*c, 1);
  ASSERT_FALSE(got.has_value());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the handshake's own wording open.
  EXPECT_EQ(got.error().Text().rfind("opening quic connection to " + addr_ + ": ", 0), 0u) << got.error().Text();
  EXPECT_EQ(server_->stats().queries.load(), 0);
}

}  // namespace
}  // namespace harlix::dns
