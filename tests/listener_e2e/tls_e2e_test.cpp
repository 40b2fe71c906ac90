// The HTTP, SOCKS and mixed listeners behind TLS when they have a
// certificate: curl through an HTTPS proxy, openssl s_client speaking SOCKS5
// through the TLS port, every client-certificate mode against clients with
// and without certificates, and the settings that refuse a listener.
#include <gtest/gtest.h>

#include <filesystem>

#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/ca/keypair.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/testing/testing.h"
#include "tests/listener_e2e/fixture.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

// Runs listeners with a certificate and checks who gets served, using curl, openssl and the
// project's own TLS client. A freshly made key pair goes through WithCertificate into the
// settings, TryStart opens a listener on a free port or returns the error, and a client then tries
// it. GreetOverTls reduces an attempt to one answer: whether the SOCKS5 method choice came back
// through TLS. Bad settings show up when the listener starts, a refused client certificate only
// when a client connects.
component::ca::KeyPairPEM NewPair() {
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  if (!pair) throw std::runtime_error(pair.error().Text());
  return *pair;
}

listener::config::AuthServer WithCertificate(const component::ca::KeyPairPEM& pair) {
  listener::config::AuthServer cfg;
  cfg.certificate = pair.cert_pem;
  cfg.private_key = pair.key_pem;
  return cfg;
}

TEST(TlsListener, CurlThroughAnHttpsProxyAndPlainClientsRefused) {
  const std::string curl = FindProgram({"/usr/bin/curl", "/bin/curl"});
  const std::string python = FindProgram({"/usr/bin/python3", "/bin/python3"});
  if (curl.empty()) GTEST_SKIP() << "curl is not installed (Debian package curl)";
  if (python.empty()) GTEST_SKIP() << "python3 is not installed (Debian package python3)";
  TempDir dir;
  const fs::path www = dir.path() / "www";
  fs::create_directory(www);
  WriteRandomFile(www / "blob", 256 << 10, 5);
  // Taken from the source file, so a body that was cut short or altered on its way through the
  // proxy does not match.
  const std::string sha = Sha256Hex(ReadFile(www / "blob"));
  const std::uint16_t port = FreeLoopbackPort();
  auto server = Child::Start(
      {python, "-m", "http.server", "--bind", "127.0.0.1", "--directory", www.string(), std::to_string(port)},
      dir.path(), dir.path() / "server.out", dir.path() / "server.err");
  ASSERT_TRUE(server && WaitTcpListening(port, 15s)) << ReadFile(dir.path() / "server.err");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";

  Listeners listeners;
  const auto pair = NewPair();
  struct Case {
    Kind kind;
    std::vector<std::string> args;  // "ADDR": the listener's address
    bool ok;
  };
  // With -p curl opens a CONNECT tunnel to the origin; without it curl sends the proxy a GET with
  // the full URL. Both run inside the TLS connection to the proxy, and --proxy-insecure accepts
  // the listener's self-made certificate.
  const Case cases[] = {
      {Kind::kHTTP, {"--proxy", "https://ADDR", "--proxy-insecure"}, true},
      {Kind::kHTTP, {"-p", "--proxy", "https://ADDR", "--proxy-insecure"}, true},
      {Kind::kMixed, {"--proxy", "https://ADDR", "--proxy-insecure"}, true},
      {Kind::kMixed, {"-p", "--proxy", "https://ADDR", "--proxy-insecure"}, true},
      // The certificate is checked unless the client says otherwise.
      {Kind::kHTTP, {"--proxy", "https://ADDR"}, false},
      // A client that does not speak TLS gets nothing served.
      {Kind::kHTTP, {"--proxy", "http://ADDR"}, false},
      {Kind::kMixed, {"--socks5", "ADDR"}, false},
  };
  for (const auto& c : cases) {
    auto l = listeners.TryStart(c.kind, WithCertificate(pair));
    ASSERT_TRUE(l) << l.error().Text();
    // -q must come first to make curl ignore the user's configuration file. The 4 s limit lies
    // well below the 20 s wait, so a stalled transfer ends as a curl error and not as a hung
    // child.
    std::vector<std::string> argv = {curl, "-q", "-sS", "--max-time", "4", "-o", (dir.path() / "body").string()};
    for (auto a : c.args) {
      // The port is known only once the listener is open, so the 4 characters of ADDR are filled
      // in here.
      if (auto at = a.find("ADDR"); at != std::string::npos) a.replace(at, 4, (*l)->Address());
      argv.push_back(a);
    }
    argv.push_back(url);
    SCOPED_TRACE(KindName(c.kind) + " "s + c.args[c.args.size() - 2]);
    // A body left by the previous row could otherwise pass the hash check.
    fs::remove(dir.path() / "body");
    auto child = Child::Start(argv, dir.path(), dir.path() / "curl.out", dir.path() / "curl.err");
    ASSERT_TRUE(child);
    const int exit = child->Wait(20s);
    if (c.ok) {
      ASSERT_EQ(exit, 0) << ReadFile(dir.path() / "curl.err");
      EXPECT_EQ(Sha256Hex(ReadFile(dir.path() / "body")), sha);
    } else {
      EXPECT_NE(exit, 0);
      EXPECT_NE(exit, -1) << "curl hung instead of failing";
    }
  }
}

