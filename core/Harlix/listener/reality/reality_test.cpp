/*
 * Runs the REALITY server, its replay filter and the TLS engine beneath against real loopback
 * connections. Through sends one client through a Builder and reports what both ends saw, while
 * SiteTunnel plays the site behind the fallback and records the bytes that reach it. Server
 * handlers hand their findings to the test through shared pointers, and the list in SiteTunnel is
 * guarded by its mutex. Several tests depend on a result being stored before the connection is
 * closed, since the close is what lets the client, and then the test, go on.
 */
#include "Harlix/listener/reality/reality.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <thread>

#include "Harlix/common/runtime/time_source.h"
#include "Harlix/component/tls/fingerprint.h"
#include "Harlix/transport/vmess/base64.h"
#include "Harlix/transport/vmess/loop_server_test_util.h"

namespace harlix::listener::reality {
namespace {

using namespace std::chrono_literals;
using component::tls::Bytes;
using transport::vmess::testutil::DialLoopback;
using transport::vmess::testutil::LoopServer;
using transport::vmess::testutil::ReadN;

// Serves both as the name the clients send and as the server name the Builder accepts.
constexpr const char* kName = "site.loopback.test";

// Stands for the real site: keeps what the relay brought for each
// connection, until the client stops sending.
class SiteTunnel final : public constant::Tunnel {
 public:
  // Returns once `expect` bytes are in, the client has stopped sending or 2 s have passed. The
  // entry is stored before Close, because the close ends the relay and lets the test look at
  // `seen`. Nothing is ever written back, so a client passed to this site cannot finish a
  // handshake.
  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr metadata) override {
    conn->SetDeadline(RuntimeNow() + 2s);
    std::string got = co_await ReadN(*conn, expect);
    std::lock_guard lk(mu);
    seen.push_back({metadata->RemoteAddress(), got});
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
  // These tests relay TCP alone, so a call to this would be a mistake and stops the run.
  constant::NatTable& NatTable() override { std::abort(); }

  // Guards `seen`, which the handler fills and the tests read. A test must not hold it while a
  // client runs, or HandleTCPConn would block on it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  // The default of 1 MiB is far more than a hello, so without a smaller value the read ends by the
  // client or the deadline.
  std::size_t expect = 1 << 20;  // bytes to read before the deadline
};

struct KeyPair {
  Bytes priv, pub;
};
// Makes a fresh X25519 pair. Both raw halves are 32 bytes, and `len` goes in as the buffer size
// and comes out as the length written, so it still fits for the second call.
KeyPair NewKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  KeyPair out{Bytes(32), Bytes(32)};
  std::size_t len = 32;
  EVP_PKEY_get_raw_private_key(k, out.priv.data(), &len);
  EVP_PKEY_get_raw_public_key(k, out.pub.data(), &len);
  EVP_PKEY_free(k);
  return out;
}

struct Outcome {
  std::string client_error;  // empty: authenticated
  std::string echoed;
  bool server_authenticated = false;
  std::uint16_t group = 0;  // of the server's key share
};

// One client through the REALITY server of `builder` (the server echoes
// what an authenticated client sends).
Outcome Through(std::shared_ptr<const Builder> builder, component::tls::RealityClientConfig client, std::string name,
                const std::string& payload) {
  // Shared with the handler, which may still be running when the client is done, and atomic
  // because the two sides may be on different threads.
  auto authenticated = std::make_shared<std::atomic<bool>>(false);
  LoopServer server([builder, authenticated](net::NetConnPtr c) -> Task<void> {
    c->SetDeadline(RuntimeNow() + 5s);
    auto tls = co_await builder->Handshake(c);
    // For a client that was passed to the site, Handshake returns after the relay has ended, so
    // closing here cuts nothing off.
    if (!tls) {
      c->Close();
      co_return;
    }
    authenticated->store(true);
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto n = co_await (*tls)->Read(buf);
      // WriteAll yields an Error that is true on failure, so the echo stops at the first failed
      // read or write.
      if (!n || co_await net::WriteAll(**tls, std::span(buf).first(*n))) break;
    }
    (*tls)->Close();
  });
  // The lambda captures nothing and takes its inputs by value: coroutine parameters are copied
  // into the frame, so they last as long as the task does.
  Outcome out = testing::RunTask(
      [](int port, component::tls::RealityClientConfig client, std::string name, std::string payload) -> Task<Outcome> {
        Outcome o;
        auto conn = co_await DialLoopback(port);
        if (!conn) co_return Outcome{conn.error().Text()};
        (*conn)->SetDeadline(RuntimeNow() + 5s);
        auto id = component::tls::GetFingerprint("chrome", "").first;
        auto tls = co_await component::tls::GetRealityConn(*conn, id, name, std::move(client));
        if (!tls) {
          o.client_error = tls.error().Text();
          (*conn)->Close();
          co_return o;
        }
        o.group = (*tls)->KeyShareGroup();
        if (co_await net::WriteAll(**tls, std::as_bytes(std::span(payload)))) co_return o;
        // A connection that ends early gives a shorter string, which the caller's comparison with
        // the payload catches.
        o.echoed = co_await ReadN(**tls, payload.size());
        (*tls)->Close();
        co_return o;
      }(server.port(), std::move(client), std::move(name), payload));
  // The flag is set before the first byte is echoed, so a client that has its echo finds it true
  // here.
  out.server_authenticated = authenticated->load();
  return out;
}

