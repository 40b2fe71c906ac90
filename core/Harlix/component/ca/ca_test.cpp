#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/ca/tls_conn.h"
#include "Harlix/component/ca/trust.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/ntp/clock.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::ca {
namespace {

using namespace std::chrono_literals;
constexpr long kDay = 24 * 3600;

PKeyPtr NewKey() { return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// A certificate for `dns_name` (none for a CA) valid from `from` to `to`
// seconds relative to now, signed by the issuer or by itself.
SharedX509 MakeCert(const char* cn, const char* dns_name, EVP_PKEY* key, long from, long to, X509* issuer,
                    EVP_PKEY* issuer_key, bool is_ca) {
  X509Ptr c(X509_new());
  X509_set_version(c.get(), X509_VERSION_3);
  static std::atomic<long> serial{100};
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), to);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (is_ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (dns_name) add(NID_subject_alt_name, std::string("DNS:") + dns_name);
  X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return Share(std::move(c));
}

std::string PEM(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* data;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, n);
}

// A TLS server on 127.0.0.1 in a thread of its own: presents `chain`,
// answers "hello" to every client that completes the handshake.
class TestServer {
 public:
  TestServer(std::vector<SharedX509> chain, EVP_PKEY* key, bool want_client_cert = false, bool echo = false)
      : echo_(echo) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, chain[0].get());
    for (std::size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx_, chain[i].get());
    SSL_CTX_use_PrivateKey(ctx_, key);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
          static const unsigned char kWant[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* chosen = nullptr;
          if (SSL_select_next_proto(&chosen, outlen, kWant, sizeof kWant, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = chosen;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    if (want_client_cert) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         [](int, X509_STORE_CTX*) { return 1; });
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, 8);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  bool saw_client_cert() const { return saw_client_cert_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        X509* peer = SSL_get1_peer_certificate(ssl);
        if (peer) saw_client_cert_ = true;
        X509_free(peer);
        if (echo_) {
          char buf[4096];
          int n;
          while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
            if (SSL_write(ssl, buf, n) != n) break;
          }
        } else {
          SSL_write(ssl, "hello", 5);
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  const bool echo_;
  SSL_CTX* ctx_;
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> saw_client_cert_{false};
  std::thread thread_;
};

Task<Result<std::string>> FetchTask(std::uint16_t port, TLSConfigPtr cfg) {
  auto tcp =
      co_await common::socket::DialTcp(Context::Background(), netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), port));
  if (!tcp) co_return Fail(tcp.error());
  auto tls = TLSConn::Client(*tcp, cfg);
  if (!tls) co_return Fail(tls.error());
  (*tls)->SetDeadline(Clock::now() + 5s);
  if (Error e = co_await (*tls)->Handshake()) co_return Fail(e);
  std::string got;
  std::array<std::byte, 64> buf;
  for (;;) {
    auto n = co_await (*tls)->Read(buf);
    if (!n) {
      if (n.error().Is(errors::EndOfStream())) break;
      co_return Fail(n.error());
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (*tls)->Close();
  co_return got;
}

Result<std::string> Fetch(std::uint16_t port, TLSConfigPtr cfg) { return testing::RunTask(FetchTask(port, cfg)); }

// A root CA, a leaf for "good.test" under it, an expired leaf under it and a
// self-signed expired leaf.
struct Pki {
  PKeyPtr ca_key = NewKey(), leaf_key = NewKey();
  SharedX509 ca = MakeCert("Test Root", nullptr, ca_key.get(), -10 * kDay, 3650 * kDay, nullptr, nullptr, true);
  SharedX509 leaf = MakeCert("good", "good.test", leaf_key.get(), -kDay, 365 * kDay, ca.get(), ca_key.get(), false);
  SharedX509 expired = MakeCert("old", "good.test", leaf_key.get(), -30 * kDay, -kDay, ca.get(), ca_key.get(), false);
  SharedX509 self_expired = MakeCert("self", "self.test", leaf_key.get(), -30 * kDay, -kDay, nullptr, nullptr, false);
  std::string Pin(X509* c) const { return CalculateFingerprint(ToDER(c)); }
};

std::string UpperWithColons(const std::string& pin) {
  std::string out;
  for (std::size_t i = 0; i < pin.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(pin[i]));
    out += static_cast<char>(std::toupper(pin[i + 1]));
  }
  return "  " + out + " ";
}

