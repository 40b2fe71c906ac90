// The client's pool: the preamble, session reuse one stream at a time, the
// idle clean-up that keeps the newest sessions, and a closed pool.
#include "Harlix/transport/anytls/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/testing/testing.h"

namespace harlix::transport::anytls {
namespace {

using harlix::testing::RunTask;
using namespace std::chrono_literals;

// Dials in memory to a server session that checks nothing but reads the
// preamble; every connection made is kept.
struct MemoryServer {
  std::mutex mu;
  std::vector<net::NetConnPtr> conns;
  std::vector<std::string> preambles;
  // Streams whose end (the client's FIN) the server has read.
  std::atomic<int> ended{0};

  DialFunc Dial() {
    return [this](ContextPtr) -> Task<Result<net::NetConnPtr>> {
      auto [a, b] = net::deadline::Pipe();
      {
        std::lock_guard lk(mu);
        conns.push_back(a);
      }
      harlix::testing::Spawn(Serve(b));
      co_return net::NetConnPtr(a);
    };
  }
  Task<void> Serve(net::NetConnPtr c) {
    std::string pre(34, '\0');
    if (co_await net::ReadFull(*c, std::as_writable_bytes(std::span(pre.data(), pre.size())))) co_return;
    size_t n = (static_cast<std::uint8_t>(pre[32]) << 8) | static_cast<std::uint8_t>(pre[33]);
    std::string filler(n, '\0');
    if (n && co_await net::ReadFull(*c, std::as_writable_bytes(std::span(filler.data(), n)))) co_return;
    {
      std::lock_guard lk(mu);
      preambles.push_back(pre + filler);
    }
    auto drain = [this](StreamPtr s) -> Task<void> {
      std::byte sink[512];
      for (;;) {
        auto r = co_await s->Read(sink);
        if (!r) break;
      }
      ended.fetch_add(1);
    };
    auto sess = Session::NewServer(c, drain, NewDefaultPaddingSlot());
    co_await sess->Run();
  }
  size_t Dials() {
    std::lock_guard lk(mu);
    return conns.size();
  }
};

TEST(AnyTLSPool, PreambleCarriesDigestAndSchemeFiller) {
  auto digest = Sha256("secret");
  auto p = BuildPreamble(digest, *PaddingFactory::New(kDefaultPaddingScheme));
  ASSERT_EQ(p.size(), 64u);
  EXPECT_EQ(std::memcmp(p.data(), digest.data(), 32), 0);
  EXPECT_EQ(p[32], std::byte{0});
  EXPECT_EQ(p[33], std::byte{30});
  for (size_t i = 34; i < p.size(); ++i) EXPECT_EQ(p[i], std::byte{0});
  // No line for packet 0, a check mark, or a size beyond the buffer: no filler.
  for (const char* scheme : {"stop=1", "stop=1\n0=c", "stop=1\n0=20000-20000"}) {
    EXPECT_EQ(BuildPreamble(digest, *PaddingFactory::New(scheme)).size(), 34u) << scheme;
  }
}

TEST(AnyTLSPool, ShortIdleSettingsBecomeThirtySeconds) {
  struct Case {
    int seconds;
    int want;
  };
  for (const auto& c : std::vector<Case>{{0, 30}, {3, 30}, {5, 30}, {6, 6}, {90, 90}}) {
    auto pool = SessionClient::New(Context::Background(), nullptr, NewDefaultPaddingSlot(),
                                   std::chrono::seconds(c.seconds), std::chrono::seconds(c.seconds), 0);
    EXPECT_EQ(pool->IdleTimeout(), std::chrono::seconds(c.want));
    EXPECT_EQ(pool->CheckInterval(), std::chrono::seconds(c.want));
    pool->Close();
  }
}

TEST(AnyTLSPool, OneStreamPerSessionAndReuseAfterClose) {
  MemoryServer server;
  Client client(Context::Background(), "secret", 60s, 60s, 0, server.Dial());
  const std::uint8_t dest[] = {1, 127, 0, 0, 1, 0, 80};
  auto a = RunTask(client.CreateProxy(Context::Background(), dest));
  ASSERT_TRUE(a);
  (*a)->Close();
  auto b = RunTask(client.CreateProxy(Context::Background(), dest));
  ASSERT_TRUE(b);
  EXPECT_EQ(server.Dials(), 1u) << "a closed stream's session was not reused";
  auto c = RunTask(client.CreateProxy(Context::Background(), dest));
  ASSERT_TRUE(c);
  EXPECT_EQ(server.Dials(), 2u) << "two open streams shared a session";
  (*b)->Close();
  (*c)->Close();
  EXPECT_EQ(client.Pool()->IdleCount(), 2u);
  {
    std::lock_guard lk(server.mu);
    ASSERT_FALSE(server.preambles.empty());
    auto digest = Sha256("secret");
    EXPECT_EQ(server.preambles[0].substr(0, 32), std::string(reinterpret_cast<const char*>(digest.data()), 32));
    EXPECT_EQ(server.preambles[0].size(), 64u);
  }
  client.Close();
  auto after = RunTask(client.CreateProxy(Context::Background(), dest));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), errors::ClosedPipe());
}

TEST(AnyTLSPool, CleanupKeepsTheNewestUpToTheMinimum) {
  SimulatedClock clock;
  MemoryServer server;
  Client client(Context::Background(), "secret", 600s, 10s, 1, server.Dial());
  const std::uint8_t dest[] = {1, 127, 0, 0, 1, 0, 80};
  std::vector<net::NetConnPtr> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = RunTask(client.CreateProxy(Context::Background(), dest));
    ASSERT_TRUE(s);
    streams.push_back(*s);
  }
  for (auto& s : streams) s->Close();
  ASSERT_EQ(client.Pool()->IdleCount(), 3u);
  // The FINs leave from tasks under a write deadline of the simulated clock:
  // the clock moves on only once they are out, or a late one would fail and
  // end the session the cleanup keeps.
  for (int i = 0; i < 400 && server.ended.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.ended.load(), 3);
  clock.Advance(11s);
  client.Pool()->IdleCleanup();
  EXPECT_EQ(client.Pool()->IdleCount(), 1u);
  // The newest (third) session stayed, with its idle time restarted.
  std::string probe(1, '\0');
  auto closed = [&](size_t i) {
    auto r = RunTask(server.conns[i]->Write(std::as_bytes(std::span(probe.data(), 1))));
    return !r.has_value();
  };
  EXPECT_TRUE(closed(0));
  EXPECT_TRUE(closed(1));
  clock.Advance(5s);
  client.Pool()->IdleCleanup();
  EXPECT_EQ(client.Pool()->IdleCount(), 1u);
  client.Close();
}

}  // namespace
}  // namespace harlix::transport::anytls