TEST(RealityServer, AuthenticatedClientsGetTheEngineAndOthersTheSite) {
  const KeyPair key = NewKey();
  const KeyPair other = NewKey();
  // Taken once, so that all offsets count from the same moment. The server reads its own clock as
  // the cases run; -50 s leaves 10 s of slack inside the 60 s spread, and the 90 s cases lie 30 s
  // outside it.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    Bytes public_key;
    component::tls::ShortId short_id;
    std::string name;
    std::chrono::seconds clock_offset;
    bool authenticated;
    bool post_quantum = false;  // the client may offer X25519MLKEM768
  };
  // The same id as "ABCD01" in the settings below, which also shows that upper-case hex is
  // accepted.
  const component::tls::ShortId good = {0xab, 0xcd, 0x01};
  const Case cases[] = {
      {"everything right", key.pub, good, kName, 0s, true},
      {"post-quantum hello", key.pub, good, kName, 0s, true, true},
      {"clock within the spread", key.pub, good, kName, -50s, true},
      {"an empty short id is the all-zero id", key.pub, {}, kName, 0s, true},
      {"unknown short id", key.pub, {0xab, 0xcd, 0x02}, kName, 0s, false},
      {"another server's key", other.pub, good, kName, 0s, false},
      {"clock behind by more than the spread", key.pub, good, kName, -90s, false},
      {"clock ahead by more than the spread", key.pub, good, kName, 90s, false},
      {"server name not served", key.pub, good, "other.loopback.test", 0s, false},
  };
  auto tunnel = std::make_shared<SiteTunnel>();
  config::RealityConfig cfg;
  cfg.dest = "127.0.0.1:8443";
  cfg.private_key = transport::vmess::Base64RawURL(std::as_bytes(std::span(key.priv)));
  cfg.short_id = {"ABCD01", ""};
  cfg.server_names = {kName};
  cfg.max_time_difference = 60'000'000;  // microseconds
  auto builder = Builder::Build(cfg, tunnel);
  ASSERT_TRUE(builder) << builder.error().Text();
  // Larger than the server's 4096-byte buffer and than a TLS record, which holds at most 16384
  // bytes: the payload needs at least 13 records each way.
  const std::string payload(200'000, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    component::tls::RealityClientConfig client;
    client.public_key = c.public_key;
    client.short_id = c.short_id;
    client.support_x25519mlkem768 = c.post_quantum;
    client.now = [at = now + c.clock_offset] { return at; };
    // The tunnel is shared by all cases, so each one is judged by how much `seen` grows. The lock
    // is released before the client runs, because the site needs it to store its entry.
    std::size_t before = 0;
    {
      std::lock_guard lk(tunnel->mu);
      before = tunnel->seen.size();
    }
    Outcome o = Through(*builder, client, c.name, payload);
    EXPECT_EQ(o.server_authenticated, c.authenticated);
    std::lock_guard lk(tunnel->mu);
    if (c.authenticated) {
      EXPECT_EQ(o.client_error, "");
      // Compared inside EXPECT_TRUE so that a mismatch prints a length and not 200 kB of text.
      EXPECT_TRUE(o.echoed == payload) << "echo of " << o.echoed.size() << " bytes";
      EXPECT_EQ(tunnel->seen.size(), before);
      EXPECT_EQ(o.group, c.post_quantum ? component::tls::kX25519MLKEM768 : component::tls::kX25519);
    } else {
      // The site got the client's hello as sent; it answered nothing, so
      // the client's handshake ends without authentication.
      EXPECT_NE(o.client_error, "");
      ASSERT_EQ(tunnel->seen.size(), before + 1);
      EXPECT_EQ(tunnel->seen.back().first, "127.0.0.1:8443");
      const std::string& hello = tunnel->seen.back().second;
      ASSERT_GT(hello.size(), 5u);
      EXPECT_EQ(hello[0], '\x16');
      // A TLS record has a 5-byte header whose last two bytes are the big-endian body length: 0x02
      // 0x00 means 512, so 517 bytes in all. Equality shows that the site got exactly one whole
      // record.
      EXPECT_EQ(hello.size(), 5 + (std::size_t(std::uint8_t(hello[3])) << 8 | std::uint8_t(hello[4])));
      // The server name travels unencrypted in the hello, so it can be searched for in the raw
      // bytes.
      EXPECT_NE(hello.find(c.name), std::string::npos);
    }
  }
}

