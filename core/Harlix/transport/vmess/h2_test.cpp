/*
 * Exercises the HTTP/2 transport over loopback sockets, first as a whole and then at the level of
 * one client connection. The transport tests send bytes through a TLS and HTTP/2 stack to an
 * echoing Python peer and check what its log recorded, or start against a server that hangs up.
 * The connection tests hold an H2ClientConn directly and watch its state from outside while tasks
 * run in the background, so they wait or poll before judging it. Simulated time replaces the long
 * idle waits.
 */
#include "Harlix/transport/vmess/h2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/vmess/h2_client.h"
#include "Harlix/transport/vmess/loop_server_test_util.h"
#include "Harlix/transport/vmess/peer_test_util.h"
#include "Harlix/transport/vmess/tls.h"

namespace harlix::transport::vmess {
namespace {

using testutil::Bytes;
using testutil::DialLoopback;
using testutil::ReadN;

// A file that can't be opened gives an empty vector rather than an error, so the caller's check on
// the line count is what reports a missing log.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns "ok" or a text naming the step that failed, so a failed EXPECT_EQ prints the cause. Each
// layer is built on the previous one: loopback socket, TLS offering "h2", then the HTTP/2 stream.
Task<std::string> Exchange(int port, H2Config cfg, size_t n) {
  auto raw = co_await DialLoopback(port);
  if (!raw) co_return "dial: " + raw.error().Text();
  TLSConfig tls;
  tls.Host = "localhost";
  // The test peer uses a self-signed certificate, which ordinary verification would refuse.
  tls.SkipCertVerify = true;
  tls.NextProtos = {"h2"};
  auto t = co_await StreamTLSConn(Context::Background(), *raw, tls);
  if (!t) co_return "tls: " + t.error().Text();
  auto c = co_await StreamH2Conn(Context::Background(), *t, cfg);
  if (!c) co_return "h2: " + c.error().Text();
  std::string payload(n, 'x');
  // 7 is odd, so the pattern runs through all 256 byte values before repeating; lost or reordered
  // data shows up unless it is shifted by a multiple of 256.
  for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
  // One writer and one reader at once, as the relay runs them.
  auto writer = testing::Start([](net::NetConnPtr c, std::string p) -> Task<Error> {
    // The stream and payload are parameters, not captures, so the coroutine frame keeps them alive
    // while the write is suspended.
    auto w = co_await c->Write(Bytes(p));
    co_return w ? Error{} : w.error();
  }(*c, payload));
  std::string echo = co_await ReadN(**c, n);
  auto werr = co_await writer->Recv(Clock::now() + std::chrono::seconds(10));
  (*c)->Close();
  // The first test catches a writer that gave no result within 10 s, the second a write that ended
  // with an error.
  if (!werr || *werr) co_return "write failed";
  co_return echo == payload ? "ok" : "mismatch (" + std::to_string(echo.size()) + " bytes)";
}

TEST(H2Transport, PutStreamEchoedOverTLSWithRandomHosts) {
  if (!testutil::HavePython("h2")) GTEST_SKIP() << "python3-h2 is missing";
  auto cert = testutil::MakeSelfSigned();
  if (cert.cert.empty()) GTEST_SKIP() << "the openssl tool is missing";
  const std::string log = cert.dir + "/requests.log";
  auto peer = testutil::Peer::Start({testutil::TestData("h2_echo.py"), "--tls", cert.cert, cert.key, "--log", log});
  ASSERT_TRUE(peer);
  H2Config cfg;
  cfg.Hosts = {"a.example", "b.example", "c.example"};
  cfg.Path = "/tunnel";
  for (size_t n : {size_t{1}, size_t{70000}, size_t{6 << 20}}) {  // past the 4 MiB stream window
    EXPECT_EQ(testing::RunTask(Exchange(peer->port(), cfg, n)), "ok") << n;
  }
  // Together with the three sizes above this makes 3 + 9 = 12 requests, the line count expected in
  // the log.
  for (int i = 0; i < 9; ++i) testing::RunTask(Exchange(peer->port(), cfg, 10));
  std::set<std::string> hosts;
  auto lines = Lines(log);
  ASSERT_EQ(lines.size(), 12u);
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string method, path, authority;
    in >> method >> path >> authority;
    EXPECT_EQ(method, "PUT");
    EXPECT_EQ(path, "/tunnel");
    hosts.insert(authority);
  }
  // With an even choice among three hosts, 12 draws would all agree only about once in 177,147
  // runs.
  EXPECT_GE(hosts.size(), 2u);  // chosen afresh per stream (all three almost surely)
  for (const auto& h : hosts) EXPECT_TRUE(h == "a.example" || h == "b.example" || h == "c.example") << h;
  testutil::RemoveSelfSigned(cert);
}

TEST(H2Transport, FailedStartIsReported) {
  // A server that closes at once: the preface write or the stream fails.
  testutil::LoopServer server([](net::NetConnPtr c) {
    return [](net::NetConnPtr c) -> Task<void> {
      c->Close();
      co_return;
    }(std::move(c));
  });
  auto raw = testing::RunTask(DialLoopback(server.port()));
  ASSERT_TRUE(raw);
  H2Config cfg;
  cfg.Hosts = {"a.example"};
  auto c = testing::RunTask(StreamH2Conn(Context::Background(), *raw, cfg));
  // Both outcomes are accepted because the close races with the start: either the start fails, or
  // the stream it returned must fail its first read.
  if (c) {
    std::array<std::byte, 4> buf;
    auto r = testing::RunTask((*c)->Read(buf));
    EXPECT_FALSE(r);
    (*c)->Close();
  }
}

// A client connection that reads nothing for 30 s asks the server for a PING
// answer: a server that answers keeps it; one that stays silent loses it
// 15 s later.
TEST(H2ClientConn, ReadIdleConnectionIsProbedWithPing) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool answers;
  };
  for (const Case& c : {Case{"answering server", true}, Case{"silent server", false}}) {
    SCOPED_TRACE(c.name);
    testutil::LoopServer server([answers = c.answers](net::NetConnPtr conn) -> Task<void> {
      if (answers) {
        co_await ServeH2Conn(conn, [](H2StreamPtr) -> Task<void> { co_return; });
        co_return;
      }
      // Takes every byte and never says a word.
      std::vector<std::byte> buf(4096);
      while (co_await conn->Read(buf)) {
      }
    });
    // Created before the connection, so that the idle timing runs on simulated time.
    SimulatedClock clock;
    auto raw = testing::RunTask(DialLoopback(server.port()));
    ASSERT_TRUE(raw);
    auto h2 = testing::RunTask(H2ClientConn::New(*raw, 30s));
    ASSERT_TRUE(h2);
    // Advancing the clock doesn't wait for the background tasks, so this gives them 200 ms of real
    // time to react.
    auto settle = [&] {
      for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(10ms);
    };
    settle();
    ASSERT_TRUE((*h2)->CanTakeNewRequest());
    for (int step = 0; step < 6; ++step) {
      clock.Advance(20s);
      settle();
      // After step 0 the clock stands at 20 s, short of the 30 s idle limit; after step 1 it
      // stands at 40 s, so a PING is due but its 15 s are not over. By 60 s they are.
      if (!c.answers && step < 2) {
        EXPECT_TRUE((*h2)->CanTakeNewRequest()) << "lost before the PING's 15 s";
      }
    }
    EXPECT_EQ((*h2)->CanTakeNewRequest(), c.answers);
    (*h2)->Close(errors::Closed());
  }
}

