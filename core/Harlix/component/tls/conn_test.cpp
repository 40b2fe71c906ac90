#include "Harlix/component/tls/conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>

#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/ca/fingerprint.h"
#include "Harlix/component/ca/keypair.h"
#include "Harlix/component/tls/peer_test_util.h"
#include "Harlix/component/tls/server.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/vmess/loop_server_test_util.h"

namespace harlix::component::tls {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  Error error;
  std::string echoed;
  std::string alpn;
  std::uint16_t version = 0;
  bool resumed = false;
  std::size_t certificates = 0;
};

// Dials the server, runs the handshake with `name`'s hello and sends one
// line, which `s_server -rev` answers reversed.
Task<Outcome> RoundTrip(int port, ConfigPtr config, std::string name, std::string line) {
  Outcome out;
  auto tcp = co_await common::socket::DialTcp(Context::Background(),
                                              netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), std::uint16_t(port)));
  if (!tcp) {
    out.error = tcp.error();
    co_return out;
  }
  auto [id, found] = GetFingerprint(name, "");
  auto conn = UConn::New(*tcp, config, id);
  if (!conn) {
    out.error = conn.error();
    co_return out;
  }
  (*conn)->SetDeadline(Clock::now() + 10s);
  if ((out.error = co_await (*conn)->Handshake())) co_return out;
  out.alpn = (*conn)->NegotiatedProtocol();
  out.version = (*conn)->Version();
  out.resumed = (*conn)->Resumed();
  out.certificates = (*conn)->PeerCertificates().size();
  const std::string sent = line + "\n";
  auto w = co_await (*conn)->Write(std::as_bytes(std::span(sent)));
  if (!w) {
    out.error = w.error();
    co_return out;
  }
  std::array<std::byte, 4096> buf;
  while (out.echoed.find('\n') == std::string::npos) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) {
      out.error = n.error();
      break;
    }
    out.echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (*conn)->Close();
  co_return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<Config> TrustingRoot(const testutil::Pki& pki, const std::string& name) {
  auto pool = ca::CertPool::New();
  pool->Add(pki.Root());
  auto c = std::make_shared<Config>();
  c->server_name = name;
  c->root_cas = pool;
  return c;
}

TEST(UConn, EveryProfileTalksToOpensslTls13Server) {
  testutil::Pki pki;
  const std::string leaf = pki.Leaf("good", "good.test", -1, 30);
  auto server = testutil::OpensslServer::Start(
      {"-cert", leaf + ".pem", "-key", leaf + ".key", "-tls1_3", "-rev", "-alpn", "http/1.1"});
  ASSERT_TRUE(server) << "openssl s_server did not start";
  auto config = TrustingRoot(pki, "good.test");
  for (const auto& name : FingerprintNames()) {
    SCOPED_TRACE(name);
    const std::string line = "hello " + name;
    const Outcome o = testing::RunTask(RoundTrip(server->port(), config, name, line));
    ASSERT_FALSE(o.error) << o.error.Text();
    const std::string reversed(line.rbegin(), line.rend());
    EXPECT_EQ(o.echoed, reversed + "\n");
    EXPECT_EQ(o.version, 0x0304);
    // The randomized hello may leave ALPN out; every other one offers it.
    const auto profile = ProfileFor(GetFingerprint(name, "").first);
    const bool offers_alpn = std::any_of(profile->extensions.begin(), profile->extensions.end(),
                                         [](const Extension& e) { return e.type == kExtAlpn; });
    EXPECT_EQ(o.alpn, offers_alpn ? "http/1.1" : "");
  }
}

