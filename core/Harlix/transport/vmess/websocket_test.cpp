/*
 * Tests the WebSocket transport at three depths: the header codec and key helpers alone, the
 * client dial against a Python echo server, and client or server side against small coroutines run
 * by LoopServer. In most tests the body dials loopback, hands the raw connection to
 * StreamWebsocketConn and drives each step with RunTask, while the server coroutine reads the
 * request head, answers and echoes. What the server saw comes back through a mutex-guarded Seen
 * record or a channel. Server coroutines end with a one-byte read that holds the connection open
 * until the client closes it, so a test closes its side when it is done.
 */
#include "Harlix/transport/vmess/websocket.h"

#include <gtest/gtest.h>

#include <mutex>

#include "Harlix/common/net/bufio.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/log/level.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/vmess/base64.h"
#include "Harlix/transport/vmess/headroom.h"
#include "Harlix/transport/vmess/http_head.h"
#include "Harlix/transport/vmess/loop_server_test_util.h"
#include "Harlix/transport/vmess/peer_test_util.h"
#include "Harlix/transport/vmess/websocket_frame.h"

namespace harlix::transport::vmess {
namespace {

using testutil::Bytes;
using testutil::DialLoopback;
using testutil::LoopServer;
using testutil::ReadN;

// Repeats the 23 letters a to w. The period shares no factor with the 4-byte mask or with
// power-of-two block sizes, so bytes shifted or repeated by such an amount show up as a mismatch.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Sets the global log level for one scope. The destructor puts the old level back even when a
// failed ASSERT leaves the test early, so later tests don't inherit the stricter handshake check
// of the debug level.
class LevelGuard {
 public:
  explicit LevelGuard(log::LogLevel l) : saved_(log::Level()) { component::settings::Engine().SetLevel(l); }
  ~LevelGuard() { component::settings::Engine().SetLevel(saved_); }

 private:
  log::LogLevel saved_;
};

// The cases sit on both sides of each change of length form: 125 is the last one-byte length, 126
// and 65535 bound the two-byte form, and 65536 is the first to need eight bytes. A client header
// is 4 bytes longer for the mask key.
TEST(WebsocketFrame, HeaderSizesAndRoundTrip) {
  struct Case {
    std::uint64_t n;
    size_t server, client;
  };
  for (const Case& c : {Case{0, 2, 6}, Case{125, 2, 6}, Case{126, 4, 8}, Case{65535, 4, 8}, Case{65536, 10, 14}}) {
    EXPECT_EQ(FrameHeaderSize(c.n, false), c.server) << c.n;
    EXPECT_EQ(FrameHeaderSize(c.n, true), c.client) << c.n;
    for (bool masked : {false, true}) {
      std::array<std::byte, 14> raw{};
      EncodeFrameHeader(raw, kOpBinary, c.n, masked, 0xA1B2C3D4);
      // Decodes from exactly the header's bytes, so success also proves that the decoder asks for
      // no payload byte.
      auto h = DecodeFrameHeader(std::span(raw).first(FrameHeaderSize(c.n, masked)));
      ASSERT_TRUE(h);
      EXPECT_EQ(h->second, FrameHeaderSize(c.n, masked));
      EXPECT_TRUE(h->first.fin);
      EXPECT_EQ(h->first.opcode, kOpBinary);
      EXPECT_EQ(h->first.length, c.n);
      EXPECT_EQ(h->first.masked, masked);
      if (masked) {
        EXPECT_EQ(h->first.mask_key, 0xA1B2C3D4u);
      }
      // One byte short is "need more", never a wrong header.
      EXPECT_FALSE(DecodeFrameHeader(std::span(raw).first(FrameHeaderSize(c.n, masked) - 1)));
    }
  }
}

TEST(WebsocketFrame, AcceptKeyAndBase64) {
  EXPECT_EQ(WebsocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A longer key counts with its first 24 characters, a shorter one zero-filled.
  EXPECT_EQ(WebsocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ==EXTRA"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(WebsocketAcceptKey("abc"), WebsocketAcceptKey(std::string("abc") + std::string(21, '\0')));
  // The explicit length keeps the zero byte, at which a plain C string would end. The first three
  // bytes, fb ff 00, encode to "-_8A" and so use both characters in which the URL alphabet differs
  // from the standard one.
  const std::string data("\xfb\xff\x00hello", 8);
  EXPECT_EQ(Base64RawURL(Bytes(data)), "-_8AaGVsbG8");
  auto back = DecodeBase64RawURL("-_8AaGVsbG8");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->data()), back->size()), data);
  // '+' belongs to the standard alphabet only, and five characters leave one over after a group of
  // four, whose 6 bits cannot make a byte.
  EXPECT_FALSE(DecodeBase64RawURL("a+b"));
  EXPECT_FALSE(DecodeBase64RawURL("abcde"));
}

// --- against a real WebSocket server -------------------------------------------

class WebsocketPeerTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the peer is not started on a machine
  // without the Python module.
  void SetUp() override {
    if (!testutil::HavePython("websockets")) GTEST_SKIP() << "python3-websockets is missing";
  }
};