// A client connection's tasks (reader, writer, read-idle probe) belong to it
// and end once it is closed; the server it spoke to ends too.
TEST(H2ClientConn, ClosingEndsTheConnectionsTasks) {
  using namespace std::chrono_literals;
  // Shared and atomic because the server's task sets it while the test polls it.
  auto served = std::make_shared<std::atomic<bool>>(false);
  testutil::LoopServer server([served](net::NetConnPtr conn) -> Task<void> {
    co_await ServeH2Conn(conn, [](H2StreamPtr) -> Task<void> { co_return; });
    served->store(true);
  });
  auto raw = testing::RunTask(DialLoopback(server.port()));
  ASSERT_TRUE(raw);
  auto h2 = testing::RunTask(H2ClientConn::New(*raw, 30s));
  ASSERT_TRUE(h2);
  EXPECT_EQ((*h2)->RunningTasks(), 3);
  (*h2)->Close(errors::Closed());
  // Tasks end some time after Close, so this polls for up to about 5 s and stops early once both
  // sides are done.
  for (int i = 0; i < 500 && ((*h2)->RunningTasks() > 0 || !served->load()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*h2)->RunningTasks(), 0);
  EXPECT_TRUE(served->load()) << "the server still serves a closed connection";
}

}  // namespace
}  // namespace harlix::transport::vmess