// Each AEAD, each key kind of the server, and the groups that make the
// server ask for another share.
TEST(UConn, CipherSuitesGroupsAndServerKeys) {
  testutil::Pki pki;
  struct Case {
    const char* what;
    const char* profile;
    std::vector<std::string> server_args;
    const char* key_type;
  };
  const std::vector<Case> cases = {
      {"AES-256-GCM", "chrome", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "P-256"},
      {"ChaCha20-Poly1305", "firefox", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "P-256"},
      {"retry for P-384", "chrome", {"-groups", "P-384"}, "P-256"},
      {"retry for P-521", "safari", {"-groups", "P-521"}, "P-256"},
      {"retry with a cookie", "chrome", {"-stateless"}, "P-256"},
      {"retry with a cookie for P-384", "qq", {"-stateless", "-groups", "P-384"}, "P-256"},
      {"P-256 share taken at once", "firefox", {"-groups", "P-256"}, "P-256"},
      {"RSA-PSS signature", "ios", {}, "RSA"},
      {"P-384 signature", "edge", {}, "P-384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string leaf = pki.Leaf(std::string("leaf") + c.key_type, "good.test", -1, 30, false, c.key_type);
    std::vector<std::string> args = {"-cert", leaf + ".pem", "-key", leaf + ".key", "-tls1_3", "-rev"};
    args.insert(args.end(), c.server_args.begin(), c.server_args.end());
    auto server = testutil::OpensslServer::Start(args);
    ASSERT_TRUE(server);
    const Outcome o = testing::RunTask(RoundTrip(server->port(), TrustingRoot(pki, "good.test"), c.profile, "abc"));
    ASSERT_FALSE(o.error) << o.error.Text();
    EXPECT_EQ(o.echoed, "cba\n");
  }
}

// A server that speaks only TLS 1.2: each hello falls back to the 1.2
// handshake; each AEAD suite, each server key kind, both PRF hashes.
TEST(UConn, TalksToOpensslTls12OnlyServer) {
  testutil::Pki pki;
  struct Case {
    const char* profile;
    const char* key_type;
    const char* cipher;  // the one suite the server allows
    const char* alpn;    // the server's ALPN choices, null for none
  };
  std::vector<Case> cases;
  for (const auto& name : FingerprintNames()) cases.push_back({name.c_str(), "P-256", nullptr, "http/1.1"});
  cases.push_back({"chrome", "RSA", "ECDHE-RSA-AES128-GCM-SHA256", nullptr});
  cases.push_back({"firefox", "RSA", "ECDHE-RSA-AES256-GCM-SHA384", nullptr});
  cases.push_back({"safari", "P-384", "ECDHE-ECDSA-AES256-GCM-SHA384", "h2"});
  cases.push_back({"ios", "RSA", "ECDHE-RSA-CHACHA20-POLY1305", nullptr});
  cases.push_back({"edge", "P-256", "ECDHE-ECDSA-CHACHA20-POLY1305", nullptr});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.key_type + " " + (c.cipher ? c.cipher : "default"));
    const std::string leaf = pki.Leaf(std::string("leaf") + c.key_type, "good.test", -1, 30, false, c.key_type);
    std::vector<std::string> args = {"-cert", leaf + ".pem", "-key", leaf + ".key", "-tls1_2", "-rev"};
    if (c.cipher) args.insert(args.end(), {"-cipher", c.cipher});
    if (c.alpn) args.insert(args.end(), {"-alpn", c.alpn});
    auto server = testutil::OpensslServer::Start(args);
    ASSERT_TRUE(server);
    const Outcome o = testing::RunTask(RoundTrip(server->port(), TrustingRoot(pki, "good.test"), c.profile, "1.2"));
    ASSERT_FALSE(o.error) << o.error.Text();
    EXPECT_EQ(o.echoed, "2.1\n");
    EXPECT_EQ(o.version, 0x0303);
    if (c.alpn && std::string(c.profile) != "randomized") {
      EXPECT_EQ(o.alpn, c.alpn);
    }
  }
}

// A long-lived connection: writes larger than a record, the server's key
// update with a request for ours, and bytes both ways under the new keys.
Task<Result<std::shared_ptr<UConn>>> ConnectAndWrite(int port, ConfigPtr config, std::string data) {
  auto tcp = co_await common::socket::DialTcp(Context::Background(),
                                              netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), std::uint16_t(port)));
  if (!tcp) co_return Fail(tcp.error());
  auto conn = UConn::New(*tcp, config, GetFingerprint("chrome", "").first);
  if (!conn) co_return Fail(conn.error());
  (*conn)->SetDeadline(Clock::now() + 20s);
  if (auto w = co_await (*conn)->Write(std::as_bytes(std::span(data))); !w) co_return Fail(w.error());
  co_return *conn;
}