// Sends one payload per size and compares each echo before sending the next. The outcome is
// returned as text, "ok" or the reason, because the ASSERT macros use a plain `return`, which a
// coroutine does not allow.
Task<std::string> EchoRoundTrip(net::NetConnPtr c, std::vector<size_t> sizes, bool use_buffer) {
  std::string got;
  for (size_t n : sizes) {
    const std::string payload = Pattern(n);
    if (use_buffer) {
      ExtendedWriter* w = FindExtendedWriter(*c);
      if (w == nullptr) co_return "no extended writer";
      // The payload is placed behind the writer's headroom so that the frame header can go in
      // front of it without a copy. With the headroom of 14, a payload of 125 bytes takes a buffer
      // of 139.
      auto buf = common::pool::Buffer::NewSize(w->FrontHeadroom() + n);
      buf.Reset(w->FrontHeadroom());
      std::memcpy(buf.Extend(n).data(), payload.data(), n);
      if (Error e = co_await w->WriteBuffer(std::move(buf))) co_return e.Text();
    } else {
      auto r = co_await c->Write(Bytes(payload));
      if (!r) co_return r.error().Text();
    }
    std::string echo = co_await ReadN(*c, n);
    if (echo != payload) co_return "mismatch at size " + std::to_string(n);
  }
  c->Close();
  co_return "ok";
}

// The sizes cover the three length forms at their edges, plus 300000 bytes for a payload far
// larger than a header boundary needs. Each pass uses a connection of its own, since EchoRoundTrip
// closes it at the end.
TEST_F(WebsocketPeerTest, EchoesEveryFrameSizeThroughWriteAndWriteBuffer) {
  auto peer = testutil::Peer::Start({testutil::TestData("ws_echo.py")});
  ASSERT_TRUE(peer);
  LevelGuard debug(log::LogLevel::kDebug);  // the accept value is checked too
  for (bool use_buffer : {false, true}) {
    auto raw = testing::RunTask(DialLoopback(peer->port()));
    ASSERT_TRUE(raw);
    WebsocketConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = std::to_string(peer->port());
    cfg.Path = "/echo";
    auto c = testing::RunTask(StreamWebsocketConn(Context::Background(), *raw, cfg));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(testing::RunTask(EchoRoundTrip(*c, {1, 125, 126, 65535, 65536, 300000}, use_buffer)), "ok");
  }
}

