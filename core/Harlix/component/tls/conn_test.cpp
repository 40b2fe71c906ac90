#include "Harlix/component/tls/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/ca/fingerprint.h"
#include "Harlix/component/ca/keypair.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/ca/tls_server.h"
#include "Harlix/component/tls/peer_test_util.h"
#include "Harlix/component/tls/server.h"
#include "Harlix/component/tls/wire.h"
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
  std::uint16_t suite = 0;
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
  out.suite = (*conn)->Suite();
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
      // A failed record ends the connection's reading for good.
      auto again = co_await (*conn)->Read(buf);
      if (again) out.echoed += "<read after the failure>";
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

// Each TLS 1.2 suite with CBC records or RSA key exchange that a hello
// offers, against a server that allows only that suite: the suite the
// handshake reports, and lines of several lengths (so every padding length
// and records split across reads) both ways.
TEST(UConn, Tls12CbcAndRsaKeyExchangeSuites) {
  testutil::Pki pki;
  struct Case {
    const char* profile;
    const char* key_type;
    const char* cipher;
    std::uint16_t suite;
  };
  const std::vector<Case> cases = {
      {"chrome", "RSA", "ECDHE-RSA-AES128-SHA", kEcdheRsaAes128CbcSha},
      {"chrome", "RSA", "ECDHE-RSA-AES256-SHA", kEcdheRsaAes256CbcSha},
      {"firefox", "P-256", "ECDHE-ECDSA-AES128-SHA", kEcdheEcdsaAes128CbcSha},
      {"safari", "P-384", "ECDHE-ECDSA-AES256-SHA", kEcdheEcdsaAes256CbcSha},
      {"chrome", "RSA", "AES128-GCM-SHA256", kRsaAes128GcmSha256},
      {"android", "RSA", "AES256-GCM-SHA384", kRsaAes256GcmSha384},
      {"chrome", "RSA", "AES128-SHA", kRsaAes128CbcSha},
      {"firefox", "RSA", "AES256-SHA", kRsaAes256CbcSha},
      {"ios", "P-256", "ECDHE-ECDSA-AES128-SHA256", kEcdheEcdsaAes128CbcSha256},
      {"ios", "P-384", "ECDHE-ECDSA-AES256-SHA384", kEcdheEcdsaAes256CbcSha384},
      {"ios", "RSA", "ECDHE-RSA-AES128-SHA256", kEcdheRsaAes128CbcSha256},
      {"ios", "RSA", "ECDHE-RSA-AES256-SHA384", kEcdheRsaAes256CbcSha384},
      {"ios", "RSA", "AES128-SHA256", kRsaAes128CbcSha256},
      {"ios", "RSA", "AES256-SHA256", kRsaAes256CbcSha256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.cipher);
    const std::string leaf = pki.Leaf(std::string("leaf") + c.key_type, "good.test", -1, 30, false, c.key_type);
    auto server = testutil::OpensslServer::Start(
        {"-cert", leaf + ".pem", "-key", leaf + ".key", "-tls1_2", "-rev", "-cipher", c.cipher});
    ASSERT_TRUE(server);
    for (std::size_t length : {1, 14, 15, 16, 31, 4000}) {
      std::string line;
      for (std::size_t i = 0; i < length; ++i) line.push_back(static_cast<char>('a' + i % 26));
      const Outcome o = testing::RunTask(RoundTrip(server->port(), TrustingRoot(pki, "good.test"), c.profile, line));
      ASSERT_FALSE(o.error) << length << ": " << o.error.Text();
      EXPECT_EQ(o.echoed, std::string(line.rbegin(), line.rend()) + "\n");
      EXPECT_EQ(o.version, 0x0303);
      EXPECT_EQ(o.suite, c.suite);
    }
  }
}