// A prober that captured an authenticated client's hello and sends it again
// meets the site, as any stranger does: the hello is taken once.
TEST(RealityServer, AReplayedHelloGoesToTheSite) {
  const KeyPair key = NewKey();
  auto tunnel = std::make_shared<SiteTunnel>();
  config::RealityConfig cfg;
  cfg.dest = "127.0.0.1:8443";
  cfg.private_key = transport::vmess::Base64RawURL(std::as_bytes(std::span(key.priv)));
  cfg.short_id = {""};
  cfg.server_names = {kName};
  // Runs with the time check off (0) and at 60 s, since a replay has to be recognised either way.
  for (std::int64_t max_time_difference : {0, 60'000'000}) {
    SCOPED_TRACE(max_time_difference);
    cfg.max_time_difference = max_time_difference;
    // A new Builder brings a new, empty filter, so the first sending in each round counts as first
    // sight.
    auto builder = Builder::Build(cfg, tunnel);
    ASSERT_TRUE(builder) << builder.error().Text();
    // The client's hello as the wire carried it.
    auto captured = std::make_shared<std::string>();
    {
      // Records the hello without answering it, so the Builder under test has not met it before
      // the first replay. The header is read first because its last two bytes tell how much
      // follows.
      LoopServer capture([captured](net::NetConnPtr c) -> Task<void> {
        c->SetDeadline(RuntimeNow() + 5s);
        std::string header = co_await ReadN(*c, 5);
        if (header.size() == 5) {
          *captured = header + co_await ReadN(*c, std::size_t(std::uint8_t(header[3])) << 8 | std::uint8_t(header[4]));
        }
        c->Close();
      });
      // The handshake is bound to fail, as the capture server just closes; the result is dropped
      // because only the bytes sent matter.
      testing::RunTask([](int port, Bytes pub) -> Task<void> {
        auto conn = co_await DialLoopback(port);
        if (!conn) co_return;
        (*conn)->SetDeadline(RuntimeNow() + 5s);
        component::tls::RealityClientConfig client;
        client.public_key = pub;
        co_await component::tls::GetRealityConn(*conn, component::tls::GetFingerprint("chrome", "").first, kName,
                                                std::move(client));
        (*conn)->Close();
      }(capture.port(), key.pub));
    }
    ASSERT_GT(captured->size(), 5u);
    // With the exact size the site closes as soon as the hello is complete and need not wait for
    // its 2 s deadline.
    tunnel->expect = captured->size();
    LoopServer server([b = *builder](net::NetConnPtr c) -> Task<void> {
      c->SetDeadline(RuntimeNow() + 5s);
      // The result does not matter here. Even when the hello is taken, the sender cannot finish
      // the handshake, as it lacks the private part of the captured key share.
      co_await b->Handshake(c);
      c->Close();
    });
    // The third sending checks that a refused replay does not make the hello count as new again.
    for (int sent = 1; sent <= 3; ++sent) {
      SCOPED_TRACE(sent);
      std::size_t before = 0;
      {
        std::lock_guard lk(tunnel->mu);
        before = tunnel->seen.size();
      }
      // The server's own flight starts with a handshake record; the site
      // here answers nothing and ends the relay once it has the hello.
      std::string answer = testing::RunTask([](int port, std::string hello) -> Task<std::string> {
        auto conn = co_await DialLoopback(port);
        if (!conn) co_return "";
        (*conn)->SetDeadline(RuntimeNow() + 5s);
        co_await net::WriteAll(**conn, std::as_bytes(std::span(hello)));
        // Five bytes are one record header. The string stays empty when the relay ends without an
        // answer.
        std::string got = co_await ReadN(**conn, 5);
        (*conn)->Close();
        co_return got;
      }(server.port(), *captured));
      const bool taken = sent == 1;
      EXPECT_EQ(answer.substr(0, 3), taken ? std::string("\x16\x03\x03") : std::string());
      std::lock_guard lk(tunnel->mu);
      // A hello that was taken must leave the site untouched; a replay must add exactly one
      // connection.
      ASSERT_EQ(tunnel->seen.size(), before + (taken ? 0 : 1));
      if (!taken) {
        EXPECT_TRUE(tunnel->seen.back().second == *captured) << "the site got other bytes";
      }
    }
  }
}