// Crosses the ways to accept a self-signed certificate with the plain and the browser hellos. A
// matching pin or skipped verification must let the dial through; a wrong pin or plain chain
// verification must fail it, whichever hello is used.
TEST_F(WebsocketPeerTest, WssWithPinnedOrUnverifiedSelfSignedCertificate) {
  auto cert = testutil::MakeSelfSigned();
  if (cert.cert.empty()) GTEST_SKIP() << "the openssl tool is missing";
  auto peer = testutil::Peer::Start({testutil::TestData("ws_echo.py"), "--tls", cert.cert, cert.key});
  ASSERT_TRUE(peer);
  struct Case {
    const char* name;
    bool skip;
    std::string pin;
    bool ok;
    std::string hello = "none";  // client-fingerprint
  };
  // The wrong pin is 64 hex digits, so it has a valid form: GetTLSConfig must accept it, and the
  // failure has to come from the dial.
  for (const Case& k :
       {Case{"skip verification", true, "", true}, Case{"pinned", false, cert.pin, true},
        Case{"wrong pin", false, std::string(64, 'a'), false}, Case{"untrusted chain", false, "", false},
        Case{"chrome hello, pinned", false, cert.pin, true, "chrome"},
        Case{"safari hello, skip verification", true, "", true, "safari"},
        Case{"firefox hello, wrong pin", false, std::string(64, 'a'), false, "firefox"},
        Case{"chrome hello, untrusted chain", false, "", false, "chrome"}}) {
    auto base = std::make_shared<component::ca::TLSConfig>();
    base->insecure_skip_verify = k.skip;
    // The upgrade is an HTTP/1.1 exchange, so the hello must not offer another protocol that the
    // server could pick.
    base->next_protos = {"http/1.1"};
    component::ca::Option opt;
    opt.tls_config = base;
    opt.fingerprint = k.pin;
    auto tls = component::ca::GetTLSConfig(opt);
    ASSERT_TRUE(tls) << k.name;
    auto raw = testing::RunTask(DialLoopback(peer->port()));
    ASSERT_TRUE(raw);
    WebsocketConfig cfg;
    cfg.Host = "localhost";
    cfg.Port = std::to_string(peer->port());
    cfg.Path = "/";
    cfg.TLS = true;
    cfg.TLSConfig = *tls;
    cfg.ClientFingerprint = k.hello;
    auto c = testing::RunTask(StreamWebsocketConn(Context::Background(), *raw, cfg));
    EXPECT_EQ(c.has_value(), k.ok) << k.name << ": " << (c ? "" : c.error().Text());
    if (c) {
      EXPECT_EQ(testing::RunTask(EchoRoundTrip(*c, {1000}, false)), "ok") << k.name;
    }
    (*raw)->Close();
  }
  testutil::RemoveSelfSigned(cert);
}

// Counts a connection once if its first read yields a byte. The test closes its connections
// without sending, so its expected zero relies on such a close making the read fail.
Task<void> CountReads(net::NetConnPtr c, std::shared_ptr<std::atomic<int>> seen) {
  std::array<std::byte, 1> b;
  if (co_await c->Read(b)) seen->fetch_add(1);
}

// The ECH lookup has to come before the TLS hello. When it fails, the dial must end with the
// lookup's error while the server has received nothing, with the plain hello as well as the
// browser one.
TEST(WebsocketTLS, FailedECHLookupEndsTheDialBeforeAnyByte) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  LoopServer server([seen](net::NetConnPtr c) { return CountReads(std::move(c), seen); });
  for (const char* hello : {"none", "chrome"}) {
    auto raw = testing::RunTask(DialLoopback(server.port()));
    ASSERT_TRUE(raw);
    WebsocketConfig cfg;
    cfg.Host = "localhost";
    cfg.Port = std::to_string(server.port());
    cfg.TLS = true;
    cfg.ClientFingerprint = hello;
    auto ech = std::make_shared<ECHConfig>();
    // The name asked for is the URL host, as the expected error text shows: no other server name
    // is set here.
    ech->Lookup = [](ContextPtr, std::string name) -> Task<Result<std::vector<std::byte>>> {
      co_return Fail(Error::New("no HTTPS record for " + name));
    };
    cfg.ECHConfig = ech;
    auto c = testing::RunTask(StreamWebsocketConn(Context::Background(), *raw, cfg));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "resolve ECH config error: no HTTPS record for localhost");
    (*raw)->Close();
  }
  // Fixed wait: a byte that wrongly goes out gives no event here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen->load(), 0);
}

// --- against our own server side --------------------------------------------------

// What the server side saw of one request.
struct Seen {
  // Guards the fields below, which the server coroutine fills while the test body may be reading
  // them.
  std::mutex mu;
  std::string target;
  Header headers;
  std::string early;  // Sec-WebSocket-Protocol, decoded
  std::string data;   // every byte read from the upgraded connection
  // Set once the request fields are filled, so a waiter can tell whether a request has arrived at
  // all.
  Event got_request;
};