// Triple DES, which Safari's and iOS's hellos still offer, against GnuTLS
// allowed only that cipher (OpenSSL as Debian builds it has none).
TEST(UConn, Tls12TripleDesSuitesAgainstGnutls) {
  testutil::Pki pki;
  struct Case {
    const char* profile;
    const char* key_type;
    const char* key_exchange;
    std::uint16_t suite;
  };
  const Case cases[] = {
      {"safari", "RSA", "+ECDHE-RSA", kEcdheRsa3DesEdeCbcSha},
      {"ios", "P-256", "+ECDHE-ECDSA", kEcdheEcdsa3DesEdeCbcSha},
      {"safari", "RSA", "+RSA", kRsa3DesEdeCbcSha},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.key_exchange);
    const std::string leaf = pki.Leaf(std::string("leaf") + c.key_type, "good.test", -1, 30, false, c.key_type);
    auto server = testutil::GnutlsServer::Start(
        {"--x509certfile", leaf + ".pem", "--x509keyfile", leaf + ".key", "--priority",
         std::string("NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+3DES-CBC:-KX-ALL:") + c.key_exchange});
    if (!server) GTEST_SKIP() << "gnutls-serv (gnutls-bin) cannot run in a network namespace of its own here";
    struct Got {
      Error error;
      std::uint16_t suite = 0;
      std::string echoed;
    };
    const int fd = server->Dial();
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto tcp = common::socket::TcpConn::FromFd(fd);
    ASSERT_TRUE(tcp);
    const Got got = testing::RunTask([](net::NetConnPtr tcp, ConfigPtr config, std::string profile) -> Task<Got> {
      Got g;
      auto conn = UConn::New(tcp, config, GetFingerprint(profile, "").first);
      if (!conn) co_return Got{conn.error()};
      (*conn)->SetDeadline(Clock::now() + 10s);
      if ((g.error = co_await (*conn)->Handshake())) co_return g;
      g.suite = (*conn)->Suite();
      // Lines of several lengths: every padding length of an 8-byte block.
      std::string sent;
      for (std::size_t length : {1, 7, 8, 9, 100, 4000}) sent += std::string(length, 'x') + "\n";
      if ((g.error = co_await net::WriteAll(**conn, std::as_bytes(std::span(sent))))) co_return g;
      g.echoed = co_await transport::vmess::testutil::ReadN(**conn, sent.size());
      if (g.echoed == sent) g.echoed = "all";
      (*conn)->Close();
      co_return g;
    }(*tcp, TrustingRoot(pki, "good.test"), c.profile));
    ASSERT_FALSE(got.error) << got.error.Text();
    EXPECT_EQ(got.suite, c.suite);
    EXPECT_EQ(got.echoed, "all");
  }
}

// A listening socket on a free loopback port, which goes to `port`.
int ListenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A relay between the client and the server on loopback that flips one
// bit of the server's first application-data record.
class TamperingRelay {
 public:
  // `at` counts from the start of the record's body, or from its end when
  // negative.
  TamperingRelay(int server_port, long at) : server_port_(server_port), at_(at) {
    listener_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~TamperingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    Wait();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Waits until either side has closed.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  bool tampered() const { return tampered_; }
  // Whether the client sent an alert after the flipped record.
  bool alerted() const { return alerted_; }

 private:
  void Run() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(server_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Pump(client, server);
    ::close(server);
    ::close(client);
  }
  // Takes the whole records off the front of `pending`, each shown to
  // `look` (type and body, which it may change): their bytes.
  template <typename Look>
  static std::string WholeRecords(std::string& pending, Look look) {
    std::string out;
    while (pending.size() >= 5) {
      const std::size_t len = std::size_t(std::uint8_t(pending[3])) << 8 | std::uint8_t(pending[4]);
      if (pending.size() < 5 + len) break;
      std::string body = pending.substr(5, len);
      look(pending[0], body);
      out += pending.substr(0, 5) + body;
      pending.erase(0, 5 + len);
    }
    return out;
  }
  // Copies both ways, whole records at a time.
  void Pump(int client, int server) {
    std::string from_server, from_client;
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) return;
      if (p[0].revents) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) return;
        from_client.append(buf, static_cast<std::size_t>(n));
        const std::string out = WholeRecords(from_client, [&](char type, std::string&) {
          if (tampered_ && type == 21) alerted_ = true;
        });
        if (::write(server, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
      }
      if (p[1].revents) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) return;
        from_server.append(buf, static_cast<std::size_t>(n));
        const std::string out = WholeRecords(from_server, [&](char type, std::string& body) {
          if (type == 23 && !tampered_) {
            body[at_ >= 0 ? std::size_t(at_) : body.size() - std::size_t(-at_)] ^= 0x01;
            tampered_ = true;
          }
        });
        if (::write(client, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
      }
    }
  }

  int server_port_;
  long at_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> tampered_{false};
  std::atomic<bool> alerted_{false};
  std::thread thread_;
};

