#include "Harlix/component/tls/ech.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "Harlix/common/net/decorator.h"
#include "Harlix/component/ca/keypair.h"
#include "Harlix/component/ech/hpke.h"
#include "Harlix/component/tls/conn.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/component/tls/peer_test_util.h"
#include "Harlix/component/tls/server.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/vmess/loop_server_test_util.h"

namespace harlix::component::tls {
namespace {

using namespace std::chrono_literals;
using transport::vmess::testutil::DialLoopback;
using transport::vmess::testutil::LoopServer;

constexpr const char* kSecret = "secret.test";
constexpr const char* kPublic = "public.test";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

HelloIdentity Chrome() { return GetFingerprint("chrome", "").first; }

Bytes ListOf(const ech::ServerKey& k) { return ech::MarshalConfigList({k.config}); }

// A loopback TLS listener with ECH keys and a certificate for `cert_name`
// under the test root; it echoes what a client sends.
class EchListener {
 public:
  EchListener(testutil::Pki& pki, const std::string& cert_name, std::vector<ech::ServerKey> keys)
      : failure_(std::make_shared<Failure>()) {
    const std::string leaf = pki.Leaf(cert_name, cert_name, -1, 30);
    auto pair = ca::LoadTLSKeyPair(ReadFile(leaf + ".pem"), ReadFile(leaf + ".key"), nullptr);
    ca::TLSServerConfig cfg;
    cfg.certificates = {*pair};
    cfg.ech_keys = std::move(keys);
    auto ctx = ca::TLSServerContext::New(std::move(cfg));
    auto ech = EchServer::New(*ctx);
    EXPECT_TRUE(ech && *ech);
    server_ = std::make_unique<LoopServer>([ech = *ech, failure = failure_](net::NetConnPtr c) -> Task<void> {
      c->SetDeadline(Clock::now() + 5s);
      auto tls = co_await ech->Accept(c);
      if (!tls) {
        {
          std::lock_guard lock(failure->mu);
          failure->text = tls.error().Text();
        }
        c->Close();
        co_return;
      }
      std::vector<std::byte> buf(4096);
      for (;;) {
        auto n = co_await (*tls)->Read(buf);
        if (!n || co_await net::WriteAll(**tls, std::span(buf).first(*n))) break;
      }
      (*tls)->Close();
    });
  }
  int port() const { return server_->port(); }
  // Why the last failed handshake failed on the server's side.
  std::string LastFailure() const {
    std::lock_guard lock(failure_->mu);
    return failure_->text;
  }

 private:
  struct Failure {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Failure> failure_;
  std::unique_ptr<LoopServer> server_;
};

struct Outcome {
  Error error;
  bool accepted = false;
  std::string echoed;
  std::uint16_t group = 0;  // of the server's key share
};

// Changes to a client: its hello before the handshake, the connection it
// runs over.
struct Tweaks {
  std::function<void(PreparedHello&)> hello;
  std::function<net::NetConnPtr(net::NetConnPtr)> wrap;
};

// One connection with `config`, one line echoed.
Outcome Talk(int port, std::shared_ptr<Config> config, Tweaks tweaks = {}) {
  return testing::RunTask([](int port, std::shared_ptr<Config> config, Tweaks tweaks) -> Task<Outcome> {
    Outcome out;
    auto tcp = co_await DialLoopback(port);
    if (!tcp) co_return Outcome{tcp.error()};
    auto conn = UConn::New(tweaks.wrap ? tweaks.wrap(*tcp) : *tcp, config, Chrome());
    if (tweaks.hello) {
      (*conn)->BuildHandshakeState();
      tweaks.hello((*conn)->Hello());
    }
    (*conn)->SetDeadline(Clock::now() + 5s);
    out.error = co_await (*conn)->Handshake();
    out.accepted = (*conn)->EchAccepted();
    out.group = (*conn)->KeyShareGroup();
    if (out.error) co_return out;
    const std::string line = "through the inner hello\n";
    co_await (*conn)->Write(std::as_bytes(std::span(line)));
    std::vector<std::byte> buf(4096);
    while (out.echoed.size() < line.size()) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      out.echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (*conn)->Close();
    co_return out;
  }(port, std::move(config), std::move(tweaks)));
}

std::shared_ptr<Config> Client(const testutil::Pki& pki, Bytes list) {
  auto pool = ca::CertPool::New();
  pool->Add(pki.Root());
  auto c = std::make_shared<Config>();
  c->server_name = kSecret;
  c->root_cas = pool;
  c->min_version = 0x0304;
  c->ech_config_list = std::move(list);
  return c;
}

Bytes RetryConfigsOf(const Error& e) {
  auto detail = e.Detail<EchRejection>();
  return detail ? detail->retry_configs : Bytes{};
}

TEST(Ech, ServerTakesTheInnerHelloWhoseNameOnlyItsCertificateCarries) {
  testutil::Pki pki;
  auto key = ech::GenerateServerKey(1, kPublic);
  ASSERT_TRUE(key);
  // The certificate names only the protected name: a server that answered
  // the outer hello could not complete the handshake.
  EchListener server(pki, kSecret, {*key});
  Outcome o = Talk(server.port(), Client(pki, ListOf(*key)));
  ASSERT_FALSE(o.error) << o.error.Text();
  EXPECT_TRUE(o.accepted);
  EXPECT_EQ(o.echoed, "through the inner hello\n");
}

// Keeps the first record a client writes: its hello.
class FirstRecord final : public net::PassThroughConn {
 public:
  FirstRecord(net::NetConnPtr inner, std::shared_ptr<Bytes> kept) : PassThroughConn(std::move(inner)), kept_(kept) {}
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (kept_->empty()) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
      kept_->assign(p, p + buf.size());
    }
    co_return co_await inner_->Write(buf);
  }

