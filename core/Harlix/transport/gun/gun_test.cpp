/*
 * Checks the gRPC tunnel transport from the frame header up to whole streams. The frame test works
 * on byte arrays alone. The peer tests start a Python HTTP/2 echo server, open tunnels to it over
 * loopback, and use the request log it writes to see what reached the wire. The server test puts
 * the in-process handler behind the same client, with an echo handler for tunnels and a fallback
 * that answers 418. The stream tests share RoundTrip, which returns "ok" or the text of the first
 * failure, so a failed expectation shows the cause.
 */
#include "Harlix/transport/gun/gun.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/vmess/headroom.h"
#include "Harlix/transport/vmess/loop_server_test_util.h"
#include "Harlix/transport/vmess/peer_test_util.h"

namespace harlix::transport::gun {
namespace {

namespace testutil = vmess::testutil;
using testutil::Bytes;
using testutil::ReadN;

// Two lowercase digits per byte, high half first: 0x8a gives "8a".
std::string Hex(std::span<const std::byte> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::byte x : b) {
    out += kHex[std::to_integer<int>(x) >> 4];
    out += kHex[std::to_integer<int>(x) & 15];
  }
  return out;
}

// Pins the header bytes at the sizes where the varint grows, and reads the varint back from the
// same bytes. For n = 128 the varint takes 2 bytes, so the length field is 1 + 2 + 128 = 131
// (0x83) and the header is 6 + 2 = 8 bytes.
TEST(GunFrame, HeaderForPayloadSizes) {
  struct Case {
    std::uint64_t n;
    std::string header;  // hex
  };
  const Case cases[] = {
      {0, "00000000020a00"},
      {127, "00000000810a7f"},        // one varint byte, length 129
      {128, "00000000830a8001"},      // two varint bytes, length 131
      {16384, "00000040040a808001"},  // three varint bytes
  };
  for (const Case& k : cases) {
    std::array<std::byte, kFrontHeadroom> out{};
    const size_t n = EncodeMessageHeader(out, k.n);
    EXPECT_EQ(n, MessageHeaderSize(k.n));
    EXPECT_EQ(Hex(std::span(out).first(n)), k.header) << k.n;
    // The varint begins after the 5 prefix bytes and the tag, at offset 6, and runs to the end of
    // the header.
    auto v = DecodeVarint(std::span(out).subspan(6, n - 6));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->first, k.n);
  }
  // The largest 64-bit value needs 10 varint bytes, and 6 + 10 is exactly the 16 bytes of
  // headroom, so a header of any size fits in front of the payload.
  EXPECT_EQ(MessageHeaderSize(~std::uint64_t{0}), kFrontHeadroom);
  std::array<std::byte, 11> endless;
  // Each 0x80 says that another byte follows. Eleven of them pass the 10-byte limit, so the error
  // must come from the length and not from running out of input.
  endless.fill(std::byte{0x80});
  auto bad = DecodeVarint(endless);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid length");
}