// One bit flipped in a protected record from the server: the IV, the first
// and a middle block, the MAC, the padding and the padding length byte
// (the last block's and the one before it, so the flip hits the decrypted
// padding itself); and, for comparison, an AEAD record. Each fails the
// connection with the MAC error, delivers none of the record and sends the
// server an alert.
TEST(UConn, Tls12TamperedRecordFailsTheConnection) {
  testutil::Pki pki;
  const std::string rsa = pki.Leaf("rsa", "good.test", -1, 30, false, "RSA");
  struct Case {
    const char* what;
    const char* cipher;
    long at;
    const char* profile;
  };
  const std::vector<Case> cases = {
      {"IV", "ECDHE-RSA-AES128-SHA", 0, "chrome"},
      {"first block", "ECDHE-RSA-AES256-SHA", 17, "chrome"},
      {"middle", "AES128-SHA", 40, "chrome"},
      {"MAC (SHA-256)", "AES128-SHA256", -20, "ios"},
      {"padding length, through the block before", "AES256-SHA", -17, "chrome"},
      {"last block", "ECDHE-RSA-AES128-SHA256", -1, "ios"},
      {"AEAD record", "AES128-GCM-SHA256", 12, "chrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = testutil::OpensslServer::Start(
        {"-cert", rsa + ".pem", "-key", rsa + ".key", "-tls1_2", "-rev", "-cipher", c.cipher});
    ASSERT_TRUE(server);
    TamperingRelay relay(server->port(), c.at);
    // 40 bytes and a newline: several blocks, so every place above exists.
    const Outcome o =
        testing::RunTask(RoundTrip(relay.port(), TrustingRoot(pki, "good.test"), c.profile, std::string(40, 'z')));
    EXPECT_TRUE(relay.tampered());
    ASSERT_TRUE(o.error);
    EXPECT_NE(o.error.Text().find("bad record MAC"), std::string::npos) << o.error.Text();
    EXPECT_EQ(o.echoed, "");
    // The server is told (the alert itself is encrypted).
    relay.Wait();
    EXPECT_TRUE(relay.alerted());
  }
}

// A loopback server that answers any hello with `flight` and waits for the
// client to hang up.
class CannedServer {
 public:
  explicit CannedServer(std::string flight) : flight_(std::move(flight)) {
    listener_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      if (::read(c, buf, sizeof buf) > 0 && ::write(c, flight_.data(), flight_.size()) > 0) {
        pollfd p{c, POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(c, buf, sizeof buf) > 0) {
        }
      }
      ::close(c);
    });
  }
  ~CannedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  std::string flight_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A TLS 1.2 server hello choosing `suite`, then a Certificate message with