TEST(TLSClient, VerificationAgainstLocalServer) {
  Pki pki;
  auto ca_pool = CertPool::New();
  ca_pool->Add(pki.ca.get());
  const std::string issuer_pin = pki.Pin(pki.ca.get());

  struct Case {
    const char* name;
    std::vector<SharedX509> chain;
    CertPoolPtr roots;  // none: an empty pool
    std::string server_name;
    std::string fingerprint;
    std::chrono::hours clock_offset;
    std::string want_error;  // empty: "hello" arrives
  };
  const std::vector<Case> cases = {
      {"trusted", {pki.leaf}, ca_pool, "good.test", "", 0h, ""},
      {"wrong name", {pki.leaf}, ca_pool, "evil.test", "", 0h, "hostname mismatch"},
      {"no name to check", {pki.leaf}, ca_pool, "", "", 0h, "tls: either a server name or skipping verification"},
      {"IP name", {pki.leaf}, ca_pool, "127.0.0.1", "", 0h, "IP address mismatch"},
      {"untrusted", {pki.leaf}, nullptr, "good.test", "", 0h, "unable to get local issuer certificate"},
      {"expired", {pki.expired}, ca_pool, "good.test", "", 0h, "certificate has expired"},
      // The corrected clock decides: two years ahead the valid leaf has expired,
      // two days back the expired one is still valid.
      {"expired by corrected clock", {pki.leaf}, ca_pool, "good.test", "", 2 * 8760h, "certificate has expired"},
      {"valid by corrected clock", {pki.expired}, ca_pool, "good.test", "", -48h, ""},
      {"leaf pin on self-signed expired",
       {pki.self_expired},
       nullptr,
       "any.name",
       pki.Pin(pki.self_expired.get()),
       0h,
       ""},
      {"leaf pin, upper case with colons",
       {pki.self_expired},
       nullptr,
       "x",
       UpperWithColons(pki.Pin(pki.self_expired.get())),
       0h,
       ""},
      {"pin mismatch", {pki.leaf}, ca_pool, "good.test", issuer_pin, 0h, "certificate fingerprints do not match"},
      {"issuer pin, any name", {pki.leaf, pki.ca}, nullptr, "evil.test", issuer_pin, 0h, ""},
      {"issuer pin, expired leaf",
       {pki.expired, pki.ca},
       nullptr,
       "good.test",
       issuer_pin,
       0h,
       "certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.chain, pki.leaf_key.get());
    component::settings::Engine().SetOffset(c.clock_offset);
    auto base = std::make_shared<TLSConfig>();
    base->server_name = c.server_name;
    auto cfg = GetTLSConfig(Option{base, c.fingerprint, false, "", ""});
    ASSERT_TRUE(cfg) << cfg.error().Text();
    (*cfg)->root_cas = c.roots ? c.roots : CertPool::New();
    auto got = Fetch(server.port(), *cfg);
    component::settings::Engine().SetOffset(0ns);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "hello");
    } else {
      ASSERT_FALSE(got) << "handshake passed";
      EXPECT_NE(got.error().Text().find(c.want_error), std::string::npos) << got.error().Text();
    }
  }
}

TEST(TLSClient, TrustPoolAndClientCertificate) {
  Pki pki;
  TestServer server({pki.leaf}, pki.leaf_key.get(), /*want_client_cert=*/true);
  auto fetch = [&](Option opt) -> Result<std::string> {
    auto base = std::make_shared<TLSConfig>();
    base->server_name = "good.test";
    opt.tls_config = base;
    auto cfg = GetTLSConfig(std::move(opt));
    if (!cfg) return Fail(cfg.error());
    return Fetch(server.port(), *cfg);
  };
  // The system roots do not know the test's root, and no client certificate is offered.
  ResetCertificate();
  EXPECT_FALSE(fetch(Option{}));
  // Added to the live pool, the root is trusted by settings made before too.
  auto held = GetTLSConfig(Option{});
  ASSERT_TRUE(held);
  ASSERT_FALSE(AddCertificate(PEM(pki.ca.get())));
  const auto pair = NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  auto got = fetch(Option{nullptr, "", false, pair->cert_pem, pair->key_pem});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hello");
  EXPECT_TRUE(server.saw_client_cert());
  EXPECT_EQ((*held)->root_cas, GetCertPool());
  // A rebuild drops the added root for later callers.
  ResetCertificate();
  EXPECT_NE((*held)->root_cas, GetCertPool());
  EXPECT_FALSE(fetch(Option{nullptr, "", false, pair->cert_pem, pair->key_pem}));
  // Zero trust with the empty built-in bundle leaves the system roots in charge.
  auto zt = GetTLSConfig(Option{nullptr, "", true, "", ""});
  ASSERT_TRUE(zt);
  EXPECT_EQ((*zt)->root_cas, nullptr);
  // A bad pin or key pair fails the settings.
  EXPECT_FALSE(GetTLSConfig(Option{nullptr, "chrome", false, "", ""}));
  EXPECT_FALSE(GetTLSConfig(Option{nullptr, "", false, "not a pem", "nope"}));
}