class GunPeerTest : public ::testing::Test {
 protected:
  // A skip returns before dir_ is set, which is why TearDown checks for an empty path before it
  // deletes anything.
  void SetUp() override {
    if (!testutil::HavePython("h2")) GTEST_SKIP() << "python3-h2 is missing";
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/gun-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/requests.log";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // One entry per logged line, in file order. If the log does not exist the result is empty, so
  // callers assert the size before they index.
  std::vector<std::string> Requests() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // A transport that dials the peer in clear text.
  static TransportWrapPtr Cleartext(int port, std::shared_ptr<std::atomic<int>> dials = nullptr) {
    // Captures by value: the transport dials later, when Cleartext has long returned. The shared
    // counter lets a test see how many connections were really opened.
    DialFunc dial = [port, dials](ContextPtr, std::string, std::string) {
      if (dials) dials->fetch_add(1);
      return testutil::DialLoopback(port);
    };
    return NewHTTP2Client(std::move(dial), nullptr, "", nullptr, nullptr);
  }

  std::string dir_, log_;
};

// Writes messages of the given sizes and reads them back through `chunk`-byte reads.
Task<std::string> RoundTrip(net::NetConnPtr c, std::vector<size_t> sizes, size_t chunk, bool use_buffer) {
  // Strictly in turn: the next message is written after the echo of the last one has come back
  // whole.
  for (size_t n : sizes) {
    std::string payload(n, '\0');
    // The step of 13 makes neighbouring bytes differ and repeats after 256 bytes, so lost, doubled
    // or shifted bytes show up in the comparison.
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 13 + 1);
    if (use_buffer) {
      vmess::ExtendedWriter* w = vmess::FindExtendedWriter(*c);
      if (w == nullptr) co_return "no extended writer";
      // The payload is placed behind the writer's headroom, leaving room for the frame header to
      // go in front of it without moving the payload.
      auto buf = common::pool::Buffer::NewSize(w->FrontHeadroom() + n);
      buf.Reset(w->FrontHeadroom());
      std::memcpy(buf.Extend(n).data(), payload.data(), n);
      if (Error e = co_await w->WriteBuffer(std::move(buf))) co_return e.Text();
    } else {
      auto r = co_await c->Write(Bytes(payload));
      if (!r) co_return r.error().Text();
    }
    std::string echo = co_await ReadN(*c, n, chunk);
    if (echo != payload) co_return "mismatch at " + std::to_string(n) + ": got " + std::to_string(echo.size());
  }
  co_return "ok";
}

// Runs three streams one after another and then eight at once on a single transport, and expects
// one dial for all of them.
TEST_F(GunPeerTest, MessagesRoundTripOverOneTransport) {
  auto peer = testutil::Peer::Start({testutil::TestData("h2_echo.py"), "--log", log_});
  ASSERT_TRUE(peer);
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto t = Cleartext(peer->port(), dials);
  Config cfg;
  cfg.ServiceName = "Svc";
  cfg.Host = "grpc.example";
  struct Case {
    std::vector<size_t> sizes;
    size_t chunk;
    bool use_buffer;
  };
  // The 7-byte chunk forces a message to be handed out over many reads: 300 bytes take at least
  // 43. The last case sends through WriteBuffer instead of Write.
  for (const Case& k : {Case{{1, 127, 128, 16384, 70000}, 65536, false}, Case{{300, 5000}, 7, false},
                        Case{{1, 127, 128, 60000}, 65536, true}}) {
    auto c = StreamGunWithTransport(t, cfg);
    EXPECT_EQ(testing::RunTask(RoundTrip(c, k.sizes, k.chunk, k.use_buffer)), "ok") << k.chunk;
    c->Close();
  }
  // Streams run at once over the one pooled connection.
  std::vector<std::shared_ptr<Chan<std::string>>> parallel;
  // Holds the connections until every result is in; they are closed after the receive loop.
  std::vector<net::NetConnPtr> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(StreamGunWithTransport(t, cfg));
    parallel.push_back(testing::Start(RoundTrip(conns.back(), {1000, 200000}, 65536, false)));
  }
  for (auto& ch : parallel) {
    auto r = testing::RunTask(ch->Recv(Clock::now() + std::chrono::seconds(20)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "ok");
  }
  for (auto& c : conns) c->Close();
  EXPECT_EQ(dials->load(), 1);
  auto lines = Requests();
  // Three streams in turn plus eight in parallel, each logged as one request.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_TRUE(lines[0].starts_with("POST /Svc/Tun grpc.example application/grpc grpc-go/1.36.0")) << lines[0];
  CloseTransport(t);
  // A closed transport fails new streams at once.
  auto late = StreamGunWithTransport(t, cfg);
  std::array<std::byte, 4> buf;
  EXPECT_FALSE(testing::RunTask(late->Read(buf)));
}

