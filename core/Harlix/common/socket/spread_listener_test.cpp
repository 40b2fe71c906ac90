#include "Harlix/common/socket/spread_listener.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/io_core.h"
#include "Harlix/common/socket/socket_testing.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/testing/testing.h"

namespace harlix::common::socket {
namespace {

using namespace std::chrono_literals;

// Echoes one line and notes the worker that served it.
struct Served {
  std::mutex mu;
  std::set<int> workers;
  std::vector<std::pair<std::uint16_t, int>> by_port;  // client port, worker
};

SpreadListener::Serve EchoServe(std::shared_ptr<Served> served) {
  return [served](std::shared_ptr<TcpConn> c) -> Task<void> {
    return [](std::shared_ptr<Served> served, std::shared_ptr<TcpConn> c) -> Task<void> {
      {
        std::lock_guard lk(served->mu);
        served->workers.insert(Runtime::CurrentWorker());
        served->by_port.emplace_back(c->RemoteAddr().AddrPort().port(), Runtime::CurrentWorker());
      }
      std::byte buf[64];
      auto n = co_await c->Read(buf);
      if (n.has_value()) co_await c->Write(std::span(buf, *n));
      c->Close();
    }(std::move(served), std::move(c));
  };
}

// A blocking client connected to `to` (from `from` when given), or -1;
// reads wait at most `limit`.
int Connect(const netip::AddrPort& to, std::chrono::milliseconds limit,
            std::optional<netip::Addr> from = std::nullopt) {
  const bool v6 = to.addr().Is6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (from) {
    const auto local = ToEndpoint<asio::ip::tcp::endpoint>(netip::AddrPort(*from, 0));
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
      ::close(fd);
      return -1;
    }
  }
  // An unspecified address (a listener on all of them) is reached on loopback.
  const netip::Addr host = to.addr().IsUnspecified() ? *netip::Addr::Parse(v6 ? "::1" : "127.0.0.1") : to.addr();
  const auto peer = ToEndpoint<asio::ip::tcp::endpoint>(netip::AddrPort(host, to.port()));
  if (::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A blocking client: connects, sends "ping", reads the echo. Returns the
// local port, or 0 when the exchange failed within `limit`.
std::uint16_t Ping(const netip::AddrPort& to, std::chrono::milliseconds limit = 5000ms,
                   std::optional<netip::Addr> from = std::nullopt) {
  const int fd = Connect(to, limit, from);
  if (fd < 0) return 0;
  std::uint16_t port = 0;
  char echo[4];
  if (::send(fd, "ping", 4, MSG_NOSIGNAL) == 4 && ::recv(fd, echo, 4, MSG_WAITALL) == 4 &&
      std::memcmp(echo, "ping", 4) == 0) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = FromSockaddr(sa).port();
  }
  ::close(fd);
  return port;
}

// Each processor a worker is held to, with the first worker held to it.
std::map<int, int> FirstWorkerOn() {
  Runtime& rt = Runtime::Default();
  std::map<int, int> on;
  for (int w = rt.workers() - 1; w >= 0; --w) {
    if (rt.WorkerCpu(w) >= 0) on[rt.WorkerCpu(w)] = w;
  }
  return on;
}

// Runs `fn` on a thread of its own held to processor `cpu`.
template <class Fn>
void RunHeldTo(int cpu, Fn fn) {
  std::thread t([cpu, &fn] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ASSERT_EQ(::pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
    fn();
  });
  t.join();
}

TEST(SpreadListener, BothModesServeOnSeveralWorkersAndCloseEndsTheLoops) {
  for (auto mode : {SpreadListener::Mode::kPerWorker, SpreadListener::Mode::kHandOver}) {
    SCOPED_TRACE(mode == SpreadListener::Mode::kPerWorker ? "per worker" : "hand over");
    auto served = std::make_shared<Served>();
    auto ln = SpreadListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"), EchoServe(served), mode);
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    const netip::AddrPort at = (*ln)->Addr().AddrPort();
    ASSERT_NE(at.port(), 0);
    // From every processor in turn: a loopback client is served by the
    // worker on its own processor (on a single processor, by the hash).
    std::vector<int> cpus;
    for (const auto& on : FirstWorkerOn()) cpus.push_back(on.first);
    ASSERT_FALSE(cpus.empty()) << "no worker is held to a processor";
    for (int i = 0; i < 32; ++i) {
      RunHeldTo(cpus[static_cast<size_t>(i) % cpus.size()], [&] { ASSERT_NE(Ping(at), 0) << "connection " << i; });
    }
    {
      std::lock_guard lk(served->mu);
      EXPECT_GT(served->workers.size(), 1u);
      EXPECT_EQ(served->workers.count(-1), 0u) << "served outside the workers";
    }
    EXPECT_FALSE((*ln)->Close());
    (*ln)->WaitBlocking();
    EXPECT_TRUE((*ln)->Close().Is(errors::Closed()));
    EXPECT_EQ(Ping(at, 500ms), 0) << "still accepting after Close";
  }
}

// With the workers on two processors or more, a client on this machine is
// served by the worker held to the processor its connect ran on (which
// handled its first segment), whatever the loopback address; a client from
// any other address goes to whichever worker the kernel's hash names, so
// that connections arriving on one processor are still spread.
TEST(SpreadListener, ALoopbackClientIsServedOnItsOwnProcessorAnyOtherSpread) {
  Runtime& rt = Runtime::Default();
  const std::map<int, int> worker_on = FirstWorkerOn();
  ASSERT_FALSE(worker_on.empty()) << "no worker is held to a processor";
  // With every worker on one processor the port keeps the kernel's hash, so
  // that one busy worker does not hold up every client.
  if (worker_on.size() < 2) GTEST_SKIP() << "one processor";
  struct Case {
    const char* listen;
    const char* from;  // the client's source, or null for the kernel's choice
  } cases[] = {
      {"127.0.0.1:0", nullptr},
      {"0.0.0.0:0", "127.0.0.3"},
      {"[::1]:0", nullptr},
      {"[::]:0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    auto served = std::make_shared<Served>();
    auto ln = SpreadListener::Listen(*netip::AddrPort::Parse(c.listen), EchoServe(served));
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    const netip::AddrPort at = (*ln)->Addr().AddrPort();
    std::optional<netip::Addr> from;
    if (c.from) from = *netip::Addr::Parse(c.from);
    std::vector<std::pair<std::uint16_t, int>> want;  // client port, worker
    int tried = 0;
    for (const auto& [cpu, worker] : worker_on) {
      if (++tried > 8) break;  // enough processors to tell
      for (int i = 0; i < 3; ++i) {
        RunHeldTo(cpu, [&, worker = worker] {
          const std::uint16_t port = Ping(at, 5000ms, from);
          ASSERT_NE(port, 0);
          want.emplace_back(port, worker);
        });
      }
    }
    {
      std::lock_guard lk(served->mu);
      for (const auto& [port, worker] : want) {
        const auto it = std::find_if(served->by_port.begin(), served->by_port.end(),
                                     [port = port](const auto& p) { return p.first == port; });
        ASSERT_NE(it, served->by_port.end());
        EXPECT_EQ(it->second, worker) << "client port " << port;
      }
    }
    (*ln)->Close();
    (*ln)->WaitBlocking();
  }

  // A client from an address of this machine that is not a loopback one.
  std::optional<netip::Addr> other;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i && !other; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
          !(i->ifa_flags & IFF_UP)) {
        continue;
      }
      sockaddr_storage ss{};
      std::memcpy(&ss, i->ifa_addr, sizeof(sockaddr_in));
      other = FromSockaddr(ss).addr();
    }
    ::freeifaddrs(list);
  }
  if (!other || rt.workers() < 2) GTEST_SKIP() << "no address besides loopback, or one worker";
  auto served = std::make_shared<Served>();
  auto ln = SpreadListener::Listen(netip::AddrPort(*other, 0), EchoServe(served));
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  const netip::AddrPort at = (*ln)->Addr().AddrPort();
  RunHeldTo(worker_on.begin()->first, [&] {
    for (int i = 0; i < 32; ++i) ASSERT_NE(Ping(at), 0) << "connection " << i;
  });
  {
    std::lock_guard lk(served->mu);
    EXPECT_GT(served->workers.size(), 1u) << "every connection from one processor went to one worker";
  }
  (*ln)->Close();
  (*ln)->WaitBlocking();
}