TEST(TlsListener, OpensslClientSpeaksSocks5ThroughTheTlsPort) {
  const std::string openssl = FindProgram({"/usr/bin/openssl", "/bin/openssl"});
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed (Debian package openssl)";
  Listeners listeners;
  auto l = listeners.TryStart(Kind::kSOCKS, WithCertificate(NewPair()));
  ASSERT_TRUE(l) << l.error().Text();
  TempDir dir;
  // The greeting (no authentication) goes in; the method choice must come
  // back through TLS. The pause keeps the client reading until it does.
  const std::string script =
      "(printf '\\005\\001\\000'; sleep 1) | " + openssl + " s_client -quiet -no_ign_eof -connect " + (*l)->Address();
  // -quiet keeps session details out of the output but also makes the client ignore the end of its
  // input; -no_ign_eof undoes that, so it ends once the sleep is over.
  auto child = Child::Start({"/bin/sh", "-c", script}, dir.path(), dir.path() / "out", dir.path() / "err");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(15s), 0) << ReadFile(dir.path() / "err");
  EXPECT_EQ(ReadFile(dir.path() / "out"), "\x05\x00"s) << ReadFile(dir.path() / "err");
}

// A SOCKS5 greeting over TLS with `cert` (none when empty) as the client's
// certificate; true when the server's method choice came back.
bool GreetOverTls(const std::string& address, const component::ca::KeyPairPEM* cert) {
  // The arguments are passed as parameters, not captured: a coroutine keeps its parameters in its
  // own frame, while captures live in the lambda object.
  return testing::RunTask([](std::string address, const component::ca::KeyPairPEM* cert) -> Task<bool> {
    auto tcp = co_await common::socket::DialTcp(Context::Background(), *netip::AddrPort::Parse(address));
    if (!tcp) co_return false;
    (*tcp)->SetDeadline(Clock::now() + 5s);
    auto cfg = std::make_shared<component::ca::TLSConfig>();
    // The listener's certificate has no known issuer; checking it would fail each row before the
    // client's certificate mattered.
    cfg->insecure_skip_verify = true;
    if (cert) {
      auto pair = component::ca::LoadTLSKeyPair(cert->cert_pem, cert->key_pem, nullptr);
      if (!pair) co_return false;
      cfg->certificates = {*pair};
    }
    auto tls = component::ca::TLSConn::Client(*tcp, cfg);
    if (!tls) co_return false;
    const std::string greeting = "\x05\x01\x00"s;
    if (!co_await (*tls)->Write(std::as_bytes(std::span(greeting.data(), greeting.size())))) co_return false;
    std::array<std::byte, 2> reply{};
    // Under TLS 1.3 the client can finish its handshake and write before the server rejects its
    // certificate, so the reply is what proves that it was served.
    auto n = co_await (*tls)->Read(reply);
    (*tls)->Close();
    co_return n&&* n == 2 && reply[0] == std::byte{5} && reply[1] == std::byte{0};
  }(address, cert));
}

