// Interoperability with ngtcp2's sample programs (Debian's ngtcp2-client and
// ngtcp2-server): our client against their server, their client against our
// listener, with HTTP/3's smallest exchange on top.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/component/ca/fingerprint.h"
#include "Harlix/component/ca/keypair.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/quic/h3_testing.h"
#include "Harlix/transport/quic/initial_testing.h"
#include "Harlix/transport/quic/quic_testing.h"
#include "Harlix/transport/quic/tls.h"
#include "Harlix/transport/quic/transport.h"

namespace harlix::transport::quic {
namespace {

using harlix::testing::RunTask;
using namespace std::chrono_literals;

Task<Result<std::vector<std::byte>>> ReadAll(StreamPtr s) {
  std::vector<std::byte> got, buf(65536);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      if (n.error().Is(ErrorKind::kEOF)) co_return got;
      co_return Fail(n.error());
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

std::vector<std::byte> FileBytes(const std::filesystem::path& p) {
  const std::string s = e2e::ReadFile(p);
  return {reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

class QuicPeerTest : public testing::CertFixture {
 protected:
  void SetUp() override {
    CertFixture::SetUp();
    if (IsSkipped()) return;
    server_ = e2e::FindProgram({"/usr/sbin/gtlsserver", "/usr/bin/gtlsserver"});
    client_ = e2e::FindProgram({"/usr/bin/gtlsclient"});
    if (server_.empty() || client_.empty()) {
      GTEST_SKIP() << "ngtcp2's sample programs are not installed (Debian packages ngtcp2-server, ngtcp2-client)";
    }
  }

  // Dials 127.0.0.1:port until the server answers (it may still be starting).
  Result<ConnectionPtr> DialUntilUp(std::uint16_t port) { return DialUntilUp(port, Client({"h3"})); }
  Result<ConnectionPtr> DialUntilUp(std::uint16_t port, const ClientTls& tls, int attempts = 20) {
    const net::SocketAddr to("udp", netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), port));
    Result<ConnectionPtr> c = Fail(Error::New("not tried"));
    for (int attempt = 0; attempt < attempts; ++attempt) {
      Config cfg;
      cfg.handshake_idle_timeout = 500ms;
      c = RunTask(Dial(Udp(), to, tls, cfg));
      if (c) break;
    }
    return c;
  }

  std::string server_, client_;
};

TEST_F(QuicPeerTest, OurClientFetchesFromNgtcp2Server) {
  const auto docs = dir_.path() / "htdocs";
  std::filesystem::create_directories(docs);
  e2e::WriteRandomFile(docs / "file.bin", 3 * 1024 * 1024 + 17, 7);
  struct Case {
    const char* name;
    std::vector<std::string> options;  // address validation sends a Retry first
  };
  for (const Case& k : {Case{"plain", {}}, Case{"address validation (Retry)", {"-V"}}}) {
    SCOPED_TRACE(k.name);
    const std::uint16_t port = e2e::FreeLoopbackPort();
    std::vector<std::string> argv = {server_, "-q", "--htdocs=" + docs.string()};
    argv.insert(argv.end(), k.options.begin(), k.options.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), key_, cert_});
    auto peer = e2e::Child::Start(argv, dir_.path(), dir_.path() / "server.out", dir_.path() / "server.err");
    ASSERT_TRUE(peer);
    auto c = DialUntilUp(port);
    ASSERT_TRUE(c.has_value()) << c.error().Text() << "\n" << e2e::ReadFile(dir_.path() / "server.err");
    EXPECT_EQ((*c)->NegotiatedProtocol(), "h3");
    auto control = h3::OpenControl(**c);
    ASSERT_TRUE(control.has_value());
    // A file, then a body the server makes up, on two streams at once.
    struct Fetch {
      std::string path;
      size_t size;
    };
    std::vector<std::shared_ptr<Chan<Result<std::vector<std::byte>>>>> runs;
    const std::vector<Fetch> fetches = {{"/file.bin", 3 * 1024 * 1024 + 17}, {"/1000000", 1000000}};
    for (const auto& f : fetches) {
      auto s = (*c)->OpenStream();
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(RunTask((*s)->Write(h3::Get("localhost", f.path))).has_value());
      ASSERT_FALSE((*s)->CloseWrite());
      runs.push_back(harlix::testing::Start(ReadAll(*s)));
    }
    for (size_t i = 0; i < fetches.size(); ++i) {
      auto got = RunTask(runs[i]->Recv(RuntimeNow() + 20s));
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(got->has_value()) << (*got).error().Text();
      std::vector<std::byte> body;
      int headers = 0;
      ASSERT_TRUE(h3::BodyOf(**got, &body, &headers));
      EXPECT_EQ(headers, 1);
      ASSERT_EQ(body.size(), fetches[i].size) << fetches[i].path;
      if (i == 0) {
        EXPECT_TRUE(body == FileBytes(docs / "file.bin"));
      }
    }
    EXPECT_FALSE((*c)->CloseWithError(0x100, ""));  // H3_NO_ERROR
  }
}

// A body of `size` bytes fetched from gtlsserver over `c`, or why not.
Result<size_t> FetchGenerated(Connection& c, size_t size) {
  auto control = h3::OpenControl(c);
  if (!control) return Fail(control.error());
  auto s = c.OpenStream();
  if (!s) return Fail(s.error());
  if (auto w = RunTask((*s)->Write(h3::Get("localhost", "/" + std::to_string(size)))); !w) return Fail(w.error());
  if (Error e = (*s)->CloseWrite()) return Fail(e);
  auto got = RunTask(ReadAll(*s));
  if (!got) return Fail(got.error());
  std::vector<std::byte> body;
  int headers = 0;
  if (!h3::BodyOf(*got, &body, &headers)) return Fail(Error::New("not an HTTP/3 answer"));
  return body.size();
}

// A pinned server is reached by its certificate alone (no roots), and a
// wrong pin fails the handshake; a server that demands a client certificate
// (gtlsserver --verify-client) answers only the client that offers one.
TEST_F(QuicPeerTest, PinAndClientCertificateAgainstNgtcp2Server) {
  auto pair = component::ca::LoadTLSKeyPair(e2e::ReadFile(cert_), e2e::ReadFile(key_), nullptr);
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  const std::string pin = component::ca::CalculateFingerprint(component::ca::ToDER(pair->chain.front().get()));
  auto pinned = [&](std::string fingerprint, bool offer_certificate) {
    ClientTls t = Client({"h3"});
    t.ca_file.clear();
    t.insecure_skip_verify = true;
    auto hook = component::ca::NewFingerprintVerifier(fingerprint, nullptr);
    EXPECT_TRUE(hook.has_value());
    t.verify_peer_certificate = *hook;
    if (offer_certificate) t.certificates = {*pair};
    return t;
  };
  std::string wrong = pin;
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  const std::uint16_t port = e2e::FreeLoopbackPort();
  auto peer = e2e::Child::Start({server_, "--verify-client", "127.0.0.1", std::to_string(port), key_, cert_},
                                dir_.path(), dir_.path() / "server.out", dir_.path() / "server.err");
  ASSERT_TRUE(peer);
  auto c = DialUntilUp(port, pinned(pin, true));
  ASSERT_TRUE(c.has_value()) << c.error().Text() << "\n" << e2e::ReadFile(dir_.path() / "server.err");
  auto fetched = FetchGenerated(**c, 5000);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();
  EXPECT_EQ(*fetched, 5000u);
  EXPECT_FALSE((*c)->CloseWithError(0x100, ""));

  // The wrong pin fails our side of the handshake; the missing certificate
  // is refused by the server after our Finished, so the fetch fails.
  auto refused = DialUntilUp(port, pinned(wrong, true), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("TLS handshake failed"), std::string::npos) << refused.error().Text();
  auto bare = DialUntilUp(port, pinned(pin, false), 1);
  const Result<size_t> served = bare ? FetchGenerated(**bare, 5000) : Result<size_t>(Fail(bare.error()));
  ASSERT_FALSE(served.has_value());
  EXPECT_NE(served.error().Text().find("Certificate is required"), std::string::npos) << served.error().Text();
}

// A packet socket that notes the kinds of the packets in every datagram it
// sends (initial_testing.h's PacketKinds: 1 is a 0-RTT packet).
class KindsSocket final : public testing::WrappedSocket {
 public:
  explicit KindsSocket(net::NetPacketConnPtr inner) : WrappedSocket(std::move(inner)) {}
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    {
      std::lock_guard lk(mu_);
      for (int k : testing::PacketKinds({reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()})) {
        sent_.push_back(k);
      }
    }
    co_return co_await inner_->WriteTo(buf, addr);
  }
  int Count(int kind) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(sent_.begin(), sent_.end(), kind));
  }

 private:
  std::mutex mu_;
  std::vector<int> sent_;
};

