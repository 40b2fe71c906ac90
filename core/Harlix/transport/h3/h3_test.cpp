// The HTTP/3 client and server: against each other on loopback, and against
// ngtcp2's sample programs (Debian's ngtcp2-client and ngtcp2-server), which
// speak HTTP/3 through nghttp3 of their own build.
#include "Harlix/transport/h3/h3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/transport/quic/quic_testing.h"

namespace harlix::transport::h3 {
namespace {

using harlix::testing::RunTask;
using namespace std::chrono_literals;

std::vector<std::byte> Bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

std::string Text(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Echoes the request: status from the "x-status" header (200 without),
// "x-method" and "x-path" headers, the body back; "/big" answers 70000 bytes,
// "/slow" waits a second first.
Task<Response> Echo(Request req) {
  // The wait is a second long so that tests can time out or close while a request is still
  // unanswered. Each request runs as its own task, so the sleep holds up only this answer.
  if (req.path == "/slow") co_await Sleep(1s);
  Response r;
  const std::string status = HeaderValue(req.headers, "x-status");
  // std::stoi throws on text that is not a number, so a test that sends "x-status" must give
  // digits, as "233" does.
  r.status = status.empty() ? 200 : std::stoi(status);
  r.headers = {{"x-method", req.method}, {"x-path", req.path}, {"x-authority", req.authority}};
  // 70000 bytes lies above the 65535 limit one test passes to RoundTrip. The ngtcp2 download test
  // builds its expected bytes with the same Pattern arguments, so both calls must change together.
  r.body = req.path == "/big" ? quic::testing::Pattern(70000, 3) : std::move(req.body);
  co_return r;
}

// Holds the server so that it outlives the requests of a test. StartServer has to run before
// Connect(port_), since port_ is 0 until then; tests against a peer's server skip it and pass
// their own port.
class H3Test : public quic::testing::CertFixture {
 protected:
  // Our server on loopback with the echo handler; its request body limit is 1000.
  void StartServer() {
    auto udp = Udp();
    port_ = udp->LocalAddr().Port();
    auto l = quic::Listen(udp, Server({"h3"}), {});
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    // Written h3::Server because the plain name Server finds the fixture's inherited function
    // here, the one that builds the TLS settings passed to Listen.
    server_ = std::make_unique<h3::Server>(*l, Echo, 1000);
    server_->Start();
  }

  Result<ClientConnPtr> Connect(std::uint16_t port) {
    const net::SocketAddr to("udp", netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), port));
    // Starts as a failure so that the loop's test of c lets the first attempt in, which then
    // overwrites it.
    Result<quic::ConnectionPtr> c = Fail(Error::New("not tried"));
    // A sample server may still be starting.
    for (int attempt = 0; attempt < 20 && !c; ++attempt) {
      quic::Config cfg;
      cfg.handshake_idle_timeout = 500ms;
      c = RunTask(quic::Dial(Udp(), to, Client({"h3"}), cfg));
    }
    if (!c) return Fail(c.error());
    return ClientConn::New(*c);
  }

  std::unique_ptr<h3::Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(H3Test, RequestsAndAnswersBetweenOurClientAndServer) {
  StartServer();
  auto client = Connect(port_);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  struct Case {
    const char* name;
    Request req;
    int status;
    std::string body;
  };
  // The fields follow Request's order: method, scheme, authority, path, headers, body. Status 233
  // differs from Echo's default of 200, so it shows that the handler's own status reaches the
  // client.
  const Case cases[] = {
      {"GET", {"GET", "https", "localhost", "/dns-query?dns=AAAB", {}, {}}, 200, ""},
      {"POST with a body and a status of its own",
       {"POST", "https", "localhost", "/auth", {{"x-status", "233"}, {"hysteria-auth", "secret"}}, Bytes("hello")},
       233,
       "hello"},
      {"an empty POST", {"POST", "https", "localhost", "/empty", {}, {}}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = RunTask((*client)->RoundTrip(c.req, 1000));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(HeaderValue(resp->headers, "x-method"), c.req.method);
    EXPECT_EQ(HeaderValue(resp->headers, "x-path"), c.req.path);
    EXPECT_EQ(HeaderValue(resp->headers, "x-authority"), "localhost");
    EXPECT_EQ(Text(resp->body), c.body);
  }
}

TEST_F(H3Test, ManyRequestsShareOneConnection) {
  StartServer();
  auto client = Connect(port_);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  std::vector<std::shared_ptr<Chan<Result<Response>>>> runs;
  // All 40 requests are started before any answer is awaited, so their streams overlap. Each body
  // carries its number: an answer delivered to the wrong round trip would fail the comparison
  // below.
  for (int i = 0; i < 40; ++i) {
    Request req{"POST", "https", "localhost", "/" + std::to_string(i), {}, Bytes("body " + std::to_string(i))};
    runs.push_back(harlix::testing::Start((*client)->RoundTrip(std::move(req), 1000)));
  }
  for (int i = 0; i < 40; ++i) {
    auto got = RunTask(runs[i]->Recv(RuntimeNow() + 20s));
    // Two layers are checked: the outer value is missing when the channel gave nothing, and the
    // inner one is the round trip's own result.
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << (*got).error().Text();
    EXPECT_EQ(Text((*got)->body), "body " + std::to_string(i));
  }
}

// The steps share one connection and their order matters: each refusal is followed by more use of
// the connection, and closing it comes last because nothing can be sent afterwards.
TEST_F(H3Test, LimitsAndEndsFailTheRequest) {
  StartServer();
  auto client = Connect(port_);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  // An answer over the client's limit fails without its bytes in the error.
  auto big = RunTask((*client)->RoundTrip({"GET", "https", "localhost", "/big", {}, {}}, 65535));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(ErrBodyTooLarge())) << big.error().Text();
  // A request body over the server's limit is refused before the handler.
  auto refused =
      RunTask((*client)->RoundTrip({"POST", "https", "localhost", "/x", {}, std::vector<std::byte>(5000)}, 1000));
  ASSERT_TRUE(refused.has_value()) << refused.error().Text();
  EXPECT_EQ(refused->status, 413);
  // Echo sets "x-path" on each answer it builds, so its absence shows that the 413 did not come
  // from the handler.
  EXPECT_TRUE(HeaderValue(refused->headers, "x-path").empty());
  // The connection still serves after both.
  auto ok = RunTask((*client)->RoundTrip({"GET", "https", "localhost", "/after", {}, {}}, 1000));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  // The caller's deadline ends a request the server is slow to answer.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  const auto start = RuntimeNow();
  auto late = RunTask((*client)->RoundTrip({"GET", "https", "localhost", "/slow", {}, {}}, 1000, ctx.get()));
  cancel();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadlineExceeded)) << late.error().Text();
  // The deadline is 200 ms and the handler sleeps for a second, so staying below 900 ms proves the
  // client did not wait for the answer.
  EXPECT_LT(RuntimeNow() - start, 900ms);
  // A request waiting when the connection closes fails at once.
  auto waiting = harlix::testing::Start((*client)->RoundTrip({"GET", "https", "localhost", "/slow", {}, {}}, 1000));
  // Gives the request time to go out, while its handler still has most of its second left to
  // sleep. Close therefore meets a round trip that is waiting.
  RunTask(Sleep(100ms));
  // An Error is true when it holds a failure, so this expects a clean close, while the last line
  // expects Err() to give a reason for the end.
  EXPECT_FALSE((*client)->Close());
  auto closed = RunTask(waiting->Recv(RuntimeNow() + 5s));
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->has_value());
  EXPECT_TRUE((*client)->Err());
}