Task<std::string> ReadLineThenWrite(std::shared_ptr<UConn> conn, std::string data) {
  std::string got;
  std::array<std::byte, 4096> buf;
  while (got.find('\n') == std::string::npos) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return "read: " + n.error().Text();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (auto w = co_await conn->Write(std::as_bytes(std::span(data))); !w) co_return w.error().Text();
  co_return got;
}

TEST(UConn, LargeWritesAndKeyUpdates) {
  testutil::Pki pki;
  const std::string leaf = pki.Leaf("good", "good.test", -1, 30);
  auto server = testutil::OpensslServer::Start({"-cert", leaf + ".pem", "-key", leaf + ".key", "-tls1_3"});
  ASSERT_TRUE(server);
  const std::string big = std::string(100000, 'a') + "\n";
  auto conn = testing::RunTask(ConnectAndWrite(server->port(), TrustingRoot(pki, "good.test"), big));
  ASSERT_TRUE(conn) << conn.error().Text();
  // The server prints what it reads, in blocks with lines of its own between.
  ASSERT_TRUE(server->WaitFor("aaaa\n", 10000));
  EXPECT_GE(std::count(server->Output().begin(), server->Output().end(), 'a'), 100000);
  // Typed on the server's console: a key update that asks for ours, then a
  // line for the client.
  server->Type("K\n");
  ASSERT_TRUE(server->WaitFor("SSL_do_handshake -> 1", 10000));
  server->Type("to client\n");
  EXPECT_EQ(testing::RunTask(ReadLineThenWrite(*conn, "after the update\n")), "to client\n");
  EXPECT_TRUE(server->WaitFor("after the update", 10000));
  (*conn)->Close();
}

// Profiles that offer resumption take a ticket from an earlier connection
// to the same name and skip the certificate; the others never do. Each
// ticket is used once.
TEST(UConn, ResumesSessionsWhereTheProfileOffersIt) {
  testutil::Pki pki;
  const std::string leaf = pki.Leaf("good", "good.test", -1, 30);
  auto server = testutil::OpensslServer::Start({"-cert", leaf + ".pem", "-key", leaf + ".key", "-tls1_3", "-rev"});
  ASSERT_TRUE(server);
  struct Case {
    const char* profile;
    bool resumes;
  };
  for (const Case& c : {Case{"chrome_psk", true}, Case{"chrome_padding_psk_shuffle", true}, Case{"chrome_pq_psk", true},
                        Case{"chrome", false}, Case{"firefox", false}}) {
    SCOPED_TRACE(c.profile);
    auto config = TrustingRoot(pki, "good.test");
    config->session_cache = std::make_shared<SessionCache>();
    std::vector<Outcome> runs;
    for (int i = 0; i < 4; ++i) runs.push_back(testing::RunTask(RoundTrip(server->port(), config, c.profile, "psk")));
    for (std::size_t i = 0; i < runs.size(); ++i) {
      ASSERT_FALSE(runs[i].error) << i << ": " << runs[i].error.Text();
      EXPECT_EQ(runs[i].echoed, "ksp\n");
      EXPECT_EQ(runs[i].resumed, c.resumes && i > 0) << i;
      EXPECT_EQ(runs[i].certificates, runs[i].resumed ? 0u : 1u) << i;
    }
  }
  // A cache that holds only a ticket the server cannot know: a full
  // handshake.
  auto config = TrustingRoot(pki, "good.test");
  config->session_cache = std::make_shared<SessionCache>();
  config->session_cache->Put("good.test", Session{kAes128GcmSha256, Bytes(32, 7), Bytes(100, 9), 0,
                                                  std::chrono::steady_clock::now(), std::chrono::seconds(60)});
  const Outcome o = testing::RunTask(RoundTrip(server->port(), config, "chrome_psk", "x"));
  ASSERT_FALSE(o.error) << o.error.Text();
  EXPECT_FALSE(o.resumed);
}

