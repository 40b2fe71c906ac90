/*
 * Runs the TLS client and server against each other in one process, with two memory carriers in
 * place of a QUIC connection, and looks at what each side handed to its carrier. Server sets up an
 * accepting end with an ECH key and a certificate for one name; Handshake joins the carriers,
 * starts the server as a task of its own, drives the client and returns how both ended. The tests
 * then compare the messages, secrets, parameters and alerts the carriers kept. A carrier serves
 * one handshake, as nothing in it is reset. One test runs no handshake and reads the encoded
 * hellos instead.
 */
#include "Harlix/component/tls/quic.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <tuple>

#include "Harlix/component/ca/keypair.h"
#include "Harlix/component/ech/hpke.h"
#include "Harlix/component/tls/conn.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/component/tls/peer_test_util.h"
#include "Harlix/component/tls/server.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::tls {
namespace {

using namespace std::chrono_literals;

// The name the client really wants, which travels in the inner hello; the outer hello shows
// kPublic.
constexpr const char* kSecret = "secret.test";
constexpr const char* kPublic = "public.test";

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One end of a QUIC handshake in memory: what it sends lands in the peer's
// inbox; the secrets, levels and parameters it is given are kept.
class MemoryCarrier final : public QuicCarrier {
 public:
  struct Handed {
    QuicLevel level;
    bool write;
    Bytes secret;
  };