// Accepts one upgrade, records it and echoes `echo` bytes back once read.
Task<void> ServeUpgrade(net::NetConnPtr c, std::shared_ptr<Seen> seen, size_t expect) {
  auto req = co_await ReadServerRequest(c);
  if (!req) co_return;
  {
    std::lock_guard lk(seen->mu);
    seen->target = req->Target;
    seen->headers = req->Headers;
    // `early` stays empty when the header is absent or does not decode. The early data is decoded
    // here only for the record; StreamUpgradedWebsocketConn reads the header again for itself.
    if (auto d = DecodeBase64RawURL(HeaderGet(req->Headers, "Sec-WebSocket-Protocol")))
      seen->early.assign(reinterpret_cast<const char*>(d->data()), d->size());
  }
  seen->got_request.Set();
  auto up = co_await StreamUpgradedWebsocketConn(*req);
  if (!up) co_return;
  // `expect` counts the early data too, since the upgraded connection yields it ahead of the
  // framed bytes.
  std::string data = co_await ReadN(**up, expect);
  {
    std::lock_guard lk(seen->mu);
    // Must come before the echo below: once the client has read the echo, the test takes the
    // record as complete.
    seen->data = data;
  }
  co_await (*up)->Write(Bytes(data));
  co_await ReadN(**up, 1);  // until the client closes
  (*up)->Close();
}

// One form of early data and what the server should see of it. The target is compared in full,
// despite the name of its field, and `early_bytes` counts only what travels in the header, so it
// is 0 when the data goes into the path.
struct EarlyCase {
  const char* name;
  std::string path;
  int max_early;
  std::string header_name;
  size_t first_write;
  // Expected on the server.
  std::string target_prefix;
  size_t early_bytes;
};

TEST(WebsocketEarlyData, HeaderPathAndQueryForms) {
  // An `ed` query sets the limit and selects the header form, then leaves the path; the remaining
  // keys come out sorted and re-encoded, so `b%20c` becomes `b+c`. With ed=16 and a first write of
  // 30 bytes, 16 go into the header and 14 into a frame. In the last case the 8 early bytes become
  // 11 base64 characters after "/ws".
  const EarlyCase cases[] = {
      {"ed query: header, path cleaned", "/ws?ed=2048", 0, "", 30, "/ws", 30},
      {"ed query keeps other keys sorted", "/ws?z=1&ed=16&a=b%20c", 0, "", 30, "/ws?a=b+c&z=1", 16},
      {"small first write all in header", "/ws", 10, "Sec-WebSocket-Protocol", 4, "/ws", 4},
      {"long first write split", "/ws", 10, "Sec-WebSocket-Protocol", 30, "/ws", 10},
      {"no header name: glued to the path", "/ws", 8, "", 30, "/ws" + Base64RawURL(Bytes(Pattern(8))), 0},
  };
  for (const EarlyCase& k : cases) {
    auto seen = std::make_shared<Seen>();
    // Early data in the path is not decoded by the server: it reads frames only.
    const bool in_path = k.header_name.empty() && k.max_early > 0;
    // In the path case the server yields only what came in frames: 30 - 8 = 22 bytes. Waiting for
    // all 30 would hang the test.
    const size_t served = in_path ? k.first_write - k.max_early : k.first_write;
    LoopServer server([seen, served](net::NetConnPtr c) { return ServeUpgrade(std::move(c), seen, served); });
    auto raw = testing::RunTask(DialLoopback(server.port()));
    ASSERT_TRUE(raw);
    WebsocketConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = std::to_string(server.port());
    cfg.Path = k.path;
    cfg.MaxEarlyData = k.max_early;
    cfg.EarlyDataHeaderName = k.header_name;
    auto c = testing::RunTask(StreamWebsocketConn(Context::Background(), *raw, cfg));
    ASSERT_TRUE(c) << k.name;
    // The dial has returned without a handshake, which the first write below performs.
    EXPECT_TRUE(net::NeedHandshake(**c)) << k.name;
    // Nothing goes out before the first write.
    EXPECT_FALSE(testing::RunTask(seen->got_request.Wait(Clock::now() + std::chrono::milliseconds(100)))) << k.name;
    const std::string payload = Pattern(k.first_write);
    auto w = testing::RunTask((*c)->Write(Bytes(payload)));
    ASSERT_TRUE(w) << k.name << ": " << w.error().Text();
    // The count covers the whole payload, including the part that left in the request.
    EXPECT_EQ(*w, payload.size());
    EXPECT_FALSE(net::NeedHandshake(**c));
    // The tail that the server can echo: everything for the header forms, the bytes from offset 8
    // on for the path form.
    const std::string expected = payload.substr(payload.size() - served);
    EXPECT_EQ(testing::RunTask(ReadN(**c, served)), expected) << k.name;
    {
      std::lock_guard lk(seen->mu);
      EXPECT_EQ(seen->target, k.target_prefix) << k.name;
      EXPECT_EQ(seen->early, payload.substr(0, k.early_bytes)) << k.name;
      EXPECT_EQ(seen->data, expected) << k.name;
    }
    (*c)->Close();
  }
}