// A server that requires a client certificate gets ours, signed with the
// scheme our key and its list agree on, in TLS 1.3 and 1.2; without one it
// refuses.
TEST(UConn, ClientCertificateWhenTheServerRequiresOne) {
  testutil::Pki pki;
  const std::string leaf = pki.Leaf("good", "good.test", -1, 30);
  struct Case {
    const char* version;
    const char* key_type;  // null: no client certificate
    bool ok;
  };
  for (const Case& c : {Case{"-tls1_3", "P-256", true}, Case{"-tls1_3", "RSA", true}, Case{"-tls1_3", "P-384", true},
                        Case{"-tls1_2", "RSA", true}, Case{"-tls1_2", "P-256", true}, Case{"-tls1_3", nullptr, false},
                        Case{"-tls1_2", nullptr, false}}) {
    SCOPED_TRACE(std::string(c.version) + " " + (c.key_type ? c.key_type : "none"));
    auto server = testutil::OpensslServer::Start(
        {"-cert", leaf + ".pem", "-key", leaf + ".key", c.version, "-rev", "-Verify", "1", "-CAfile", pki.RootPem()});
    ASSERT_TRUE(server);
    auto config = TrustingRoot(pki, "good.test");
    if (c.key_type) {
      const std::string mine =
          pki.Leaf(std::string("client") + c.key_type, "client.test", -1, 30, false, c.key_type, true);
      auto pair = ca::LoadTLSKeyPair(ReadFile(mine + ".pem"), ReadFile(mine + ".key"), nullptr);
      ASSERT_TRUE(pair) << pair.error().Text();
      config->certificates.push_back(*pair);
    }
    const Outcome o = testing::RunTask(RoundTrip(server->port(), config, "chrome", "mtls"));
    if (c.ok) {
      ASSERT_FALSE(o.error) << o.error.Text();
      EXPECT_EQ(o.echoed, "sltm\n");
    } else {
      EXPECT_TRUE(o.error || o.echoed.empty());
      EXPECT_NE(o.echoed, "sltm\n");
    }
  }
}

TEST(UConn, RefusesCertificatesItMustNotTrust) {
  testutil::Pki pki;
  const std::string good = pki.Leaf("good", "good.test", -1, 30);
  const std::string expired = pki.Leaf("expired", "good.test", -30, -1);
  const std::string stranger = pki.Leaf("stranger", "good.test", -1, 30, true);
  const std::string good_pin = ca::CalculateFingerprint([&] {
    auto loaded = ca::LoadTLSKeyPair(ReadFile(good + ".pem"), ReadFile(good + ".key"), nullptr);
    return ca::ToDER(loaded->chain[0].get());
  }());
  struct Case {
    const char* what;
    std::string leaf;
    std::string server_name;
    bool skip_verify;
    std::string pin;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"wrong name", good, "other.test", false, "", "hostname mismatch"},
      {"expired", expired, "good.test", false, "", "certificate has expired"},
      {"unknown issuer", stranger, "good.test", false, "", "x509: self-signed certificate"},
      {"wrong pin", good, "good.test", true, std::string(64, 'a'), "fingerprint"},
      {"right pin, verification skipped", good, "good.test", true, good_pin, ""},
      {"verification skipped", stranger, "good.test", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = testutil::OpensslServer::Start({"-cert", c.leaf + ".pem", "-key", c.leaf + ".key", "-rev"});
    ASSERT_TRUE(server);
    auto config = TrustingRoot(pki, c.server_name);
    config->insecure_skip_verify = c.skip_verify;
    if (!c.pin.empty()) config->verify_peer_certificate = *ca::NewFingerprintVerifier(c.pin, nullptr);
    const Outcome o = testing::RunTask(RoundTrip(server->port(), config, "chrome", "x"));
    if (c.want.empty()) {
      EXPECT_FALSE(o.error) << o.error.Text();
      EXPECT_EQ(o.echoed, "x\n");
    } else {
      ASSERT_TRUE(o.error);
      EXPECT_NE(o.error.Text().find(c.want), std::string::npos) << o.error.Text();
      EXPECT_TRUE(o.echoed.empty());
    }
  }
}

// A handshake of `profile`'s hello with the engine's server, which answers
// application settings (ALPS) as `options` says (a hook only tests use).
struct AlpsOutcome {
  Error client;                   // how the client's handshake ended
  Error server;                   // how the server's ended
  std::optional<Bytes> settings;  // what the client's EncryptedExtensions carried
  std::string alpn;
};