// True once `cache` holds a ticket under `key` (it comes after the
// handshake, on the server's time), within 5 s.
bool TicketKept(SessionCache& cache, const std::string& key) {
  return e2e::WaitUntil(
      [&] {
        auto t = cache.Take(key);
        if (t) cache.Put(key, std::move(*t));
        return t.has_value();
      },
      5000ms);
}

// With 0-RTT on and a ticket from the first connection, the second one
// sends its request in 0-RTT packets before the handshake ends and
// gtlsserver takes them; after the server restarted (a new ticket key) the
// ticket no longer resumes, the early data is refused, and the request goes
// again after the handshake and is answered all the same.
TEST_F(QuicPeerTest, EarlyDataOnTheSecondConnectionAndAfterARefusalToNgtcp2Server) {
  const std::uint16_t port = e2e::FreeLoopbackPort();
  const std::vector<std::string> argv = {server_, "-q", "127.0.0.1", std::to_string(port), key_, cert_};
  auto peer = e2e::Child::Start(argv, dir_.path(), dir_.path() / "server.out", dir_.path() / "server.err");
  ASSERT_TRUE(peer);
  ClientTls tls = Client({"h3"});
  tls.session_cache = std::make_shared<SessionCache>();
  const net::SocketAddr to("udp", netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), port));
  const std::string key = SessionCache::Key(tls, to.String());

  // A ticket comes after the handshake, on its own time.
  auto first = DialUntilUp(port, tls);
  ASSERT_TRUE(first.has_value()) << first.error().Text() << "\n" << e2e::ReadFile(dir_.path() / "server.err");
  ASSERT_TRUE(FetchGenerated(**first, 1000).has_value());
  ASSERT_TRUE(TicketKept(*tls.session_cache, key)) << "no session ticket arrived";
  EXPECT_FALSE((*first)->AttemptedEarlyData());
  EXPECT_FALSE((*first)->CloseWithError(0x100, ""));

  struct Case {
    const char* name;
    bool restart;  // a new server process: the ticket no longer opens
    bool accepted;
  };
  for (const Case& k : {Case{"resumed", false, true}, Case{"refused after a restart", true, false}}) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(TicketKept(*tls.session_cache, key)) << "no session ticket kept";
    if (k.restart) {
      peer.reset();
      peer = e2e::Child::Start(argv, dir_.path(), dir_.path() / "server.out", dir_.path() / "server2.err");
      ASSERT_TRUE(peer);
      auto up = DialUntilUp(port, Client({"h3"}));  // the new server answers (no ticket spent)
      ASSERT_TRUE(up.has_value()) << up.error().Text();
      (void)(*up)->CloseWithError(0x100, "");
    }
    // 40 ms on the way out: the request is written long before the
    // handshake can end, as on any real path.
    auto socket = std::make_shared<KindsSocket>(std::make_shared<testing::DelayedSocket>(Udp(), 40ms));
    Config cfg;
    cfg.enable_0rtt = true;
    auto c = RunTask(Dial(socket, to, tls, cfg));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_TRUE((*c)->AttemptedEarlyData());
    auto fetched = FetchGenerated(**c, 300000);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();
    EXPECT_EQ(*fetched, 300000u);
    EXPECT_GT(socket->Count(1), 0) << "no 0-RTT packet left";
    EXPECT_EQ((*c)->UsedEarlyData(), k.accepted);
    EXPECT_FALSE((*c)->CloseWithError(0x100, ""));
  }
}