// An `ed` value that is no number sets no early data and is not removed from the query. The test
// also checks that a path without a leading slash gains one, that a `Host` entry replaces the URL
// host, and that extra headers pass through.
TEST(WebsocketEarlyData, NonNumericEdStaysInThePath) {
  auto seen = std::make_shared<Seen>();
  LoopServer server([seen](net::NetConnPtr c) { return ServeUpgrade(std::move(c), seen, 3); });
  auto raw = testing::RunTask(DialLoopback(server.port()));
  ASSERT_TRUE(raw);
  WebsocketConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::to_string(server.port());
  cfg.Path = "ws?ed=abc";
  cfg.Headers["Host"] = {"front.example"};
  cfg.Headers["X-Extra"] = {"1"};
  auto c = testing::RunTask(StreamWebsocketConn(Context::Background(), *raw, cfg));
  ASSERT_TRUE(c) << c.error().Text();  // handshake done at once: no early data
  EXPECT_EQ(cfg.MaxEarlyData, 0);
  EXPECT_EQ(testing::RunTask(EchoRoundTrip(*c, {3}, false)), "ok");
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->target, "/ws?ed=abc");
  // Direct indexing needs the canonical key, hence "Sec-Websocket-Version" below with a small s.
  EXPECT_EQ(seen->headers["Host"], std::vector<std::string>{"front.example"});
  EXPECT_EQ(seen->headers["X-Extra"], std::vector<std::string>{"1"});
  EXPECT_EQ(seen->headers["Sec-Websocket-Version"], std::vector<std::string>{"13"});
  // The key is 16 bytes in padded base64, which makes 24 characters.
  EXPECT_EQ(HeaderGet(seen->headers, "Sec-WebSocket-Key").size(), 24u);
}

// --- HTTP-upgrade mode --------------------------------------------------------------

// Reads the request; with `early_bytes` waits for that many raw bytes to
// arrive before answering (only a fast-open client sends them that soon).
Task<void> ServeHttpUpgrade(net::NetConnPtr c, std::shared_ptr<Seen> seen, size_t early_bytes, std::string answer) {
  auto req = co_await ReadServerRequest(c);
  if (!req) co_return;
  {
    std::lock_guard lk(seen->mu);
    seen->headers = req->Headers;
  }
  if (early_bytes > 0) {
    // A client that waits for the 101 would never send these bytes, and both sides would wait for
    // each other. The deadline turns that into a failed Peek after two seconds.
    c->SetReadDeadline(Clock::now() + std::chrono::seconds(2));
    // Peek goes through the request's reader, because the bytes may already have been read along
    // with the head, and leaves them there for the upgraded connection to yield.
    auto got = co_await req->Reader->Peek(early_bytes);
    // The deadline belongs to the connection and would otherwise cut off the later reads too.
    c->SetReadDeadline(kNoDeadline);
    if (!got) co_return;
  }
  // A given answer is sent as it stands in place of an upgrade, which lets a test play a refusing
  // server.
  if (!answer.empty()) {
    co_await net::WriteAll(*c, Bytes(answer));
    co_await ReadN(*c, 1);
    co_return;
  }
  auto up = co_await StreamUpgradedWebsocketConn(*req);
  if (!up) co_return;
  std::string data = co_await ReadN(**up, 5);
  co_await (*up)->Write(Bytes(data));
  co_await ReadN(**up, 1);
  (*up)->Close();
}