// Close leaves the accepted connections served; Drain closes them, and the
// tasks serving them have ended once Wait returns.
TEST(SpreadListener, DrainClosesTheAcceptedConnectionsAndWaitsForTheirTasks) {
  auto held = [](std::shared_ptr<TcpConn> c) -> Task<void> {
    return [](std::shared_ptr<TcpConn> c) -> Task<void> {
      std::byte buf[64];
      while ((co_await c->Read(buf)).has_value()) {
      }
    }(std::move(c));
  };
  auto ln = SpreadListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"), held);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  const netip::AddrPort at = (*ln)->Addr().AddrPort();
  const int clients[] = {Connect(at, 300ms), Connect(at, 300ms)};
  for (int fd : clients) ASSERT_GE(fd, 0);
  for (int i = 0; i < 200 && (*ln)->Serving() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*ln)->Serving(), 2);

  EXPECT_FALSE((*ln)->Close());
  char byte;
  for (int fd : clients) EXPECT_EQ(::recv(fd, &byte, 1, 0), -1) << "closed by Close";
  EXPECT_EQ((*ln)->Serving(), 2);

  (*ln)->Drain();
  (*ln)->WaitBlocking();
  EXPECT_EQ((*ln)->Serving(), 0);
  for (int fd : clients) {
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "still open after Drain";
    ::close(fd);
  }
}