// A stream closed before its call is opened must report kClosed, dial nothing and leave no line in
// the peer's log.
TEST_F(GunPeerTest, CloseBeforeTheCallOpensSendsNothing) {
  auto peer = testutil::Peer::Start({testutil::TestData("h2_echo.py"), "--log", log_});
  ASSERT_TRUE(peer);
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto t = Cleartext(peer->port(), dials);
  Config cfg;  // empty service name: GunService
  cfg.Host = "h";
  // Closed on the worker before the queued background task could run.
  auto r = testing::RunTask([](TransportWrapPtr t, Config cfg) -> Task<Result<size_t>> {
    auto c = StreamGunWithTransport(t, cfg);
    c->Close();
    std::array<std::byte, 4> buf;
    co_return co_await c->Read(buf);
  }(t, cfg));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kClosed)) << r.error().Text();
  EXPECT_EQ(dials->load(), 0);
  // A normal stream afterwards shows the default service path.
  auto ok = StreamGunWithTransport(t, cfg);
  EXPECT_EQ(testing::RunTask(RoundTrip(ok, {10}, 64, false)), "ok");
  ok->Close();
  CloseTransport(t);
  auto lines = Requests();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_TRUE(lines.back().starts_with("POST /GunService/Tun h ")) << lines.back();
  // The one line belongs to the second stream, so the closed one never reached the peer.
  EXPECT_EQ(lines.size(), 1u);
}

// Covers TLS over a connection the caller supplies, the check of the negotiated protocol, and the
// refusal of a REALITY config that comes without a fingerprint.
TEST_F(GunPeerTest, TLSWithALPNCheckAndPrivateConnection) {
  auto cert = testutil::MakeSelfSigned();
  if (cert.cert.empty()) GTEST_SKIP() << "the openssl tool is missing";
  auto h2peer = testutil::Peer::Start({testutil::TestData("h2_echo.py"), "--tls", cert.cert, cert.key, "--log", log_});
  auto h1peer =
      testutil::Peer::Start({testutil::TestData("h2_echo.py"), "--tls", cert.cert, cert.key, "--alpn", "http/1.1"});
  ASSERT_TRUE(h2peer && h1peer);
  auto tls = std::make_shared<component::ca::TLSConfig>();
  tls->server_name = "localhost";
  tls->insecure_skip_verify = true;
  // Offering http/1.1 as well gives the second peer a protocol in common, so what fails there is
  // the check for h2 after the handshake.
  tls->next_protos = {"http/1.1"};  // "h2" goes in front of it
  Config cfg;
  cfg.Host = "localhost";

  // Over a connection the caller opened (a relay chain's hop).
  auto raw = testing::RunTask(testutil::DialLoopback(h2peer->port()));
  ASSERT_TRUE(raw);
  auto c = StreamGunWithConn(*raw, tls, cfg, nullptr, nullptr);
  EXPECT_EQ(testing::RunTask(RoundTrip(c, {1, 128, 100000}, 4096, false)), "ok");
  c->Close();
  // Closing the stream closed the connection below.
  std::array<std::byte, 4> buf;
  EXPECT_FALSE(testing::RunTask((*raw)->Read(buf)));

  // A server that picks http/1.1 fails the dial with the ALPN message.
  auto dials = std::make_shared<std::atomic<int>>(0);
  DialFunc dial = [port = h1peer->port()](ContextPtr, std::string, std::string) {
    return testutil::DialLoopback(port);
  };
  auto t = NewHTTP2Client(std::move(dial), tls, "", nullptr, nullptr);
  auto bad = StreamGunWithTransport(t, cfg);
  // StreamGunWithTransport returns before anything is dialed, so the dial's error is seen on the
  // first Read.
  auto r = testing::RunTask(bad->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "http2: unexpected ALPN protocol http/1.1, want h2");
  bad->Close();

  // REALITY without a browser hello is refused in the dial.
  auto t2 = NewHTTP2Client(
      [port = h2peer->port()](ContextPtr, std::string, std::string) { return testutil::DialLoopback(port); }, tls, "",
      nullptr, std::make_shared<vmess::RealityConfig>());
  auto refused = StreamGunWithTransport(t2, cfg);
  r = testing::RunTask(refused->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), vmess::ErrRealityNeedsFingerprint());
  refused->Close();
  CloseTransport(t);
  CloseTransport(t2);
  testutil::RemoveSelfSigned(cert);
}