class H3PeerTest : public H3Test {
 protected:
  void SetUp() override {
    H3Test::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    peer_server_ = e2e::FindProgram({"/usr/sbin/gtlsserver", "/usr/bin/gtlsserver"});
    peer_client_ = e2e::FindProgram({"/usr/bin/gtlsclient"});
    if (peer_server_.empty() || peer_client_.empty()) {
      GTEST_SKIP() << "ngtcp2's sample programs are not installed (Debian packages ngtcp2-server, ngtcp2-client)";
    }
  }
  std::string peer_server_, peer_client_;
};

TEST_F(H3PeerTest, OurClientFetchesFromNgtcp2Server) {
  const auto docs = dir_.path() / "htdocs";
  std::filesystem::create_directories(docs);
  // The size is 307217 bytes: below the 1048576 allowed in RoundTrip, and not a multiple of 1024,
  // so the last piece is a partial one.
  e2e::WriteRandomFile(docs / "file.bin", 300 * 1024 + 17, 5);
  const std::uint16_t port = e2e::FreeLoopbackPort();
  auto peer = e2e::Child::Start(
      {peer_server_, "-q", "--htdocs=" + docs.string(), "127.0.0.1", std::to_string(port), key_, cert_}, dir_.path(),
      dir_.path() / "server.out", dir_.path() / "server.err");
  ASSERT_TRUE(peer);
  auto client = Connect(port);
  ASSERT_TRUE(client.has_value()) << client.error().Text() << e2e::ReadFile(dir_.path() / "server.err");
  auto file = RunTask((*client)->RoundTrip({"GET", "https", "localhost", "/file.bin", {}, {}}, 1 << 20));
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(Text(file->body), e2e::ReadFile(docs / "file.bin"));
  // A 404 is still a successful round trip: the Result fails only when no whole answer arrived,
  // and the status is left to the caller.
  auto missing = RunTask((*client)->RoundTrip({"GET", "https", "localhost", "/nothing-here", {}, {}}, 1 << 20));
  ASSERT_TRUE(missing.has_value()) << missing.error().Text();
  EXPECT_EQ(missing->status, 404);
}

TEST_F(H3PeerTest, Ngtcp2ClientFetchesFromOurServer) {
  StartServer();
  const auto download = dir_.path() / "download";
  std::filesystem::create_directories(download);
  auto peer =
      e2e::Child::Start({peer_client_, "-q", "--exit-on-all-streams-close", "--download=" + download.string(),
                         "127.0.0.1", std::to_string(port_), "https://localhost:" + std::to_string(port_) + "/big"},
                        dir_.path(), dir_.path() / "client.out", dir_.path() / "client.err");
  ASSERT_TRUE(peer);
  // The peer is told to exit once its streams have closed, so exit code 0 within 20 seconds means
  // the download ended, and the file can be read.
  EXPECT_EQ(peer->Wait(20s), 0) << e2e::ReadFile(dir_.path() / "client.err");
  EXPECT_EQ(e2e::ReadFile(download / "big"), Text(quic::testing::Pattern(70000, 3)));
}

}  // namespace
}  // namespace harlix::transport::h3