// In the fast-open pass the server holds back its 101 until the five bytes of "hello" have
// arrived, so the pass succeeds only if dial and first write go through without the answer. In the
// plain pass the server answers at once.
TEST(WebsocketHttpUpgrade, PlainAndFastOpen) {
  for (bool fast : {false, true}) {
    auto seen = std::make_shared<Seen>();
    LoopServer server(
        [seen, fast](net::NetConnPtr c) { return ServeHttpUpgrade(std::move(c), seen, fast ? 5 : 0, ""); });
    auto raw = testing::RunTask(DialLoopback(server.port()));
    ASSERT_TRUE(raw);
    WebsocketConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = std::to_string(server.port());
    cfg.Path = "/up";
    cfg.V2rayHttpUpgrade = true;
    cfg.V2rayHttpUpgradeFastOpen = fast;
    auto c = testing::RunTask(StreamWebsocketConn(Context::Background(), *raw, cfg));
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(testing::RunTask((*c)->Write(Bytes("hello"))));
    EXPECT_EQ(testing::RunTask(ReadN(**c, 5)), "hello") << fast;
    std::lock_guard lk(seen->mu);
    // The missing key, together with the exact value "websocket", is what makes the server side
    // choose raw bytes over frames.
    EXPECT_FALSE(seen->headers.contains("Sec-Websocket-Key"));
    EXPECT_EQ(HeaderGet(seen->headers, "Upgrade"), "websocket");
    (*c)->Close();
  }
}

