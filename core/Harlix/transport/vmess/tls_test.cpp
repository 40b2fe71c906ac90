/*
 * Checks the client TLS layer at three depths: full handshakes with a Python echo peer, the step
 * that puts ECH data into a TLS configuration, and the option check that picks a TLS client. The
 * handshake cases run through one coroutine that folds success and failure into one string, so a
 * table row needs just an expected beginning. The last test reuses that coroutine against a
 * loopback server to show that a refused configuration sends nothing.
 */
#include "Harlix/transport/vmess/tls.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/vmess/loop_server_test_util.h"
#include "Harlix/transport/vmess/peer_test_util.h"

namespace harlix::transport::vmess {
namespace {

using testutil::Bytes;
using testutil::DialLoopback;
using testutil::ReadN;

// Gives each test its own certificate and its own peer process. The certificate files must exist
// before the peer starts, because their paths are passed on its command line.
class TLSPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = testutil::MakeSelfSigned();
    // A skip returns from SetUp, so peer_ stays null; the test body does not run, but TearDown
    // still does.
    if (cert_.cert.empty()) GTEST_SKIP() << "the openssl tool is missing";
    peer_ = testutil::Peer::Start({testutil::TestData("tls_echo.py"), cert_.cert, cert_.key, "--alpn", "h2"});
    ASSERT_TRUE(peer_);
  }
  void TearDown() override { testutil::RemoveSelfSigned(cert_); }

  testutil::SelfSigned cert_;
  std::unique_ptr<testutil::Peer> peer_;
};

// Dials the peer, wraps it and reads the peer's ALPN line and one echo.
Task<std::string> DialAndEcho(int port, TLSConfig cfg) {
  // Failures come back as text with "dial: " or "error: " in front, so a case can tell a lost
  // connection from a refused handshake.
  auto raw = co_await DialLoopback(port);
  if (!raw) co_return "dial: " + raw.error().Text();
  auto c = co_await StreamTLSConn(Context::Background(), *raw, cfg);
  if (!c) {
    (*raw)->Close();
    co_return "error: " + c.error().Text();
  }
  co_await (*c)->Write(Bytes("ping"));
  std::string got;
  while (!got.ends_with("\n")) {  // the ALPN line
    // Reading one byte at a time stops right after the newline and leaves the echo for the next
    // read. An empty read means the peer is gone and ends the loop.
    std::string b = co_await ReadN(**c, 1);
    if (b.empty()) break;
    got += b;
  }
  got += co_await ReadN(**c, 4);
  (*c)->Close();
  co_return got;
}

// The peer speaks just "h2", so offering h2 and http/1.1 settles on h2, and offering nothing
// yields "ALPN -".
TEST_F(TLSPeerTest, VerificationPinningAndALPN) {
  struct Case {
    const char* name;
    std::string host;
    bool skip;
    std::string pin;
    std::vector<std::string> alpn;
    std::string want;  // the exchange, or the start of the error
  };
  const Case cases[] = {
      {"skip verification, ALPN offered as given", "localhost", true, "", {"h2"}, "ALPN h2\nping"},
      {"no ALPN offered", "localhost", true, "", {}, "ALPN -\nping"},
      {"pin replaces the chain check", "localhost", false, cert_.pin, {"h2", "http/1.1"}, "ALPN h2\nping"},
      {"wrong pin", "localhost", false, std::string(64, '0'), {}, "error: "},
      {"self-signed chain refused", "localhost", false, "", {}, "error: tls: failed to verify certificate"},
      {"malformed pin text", "localhost", false, "xyz", {}, "error: "},
  };
  for (const Case& k : cases) {
    TLSConfig cfg;
    cfg.Host = k.host;
    cfg.SkipCertVerify = k.skip;
    cfg.FingerPrint = k.pin;
    cfg.NextProtos = k.alpn;
    // "none" selects the standard client, so these rows do not depend on a browser hello.
    cfg.ClientFingerprint = "none";
    std::string got = testing::RunTask(DialAndEcho(peer_->port(), cfg));
    // Only the beginning is compared: success rows spell out the whole exchange, failure rows fix
    // no more of the error than they need.
    EXPECT_TRUE(got.starts_with(k.want)) << k.name << ": " << got;
  }
}

