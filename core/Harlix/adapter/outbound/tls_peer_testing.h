// Test fixture of the outbound TLS tests: a self-signed certificate made by
// openssl, a plain proxy program behind a TLS-terminating stunnel, and an
// echo destination, all on loopback.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/constant/metadata.h"
#include "Harlix/testing/testing.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::adapter::outbound::tlspeer {

using namespace std::chrono_literals;

// Echoes every connection until destroyed.
class EchoListener {
 public:
  EchoListener() : ln_(std::move(*common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0")))) {
    harlix::testing::Spawn(Accept(ln_), "tls-peer-echo");
  }
  ~EchoListener() { ln_->Close(); }
  std::uint16_t Port() const { return ln_->Addr().Port(); }

 private:
  static Task<void> Echo(std::shared_ptr<common::socket::TcpConn> c) {
    std::vector<std::byte> buf(4096);
    while (true) {
      auto n = co_await c->Read(buf);
      if (!n.has_value()) break;
      if (co_await net::WriteAll(*c, std::span(buf.data(), *n))) break;
    }
    c->Close();
  }
  static Task<void> Accept(std::shared_ptr<common::socket::TcpListener> ln) {
    while (true) {
      auto c = co_await ln->Accept();
      if (!c.has_value()) co_return;
      harlix::testing::Spawn(Echo(*c), "tls-peer-echo-conn");
    }
  }
  std::shared_ptr<common::socket::TcpListener> ln_;
};

class TlsPeerTest : public ::testing::Test {
 protected:
  // Makes the certificate (common name "proxy.test") and finds stunnel;
  // false with `skip_` set when a tool is missing.
  bool Ready() {
    const std::string openssl = e2e::FindProgram({"/usr/bin/openssl"});
    stunnel_ = e2e::FindProgram({"/usr/bin/stunnel4", "/usr/bin/stunnel"});
    if (openssl.empty() || stunnel_.empty()) {
      skip_ = "openssl or stunnel4 is not installed (Debian packages openssl, stunnel4)";
      return false;
    }
    const auto dir = dir_.path();
    auto gen = e2e::Child::Start(
        {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=proxy.test", "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()},
        dir, dir / "gen.out", dir / "gen.err");
    auto print = gen && gen->Wait(20000ms) == 0
                     ? e2e::Child::Start(
                           {openssl, "x509", "-in", (dir / "cert.pem").string(), "-noout", "-fingerprint", "-sha256"},
                           dir, dir / "fp.out", dir / "fp.err")
                     : nullptr;
    if (!print || print->Wait(20000ms) != 0) {
      skip_ = "openssl could not make a certificate: " + e2e::ReadFile(dir / "gen.err");
      return false;
    }
    // "sha256 Fingerprint=AB:CD:..."
    const std::string out = e2e::ReadFile(dir / "fp.out");
    const auto eq = out.find('=');
    fingerprint_ = out.substr(eq + 1, out.find('\n') - eq - 1);
    return !fingerprint_.empty();
  }

  // Starts `backend` (which must listen on `backend_port`) and stunnel in
  // front of it; the TLS port, 0 when either did not come up.
  std::uint16_t StartBehindTls(const std::vector<std::string>& backend, std::uint16_t backend_port) {
    const auto dir = dir_.path();
    children_.push_back(e2e::Child::Start(backend, dir, dir / "backend.out", dir / "backend.err"));
    if (!children_.back() || !e2e::WaitTcpListening(backend_port, 5s)) return 0;
    const std::uint16_t port = e2e::FreeLoopbackPort();
    std::ofstream(dir / "stunnel.conf") << "foreground = yes\npid = " << (dir / "stunnel.pid").string()
                                        << "\ndebug = 5\n[proxy]\naccept = 127.0.0.1:" << port
                                        << "\nconnect = 127.0.0.1:" << backend_port
                                        << "\ncert = " << (dir / "cert.pem").string()
                                        << "\nkey = " << (dir / "key.pem").string() << "\n";
    children_.push_back(
        e2e::Child::Start({stunnel_, (dir / "stunnel.conf").string()}, dir, dir / "stunnel.out", dir / "stunnel.err"));
    if (!children_.back() || !e2e::WaitTcpListening(port, 5s)) return 0;
    return port;
  }

  // Writes a line through `c` and reads it back from the echo destination.
  static Task<std::string> EchoLine(constant::ConnPtr c) {
    const std::string out = "through the TLS peer\n";
    if (Error err = co_await net::WriteAll(*c, std::as_bytes(std::span(out)))) co_return "write failed: " + err.Text();
    std::string in(out.size(), '\0');
    Error err = co_await net::ReadFull(*c, std::as_writable_bytes(std::span(in)));
    c->Close();
    if (err) co_return "read failed: " + err.Text();
    co_return in == out ? "echoed" : "corrupted";
  }

  static constant::MetadataPtr To(std::uint16_t port) {
    auto md = std::make_shared<constant::Metadata>();
    md->dst_ip = *netip::Addr::Parse("127.0.0.1");
    md->dst_port = port;
    return md;
  }

  // The pin cases every TLS outbound is held to: what each setting gives
  // ("echoed", or a part of the error text).
  struct PinCase {
    const char* name;
    bool skip_cert_verify;
    std::string fingerprint;
    std::string want;
  };
  std::vector<PinCase> PinCases() const {
    std::string lower;
    for (char c : fingerprint_) {
      if (c != ':') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string wrong = lower;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    return {
        {"skip-cert-verify", true, "", "echoed"},
        {"pinned, as openssl prints it", false, fingerprint_, "echoed"},
        {"pinned, lower case without colons", false, lower, "echoed"},
        {"wrong pin", false, wrong, "certificate fingerprints do not match"},
        {"wrong pin wins over skip-cert-verify", true, wrong, "certificate fingerprints do not match"},
        {"self-signed and unpinned", false, "", "x509"},
    };
  }

  // The connection echoes when the case wants that; else the dial failed
  // with the wanted text in its error.
  static void ExpectOutcome(const PinCase& c, Result<constant::ConnPtr> conn) {
    if (c.want == "echoed") {
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      EXPECT_EQ(testing::RunTask(EchoLine(*conn)), "echoed");
    } else {
      ASSERT_FALSE(conn.has_value()) << "the TLS peer was accepted";
      EXPECT_NE(conn.error().Text().find(c.want), std::string::npos) << conn.error().Text();
    }
  }

  e2e::TempDir dir_;
  std::string stunnel_;
  std::string fingerprint_;
  std::string skip_;
  EchoListener echo_;
  std::vector<std::unique_ptr<e2e::Child>> children_;
};

}  // namespace harlix::adapter::outbound::tlspeer