  explicit MemoryCarrier(Bytes parameters) : parameters_(std::move(parameters)) {}
  // Both ends must be joined before either sends, since Send goes straight through the peer
  // pointer. The peer is not owned and has to outlive the handshake.
  void Join(MemoryCarrier* peer) { peer_ = peer; }
  // The peer is gone: waiting for it ends.
  void Close() {
    {
      // Set under the mutex that Receive holds while it looks at the flag, so the change cannot
      // slip in between its check and its wait.
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    ready_.NotifyAll();
  }

  Error Send(QuicLevel level, ByteView messages) override {
    // Notes only the first byte, the handshake message type, so a flight of several messages sent
    // at once counts as one entry under its first type. An empty send is noted as 0.
    sent.emplace_back(level, messages.empty() ? 0 : messages[0]);
    {
      // It is the peer's inbox, so the peer's mutex guards it. The level is not passed along: the
      // receiver gets bare bytes in the order they were sent.
      std::lock_guard lk(peer_->mu_);
      peer_->inbox_.emplace_back(messages.begin(), messages.end());
    }
    peer_->ready_.NotifyAll();
    return {};
  }
  Task<Result<Bytes>> Receive() override {
    std::unique_lock lk(mu_);
    // One deadline for the whole call: wake-ups that bring no message do not extend it.
    const TimePoint deadline = Clock::now() + 5s;
    while (inbox_.empty()) {
      // Looked at only when the inbox is empty, so messages that came before the close are still
      // delivered.
      if (closed_) co_return Fail(errors::EndOfStream());
      if (co_await ready_.Wait(lk, deadline) == WakeReason::kTimeout) co_return Fail(errors::Timeout());
    }
    Bytes b = std::move(inbox_.front());
    inbox_.pop_front();
    co_return b;
  }
  Error Secret(QuicLevel level, bool write, std::uint16_t, ByteView secret) override {
    // The view belongs to the caller, so the bytes are copied to last until the test reads them.
    secrets.push_back({level, write, Bytes(secret.begin(), secret.end())});
    return {};
  }
  Bytes LocalParameters() override { return parameters_; }
  Error PeerParameters(ByteView parameters) override {
    peer_parameters.assign(parameters.begin(), parameters.end());
    return {};
  }
  void Alert(std::uint8_t description) override { alert = description; }

  // The secret of one direction at `level`; empty when none came.
  Bytes Of(QuicLevel level, bool write) const {
    // The first match wins if a direction was handed over more than once.
    for (const auto& s : secrets) {
      if (s.level == level && s.write == write) return s.secret;
    }
    return {};
  }

  // Each of these is filled by the carrier's own end, not by its peer, and takes no lock; the
  // tests read them once the handshake is over.
  std::vector<std::pair<QuicLevel, std::uint8_t>> sent;  // level and first message type of each send
  std::vector<Handed> secrets;
  Bytes peer_parameters;
  // Wider than an alert's byte, so that -1 can mean that none came.
  int alert = -1;

 private:
  Bytes parameters_;
  MemoryCarrier* peer_ = nullptr;
  std::mutex mu_;
  CondVar ready_;
  std::deque<Bytes> inbox_;
  bool closed_ = false;
};

// Keeps the certificate folder and the root alive beside the server, as Handshake takes the
// client's trusted root from it.
struct Ends {
  testutil::Pki pki;
  std::shared_ptr<const EchServer> server;
  Bytes retry_configs;
};

// A server with ECH `key` and a certificate for `name` alone.
std::unique_ptr<Ends> Server(const ech::ServerKey& key, const std::string& name) {
  // On the heap because Pki can be neither copied nor moved.
  auto ends = std::make_unique<Ends>();
  // Valid since yesterday and for 30 days, so a small clock difference does no harm.
  const std::string leaf = ends->pki.Leaf(name, name, -1, 30);
  auto pair = ca::LoadTLSKeyPair(ReadFile(leaf + ".pem"), ReadFile(leaf + ".key"), nullptr);
  ca::TLSServerConfig cfg;
  cfg.certificates = {*pair};
  cfg.ech_keys = {key};
  auto ctx = ca::TLSServerContext::New(std::move(cfg));
  auto server = EchServer::New(*ctx);
  EXPECT_TRUE(server && *server);
  ends->server = *server;
  // Encoded the same way as the list a client is given, so a test can compare the bytes the client
  // got back directly.
  ends->retry_configs = ech::MarshalConfigList({key.config});
  return ends;
}

struct Outcome {
  Error client;
  Error server;
  bool accepted = false;
  std::string server_protocol;
};

// One handshake of our client, offering `list` and `protocols` by ALPN, its
// hello changed by `tweak`, with the server (which takes "h3") over two
// memory carriers.
Outcome Handshake(const Ends& ends, Bytes list, MemoryCarrier& client_side, MemoryCarrier& server_side,
                  std::vector<std::string> protocols = {"h3"}, std::function<void(PreparedHello&)> tweak = {}) {
  client_side.Join(&server_side);
  server_side.Join(&client_side);
  // The test root is the only certificate added to the pool. The client's check of the server's
  // name thus decides the outcome, which shows whether the inner or the outer hello was answered.
  auto pool = ca::CertPool::New();
  pool->Add(ends.pki.Root());
  auto config = std::make_shared<Config>();
  config->server_name = kSecret;
  config->root_cas = pool;
  config->next_protos = std::move(protocols);
  config->ech_config_list = std::move(list);
  return testing::RunTask([](const Ends& ends, std::shared_ptr<Config> config, MemoryCarrier& client_side,
                             MemoryCarrier& server_side, std::function<void(PreparedHello&)> tweak) -> Task<Outcome> {
    Outcome out;
    // The task outlives this statement, but the lambda object does not. Everything it uses is
    // therefore passed as a parameter, which the coroutine's frame keeps; a capture would dangle
    // after the first suspension. The references point to objects that outlive the task's use of
    // them.
    auto served = testing::Start(
        [](const Ends& ends, MemoryCarrier& side, MemoryCarrier& client_side) -> Task<Result<std::string>> {
          const std::string peer = "memory";
          std::vector<std::string> protocols = {"h3"};
          auto conn = co_await ends.server->AcceptQuic(side, std::move(protocols), peer);
          if (!conn) {
            // An alert stays in the carrier that was given it, so without this the client would
            // wait out its 5 s for a peer that has given up.
            client_side.Close();  // as QUIC's CONNECTION_CLOSE would
            co_return Fail(conn.error());
          }
          co_return (*conn)->NegotiatedProtocol();
        }(ends, server_side, client_side));
    auto conn = UConn::New(QuicPlaceholderConn(), config, GetFingerprint("chrome", "").first);
    if (!conn) co_return Outcome{conn.error()};
    (*conn)->SetQuic(&client_side);
    // The hello has to be built before it can be changed, and changed before Handshake sends it.
    if (tweak) {
      (*conn)->BuildHandshakeState();
      tweak((*conn)->Hello());
    }
    out.client = co_await (*conn)->Handshake();
    out.accepted = (*conn)->EchAccepted();
    // Ends a Receive the server may be waiting in with end of stream, once its inbox is empty.
    if (out.client) server_side.Close();
    // A client that gave up sends nothing more: the server's wait ends by
    // its time limit.
    auto server = co_await served->Recv(Clock::now() + 10s);
    // Two results lie inside each other: the outer one tells whether the task answered in time,
    // the inner one how the server's handshake ended.
    if (server && *server) {
      out.server_protocol = **server;
    } else if (server) {
      out.server = server->error();
    }
    co_return out;
  }(ends, std::move(config), client_side, server_side, std::move(tweak)));
}

TEST(QuicHandshake, EchAcceptedCarriesParametersPerLevelAndHandsOverMatchingSecrets) {
  auto key = ech::GenerateServerKey(1, kPublic);
  ASSERT_TRUE(key);
  // A server that answered the outer hello could not prove the protected
  // name.
  auto ends = Server(*key, kSecret);
  MemoryCarrier client({1, 2, 3}), server({4, 5, 6, 7});
  Outcome o = Handshake(*ends, ech::MarshalConfigList({key->config}), client, server);
  ASSERT_FALSE(o.client) << o.client.Text();
  ASSERT_FALSE(o.server) << o.server.Text();
  EXPECT_TRUE(o.accepted);
  EXPECT_EQ(o.server_protocol, "h3");
  // The server took the parameters from the inner hello, the client from
  // EncryptedExtensions.
  EXPECT_EQ(server.peer_parameters, Bytes({1, 2, 3}));
  EXPECT_EQ(client.peer_parameters, Bytes({4, 5, 6, 7}));
  // Hellos at the initial level, the rest at the handshake level; no
  // record and no change_cipher_spec anywhere.
  using L = QuicLevel;
  // The types are 1 for ClientHello, 2 for ServerHello, 8 for EncryptedExtensions and 20 for
  // Finished. The server's handshake flight is one send, so its certificate and Finished do not
  // show up after the 8.
  const std::vector<std::pair<L, std::uint8_t>> client_sent = {{L::kInitial, 1}, {L::kHandshake, 20}};
  const std::vector<std::pair<L, std::uint8_t>> server_sent = {{L::kInitial, 2}, {L::kHandshake, 8}};
  EXPECT_EQ(client.sent, client_sent);
  EXPECT_EQ(server.sent, server_sent);
  // At both levels each end's write secret must be the other's read secret, and the two directions
  // must differ. The checks for empty matter because Of answers nothing for a missing secret, and
  // two missing ones would compare equal.
  for (L level : {L::kHandshake, L::kApplication}) {
    const Bytes client_write = client.Of(level, true), server_write = server.Of(level, true);
    EXPECT_FALSE(client_write.empty());
    EXPECT_FALSE(server_write.empty());
    EXPECT_NE(client_write, server_write);
    EXPECT_EQ(client_write, server.Of(level, false));
    EXPECT_EQ(server_write, client.Of(level, false));
  }
  EXPECT_EQ(client.alert, -1);
}

TEST(QuicHandshake, HelloIsTls13OnlyWithEmptySessionIdAndParametersInBothHellos) {
  auto key = ech::GenerateServerKey(1, kPublic);
  ASSERT_TRUE(key);
  PreparedHello hello = Prepare(*ProfileFor(GetFingerprint("chrome", "").first));
  // Comes before OfferEch, which makes the inner and the outer hello from this one; that is how
  // the parameters get into both.
  QuicHello(hello, {9, 9});
  std::vector<std::unique_ptr<KeyShare>> shares;
  // One key share for each group the hello names, since encoding needs the public keys.
  for (auto g : KeyShareGroups(hello)) shares.push_back(std::move(*KeyShare::Generate(g)));
  HelloInputs in{kSecret, &shares, {}};
  auto offer = OfferEch(hello, in, ech::MarshalConfigList({key->config}));
  ASSERT_TRUE(offer);
  auto outer = ParseClientHello(offer->outer);
  auto inner = ParseClientHello(offer->inner);
  ASSERT_TRUE(outer && inner);
  for (const ClientHelloInfo* h : {&*outer, &*inner}) {
    EXPECT_TRUE(h->session_id.empty());
    EXPECT_TRUE(h->tls13);
    ASSERT_TRUE(h->quic_parameters);
    EXPECT_EQ(*h->quic_parameters, Bytes({9, 9}));
  }
  EXPECT_EQ(outer->server_name, kPublic);
  EXPECT_EQ(inner->server_name, kSecret);
  // The tls13 flag above says only that TLS 1.3 is offered; this loop shows that no older version
  // stands beside it.
  const Extension* versions = Find(hello, kExtSupportedVersions);
  ASSERT_NE(versions, nullptr);
  for (auto v : versions->values) EXPECT_TRUE(IsGrease(v) || v == 0x0304) << v;
}

TEST(QuicHandshake, StaleConfigurationIsRejectedWithRetryConfigurationsAndEchRequired) {
  auto key = ech::GenerateServerKey(1, kPublic);
  // With the same id the server cannot tell the stale configuration by its number; it shows only
  // when the key fails to open the inner hello.
  auto stale = ech::GenerateServerKey(1, kPublic);  // same id, another key
  ASSERT_TRUE(key && stale);
  // Has to be set before Server copies the key into its configuration.
  key->send_as_retry = true;
  // The rejecting server proves the public name.
  auto ends = Server(*key, kPublic);
  MemoryCarrier client({1}), server({2});
  Outcome o = Handshake(*ends, ech::MarshalConfigList({stale->config}), client, server);
  ASSERT_TRUE(o.client);
  EXPECT_EQ(o.client.Text(), kEchRejectedText);
  // The error carries the server's current configurations as a typed detail, so a caller can try
  // again with them.
  auto detail = o.client.Detail<EchRejection>();
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->retry_configs, ends->retry_configs);
  EXPECT_FALSE(o.accepted);
  // ech_required, which the QUIC side sends as its CRYPTO_ERROR.
  EXPECT_EQ(client.alert, 121);
  // The client never reached the application keys.
  EXPECT_TRUE(client.Of(QuicLevel::kApplication, true).empty());
}

TEST(QuicHandshake, NoCommonApplicationProtocolEndsTheHandshakeWithItsAlert) {
  auto key = ech::GenerateServerKey(1, kPublic);
  ASSERT_TRUE(key);
  auto ends = Server(*key, kSecret);
  MemoryCarrier client({1}), server({2});
  // The client offers only "other" while the server takes only "h3", so the server is the end that
  // finds the mismatch and raises the alert.
  Outcome o = Handshake(*ends, ech::MarshalConfigList({key->config}), client, server, {"other"});
  ASSERT_TRUE(o.server);
  EXPECT_EQ(o.server.Text(), "tls: no application protocol");
  EXPECT_EQ(server.alert, kNoApplicationProtocol);
  // The client fails too, though the alert itself never reaches it: its carrier is closed once the
  // server gives up.
  EXPECT_TRUE(o.client);
  EXPECT_TRUE(server.Of(QuicLevel::kApplication, true).empty());
}

TEST(QuicHandshake, HelloRetryRequestKeepsBothHellosAtTheInitialLevel) {
  auto key = ech::GenerateServerKey(1, kPublic);
  ASSERT_TRUE(key);
  auto ends = Server(*key, kSecret);
  MemoryCarrier client({1, 2}), server({3, 4});
  Outcome o = Handshake(*ends, ech::MarshalConfigList({key->config}), client, server, {"h3"}, testutil::ShareOnlyP256);
  ASSERT_FALSE(o.client) << o.client.Text();
  ASSERT_FALSE(o.server) << o.server.Text();
  EXPECT_TRUE(o.accepted);
  using L = QuicLevel;
  // The client's second hello is again type 1 at the initial level. The HelloRetryRequest has the
  // message type of a ServerHello, so the server's list shows 2 twice.
  const std::vector<std::pair<L, std::uint8_t>> client_sent = {{L::kInitial, 1}, {L::kInitial, 1}, {L::kHandshake, 20}};
  const std::vector<std::pair<L, std::uint8_t>> server_sent = {{L::kInitial, 2}, {L::kInitial, 2}, {L::kHandshake, 8}};
  EXPECT_EQ(client.sent, client_sent);
  EXPECT_EQ(server.sent, server_sent);
  // The parameters must survive the second hello as well, and the final check shows that both ends
  // still reach the same application secret after the retry.
  EXPECT_EQ(server.peer_parameters, Bytes({1, 2}));
  EXPECT_EQ(client.Of(QuicLevel::kApplication, true), server.Of(QuicLevel::kApplication, false));
}

}  // namespace
}  // namespace harlix::component::tls