// Our listener answering HTTP/3 requests with a fixed body; it notes which
// connections took early data.
struct H3Server {
  std::shared_ptr<Listener> listener;
  std::vector<std::byte> body;
  std::atomic<int> served{0};
  std::atomic<int> early{0};

  static Task<void> Drain(StreamPtr s) { (void)co_await ReadAll(s); }
  static Task<void> Answer(std::shared_ptr<H3Server> self, StreamPtr s) {
    auto req = co_await ReadAll(s);
    if (!req) co_return;
    auto out = h3::Ok(self->body);
    if (!(co_await s->Write(out))) co_return;
    ++self->served;
    (void)s->CloseWrite();
  }
  static Task<void> Serve(std::shared_ptr<H3Server> self, ConnectionPtr c) {
    auto control = c->OpenUniStream();
    if (control) {
      std::vector<std::byte> settings{std::byte{0x00}};
      h3::PutFrame(settings, 0x04, {});
      (void)co_await (*control)->Write(settings);
    }
    auto uni = [](ConnectionPtr c) -> Task<void> {
      for (;;) {
        auto s = co_await c->AcceptUniStream();
        if (!s) co_return;
        harlix::testing::Spawn(Drain(*s));
      }
    };
    harlix::testing::Spawn(uni(c));
    for (;;) {
      auto s = co_await c->AcceptStream();
      if (!s) co_return;
      if (c->UsedEarlyData()) ++self->early;
      harlix::testing::Spawn(Answer(self, *s));
    }
  }
  static Task<void> AcceptLoop(std::shared_ptr<H3Server> self) {
    for (;;) {
      auto c = co_await self->listener->Accept();
      if (!c) co_return;
      harlix::testing::Spawn(Serve(self, *c));
    }
  }
};