// `der`, in plaintext records.
std::string Tls12Start(std::uint16_t suite, const std::vector<std::uint8_t>& der) {
  auto record = [](const Bytes& message) {
    Bytes r = {22, 3, 3, static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    r.insert(r.end(), message.begin(), message.end());
    return std::string(r.begin(), r.end());
  };
  Bytes hello = {3, 3};
  hello.insert(hello.end(), 32, 7);
  hello.insert(hello.end(), {0, static_cast<std::uint8_t>(suite >> 8), static_cast<std::uint8_t>(suite), 0, 0, 0});
  Bytes list;
  wire::Put24(list, der.size());
  list.insert(list.end(), der.begin(), der.end());
  Bytes certificate;
  wire::Put24(certificate, list.size());
  wire::Append(certificate, list);
  return record(wire::HandshakeMessage(2, hello)) + record(wire::HandshakeMessage(11, certificate));
}

// A server whose certificate's key cannot do the key exchange of the suite
// it chose is refused before any key exchange.
TEST(UConn, Tls12SuiteMustFitTheCertificateKey) {
  testutil::Pki pki;
  struct Case {
    std::uint16_t suite;
    const char* key_type;
  };
  for (const Case& c : {Case{kEcdheEcdsaAes256CbcSha, "RSA"}, Case{kEcdheRsaAes128CbcSha, "P-256"},
                        Case{kRsaAes128CbcSha, "P-256"}, Case{kRsaAes256GcmSha384, "ED25519"}}) {
    SCOPED_TRACE(std::to_string(c.suite) + " " + c.key_type);
    const std::string leaf = pki.Leaf(std::string("leaf") + c.key_type, "good.test", -1, 30, false, c.key_type);
    auto pair = ca::LoadTLSKeyPair(ReadFile(leaf + ".pem"), ReadFile(leaf + ".key"), nullptr);
    ASSERT_TRUE(pair) << pair.error().Text();
    CannedServer server(Tls12Start(c.suite, ca::ToDER(pair->chain[0].get())));
    const Outcome o = testing::RunTask(RoundTrip(server.port(), TrustingRoot(pki, "good.test"), "firefox", "x"));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error.Text(), "tls: server's certificate key does not fit the chosen cipher suite");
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

// A client that has sent its whole request ends its side and still gets the
// answer of a server (OpenSSL's) that answers only once the request ended:
// our own client and the OpenSSL-backed one alike. After that end our
// writes fail.
TEST(TlsClients, CloseWriteEndsTheRequestAndKeepsTheAnswer) {
  testutil::Pki pki;
  const std::string leaf = pki.Leaf("good", "good.test", -1, 30);
  auto pair = ca::LoadTLSKeyPair(ReadFile(leaf + ".pem"), ReadFile(leaf + ".key"), nullptr);
  ASSERT_TRUE(pair);
  ca::TLSServerConfig server_config;
  server_config.certificates = {*pair};
  auto context = ca::TLSServerContext::New(std::move(server_config));
  ASSERT_TRUE(context);
  transport::vmess::testutil::LoopServer server([context = *context](net::NetConnPtr c) -> Task<void> {
    c->SetDeadline(Clock::now() + 5s);
    auto tls = ca::TLSConn::Server(c, context);
    if (!tls) co_return;
    std::string request = co_await transport::vmess::testutil::ReadN(**tls, 1 << 20);
    const std::string answer = "answer to " + request;
    co_await net::WriteAll(**tls, std::as_bytes(std::span(answer)));
    (*tls)->Close();
  });
  using Dial = std::function<Result<net::NetConnPtr>(net::NetConnPtr)>;
  struct Case {
    const char* client;
    Dial dial;
  };
  auto roots = ca::CertPool::New();
  roots->Add(pki.Root());
  const Case cases[] = {
      {"ours",
       [&](net::NetConnPtr tcp) -> Result<net::NetConnPtr> {
         auto c = UConn::New(tcp, TrustingRoot(pki, "good.test"), GetFingerprint("chrome", "").first);
         if (!c) return Fail(c.error());
         return net::NetConnPtr(*c);
       }},
      {"OpenSSL's",
       [&](net::NetConnPtr tcp) -> Result<net::NetConnPtr> {
         auto cfg = std::make_shared<ca::TLSConfig>();
         cfg->server_name = "good.test";
         cfg->root_cas = roots;
         auto c = ca::TLSConn::Client(tcp, cfg);
         if (!c) return Fail(c.error());
         return net::NetConnPtr(*c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    struct Got {
      std::string answer, error_after_close;
    };
    const Got got = testing::RunTask([](int port, Dial dial) -> Task<Got> {
      Got g;
      auto tcp = co_await transport::vmess::testutil::DialLoopback(port);
      if (!tcp) co_return Got{"dial: " + tcp.error().Text()};
      auto conn = dial(*tcp);
      if (!conn) co_return Got{conn.error().Text()};
      (*conn)->SetDeadline(Clock::now() + 5s);
      const std::string request = "the request";
      if (Error e = co_await net::WriteAll(**conn, std::as_bytes(std::span(request)))) co_return Got{e.Text()};
      EXPECT_FALSE((*conn)->CloseWrite());
      auto late = co_await (*conn)->Write(std::as_bytes(std::span(request)));
      g.error_after_close = late ? "written" : late.error().Text();
      g.answer = co_await transport::vmess::testutil::ReadN(**conn, 1 << 20);
      (*conn)->Close();
      co_return g;
    }(server.port(), c.dial));
    EXPECT_EQ(got.answer, "answer to the request");
    EXPECT_EQ(got.error_after_close, errors::Closed().Text());
  }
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