// Hands out at most a few bytes per read, as a proxied or decorated stream may.
class TrickleConn final : public net::NetConn {
 public:
  explicit TrickleConn(net::NetConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    co_return co_await inner_->Read(buf.first(std::min<std::size_t>(buf.size(), 5)));
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return inner_->Write(buf); }
  Error Close() override { return inner_->Close(); }
  net::SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  net::NetConnPtr inner_;
};

Task<Error> EchoTask(std::uint16_t port, TLSConfigPtr cfg, std::size_t total) {
  auto tcp =
      co_await common::socket::DialTcp(Context::Background(), netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), port));
  if (!tcp) co_return tcp.error();
  auto tls = TLSConn::Client(std::make_shared<TrickleConn>(*tcp), cfg);
  if (!tls) co_return tls.error();
  std::shared_ptr<TLSConn> conn = *tls;
  conn->SetDeadline(Clock::now() + 20s);
  auto sent = std::make_shared<std::vector<std::byte>>(total);
  for (std::size_t i = 0; i < total; ++i) (*sent)[i] = static_cast<std::byte>(i * 7 + i / 251);
  // Writes run in a task of their own while this one reads the echo; both
  // start before the handshake, which runs once for the two.
  auto writer = [](std::shared_ptr<TLSConn> c, std::shared_ptr<const std::vector<std::byte>> data) -> Task<void> {
    for (std::size_t off = 0; off < data->size(); off += 3000) {
      auto n = co_await c->Write(std::span(*data).subspan(off, std::min<std::size_t>(3000, data->size() - off)));
      if (!n) co_return;
    }
  };
  harlix::testing::Spawn(writer(conn, sent));
  std::vector<std::byte> got(total);
  Error err = co_await net::ReadFull(*conn, got);
  conn->Close();
  if (err) co_return err;
  if (got != *sent) co_return Error::New("echo differs");
  if (conn->NegotiatedProtocol() != "http/1.1") co_return Error::New("ALPN: " + conn->NegotiatedProtocol());
  if (conn->PeerCertificates().size() != 2) co_return Error::New("the server's chain was not kept");
  co_return Error{};
}

TEST(TLSClient, EchoOverFragmentingConnectionWithConcurrentReadAndWrite) {
  Pki pki;
  TestServer server({pki.leaf, pki.ca}, pki.leaf_key.get(), false, /*echo=*/true);
  auto cfg = std::make_shared<TLSConfig>();
  cfg->server_name = "good.test";
  cfg->root_cas = CertPool::New();
  cfg->root_cas->Add(pki.ca.get());
  cfg->next_protos = {"h2", "http/1.1"};
  const Error err = testing::RunTask(EchoTask(server.port(), cfg, 64 * 1024));
  EXPECT_FALSE(err) << err.Text();
}

TEST(TrustPool, AddCertificateAndSwitches) {
  Pki pki;
  ResetCertificate();
  const std::vector<std::uint8_t> der = ToDER(pki.ca.get());
  struct Case {
    const char* name;
    std::string text;
    std::string want_error;
    std::size_t added;
  };
  const std::vector<Case> cases = {
      {"two PEM", PEM(pki.ca.get()) + PEM(pki.leaf.get()), "", 2},
      {"DER", std::string(der.begin(), der.end()), "", 1},
      {"neither", "hello", "add certificate failed", 0},
      {"empty", "", "certificate is empty", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCertificate();
    const std::size_t before = GetCertPool()->Len();
    const Error err = AddCertificate(c.text);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want_error);
    }
    EXPECT_EQ(GetCertPool()->Len() - before, c.added);
  }
  ResetCertificate();

  EXPECT_EQ(BuildCertPool({true, false})->Len(), 0u);
}