TEST(TlsListener, ClientCertificateModes) {
  const auto server = NewPair(), trusted = NewPair(), stranger = NewPair();
  struct Case {
    const char* type;
    bool with_authority;  // `trusted` is the accepted authority
    const component::ca::KeyPairPEM* cert;
    bool served;
  };
  // The modes differ in two questions: must a certificate be sent, and is it checked against the
  // authority. With require-any the stranger passes because nothing is checked. With
  // verify-if-given a client without a certificate passes while the stranger fails, so sending a
  // wrong one is worse than sending none.
  const Case cases[] = {
      {"", false, nullptr, true},
      {"request", false, nullptr, true},
      {"request", false, &stranger, true},
      {"require-any", false, nullptr, false},
      {"require-any", false, &stranger, true},
      {"verify-if-given", true, nullptr, true},
      {"verify-if-given", true, &stranger, false},
      {"verify-if-given", true, &trusted, true},
      {"require-and-verify", true, nullptr, false},
      {"require-and-verify", true, &stranger, false},
      {"require-and-verify", true, &trusted, true},
      // Authorities without a mode: verified and required.
      {"", true, nullptr, false},
      {"", true, &trusted, true},
      // A mode spelled otherwise is no mode.
      {"Require-Any", false, nullptr, true},
  };
  Listeners listeners;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.with_authority ? " with authority" : "") +
                 (c.cert == &trusted ? ", trusted cert"
                  : c.cert           ? ", stranger cert"
                                     : ", no cert"));
    auto cfg = WithCertificate(server);
    cfg.client_auth_type = c.type;
    if (c.with_authority) cfg.client_auth_cert = trusted.cert_pem;
    auto l = listeners.TryStart(Kind::kSOCKS, cfg);
    // The listener must start in each row, even with an unknown mode; refusal happens per
    // connection.
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ(GreetOverTls((*l)->Address(), c.cert), c.served);
  }
}

TEST(TlsListener, SettingsThatRefuseOrSkipTls) {
  const auto pair = NewPair();
  Listeners listeners;
  // Stays open for the whole test so that its port is taken when the last row asks for it.
  auto busy = listeners.TryStart(Kind::kMixed, {});
  ASSERT_TRUE(busy);
  struct Case {
    const char* what;
    std::function<void(listener::config::AuthServer&)> set;
    std::string error;  // empty: a listener starts
    bool tls = false;   // it serves TLS
  };
  // Half a pair gives a plain listener, not an error, and so does an ECH key without a
  // certificate. Where two faults meet, the row shows which one is reported: with the port taken
  // and the key unreadable, the bind error wins.
  const Case cases[] = {
      {"certificate alone", [&](auto& c) { c.certificate = pair.cert_pem; }, ""},
      {"key alone", [&](auto& c) { c.private_key = pair.key_pem; }, ""},
      {"ech key without certificate", [&](auto& c) { c.ech_key = "x"; }, ""},
      {"pair", [&](auto& c) { c = WithCertificate(pair); }, "", true},
      {"malformed ech key", [&](auto& c) { c = WithCertificate(pair), c.ech_key = "-----BEGIN ECH KEYS-----"; },
       "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: "},
      {"reality with a malformed key", [&](auto& c) { c.reality_config.private_key = "k"; }, "decode private key: "},
      {"reality with certificate", [&](auto& c) { c = WithCertificate(pair), c.reality_config.private_key = "k"; },
       "certificate is unavailable in reality"},
      {"reality with client auth", [&](auto& c) { c.client_auth_type = "request", c.reality_config.private_key = "k"; },
       "client-auth is unavailable in reality"},
      {"busy port wins over a bad certificate",
       [&](auto& c) { c = WithCertificate(pair), c.private_key = "not a key", c.listen = (*busy)->Address(); },
       "address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    listener::config::AuthServer cfg;
    c.set(cfg);
    auto l = listeners.TryStart(Kind::kSOCKS, cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(l);
      EXPECT_NE(l.error().Text().find(c.error), std::string::npos) << l.error().Text();
      continue;
    }
    ASSERT_TRUE(l) << l.error().Text();
    // A plain SOCKS port reads the first byte of the TLS handshake record, 0x16, as a version; it
    // is neither 4 nor 5, so no method choice comes back.
    EXPECT_EQ(GreetOverTls((*l)->Address(), nullptr), c.tls);
  }
  // A bad key alone (the port free) is refused with the key's error.
  auto cfg = WithCertificate(pair);
  // TryStart picks a free port here, so the refusal cannot come from the bind as it does in the
  // last row above.
  cfg.private_key = "not a key";
  EXPECT_FALSE(listeners.TryStart(Kind::kSOCKS, cfg));
}

}  // namespace
}  // namespace harlix::e2e