// Sockets that share their port would quietly split the connections with
// whatever else holds it, another engine included.
TEST(SpreadListener, APortHeldByAnySocketIsRefused) {
  auto served = std::make_shared<Served>();
  auto plain = TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(plain.has_value());
  auto sharing = SpreadListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"), EchoServe(served));
  ASSERT_TRUE(sharing.has_value());
  struct Case {
    const char* holder;
    netip::AddrPort at;
  } cases[] = {
      {"a plain listener", (*plain)->Addr().AddrPort()},
      {"another spread listener", (*sharing)->Addr().AddrPort()},
  };
  for (const auto& c : cases) {
    auto ln = SpreadListener::Listen(c.at, EchoServe(served));
    ASSERT_FALSE(ln.has_value()) << "shared the port of " << c.holder;
    EXPECT_NE(ln.error().Text().find("in use"), std::string::npos) << ln.error().Text();
  }
  (*sharing)->Close();
  (*sharing)->WaitBlocking();
}

// One worker computing without a pause holds up only the connections the
// kernel gave to its listening socket; the other workers serve theirs.
TEST(SpreadListener, ABusyWorkerHoldsUpOnlyItsOwnConnections) {
  auto served = std::make_shared<Served>();
  auto ln = SpreadListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"), EchoServe(served));
  ASSERT_TRUE(ln.has_value());
  const netip::AddrPort at = (*ln)->Addr().AddrPort();

  std::atomic<bool> busy{false}, stop{false};
  harlix::testing::SpawnOn(0, [](std::atomic<bool>& busy, std::atomic<bool>& stop) -> Task<void> {
    busy = true;
    const auto until = Clock::now() + 10s;
    while (!stop.load() && Clock::now() < until) {
    }
    co_return;
  }(busy, stop));
  while (!busy.load()) std::this_thread::sleep_for(1ms);

  constexpr int kClients = 24;
  std::vector<std::uint16_t> quick(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { quick[i] = Ping(at, 1500ms); });
  for (auto& t : clients) t.join();
  stop = true;

  int done = 0;
  for (auto port : quick) done += port != 0 ? 1 : 0;
  EXPECT_GT(done, 0) << "no worker served while one was busy";
  {
    // Held only while reading: the freed worker is about to serve what queued
    // up on its socket, and a serving task blocked on this lock would keep that
    // worker from ever taking the close that WaitBlocking waits for.
    std::lock_guard lk(served->mu);
    for (const auto& [port, worker] : served->by_port) {
      if (std::find(quick.begin(), quick.end(), port) != quick.end()) {
        EXPECT_NE(worker, 0) << "the busy worker answered at once";
      }
    }
  }
  (*ln)->Close();
  (*ln)->WaitBlocking();
}