 private:
  std::shared_ptr<Bytes> kept_;
};

// The extensions the inner hello shares with the outer one (the 1,216-byte
// hybrid key share among them) go once: the browser's real-ECH hello is
// about the size of its GREASE-ECH hello, and so is ours, under 2.2 KB,
// while the server still rebuilds the inner hello it takes.
TEST(Ech, SealedHelloIsTheSizeOfAGreaseOne) {
  testutil::Pki pki;
  auto key = ech::GenerateServerKey(1, kPublic);
  ASSERT_TRUE(key);
  EchListener server(pki, kSecret, {*key});
  auto sealed = std::make_shared<Bytes>();
  auto grease = std::make_shared<Bytes>();
  Outcome o = Talk(server.port(), Client(pki, ListOf(*key)),
                   {.wrap = [&](net::NetConnPtr c) { return std::make_shared<FirstRecord>(c, sealed); }});
  ASSERT_FALSE(o.error) << o.error.Text();
  EXPECT_TRUE(o.accepted);
  EXPECT_EQ(o.echoed, "through the inner hello\n");
  EXPECT_EQ(o.group, kX25519MLKEM768);
  Outcome plain = Talk(server.port(), Client(pki, {}),
                       {.wrap = [&](net::NetConnPtr c) { return std::make_shared<FirstRecord>(c, grease); }});
  EXPECT_FALSE(plain.accepted);
  EXPECT_LT(sealed->size(), 2200u);
  EXPECT_LT(sealed->size(), grease->size() + 100) << "GREASE-ECH hello: " << grease->size() << " bytes";
}

TEST(Ech, StaleConfigurationIsRejectedWithTheServersRetryConfigurations) {
  testutil::Pki pki;
  auto current = ech::GenerateServerKey(1, kPublic);
  auto stale = ech::GenerateServerKey(1, kPublic);  // same id, another key
  ASSERT_TRUE(current && stale);
  struct Case {
    const char* what;
    bool send_as_retry;
  };
  for (const Case c : {Case{"keys as loaded: no retry configurations", false}, Case{"a key marked for retry", true}}) {
    SCOPED_TRACE(c.what);
    ech::ServerKey k = *current;
    k.send_as_retry = c.send_as_retry;
    // A rejecting server proves the public name.
    EchListener server(pki, kPublic, {k});
    Outcome o = Talk(server.port(), Client(pki, ListOf(*stale)));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error.Text(), kEchRejectedText);
    EXPECT_FALSE(o.accepted);
    const Bytes retry = RetryConfigsOf(o.error);
    if (!c.send_as_retry) {
      EXPECT_TRUE(retry.empty());
      continue;
    }
    EXPECT_EQ(retry, ListOf(*current));
    // The public-name server holds no certificate for the real name, so the
    // second attempt goes to one that serves both behind the same key.
    EchListener both(pki, kSecret, {k});
    Outcome again = Talk(both.port(), Client(pki, retry));
    ASSERT_FALSE(again.error) << again.error.Text();
    EXPECT_TRUE(again.accepted);
  }
}