TEST(Fingerprint, PinTexts) {
  const std::string good(64, 'a');
  struct Case {
    std::string pin;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {good, ""},
      {" " + good + "\n", ""},
      {"AA:" + std::string(62, 'A'), ""},
      {"chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {"randomized", "`fingerprint` is used for TLS certificate pinning"},
      {" chrome", "fingerprint string decode error: "},
      {std::string(40, 'b'), "fingerprint string length error,need sha256 fingerprint"},
      {std::string(63, 'a'), "fingerprint string decode error: "},
  };
  for (const Case& c : cases) {
    auto hook = NewFingerprintVerifier(c.pin, nullptr);
    if (c.want_error.empty()) {
      EXPECT_TRUE(hook) << c.pin << ": " << hook.error().Text();
    } else {
      ASSERT_FALSE(hook) << c.pin;
      EXPECT_EQ(hook.error().Text().rfind(c.want_error, 0), 0u) << hook.error().Text();
    }
  }
}

TEST(KeyPair, RandomPairsAndFiles) {
  for (std::string_view type : {"rsa", "ed25519", "p256", "p384", "other"}) {
    auto pair = NewRandomTLSKeyPair(type);
    ASSERT_TRUE(pair) << type;
    auto loaded = LoadTLSKeyPair(pair->cert_pem, pair->key_pem, nullptr);
    ASSERT_TRUE(loaded) << type << ": " << loaded.error().Text();
    EXPECT_EQ(CalculateFingerprint(ToDER(loaded->chain[0].get())), pair->fingerprint);
  }
  // Both empty: a fresh RSA 2048 pair valid for 730 days.
  auto fresh = LoadTLSKeyPair("", "", nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(EVP_PKEY_get_id(fresh->key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(fresh->key.get()), 2048);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(fresh->chain[0].get()), X509_get0_notAfter(fresh->chain[0].get()));
  EXPECT_EQ(days, 730);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(fresh->chain[0].get())), 1);

  // Relative file names are read from the home folder; other places are refused.
  const auto home = std::filesystem::temp_directory_path() / ("ca_test_" + std::to_string(::getpid()));
  const auto outside = std::filesystem::temp_directory_path() / ("ca_out_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(outside);
  auto pair = NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  std::ofstream(home / "c.pem") << pair->cert_pem;
  std::ofstream(home / "k.pem") << pair->key_pem;
  std::ofstream(home / "empty.pem") << "nothing here";
  std::ofstream(outside / "c.pem") << pair->cert_pem;
  constant::HomePaths paths(home.string(), false, {});
  auto from_files = LoadTLSKeyPair("c.pem", "k.pem", &paths);
  ASSERT_TRUE(from_files) << from_files.error().Text();
  EXPECT_EQ(CalculateFingerprint(ToDER(from_files->chain[0].get())), pair->fingerprint);
  auto unsafe = LoadTLSKeyPair((outside / "c.pem").string(), "k.pem", &paths);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().Text().rfind("parse certificate failed, maybe format error:", 0), 0u);
  EXPECT_NE(unsafe.error().Text().find(paths.ErrNotSafePath((outside / "c.pem").string()).Text()), std::string::npos)
      << unsafe.error().Text();
  auto missing = LoadTLSKeyPair("c.pem", "nope.pem", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "tls: failed to find any PEM data in certificate input");

  // Client-CA pools: PEM text, a file, an empty file, a bad text.
  auto pool = LoadCertificates(pair->cert_pem, nullptr);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->Len(), 1u);
  pool = LoadCertificates("c.pem", &paths);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->Len(), 1u);
  pool = LoadCertificates("empty.pem", &paths);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->Len(), 0u);
  pool = LoadCertificates("junk", nullptr);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Text(), "invalid certificate: junk");
  pool = LoadCertificates("absent.pem", &paths);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Text().rfind(
                "parse certificate failed, maybe format error:invalid certificate: absent.pem, or path error: ", 0),
            0u);
  std::filesystem::remove_all(home);
  std::filesystem::remove_all(outside);
}

}  // namespace
}  // namespace harlix::component::ca

namespace harlix::component::ca {
namespace {

TEST(LoadECHKey, InlineOrASafeFileAndErrorsWithoutTheKey) {
  const auto home = std::filesystem::temp_directory_path() / ("ca_ech_" + std::to_string(::getpid()));
  const auto outside = std::filesystem::temp_directory_path() / ("ca_ech_out_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(outside);
  auto key = ech::GenerateServerKey(1, "public.test");
  ASSERT_TRUE(key);
  const std::string pem = ech::ECHKeysPem({*key});
  std::ofstream(home / "ech.pem") << pem;
  std::ofstream(home / "cert.pem") << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::ofstream(outside / "ech.pem") << pem;
  constant::HomePaths paths(home.string(), false, {});

  for (const std::string& text : {pem, std::string("ech.pem")}) {
    auto keys = LoadECHKey(text, &paths);
    ASSERT_TRUE(keys) << keys.error().Text();
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].private_key, key->private_key);
  }
  auto none = LoadECHKey("", &paths);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::string prefix = "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ";
  const struct {
    std::string text;
    std::string second;  // the path attempt's error
  } cases[] = {
      {(outside / "ech.pem").string(), paths.ErrNotSafePath((outside / "ech.pem").string()).Text()},
      {"cert.pem", "invalid ECH keys pem"},
      {"missing.pem", "open " + paths.Resolve("missing.pem") + ": No such file or directory"},
      // A damaged block is not named as a path: the key stays out of the text.
      {pem.substr(0, pem.size() - 10), "the key text is a PEM block, not a path"},
  };
  for (const auto& c : cases) {
    auto got = LoadECHKey(c.text, &paths);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), prefix + c.second);
  }
  std::filesystem::remove_all(home);
  std::filesystem::remove_all(outside);
}

}  // namespace
}  // namespace harlix::component::ca