// What the replay filter keeps, and for how long.
TEST(RealityReplayFilter, KeepsAHelloWhileItsClockCouldPass) {
  using component::tls::RealityReplayFilter;
  // A fixed start is enough, because the filter is told the time in each call; hours can pass
  // without waiting.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // Stands for the 32-byte random of a client's hello, one distinct value per n.
  auto random = [](std::uint8_t n) { return Bytes(32, n); };
  struct Case {
    const char* what;
    std::chrono::seconds max_time_difference;
    std::size_t capacity;
    std::chrono::seconds replay_after;
    bool replay_taken;  // the second offer of hello 1 counts as new
  };
  // With capacity 2, hellos 1 and 2 fill the filter and hello 3 pushes out the first, so hello 1
  // counts as new again. With a 60 s window it is still held after 30 s and gone after 61 s.
  const Case cases[] = {
      {"a replay within the window", 60s, 16, 30s, false},
      // By then the time check refuses it anyway.
      {"a replay after the window has been forgotten", 60s, 16, 61s, true},
      {"no time check: kept for as long as there is room", 0s, 16, 100'000h, false},
      {"the first seen leave when the filter is full", 0s, 2, 1s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RealityReplayFilter filter(c.max_time_difference, c.capacity);
    EXPECT_TRUE(filter.FirstSight(random(1), t0, t0));
    EXPECT_FALSE(filter.FirstSight(random(1), t0, t0));
    EXPECT_TRUE(filter.FirstSight(random(2), t0, t0));
    // Offered at the later time and ahead of the replay, so this call moves the filter on in time
    // and takes up a place before hello 1 comes back.
    EXPECT_TRUE(filter.FirstSight(random(3), t0 + c.replay_after, t0 + c.replay_after));
    // The replay keeps its old time t0 while the current time has moved on, as a captured hello
    // would.
    EXPECT_EQ(filter.FirstSight(random(1), t0, t0 + c.replay_after), c.replay_taken);
    EXPECT_LE(filter.Size(), c.capacity);
  }
}

TEST(RealityServer, FallbackUploadIsPacedByItsLimit) {
  // 60 kB of something that is no TLS at all: the first 10 kB pass freely,
  // the rest drains a bucket refilled at 20 kB/s.
  const std::string request = "GET / HTTP/1.1\r\n" + std::string(60'000 - 16, 'q');
  struct Case {
    const char* what;
    config::RealityLimitFallback upload;
    std::chrono::milliseconds at_least, below;
  };
  // After 10000 free bytes, 50000 are charged. A bucket of 40000 falls 10000 short, which takes
  // 0.5 s at 20000 a second; a bucket of 20000 falls 30000 short, which takes 1.5 s. The lower
  // bounds sit a little under these times and the upper ones leave room for a slow machine.
  const Case cases[] = {
      {"a 40 kB bucket: 10 kB wait for the refill", {10'000, 20'000, 40'000}, 400ms, 1200ms},
      {"a bucket below the rate holds the rate: 30 kB wait", {10'000, 20'000, 1}, 1300ms, 2300ms},
      {"rate 0: no limit at all", {10'000, 0, 1}, 0ms, 400ms},
  };
  const Bytes key = NewKey().priv;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tunnel for each case, so that `seen` holds exactly one entry at the end.
    auto tunnel = std::make_shared<SiteTunnel>();
    // The site closes at the last byte of the request, which makes the end of the relay the moment
    // to measure.
    tunnel->expect = request.size();
    config::RealityConfig cfg;
    cfg.dest = "127.0.0.1:8443";
    cfg.private_key = transport::vmess::Base64RawURL(std::as_bytes(std::span(key)));
    cfg.limit_fallback_upload = c.upload;
    auto builder = Builder::Build(cfg, tunnel);
    ASSERT_TRUE(builder) << builder.error().Text();
    LoopServer server([b = *builder](net::NetConnPtr conn) -> Task<void> {
      if (!co_await b->Handshake(conn)) conn->Close();
    });
    // The client's connection ends when the site has read everything.
    const auto start = std::chrono::steady_clock::now();
    testing::RunTask([](int port, std::string request) -> Task<void> {
      auto conn = co_await DialLoopback(port);
      if (!conn) co_return;
      co_await net::WriteAll(**conn, std::as_bytes(std::span(request)));
      (*conn)->SetDeadline(RuntimeNow() + 3s);
      // The site sends nothing, so this read returns when the connection closes or after 3 s,
      // beyond the largest upper bound.
      co_await ReadN(**conn, 1);  // until the relay ends
      (*conn)->Close();
    }(server.port(), request));
    const auto took = std::chrono::steady_clock::now() - start;
    std::lock_guard lk(tunnel->mu);
    ASSERT_EQ(tunnel->seen.size(), 1u);
    EXPECT_TRUE(tunnel->seen[0].second == request);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

// The client's hello, read from its first records.
Task<Result<component::tls::ClientHelloInfo>> ReadHello(net::NetConn& c) {
  Bytes records, message;
  std::vector<std::byte> buf(16384);
  for (;;) {
    // A result of 0 means that more bytes are needed. On an error the loop ends as well and the
    // parse of what was gathered decides the outcome.
    auto whole = component::tls::ClientHelloFromRecords(records, &message);
    if (!whole || *whole != 0) break;
    auto n = co_await c.Read(buf);
    if (!n) break;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    // Whatever arrives behind the hello is dropped with `records`, so this suits a client that
    // waits for the server's answer before it sends more.
    records.insert(records.end(), p, p + *n);
  }
  co_return component::tls::ParseClientHello(message);
}

TEST(RealityClient, SessionIdBeforeSealing) {
  // 1700000000 is 0x6553f100, stored big-endian from offset 4. The short id starts at offset 8 and
  // is filled up with zeros to 16 bytes in total.
  EXPECT_EQ(component::tls::RealitySessionPlain(1700000000, {0xab, 0xcd}),
            (Bytes{0x01, 0x08, 0x02, 0x00, 0x65, 0x53, 0xf1, 0x00, 0xab, 0xcd, 0, 0, 0, 0, 0, 0}));
}

// A server that answers with an Ed25519 certificate whose signature is not
// the HMAC of the client's auth key, and that no root vouches for: the
// handshake fails on the certificate and no decoy request follows.
TEST(RealityClient, ForgedCertificateFailsTheHandshake) {
  auto certificate = component::tls::RealityCertificate::New();
  ASSERT_TRUE(certificate);
  auto after_handshake = std::make_shared<std::string>();
  LoopServer server([cert = *certificate, after_handshake](net::NetConnPtr c) -> Task<void> {
    c->SetDeadline(RuntimeNow() + 5s);
    auto hello = co_await ReadHello(*c);
    if (hello) {
      std::vector<Bytes> chain;
      // Made for a fixed key of 32 sevens, which is not the key this client derives, so the proof
      // in the certificate cannot match.
      chain.push_back(cert->For(Bytes(32, 7)));
      auto tls = co_await component::tls::ServerConn::Handshake(c, *hello, std::move(chain), cert->Key());
      // Reached if the client lets the handshake complete; the string stays empty otherwise, and
      // the test relies on that.
      if (tls) *after_handshake = co_await ReadN(**tls, 1);  // the decoy's preface would start here
    }
    c->Close();
  });
  std::string error = testing::RunTask([](int port) -> Task<std::string> {
    auto conn = co_await DialLoopback(port);
    if (!conn) co_return "dial: " + conn.error().Text();
    (*conn)->SetDeadline(RuntimeNow() + 5s);
    component::tls::RealityClientConfig client;
    client.public_key = NewKey().pub;
    auto tls = co_await component::tls::GetRealityConn(*conn, component::tls::GetFingerprint("chrome", "").first, kName,
                                                       std::move(client));
    (*conn)->Close();
    // A handshake that succeeds returns a text without the word "certificate", so the check below
    // fails in that case too.
    co_return tls ? std::string("authenticated") : tls.error().Text();
  }(server.port()));
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  EXPECT_EQ(*after_handshake, "");
}

// The engine's client and server agree on the hybrid X25519MLKEM768 group
// when the hello carries a share of it (Chrome's), and on X25519 otherwise.
TEST(TlsServer, NegotiatesTheHybridGroupWhenTheHelloSharesIt) {
  auto certificate = component::tls::RealityCertificate::New();
  ASSERT_TRUE(certificate);
  struct Seen {
    std::size_t hybrid_share = 0;
    bool x25519_share = false;
  };
  // One record for both rounds: the handler overwrites it at each hello, and it is read after the
  // round's echo has come back.
  auto seen = std::make_shared<Seen>();
  LoopServer server([cert = *certificate, seen](net::NetConnPtr c) -> Task<void> {
    c->SetDeadline(RuntimeNow() + 5s);
    auto hello = co_await ReadHello(*c);
    if (hello) {
      seen->hybrid_share = hello->hybrid_share.size();
      seen->x25519_share = !hello->x25519_share.empty();
      std::vector<Bytes> chain;
      chain.push_back(cert->For(Bytes(32, 1)));
      auto tls = co_await component::tls::ServerConn::Handshake(c, *hello, std::move(chain), cert->Key());
      if (tls) {
        std::string got = co_await ReadN(**tls, 5);
        co_await net::WriteAll(**tls, transport::vmess::testutil::Bytes(got));
      }
    }
    c->Close();
  });
  struct Case {
    const char* fingerprint;
    std::size_t hybrid_share;
    std::uint16_t group;
  };
  // 1216 bytes are an ML-KEM-768 encapsulation key of 1184 plus an X25519 share of 32. The Firefox
  // hello carries no hybrid share, so the server has to settle on X25519.
  for (const Case& c :
       {Case{"chrome", 1216, component::tls::kX25519MLKEM768}, Case{"firefox", 0, component::tls::kX25519}}) {
    SCOPED_TRACE(c.fingerprint);
    struct Result {
      std::string error, echoed;
      std::uint16_t group = 0;
    };
    Result r = testing::RunTask([](int port, std::string fingerprint) -> Task<Result> {
      Result out;
      auto conn = co_await DialLoopback(port);
      if (!conn) co_return Result{conn.error().Text()};
      (*conn)->SetDeadline(RuntimeNow() + 5s);
      auto config = std::make_shared<component::tls::Config>();
      config->server_name = kName;
      // Accepts whatever certificate comes, since this test is about the group and the server's
      // certificate has no root behind it.
      config->accept_leaf = [](component::tls::ByteView) { return true; };
      auto tls = component::tls::UConn::New(*conn, config, component::tls::GetFingerprint(fingerprint, "").first);
      if (!tls) co_return Result{tls.error().Text()};
      if (Error e = co_await (*tls)->Handshake()) co_return Result{e.Text()};
      out.group = (*tls)->KeyShareGroup();
      if (Error e = co_await net::WriteAll(**tls, transport::vmess::testutil::Bytes("hello")))
        co_return Result{e.Text()};
      out.echoed = co_await ReadN(**tls, 5);
      (*tls)->Close();
      co_return out;
    }(server.port(), c.fingerprint));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.echoed, "hello");
    EXPECT_EQ(r.group, c.group);
    EXPECT_EQ(seen->hybrid_share, c.hybrid_share);
    // Holds in both rounds: the Chrome hello carries a plain X25519 share next to the hybrid one,
    // so choosing the hybrid group is a real preference.
    EXPECT_TRUE(seen->x25519_share);
  }
}

// What a layer that goes on on the connection beneath gets from either end
// of the engine's TLS: the peer sent one record and then bytes of its own on
// the raw connection, and the reader took one byte of the record. The rest
// of the record comes as plaintext, the raw bytes as undecrypted bytes and
// then from the raw connection, none lost, none twice.
Task<std::string> SendThenTakeOver(net::NetConn& tls, component::ca::TLSHandOver& h) {
  if (co_await net::WriteAll(tls, transport::vmess::testutil::Bytes("record"))) co_return "write failed";
  // Goes around the TLS layer, so the peer's engine must hand these bytes on and not try to
  // decrypt them.
  if (co_await net::WriteAll(*h.Raw(), transport::vmess::testutil::Bytes("raw bytes"))) co_return "write failed";
  co_await Sleep(200ms);  // the peer's record and raw bytes are both in by now
  // Taking one byte makes the engine decrypt the whole record, which leaves "ecord" as plaintext
  // it has not delivered.
  std::string out = co_await ReadN(tls, 1);
  const auto plain = h.TakePlaintext();
  out += "|" + std::string(reinterpret_cast<const char*>(plain.data()), plain.size()) + "|";
  // Taken after the plaintext and before the raw connection is read, which is the order in which
  // the bytes arrived.
  const auto undecrypted = h.TakeUndecrypted();
  out += std::string(reinterpret_cast<const char*>(undecrypted.data()), undecrypted.size());
  // How much the engine read ahead depends on timing. If it holds 4 of the 9 raw bytes, 5 are read
  // here; if it holds all 9, none are.
  out += co_await ReadN(*h.Raw(), std::string("raw bytes").size() - undecrypted.size());
  co_return out;
}

TEST(TlsServer, BothEndsHandOverWhatTheyReadButDidNotDeliver) {
  auto certificate = component::tls::RealityCertificate::New();
  ASSERT_TRUE(certificate);
  auto server_got = std::make_shared<std::string>();
  auto server_done = std::make_shared<std::atomic<bool>>(false);
  LoopServer server([cert = *certificate, server_got, server_done](net::NetConnPtr c) -> Task<void> {
    c->SetDeadline(RuntimeNow() + 5s);
    auto hello = co_await ReadHello(*c);
    if (hello) {
      std::vector<Bytes> chain;
      chain.push_back(cert->For(Bytes(32, 1)));
      auto tls = co_await component::tls::ServerConn::Handshake(c, *hello, std::move(chain), cert->Key());
      // The same connection serves as the TLS stream and as the hand-over interface.
      if (tls) *server_got = co_await SendThenTakeOver(**tls, **tls);
    }
    c->Close();
    // Set after server_got is written, so a test that sees true may read the string.
    server_done->store(true);
  });
  const std::string client_got = testing::RunTask([](int port) -> Task<std::string> {
    auto conn = co_await DialLoopback(port);
    if (!conn) co_return conn.error().Text();
    (*conn)->SetDeadline(RuntimeNow() + 5s);
    auto config = std::make_shared<component::tls::Config>();
    config->server_name = kName;
    config->accept_leaf = [](component::tls::ByteView) { return true; };
    auto tls = component::tls::UConn::New(*conn, config, component::tls::GetFingerprint("chrome", "").first);
    if (!tls) co_return tls.error().Text();
    if (Error e = co_await (*tls)->Handshake()) co_return e.Text();
    std::string got = co_await SendThenTakeOver(**tls, **tls);
    (*conn)->Close();
    co_return got;
  }(server.port()));
  EXPECT_EQ(client_got, "r|ecord|raw bytes");
  // The server may finish after the client, so this waits up to 100 times 50 ms, or 5 s, for it.
  for (int i = 0; i < 100 && !server_done->load(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(server_done->load());
  EXPECT_EQ(*server_got, "r|ecord|raw bytes");
}

TEST(RealityServer, SettingsAreCheckedWhenBuilt) {
  const Bytes raw = NewKey().priv;
  const std::string key = transport::vmess::Base64RawURL(std::as_bytes(std::span(raw)));
  // 31 bytes encode without trouble, so this key gets past the base64 step and fails on its
  // length.
  const std::string short_key = transport::vmess::Base64RawURL(std::as_bytes(std::span(raw).first(31)));
  struct Case {
    std::string private_key;
    std::vector<std::string> short_id;
    std::string error;  // empty: built
  };
  // 16 digits are the longest id accepted. 17 pass the length check and fail as an odd count,
  // while 18 fail the length check itself; the index in the message is the position in the list.
  // Padding after the key is refused because the raw form of base64 has none.
  const Case cases[] = {
      {key, {"0123456789abcdef"}, ""},
      {key, {"0123456789abcdef0"}, "decode short_id[0] '0123456789abcdef0': "},
      {key, {"", "0123456789abcdef01"}, "invalid short_id[1]: 0123456789abcdef01"},
      {key, {"12zz"}, "decode short_id[0] '12zz': "},
      {key + "=", {}, "decode private key: "},
      {"SMc6z0pWE4uOaIdkFpb5PgHuYbU6eYvc25aY05Jr+HE", {}, "decode private key: "},
      {short_key, {}, "invalid private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.private_key + " / " + (c.short_id.empty() ? "" : c.short_id.back()));
    config::RealityConfig cfg;
    cfg.private_key = c.private_key;
    cfg.short_id = c.short_id;
    // Build just stores the tunnel, so a null one does for checking settings; no handshake is run
    // on the result.
    auto b = Builder::Build(cfg, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(b) << b.error().Text();
    } else {
      ASSERT_FALSE(b);
      // Compares the start of the text, so the reason that follows the last colon in a decode
      // error is left open.
      EXPECT_EQ(b.error().Text().substr(0, c.error.size()), c.error);
    }
  }
}

}  // namespace
}  // namespace harlix::listener::reality