// With fast open the dial returns before the answer is known, so a 403 can only surface on a read.
// The loop reads twice to check that the failure is kept and that the second read does not yield
// bytes of the refusal as data.
TEST(WebsocketHttpUpgrade, FastOpenRefusalFailsEveryRead) {
  auto seen = std::make_shared<Seen>();
  LoopServer server([seen](net::NetConnPtr c) {
    return ServeHttpUpgrade(std::move(c), seen, 0, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  auto raw = testing::RunTask(DialLoopback(server.port()));
  ASSERT_TRUE(raw);
  WebsocketConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::to_string(server.port());
  cfg.V2rayHttpUpgrade = cfg.V2rayHttpUpgradeFastOpen = true;
  auto c = testing::RunTask(StreamWebsocketConn(Context::Background(), *raw, cfg));
  ASSERT_TRUE(c);
  EXPECT_TRUE(testing::RunTask((*c)->Write(Bytes("x"))));  // writes never wait
  std::array<std::byte, 8> buf;
  for (int i = 0; i < 2; ++i) {
    auto r = testing::RunTask((*c)->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unexpected status: 403 Forbidden");
  }
  (*c)->Close();
}

// --- answers the client must judge ---------------------------------------------------

Task<void> AnswerWith(net::NetConnPtr c, std::string answer, bool compute_accept) {
  // `answer` holds the status line and headers, each with its line end; the blank line that closes
  // the head is added here, after the optional accept header. That value has to be computed from
  // the request, as it depends on the client's key.
  auto req = co_await ReadServerRequest(c);
  if (!req) co_return;
  if (compute_accept)
    answer += "Sec-WebSocket-Accept: " + WebsocketAcceptKey(HeaderGet(req->Headers, "Sec-WebSocket-Key")) + "\r\n";
  answer += "\r\n";
  co_await net::WriteAll(*c, Bytes(answer));
  co_await ReadN(*c, 1);
}

TEST(WebsocketClient, JudgesTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    bool compute_accept;
    bool debug;
    std::string error;  // "" for success
  };
  const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n";
  // The status and the `Upgrade` header are judged at either level, the accept value only at
  // debug. The fixed accept value has the right length, 28 characters for a 20-byte SHA-1, but
  // belongs to another key, so it reaches the comparison; "abc" already fails on its length.
  const Case cases[] = {
      {"letter case of the answer does not matter", upgrade, true, true, ""},
      {"status 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false, false, "unexpected status: 200 OK"},
      {"wrong upgrade header", "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: h2c\r\n", false,
       false, "unexpected status: 101 Switching Protocols"},
      {"wrong accept passes at info", upgrade + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", false, false,
       ""},
      {"wrong accept fails at debug", upgrade + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", false, true,
       "unexpected Sec-Websocket-Accept"},
      {"short accept fails at debug", upgrade + "Sec-WebSocket-Accept: abc\r\n", false, true,
       "unexpected Sec-Websocket-Accept length: 3"},
  };
  for (const Case& k : cases) {
    LoopServer server([&k](net::NetConnPtr c) { return AnswerWith(std::move(c), k.answer, k.compute_accept); });
    // Set before the dial, as the level in force during the handshake decides whether the accept
    // value is checked.
    LevelGuard level(k.debug ? log::LogLevel::kDebug : log::LogLevel::kInfo);
    auto raw = testing::RunTask(DialLoopback(server.port()));
    ASSERT_TRUE(raw);
    WebsocketConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = std::to_string(server.port());
    auto c = testing::RunTask(StreamWebsocketConn(Context::Background(), *raw, cfg));
    if (k.error.empty()) {
      EXPECT_TRUE(c) << k.name << ": " << c.error().Text();
    } else {
      ASSERT_FALSE(c) << k.name;
      EXPECT_EQ(c.error().Text(), k.error) << k.name;
    }
    (*raw)->Close();
  }
}

// The server reads up to 1 MiB and sends nothing, so only the 100 ms limit can end the dial. The
// error must count as a timeout, not as the closed connection that the ending context leaves
// behind. That close is also why the test does not close `raw` itself.
TEST(WebsocketClient, ContextEndClosesTheHandshake) {
  // A server that never answers: the context's deadline ends the dial.
  LoopServer server(
      [](net::NetConnPtr c) { return [](net::NetConnPtr c) -> Task<void> { co_await ReadN(*c, 1 << 20); }(c); });
  auto raw = testing::RunTask(DialLoopback(server.port()));
  ASSERT_TRUE(raw);
  WebsocketConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::to_string(server.port());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto c = testing::RunTask(StreamWebsocketConn(ctx, *raw, cfg));
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().IsTimeout()) << c.error().Text();
}

// --- the server side seen from a raw client --------------------------------------------

struct RawExchange {
  std::string answer;
  std::string read;  // what the upgraded connection yielded
};

// Upgrades one request and passes the first `n` bytes, early data included, to the test through
// `out`.
Task<void> ServeAndRead(net::NetConnPtr c, std::shared_ptr<Chan<std::string>> out, size_t n) {
  auto req = co_await ReadServerRequest(c);
  if (!req) co_return;
  auto up = co_await StreamUpgradedWebsocketConn(*req);
  if (!up) co_return;
  std::string got = co_await ReadN(**up, n);
  co_await out->Send(got);
  co_await ReadN(**up, 1);
}

Task<RawExchange> RawClient(int port, std::string request, std::string after, std::shared_ptr<Chan<std::string>> out) {
  RawExchange ex;
  auto c = co_await DialLoopback(port);
  if (!c) co_return ex;
  // Head and following bytes go out in one write, so the server may read them together. The
  // upgraded connection then has to start with what the request's reader still holds.
  co_await net::WriteAll(**c, Bytes(request + after));
  net::BufferedReader r(*c);
  auto head = co_await ReadHead(r);
  if (head) ex.answer = *head;
  // When the server gives up before sending, the wait ends after five seconds with `read` left
  // empty, and the comparison in the test fails instead of hanging.
  auto got = co_await out->Recv(Clock::now() + std::chrono::seconds(5));
  if (got) ex.read = *got;
  (*c)->Close();
  co_return ex;
}

// Builds a client frame by hand. Header and masking must use the same key, or the server would
// unmask to other bytes; "framed" gives 6 header bytes and 6 masked ones.
std::string MaskedFrame(std::string_view payload) {
  std::string f(FrameHeaderSize(payload.size(), true), '\0');
  auto span = std::as_writable_bytes(std::span(f.data(), f.size()));
  EncodeFrameHeader(span, kOpBinary, payload.size(), true, 0x11223344);
  std::string body(payload);
  net::MaskWebSocket(0x11223344, std::as_writable_bytes(std::span(body.data(), body.size())));
  return f + body;
}

TEST(WebsocketServer, UpgradeKindsAndEarlyData) {
  struct Case {
    const char* name;
    std::string headers;
    std::string after;  // bytes the client sends after the head
    size_t n;
    bool accept_header;
    std::string read;
  };
  // Without a key, only the exact value "websocket" gives a raw connection; "WebSocket" gives
  // frames and an accept header. "ZWFybHk" decodes to "early", so 5 early and 5 framed bytes make
  // n = 10. "-_8=" decodes to the two bytes fb ff despite its padding. "!!" does not decode, and
  // the connection then yields the framed bytes alone.
  const Case cases[] = {
      {"http upgrade: raw bytes", "Upgrade: websocket\r\n", "rawbytes", 8, false, "rawbytes"},
      {"other letter case: a WebSocket request", "Upgrade: WebSocket\r\n", MaskedFrame("framed"), 6, true, "framed"},
      {"websocket with early data first",
       "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Protocol: ZWFybHk\r\n",
       MaskedFrame("+late"), 10, true, "early+late"},
      {"standard alphabet and padding accepted",
       "Upgrade: websocket\r\nSec-WebSocket-Key: x\r\n"
       "Sec-WebSocket-Protocol: -_8=\r\n",
       MaskedFrame("z"), 3, true,
       "\xfb\xff"
       "z"},
      {"invalid early data ignored", "Upgrade: websocket\r\nSec-WebSocket-Key: x\r\nSec-WebSocket-Protocol: !!\r\n",
       MaskedFrame("only"), 4, true, "only"},
  };
  for (const Case& k : cases) {
    auto out = std::make_shared<Chan<std::string>>(1);
    LoopServer server([out, n = k.n](net::NetConnPtr c) { return ServeAndRead(std::move(c), out, n); });
    const std::string req = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n" + k.headers + "\r\n";
    RawExchange ex = testing::RunTask(RawClient(server.port(), req, k.after, out));
    EXPECT_TRUE(ex.answer.starts_with("HTTP/1.1 101 ")) << k.name << ": " << ex.answer;
    // The search is sensitive to letter case, so it relies on the canonical spelling in which the
    // server writes the header.
    EXPECT_EQ(ex.answer.find("Sec-Websocket-Accept") != std::string::npos, k.accept_header) << k.name;
    EXPECT_EQ(ex.read, k.read) << k.name;
  }
}

TEST(WebsocketServer, PingGetsPongAndCloseEndsReading) {
  // The server pings; the client's reader answers; a close frame ends it.
  auto result = std::make_shared<Chan<std::string>>(1);
  LoopServer server([result](net::NetConnPtr c) {
    // The inner coroutine gets the connection and the channel as parameters, which live in its
    // frame. Captures would belong to the temporary lambda, which is gone once the coroutine first
    // suspends.
    return [](net::NetConnPtr c, std::shared_ptr<Chan<std::string>> result) -> Task<void> {
      auto req = co_await ReadServerRequest(c);
      if (!req) co_return;
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n";
      // 0x89 is a final ping frame and 02 its unmasked length, followed by "hi".
      std::string ping = "\x89\x02hi";
      // 0x88 is a final close frame with two payload bytes, 03 e8, the status code 1000.
      std::string close = "\x88\x02\x03\xe8";
      // The ping follows the head in the same write, so the client must not lose bytes it reads
      // past the head.
      co_await net::WriteAll(*c, Bytes(answer + ping));
      std::string pong = co_await ReadN(*c, 8);  // 2 header + 4 mask + 2 payload
      std::string text = "bad";
      // 0x8A is a final pong, and the top bit of the second byte says masked, as frames from a
      // client must be.
      if (pong.size() == 8 && static_cast<unsigned char>(pong[0]) == 0x8A && (pong[1] & 0x80)) {
        // The payload starts after 2 header bytes and the 4-byte key, which is then copied from
        // offset 2.
        std::string body = pong.substr(6);
        std::uint32_t key;
        std::memcpy(&key, pong.data() + 2, 4);
        net::MaskWebSocket(key, std::as_writable_bytes(std::span(body.data(), body.size())));
        text = body;
      }
      co_await net::WriteAll(*c, Bytes(close));
      co_await result->Send(text);
      co_await ReadN(*c, 1);
    }(c, result);
  });
  auto raw = testing::RunTask(DialLoopback(server.port()));
  ASSERT_TRUE(raw);
  WebsocketConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::to_string(server.port());
  auto c = testing::RunTask(StreamWebsocketConn(Context::Background(), *raw, cfg));
  ASSERT_TRUE(c);
  std::array<std::byte, 16> buf;
  // One Read covers the whole exchange: it answers the ping without returning its payload as data,
  // goes on waiting, and ends with EOF at the close frame, which the server sends only after its
  // wait for the pong.
  auto r = testing::RunTask((*c)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kEOF)) << r.error().Text();
  auto pong = testing::RunTask(result->Recv(Clock::now() + std::chrono::seconds(5)));
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, "hi");
  (*c)->Close();
}

}  // namespace
}  // namespace harlix::transport::vmess