TEST_F(QuicPeerTest, Ngtcp2ClientFetchesFromOurListenerAndResumesWithEarlyData) {
  auto udp = Udp();
  const std::uint16_t port = udp->LocalAddr().Port();
  auto l = Listen(udp, Server({"h3"}), {});
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  auto server = std::make_shared<H3Server>();
  H3Server& h = *server;
  h.listener = *l;
  h.body = testing::Pattern(2 * 1024 * 1024 + 5, 11);
  harlix::testing::Spawn(H3Server::AcceptLoop(server));
  const auto session = dir_.path() / "session.pem";
  const auto params = dir_.path() / "tp.pem";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first connection" : "resumed with 0-RTT");
    const auto download = dir_.path() / ("download" + std::to_string(run));
    std::filesystem::create_directories(download);
    auto peer = e2e::Child::Start({client_, "-q", "--exit-on-all-streams-close", "--download=" + download.string(),
                                   "--session-file=" + session.string(), "--tp-file=" + params.string(), "127.0.0.1",
                                   std::to_string(port), "https://localhost:" + std::to_string(port) + "/data"},
                                  dir_.path(), dir_.path() / "client.out", dir_.path() / "client.err");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->Wait(20s), 0) << e2e::ReadFile(dir_.path() / "client.err");
    EXPECT_TRUE(FileBytes(download / "data") == h.body);
    EXPECT_EQ(h.served.load(), run + 1);
  }
  EXPECT_EQ(e2e::ReadFile(dir_.path() / "client.err").find("Early data was rejected"), std::string::npos);
  EXPECT_EQ(h.early.load(), 1);
  (void)h.listener->Close();
}

// Our client against our listener: the second connection sends its
// request in 0-RTT packets; a listener that takes early data answers it
// from them, one that refuses it gets the request again after the
// handshake, and both answers arrive whole.
TEST_F(QuicPeerTest, OurClientsEarlyDataIsTakenOrSentAgainByOurListener) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "taken" : "refused");
    auto udp = Udp();
    Config server_cfg;
    server_cfg.allow_0rtt = allow;
    auto l = Listen(udp, Server({"h3"}), server_cfg);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    auto server = std::make_shared<H3Server>();
    server->listener = *l;
    server->body = testing::Pattern(200000, 5);
    harlix::testing::Spawn(H3Server::AcceptLoop(server));
    ClientTls tls = Client({"h3"});
    tls.session_cache = std::make_shared<SessionCache>();
    const net::SocketAddr to("udp", netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), udp->LocalAddr().Port()));
    const std::string key = SessionCache::Key(tls, to.String());
    Config cfg;
    cfg.enable_0rtt = true;
    for (int run = 0; run < 2; ++run) {
      // 40 ms on the way out: the request is written long before the
      // handshake can end, as on any real path.
      auto socket = std::make_shared<KindsSocket>(std::make_shared<testing::DelayedSocket>(Udp(), 40ms));
      auto c = RunTask(Dial(socket, to, tls, cfg));
      ASSERT_TRUE(c.has_value()) << c.error().Text();
      EXPECT_EQ((*c)->AttemptedEarlyData(), run == 1);
      auto fetched = FetchGenerated(**c, 0);
      ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();
      EXPECT_EQ(*fetched, server->body.size());
      EXPECT_EQ(socket->Count(1) > 0, run == 1);
      EXPECT_EQ((*c)->UsedEarlyData(), run == 1 && allow);
      if (run == 0) {
        ASSERT_TRUE(TicketKept(*tls.session_cache, key));
      }
      EXPECT_FALSE((*c)->CloseWithError(0x100, ""));
    }
    EXPECT_EQ(server->served.load(), 2);
    EXPECT_EQ(server->early.load(), allow ? 1 : 0);
    (void)server->listener->Close();
  }
}