TEST(Ech, RejectingServerMustProveThePublicName) {
  testutil::Pki pki;
  auto current = ech::GenerateServerKey(1, kPublic);
  auto stale = ech::GenerateServerKey(1, kPublic);
  ASSERT_TRUE(current && stale);
  // The server's certificate is for the real name only: after a rejection
  // the client checks it against the public name and fails on it.
  EchListener server(pki, kSecret, {*current});
  Outcome o = Talk(server.port(), Client(pki, ListOf(*stale)));
  ASSERT_TRUE(o.error);
  EXPECT_NE(o.error.Text().find("failed to verify certificate"), std::string::npos) << o.error.Text();
}

// The offset of the body of extension `type` in a hello message.
std::size_t ExtensionAt(const Bytes& hello, std::uint16_t type) {
  std::size_t at = 4 + 2 + 32;
  at += 1 + hello[at];
  at += 2 + (std::size_t{hello[at]} << 8 | hello[at + 1]);
  at += 1 + hello[at];
  at += 2;
  while (at + 4 <= hello.size()) {
    const std::size_t t = std::size_t{hello[at]} << 8 | hello[at + 1];
    const std::size_t len = std::size_t{hello[at + 2]} << 8 | hello[at + 3];
    if (t == type) return at + 4;
    at += 4 + len;
  }
  return 0;
}