// Closing while a worker comes back from a long computation, with
// connections queued on its socket: from the test's thread and from another
// worker, at slightly different moments, so the close meets the accept loop
// while it is still busy, while it accepts the queue and while it starts
// waiting again. Every accept loop must end and nothing may accept any more.
TEST(SpreadListener, ACloseRacingAWorkerComingBackFromBusyWorkEndsEveryAcceptLoop) {
  Runtime& rt = Runtime::Default();
  const int workers = rt.workers();
  const auto until = Clock::now() + 3s;
  int runs = 0;
  for (; runs < 400 && Clock::now() < until; ++runs) {
    SCOPED_TRACE("run " + std::to_string(runs));
    auto ln = SpreadListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"), [](std::shared_ptr<TcpConn> c) {
      return [](std::shared_ptr<TcpConn> c) -> Task<void> {
        std::byte b[8];
        (void)co_await c->Read(b);
        c->Close();
      }(std::move(c));
    });
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    const netip::AddrPort at = (*ln)->Addr().AddrPort();
    const int w = runs % workers;
    auto busy = std::make_unique<BusyWorker>(w);
    // Queued on the sockets, some of them on the busy worker's.
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(at.port());
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      clients.push_back(fd);
    }
    busy->Release();
    const auto pause = std::chrono::microseconds((runs / 2) % 8 * 25);
    const auto spin_until = Clock::now() + pause;
    while (Clock::now() < spin_until) {
    }
    if (runs % 2 == 0) {
      EXPECT_TRUE((*ln)->Close().IsNil());
    } else {
      auto closed = std::make_shared<std::atomic<bool>>(false);
      harlix::testing::SpawnOn((w + 1) % workers,
                               [](SpreadListener* l, std::shared_ptr<std::atomic<bool>> closed) -> Task<void> {
                                 EXPECT_TRUE(l->Close().IsNil());
                                 *closed = true;
                                 co_return;
                               }(ln->get(), closed));
      const bool ran = Eventually([&] { return closed->load(); }, 5000ms);
      // Kept for a task that may still reach it.
      if (!ran) (void)ln->release();
      ASSERT_TRUE(ran) << "the closing task never ran";
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    harlix::testing::Spawn([](std::shared_ptr<std::atomic<bool>> ended, Task<void> wait) -> Task<void> {
      co_await std::move(wait);
      *ended = true;
    }(ended, (*ln)->Wait()));
    const bool in_time = Eventually([&] { return ended->load(); }, 5000ms);
    for (int fd : clients) ::close(fd);
    // Left running on purpose when it hangs: its destructor would not help.
    if (!in_time) (void)ln->release();
    ASSERT_TRUE(in_time) << "an accept loop never saw the close (worker " << w << " was busy)";
    EXPECT_EQ(Ping(at, 500ms), 0) << "still accepting after Close";
  }
  std::printf("close races run: %d\n", runs);
}

}  // namespace
}  // namespace harlix::common::socket