// Records what a client sends through it to `to`, and relays the answers.
struct RecordingRelay {
  std::shared_ptr<common::socket::UdpConn> front, back;
  net::SocketAddr to;
  std::mutex mu;
  std::vector<std::vector<std::byte>> sent;
  net::SocketAddr client;

  static Task<void> Forward(std::shared_ptr<RecordingRelay> self) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = co_await self->front->ReadFrom(buf);
      if (!r) co_return;
      {
        std::lock_guard lk(self->mu);
        self->client = r->second;
        self->sent.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first));
      }
      (void)co_await self->back->WriteTo(std::span(buf).first(r->first), self->to);
    }
  }
  static Task<void> Answer(std::shared_ptr<RecordingRelay> self) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = co_await self->back->ReadFrom(buf);
      if (!r) co_return;
      net::SocketAddr client;
      {
        std::lock_guard lk(self->mu);
        client = self->client;
      }
      (void)co_await self->front->WriteTo(std::span(buf).first(r->first), client);
    }
  }
};

TEST_F(QuicPeerTest, ReplayedEarlyDataIsRefused) {
  auto udp = Udp();
  const std::uint16_t port = udp->LocalAddr().Port();
  auto l = Listen(udp, Server({"h3"}), {});
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  auto server = std::make_shared<H3Server>();
  server->listener = *l;
  server->body = testing::Pattern(1000, 12);
  harlix::testing::Spawn(H3Server::AcceptLoop(server));
  auto relay = std::make_shared<RecordingRelay>();
  relay->front = Udp();
  relay->back = Udp();
  relay->to = udp->LocalAddr();
  harlix::testing::Spawn(RecordingRelay::Forward(relay));
  harlix::testing::Spawn(RecordingRelay::Answer(relay));

  const auto session = dir_.path() / "session.pem";
  const auto params = dir_.path() / "tp.pem";
  // A first connection for the ticket, then one with early data through
  // the relay, which keeps what the client sent.
  for (std::uint16_t to : {port, relay->front->LocalAddr().Port()}) {
    auto peer = e2e::Child::Start({client_, "-q", "--exit-on-all-streams-close", "--session-file=" + session.string(),
                                   "--tp-file=" + params.string(), "127.0.0.1", std::to_string(to),
                                   "https://localhost:" + std::to_string(port) + "/data"},
                                  dir_.path(), dir_.path() / "client.out", dir_.path() / "client.err");
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->Wait(20s), 0) << e2e::ReadFile(dir_.path() / "client.err");
  }
  ASSERT_EQ(server->served.load(), 2);
  ASSERT_EQ(server->early.load(), 1);
  RunTask(Sleep(300ms));  // the resumed connection is gone from the listener

  // The same datagrams again from somewhere else: the ClientHello was seen,
  // so its early request must not be served a second time.
  std::vector<std::vector<std::byte>> recorded;
  {
    std::lock_guard lk(relay->mu);
    recorded = relay->sent;
  }
  auto attacker = Udp();
  for (size_t i = 0; i < recorded.size() && i < 4; ++i) {
    ASSERT_TRUE(RunTask(attacker->WriteTo(recorded[i], udp->LocalAddr())).has_value());
  }
  RunTask(Sleep(500ms));
  EXPECT_EQ(server->served.load(), 2);
  EXPECT_EQ(server->early.load(), 1);
  (void)relay->front->Close();
  (void)relay->back->Close();
  (void)server->listener->Close();
}

}  // namespace
}  // namespace harlix::transport::quic