// The first exchange makes sure the call is open. After it the peer has nothing left to echo, so
// the next Read can end through the deadline.
TEST_F(GunPeerTest, DeadlineClosesTheStream) {
  auto peer = testutil::Peer::Start({testutil::TestData("h2_echo.py")});
  ASSERT_TRUE(peer);
  auto t = Cleartext(peer->port());
  Config cfg;
  cfg.Host = "h";
  auto c = StreamGunWithTransport(t, cfg);
  EXPECT_EQ(testing::RunTask(RoundTrip(c, {10}, 64, false)), "ok");
  c->SetReadDeadline(Clock::now() + std::chrono::milliseconds(100));
  std::array<std::byte, 4> buf;
  const auto start = Clock::now();
  auto r = testing::RunTask(c->Read(buf));
  EXPECT_FALSE(r);
  // Far above the 100 ms deadline to allow for a slow machine, yet low enough to catch a Read that
  // ignores it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  CloseTransport(t);
}

}  // namespace
}  // namespace harlix::transport::gun

namespace harlix::transport::gun {
namespace {

// Echoes everything read back, message by message.
Task<void> EchoHandler(net::NetConnPtr c) {
  // A message larger than this 32 KiB buffer goes back as several smaller ones. The client
  // compares bytes and not message borders, so the 1 MiB case still matches.
  std::vector<std::byte> buf(32 << 10);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
}

// 418 tells this fallback apart from the 404 that the server gives when it has none.
Task<void> Teapot(vmess::H2StreamPtr s) {
  s->Respond(418, {});
  co_return;
}

// Takes both arguments by value, so the coroutine frame owns them for as long as the connection is
// served.
Task<void> ServeOurs(net::NetConnPtr c, vmess::H2Handler h) { co_await vmess::ServeH2Conn(std::move(c), std::move(h)); }

// Makes one request on a connection of its own and returns the status as text, or the name of the
// step that failed, so a mismatch shows where it stopped.
Task<std::string> RequestStatus(int port, std::string method, std::string path, std::string content_type) {
  auto raw = co_await testutil::DialLoopback(port);
  if (!raw) co_return "dial";
  auto client = co_await vmess::H2ClientConn::New(*raw);
  if (!client) co_return "h2";
  vmess::H2Request req{method, "https", "h", path, {{"content-type", content_type}}};
  auto s = (*client)->Open(req);
  if (!s) co_return "open";
  (*s)->CloseWrite();
  auto status = co_await (*s)->Response();
  (*client)->Close(errors::Closed());
  co_return status ? std::to_string(*status) : status.error().Text();
}

TEST(GunServer, TunnelsMatchingCallsAndHandsOthersToTheFallback) {
  auto handler = NewServerHandler("Svc", EchoHandler, Teapot);
  testutil::LoopServer server([handler](net::NetConnPtr c) { return ServeOurs(std::move(c), handler); });
  DialFunc dial = [port = server.port()](ContextPtr, std::string, std::string) { return testutil::DialLoopback(port); };
  auto t = NewHTTP2Client(std::move(dial), nullptr, "", nullptr, nullptr);
  Config cfg;
  cfg.ServiceName = "Svc";
  cfg.Host = "h";
  for (bool use_buffer : {false, true}) {
    auto c = StreamGunWithTransport(t, cfg);
    EXPECT_EQ(testing::RunTask(RoundTrip(c, {1, 127, 128, 70000, 1 << 20}, 4096, use_buffer)), "ok");
    c->Close();
  }
  CloseTransport(t);
  struct Case {
    const char* method;
    const char* path;
    const char* type;
    const char* status;
  };
  // The first case shows that the content type is matched by its beginning. Each of the others
  // breaks one condition, in turn method, path and content type, and must land in the fallback.
  for (const Case& k :
       {Case{"POST", "/Svc/Tun", "application/grpc+proto", "200"}, Case{"PUT", "/Svc/Tun", "application/grpc", "418"},
        Case{"POST", "/Other/Tun", "application/grpc", "418"}, Case{"POST", "/Svc/Tun", "text/plain", "418"}}) {
    EXPECT_EQ(testing::RunTask(RequestStatus(server.port(), k.method, k.path, k.type)), k.status)
        << k.method << " " << k.path << " " << k.type;
  }
}

}  // namespace
}  // namespace harlix::transport::gun