TEST(ECHClientHandle, PutsTheListInAndRaisesVersionsSetBelowTls13) {
  auto ech = std::make_shared<ECHConfig>();
  ech->ConfigList = {std::byte{0}, std::byte{4}, std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  // Zero means the version is unset and must stay zero. In the first row the minimum 0x0303 rises
  // to 0x0304 while the unset maximum remains 0.
  const struct {
    std::uint16_t min, max, want_min, want_max;
  } cases[] = {
      {0x0303, 0, 0x0304, 0},
      {0, 0, 0, 0},
      {0x0301, 0x0303, 0x0304, 0x0304},
      {0x0304, 0x0304, 0x0304, 0x0304},
  };
  for (const auto& c : cases) {
    component::tls::Config cfg;
    cfg.server_name = "a.test";
    cfg.min_version = c.min;
    cfg.max_version = c.max;
    EXPECT_FALSE(testing::RunTask(ClientHandle(ech, Context::Background(), cfg)));
    EXPECT_EQ(cfg.min_version, c.want_min);
    EXPECT_EQ(cfg.max_version, c.want_max);
    EXPECT_EQ(cfg.ech_config_list, (component::tls::Bytes{0, 4, 1, 2, 3, 4}));
  }
  // Nothing for an absent configuration; the lookup asks for the server name.
  component::tls::Config untouched;
  EXPECT_FALSE(testing::RunTask(ClientHandle(nullptr, Context::Background(), untouched)));
  EXPECT_TRUE(untouched.ech_config_list.empty());
  auto lookup = std::make_shared<ECHConfig>();
  auto asked = std::make_shared<std::string>();
  // The name is recorded through a shared pointer, and the empty result drives the error path
  // checked below. `lookup` keeps the lambda alive while its coroutine runs.
  lookup->Lookup = [asked](ContextPtr, std::string name) -> Task<Result<std::vector<std::byte>>> {
    *asked = name;
    co_return std::vector<std::byte>{};
  };
  component::tls::Config cfg;
  cfg.server_name = "b.test";
  Error e = testing::RunTask(ClientHandle(lookup, Context::Background(), cfg));
  EXPECT_EQ(*asked, "b.test");
  EXPECT_EQ(e.Text(), "resolve ECH config error: empty ECH configuration list");
  EXPECT_TRUE(cfg.ech_config_list.empty());
}

TEST(TLSClientChoice, UnbuiltEnginesAreRefusedBeforeAnyByte) {
  struct Case {
    const char* name;
    std::string fingerprint;
    bool reality;
    bool ech;
    const Error* want;  // null: the standard client
  };
  const Case cases[] = {
      {"none, nothing else: standard", "none", false, false, nullptr},
      {"empty: standard", "", false, false, nullptr},
      {"unknown name: standard after a warning", "netscape", false, false, nullptr},
      {"none with REALITY", "none", true, false, &ErrRealityNeedsFingerprint()},
      {"unknown name with REALITY", "netscape", true, false, &ErrRealityNeedsFingerprint()},
      {"browser hello: the engine's client", "chrome", false, false, nullptr},
      {"global browser hello with REALITY: the engine's client", "", true, false, nullptr},
      {"browser hello with REALITY: the engine's client", "firefox", true, false, nullptr},
      {"ECH without a browser hello: the engine's client", "none", false, true, nullptr},
  };
  for (const Case& k : cases) {
    // "firefox" is passed as the global default. It takes the place of an empty fingerprint with
    // REALITY, but not of "none" or an unknown name, which are refused there.
    Error e = CheckTLSOptions(k.fingerprint, "firefox", k.ech ? std::make_shared<ECHConfig>() : nullptr,
                              k.reality ? std::make_shared<RealityConfig>() : nullptr);
    if (k.want == nullptr) {
      EXPECT_FALSE(e) << k.name << ": " << e.Text();
    } else {
      EXPECT_EQ(e, *k.want) << k.name << ": " << e.Text();
    }
  }
  // Through StreamTLSConn nothing reaches the server.
  auto seen = std::make_shared<std::atomic<int>>(0);
  testutil::LoopServer server([seen](net::NetConnPtr c) {
    // The connection and counter are parameters, not captures: parameters are kept in the
    // coroutine's frame, while captures would vanish with the temporary lambda at the first
    // suspension.
    return [](net::NetConnPtr c, std::shared_ptr<std::atomic<int>> seen) -> Task<void> {
      std::array<std::byte, 1> b;
      if (co_await c->Read(b)) seen->fetch_add(1);
    }(std::move(c), seen);
  });
  TLSConfig cfg;
  cfg.Host = "localhost";
  // REALITY without a fingerprint must be refused after the dial but before the handshake writes
  // to the open connection.
  cfg.Reality = std::make_shared<RealityConfig>();
  std::string got = testing::RunTask(DialAndEcho(server.port(), cfg));
  EXPECT_EQ(got, "error: " + ErrRealityNeedsFingerprint().Text());
  // Fixed wait: a byte that wrongly goes out gives no event here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen->load(), 0);
}

}  // namespace
}  // namespace harlix::transport::vmess