AlpsOutcome AlpsHandshake(const std::string& profile, ServerOptions options) {
  testutil::Pki pki;
  const std::string leaf = pki.Leaf("alps", "alps.test", -1, 30);
  auto pair = ca::LoadTLSKeyPair(ReadFile(leaf + ".pem"), ReadFile(leaf + ".key"), nullptr);
  std::vector<Bytes> chain;
  for (const auto& x : pair->chain) chain.push_back(ca::ToDER(x.get()));
  auto out = std::make_shared<AlpsOutcome>();
  auto served = std::make_shared<Event>();
  transport::vmess::testutil::LoopServer server(
      [chain, key = pair->key, options, out, served](net::NetConnPtr c) -> Task<void> {
        c->SetDeadline(Clock::now() + 5s);
        Bytes consumed, message;
        out->server = co_await ReadClientHello(*c, &consumed, &message);
        auto hello = ParseClientHello(message);
        if (!out->server && !hello) out->server = hello.error();
        if (!out->server) {
          auto tls = co_await ServerConn::Handshake(c, *hello, chain, key.get(), options);
          if (tls) {
            out->settings = (*tls)->ClientSettings();
          } else {
            out->server = tls.error();
          }
        }
        c->Close();
        served->Set();
      });
  out->client = testing::RunTask([](int port, std::string profile, std::shared_ptr<AlpsOutcome> out) -> Task<Error> {
    auto tcp = co_await transport::vmess::testutil::DialLoopback(port);
    if (!tcp) co_return tcp.error();
    auto config = std::make_shared<Config>();
    config->server_name = "alps.test";
    config->insecure_skip_verify = true;
    auto conn = UConn::New(*tcp, config, GetFingerprint(profile, "").first);
    (*conn)->SetDeadline(Clock::now() + 5s);
    Error e = co_await (*conn)->Handshake();
    out->alpn = (*conn)->NegotiatedProtocol();
    (*conn)->Close();
    co_return e;
  }(server.port(), profile, out));
  testing::RunTask([](std::shared_ptr<Event> served) -> Task<void> { co_await served->Wait(); }(served));
  return *out;
}

// A server that took the hello's application settings gets the client's
// own, empty for HTTP/2, in an EncryptedExtensions message before its
// Finished; one that did not gets none and finishes as ever.
TEST(UConn, SendsItsApplicationSettingsWhenTheServerAnswersThem) {
  struct Case {
    const char* profile;
    std::uint16_t answer;
    std::optional<Bytes> want;
  };
  const std::vector<Case> cases = {
      {"chrome", kExtAlpsNew, Bytes{}},
      {"chrome_psk_shuffle", kExtAlpsOld, Bytes{}},  // Chrome 106: the old number
      {"chrome", 0, std::nullopt},
      {"firefox", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " answered with " + std::to_string(c.answer));
    ServerOptions options;
    options.alps_answer = c.answer;
    options.alps_settings = {0, 3, 0, 0, 0, 100};  // the server's own HTTP/2 settings
    const AlpsOutcome o = AlpsHandshake(c.profile, options);
    EXPECT_FALSE(o.client) << o.client.Text();
    EXPECT_FALSE(o.server) << o.server.Text();
    EXPECT_EQ(o.alpn, "h2");
    EXPECT_EQ(o.settings, c.want);
  }
}

// Application settings the hello did not offer, or offered for another
// protocol than the one ALPN chose, end the handshake with a clear error.
TEST(UConn, RefusesApplicationSettingsItDidNotOffer) {
  struct Case {
    const char* what;
    const char* profile;
    std::uint16_t answer;
    std::vector<std::string> server_protocols;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the other extension number", "chrome", kExtAlpsOld, {}, "ALPS, extension 17513) that the client did not offer"},
      {"a hello without them", "firefox", kExtAlpsNew, {}, "ALPS, extension 17613) that the client did not offer"},
      {"for HTTP/1.1", "chrome", kExtAlpsNew, {"http/1.1"}, "for protocol \"http/1.1\", which the client offered none"},
      {"without ALPN", "chrome", kExtAlpsNew, {"spdy/3.1"}, "for protocol \"\", which the client offered none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions options;
    options.alps_answer = c.answer;
    options.protocols = c.server_protocols;
    const AlpsOutcome o = AlpsHandshake(c.profile, options);
    ASSERT_TRUE(o.client);
    EXPECT_NE(o.client.Text().find(c.want), std::string::npos) << o.client.Text();
    EXPECT_TRUE(o.server);
  }
}

}  // namespace
}  // namespace harlix::component::tls