TEST(Ech, TamperedOuterHelloIsNotTakenForTheInnerOne) {
  testutil::Pki pki;
  auto key = ech::GenerateServerKey(1, kPublic);
  ASSERT_TRUE(key);
  EchListener server(pki, kPublic, {*key});
  struct Case {
    const char* what;
    std::function<void(Bytes&)> tamper;
  };
  const Case cases[] = {
      {"a payload byte", [](Bytes& h) { h[ExtensionAt(h, kExtEchOuter) + 60] ^= 1; }},
      // The payload is sealed over the whole outer hello.
      {"the outer random", [](Bytes& h) { h[4 + 2 + 5] ^= 1; }},
      {"the outer server name", [](Bytes& h) { h[ExtensionAt(h, kExtServerName) + 5] ^= 0x20; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = Client(pki, ListOf(*key));
    config->seal_hello = [&](Bytes& hello, const auto&) {
      c.tamper(hello);
      return Error{};
    };
    Outcome o = Talk(server.port(), config);
    EXPECT_FALSE(o.accepted);
    ASSERT_TRUE(o.error);
  }
}

using testutil::ShareOnlyP256;

TEST(Ech, HelloRetryRequestKeepsTheDecisionOfTheFirstHello) {
  testutil::Pki pki;
  auto current = ech::GenerateServerKey(1, kPublic);
  auto stale = ech::GenerateServerKey(1, kPublic);
  ASSERT_TRUE(current && stale);
  ech::ServerKey retry_key = *current;
  retry_key.send_as_retry = true;
  struct Case {
    const char* what;
    const ech::ServerKey& offered;  // the configuration the client seals to
    const char* certificate;        // the name the server's certificate carries
    bool accepted;
  };
  const Case cases[] = {
      // The certificate names only the protected name: only the inner
      // hellos can complete the handshake.
      {"the inner hellos taken", *current, kSecret, true},
      // The server goes on with the outer hellos and proves the public name.
      {"the outer hellos taken", *stale, kPublic, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EchListener server(pki, c.certificate, {retry_key});
    Outcome o = Talk(server.port(), Client(pki, ListOf(c.offered)), Tweaks{ShareOnlyP256, {}});
    EXPECT_EQ(o.accepted, c.accepted);
    if (c.accepted) {
      ASSERT_FALSE(o.error) << o.error.Text();
      EXPECT_EQ(o.echoed, "through the inner hello\n");
    } else {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error.Text(), kEchRejectedText);
      EXPECT_EQ(RetryConfigsOf(o.error), ListOf(*current));
    }
    // The server's share is of the group it asked for.
    EXPECT_NE(o.group, kP256);
    EXPECT_NE(o.group, 0);
  }
}

// Applies `tamper` to the client's second hello (the handshake message of
// its second handshake record, which may share a write with a
// change_cipher_spec) on its way to the server.
class SecondHelloTamper final : public net::PassThroughConn {
 public:
  SecondHelloTamper(net::NetConnPtr inner, std::function<void(Bytes&)> tamper)
      : PassThroughConn(std::move(inner)), tamper_(std::move(tamper)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    Bytes records(reinterpret_cast<const std::uint8_t*>(buf.data()),
                  reinterpret_cast<const std::uint8_t*>(buf.data()) + buf.size());
    for (std::size_t at = 0; at + 5 <= records.size();) {
      const std::size_t end = std::min(records.size(), at + 5 + (std::size_t{records[at + 3]} << 8 | records[at + 4]));
      if (records[at] == 22 && ++hellos_ == 2) {
        Bytes message(records.begin() + static_cast<std::ptrdiff_t>(at + 5),
                      records.begin() + static_cast<std::ptrdiff_t>(end));
        tamper_(message);
        std::copy(message.begin(), message.end(), records.begin() + static_cast<std::ptrdiff_t>(at + 5));
      }
      at = end;
    }
    if (Error e = co_await net::WriteAll(*inner_, std::as_bytes(std::span(records)))) co_return Fail(e);
    co_return buf.size();
  }

 private:
  std::function<void(Bytes&)> tamper_;
  int hellos_ = 0;
};

TEST(Ech, ServerThatTookTheInnerHelloRefusesASecondHelloThatDoesNotOpen) {
  testutil::Pki pki;
  auto key = ech::GenerateServerKey(1, kPublic);
  ASSERT_TRUE(key);
  EchListener server(pki, kSecret, {*key});
  auto ech_length = [](const Bytes& h) {
    const std::size_t at = ExtensionAt(h, kExtEchOuter);
    return std::size_t{h[at - 2]} << 8 | h[at - 1];
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> tamper;
    const char* server_error;
  };
  const Case cases[] = {
      {"a byte of the second payload", [&](Bytes& h) { h[ExtensionAt(h, kExtEchOuter) + ech_length(h) - 1] ^= 1; },
       "second ECH payload does not open"},
      // The second payload is sealed over the whole second outer hello.
      {"the second outer server name", [](Bytes& h) { h[ExtensionAt(h, kExtServerName) + 5] ^= 0x20; },
       "second ECH payload does not open"},
      {"the ECH extension renamed", [](Bytes& h) { h[ExtensionAt(h, kExtEchOuter) - 3] ^= 1; },
       "second hello without the ECH extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tweaks tweaks{ShareOnlyP256, [&](net::NetConnPtr tcp) -> net::NetConnPtr {
                    return std::make_shared<SecondHelloTamper>(std::move(tcp), c.tamper);
                  }};
    Outcome o = Talk(server.port(), Client(pki, ListOf(*key)), tweaks);
    ASSERT_TRUE(o.error);
    EXPECT_FALSE(o.accepted);
    EXPECT_NE(server.LastFailure().find(c.server_error), std::string::npos) << server.LastFailure();
  }
}

// Hands the client the server's bytes record by record, applying `tamper`
// to the body of the server's `which`th plaintext handshake record.
class ServerRecordTamper final : public net::PassThroughConn {
 public:
  ServerRecordTamper(net::NetConnPtr inner, int which, std::function<void(Bytes&)> tamper)
      : PassThroughConn(std::move(inner)), which_(which), tamper_(std::move(tamper)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    while (out_.empty()) {
      while (in_.size() >= 5 && in_.size() >= 5 + (std::size_t{in_[3]} << 8 | in_[4])) {
        const auto end = in_.begin() + 5 + static_cast<std::ptrdiff_t>(std::size_t{in_[3]} << 8 | in_[4]);
        Bytes record(in_.begin(), end);
        in_.erase(in_.begin(), end);
        if (record[0] == 22 && ++handshakes_ == which_) {
          Bytes message(record.begin() + 5, record.end());
          tamper_(message);
          std::copy(message.begin(), message.end(), record.begin() + 5);
        }
        out_.insert(out_.end(), record.begin(), record.end());
      }
      if (!out_.empty()) break;
      std::vector<std::byte> chunk(16384);
      auto n = co_await inner_->Read(chunk);
      if (!n) co_return Fail(n.error());
      const auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
      in_.insert(in_.end(), p, p + *n);
    }
    const std::size_t n = std::min(buf.size(), out_.size());
    std::memcpy(buf.data(), out_.data(), n);
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

 private:
  int which_;
  std::function<void(Bytes&)> tamper_;
  int handshakes_ = 0;
  Bytes in_;
  Bytes out_;
};

TEST(Ech, ClientRefusesAServerHelloThatDropsTheRetryRequestsAcceptance) {
  testutil::Pki pki;
  auto key = ech::GenerateServerKey(1, kPublic);
  ASSERT_TRUE(key);
  EchListener server(pki, kSecret, {*key});
  // The retry request says the inner hello was taken; a byte of the server
  // hello's signal changed says it was not.
  Tweaks tweaks{ShareOnlyP256, [](net::NetConnPtr tcp) -> net::NetConnPtr {
                  return std::make_shared<ServerRecordTamper>(std::move(tcp), 2,
                                                              [](Bytes& m) { m[4 + 2 + 24 + 3] ^= 1; });
                }};
  Outcome o = Talk(server.port(), Client(pki, ListOf(*key)), tweaks);
  ASSERT_TRUE(o.error);
  EXPECT_NE(o.error.Text().find("changed its ECH decision"), std::string::npos) << o.error.Text();
}

TEST(Ech, AcceptanceSignalBindsTheInnerHelloAndTheServerHello) {
  const Hash hash(EVP_sha256());
  const Bytes inner_random(32, 1);
  const Bytes inner = {1, 0, 0, 3, 9, 9, 9};
  Bytes server_hello(4 + 2 + 32 + 10, 0x55);
  const Bytes signal = EchConfirmation(hash, inner_random, inner, server_hello);
  std::copy(signal.begin(), signal.end(), server_hello.begin() + 4 + 2 + 24);
  EXPECT_TRUE(EchAccepted(hash, inner_random, inner, server_hello));

  Bytes other_random = inner_random;
  other_random[0] ^= 1;
  Bytes other_inner = inner;
  other_inner.back() ^= 1;
  Bytes other_hello = server_hello;
  other_hello.back() ^= 1;
  EXPECT_FALSE(EchAccepted(hash, other_random, inner, server_hello));
  EXPECT_FALSE(EchAccepted(hash, inner_random, other_inner, server_hello));
  EXPECT_FALSE(EchAccepted(hash, inner_random, inner, other_hello));
  EXPECT_FALSE(EchAccepted(Hash(EVP_sha384()), inner_random, inner, server_hello));
  EXPECT_FALSE(EchAccepted(hash, inner_random, inner, ByteView(server_hello).first(20)));
}

// An outer hello whose ECH payload is `encoded` sealed to `key`.
Bytes OuterCarrying(const ech::ServerKey& key, const Bytes& encoded) {
  auto config = ech::ParseConfig(key.config);
  PreparedHello hello = Prepare(*ProfileFor(Chrome()));
  auto sender = ech::SetupBaseS(ech::kKdfHkdfSha256, ech::kAeadAes128Gcm, config->public_key, EchHpkeInfo(*config));
  auto ext = [&](const Bytes& payload) {
    Bytes b = {0, 0, 1, 0, 1, config->config_id, 0, 32};
    b.insert(b.end(), sender->enc.begin(), sender->enc.end());
    b.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  HelloInputs in{kPublic, nullptr, {}};
  hello.ech_grease = ext(Bytes(encoded.size() + 16, 0));
  const Bytes zeroed = Marshal(hello, in);
  hello.ech_grease = ext(*sender->context.Seal(ByteView(zeroed).subspan(4), encoded));
  return Marshal(hello, in);
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A sealed inner hello: version, random, session id, one suite, no
// compression, then `extensions`, then `tail`.
Bytes Encoded(std::uint8_t session_id_length, const Bytes& extensions, const Bytes& tail) {
  Bytes b = {3, 3};
  b.resize(34, 7);
  b.push_back(session_id_length);
  b.resize(b.size() + session_id_length, 1);
  for (std::uint8_t x : {0, 2, 0x13, 0x01, 1, 0}) b.push_back(x);
  b.push_back(static_cast<std::uint8_t>(extensions.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(extensions.size()));
  b.insert(b.end(), extensions.begin(), extensions.end());
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(Ech, ServerReadsTheInnerHelloAndRefusesMalformedOnes) {
  auto key = ech::GenerateServerKey(5, kPublic);
  ASSERT_TRUE(key);
  auto keys = EchKeysOf({*key});
  ASSERT_TRUE(keys);
  const Bytes marker = {0xfe, 0x0d, 0, 1, 1};  // the inner ECH extension
  // ech_outer_extensions naming the outer hello's supported_groups.
  const Bytes copy_groups = {0xfd, 0x00, 0, 3, 2, 0, 10};
  const Bytes with_copy = Cat(marker, copy_groups);

  auto good = OpenEch(OuterCarrying(*key, Encoded(0, with_copy, Bytes(9, 0))), *keys);
  ASSERT_TRUE(good) << good.error().Text();
  ASSERT_FALSE(good->inner.empty());
  auto inner = ParseClientHello(good->inner);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->random, Bytes(32, 7));
  EXPECT_EQ(inner->session_id.size(), 32u);  // the outer one, put back
  EXPECT_EQ(inner->cipher_suites, (std::vector<std::uint16_t>{0x1301}));

  const struct {
    const char* what;
    Bytes encoded;
  } bad[] = {
      {"no inner marker", Encoded(0, {}, {})},
      {"a session id of its own", Encoded(1, marker, {})},
      {"padding that is not zeros", Encoded(0, marker, {0, 0, 1})},
      {"naming an outer extension the outer hello lacks", Encoded(0, Cat(marker, {0xfd, 0, 0, 3, 2, 0x12, 0x34}), {})},
      {"naming the ECH extension", Encoded(0, Cat(marker, {0xfd, 0, 0, 3, 2, 0xfe, 0x0d}), {})},
      {"not a hello", Bytes{1, 2, 3}},
  };
  for (const auto& c : bad) EXPECT_FALSE(OpenEch(OuterCarrying(*key, c.encoded), *keys)) << c.what;

  // A payload for another key's configuration id is no error: the outer
  // hello goes on.
  auto other = ech::GenerateServerKey(6, kPublic);
  auto not_ours = OpenEch(OuterCarrying(*other, Encoded(0, marker, {})), *keys);
  ASSERT_TRUE(not_ours);
  EXPECT_TRUE(not_ours->offered);
  EXPECT_TRUE(not_ours->inner.empty());
}

// A hello whose offer opens to a malformed inner hello is answered with a
// fatal illegal_parameter alert before the close, not a bare close.
TEST(Ech, MalformedInnerHelloIsAnsweredWithAnAlert) {
  testutil::Pki pki;
  auto key = ech::GenerateServerKey(5, kPublic);
  ASSERT_TRUE(key);
  EchListener server(pki, kSecret, {*key});
  const Bytes marker = {0xfe, 0x0d, 0, 1, 1};
  const Bytes hello = OuterCarrying(*key, Encoded(1, marker, {}));  // a session id of its own
  Bytes record = {22, 3, 1, static_cast<std::uint8_t>(hello.size() >> 8), static_cast<std::uint8_t>(hello.size())};
  record.insert(record.end(), hello.begin(), hello.end());

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::send(fd, record.data(), record.size(), MSG_NOSIGNAL), static_cast<ssize_t>(record.size()));
  Bytes got;
  std::uint8_t buf[256];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.insert(got.end(), buf, buf + n);
  ::close(fd);
  EXPECT_EQ(got, (Bytes{21, 3, 3, 0, 2, 2, 47}));
  EXPECT_EQ(server.LastFailure(), "tls: malformed ECH inner hello");
}

}  // namespace
}  // namespace harlix::component::tls
