// Closing the owner of engine tasks ends them: a listener drained with live
// connections, a DNS resolver closed with a flight in progress, a dialer
// race whose caller gave up, the HTTP proxy drained with an upstream
// request in flight. Each case watches the tasks' own effect: the client's
// socket closed by its peer, the tunnel's handlers gone, the lookup or the
// dial answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/dns/dns_testing.h"
#include "Harlix/dns/resolver.h"
#include "Harlix/listener/auth/auth.h"
#include "Harlix/listener/http/server.h"
#include "Harlix/testing/testing.h"

namespace harlix::hub::engine {
namespace {

using namespace std::chrono_literals;

// Holds every connection it is handed until the far side closes it (an
// HTTP request is read first, never answered), counting the handlers alive.
class HoldingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr) override {
    ++live_;
    ++handled_;
    std::array<std::byte, 512> buf{};
    while (co_await conn->Read(buf)) {
    }
    conn->Close();
    --live_;
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
  constant::NatTable& NatTable() override { std::abort(); }

  int live() const { return live_.load(); }
  int handled() const { return handled_.load(); }

 private:
  std::atomic<int> live_{0};
  std::atomic<int> handled_{0};
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A blocking client socket of the test thread.
class Client {
 public:
  explicit Client(const std::string& hostport) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto colon = hostport.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostport.substr(colon + 1))));
    ::inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval limit{.tv_sec = 3, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until `text` has arrived; false when the connection ended first.
  bool ReadUntil(const std::string& text) {
    std::string got;
    char buf[512];
    while (got.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // True when the peer closed the connection (end of stream or a reset)
  // within the receive limit.
  bool ClosedByPeer() {
    char buf[512];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// One owner with work in progress: `busy` tells that the work is still under
// way, `close` closes the owner, `ended` whether that work has stopped.
struct Running {
  std::function<bool()> busy;
  std::function<void()> close;
  std::function<bool()> ended;
  std::shared_ptr<void> keep;  // what the case holds alive until it is checked
};

struct Case {
  const char* name;
  // Starts the owner and its work; asserts that the work is under way.
  std::function<Running()> start;
};

// An HTTP proxy listener on a free loopback port over `tunnel`, open to
// loopback clients.
std::shared_ptr<listener::server::Listener> HttpListener(std::shared_ptr<HoldingTunnel> tunnel) {
  component::settings::Engine().Apply(
      [](component::settings::Snapshot& s) { s.LanAllowedIPs = {*netip::Prefix::Parse("127.0.0.0/8")}; });
  listener::config::AuthServer cfg;
  cfg.enable = true;
  cfg.listen = "127.0.0.1:0";
  cfg.auth_store = listener::auth::NewAuthStore(nullptr);
  auto l = listener::http::NewWithConfig(cfg, std::move(tunnel));
  EXPECT_TRUE(l.has_value());
  return l.has_value() ? std::shared_ptr<listener::server::Listener>(std::move(*l)) : nullptr;
}

// A proxy connection that carries `request` into the tunnel, then the
// listener's drain as the owner's close.
Running ProxyConnection(const std::string& request) {
  auto tunnel = std::make_shared<HoldingTunnel>();
  auto listener = HttpListener(tunnel);
  auto client = std::make_shared<Client>(listener->Address());
  EXPECT_TRUE(client->connected());
  client->Send(request);
  EXPECT_TRUE(WaitFor([&] { return tunnel->handled() == 1; })) << "the request never reached the tunnel";
  return Running{
      .busy = [tunnel] { return tunnel->live() == 1; },
      .close = [listener] { (void)listener->Drain(); },
      .ended = [tunnel, client] { return client->ClosedByPeer() && WaitFor([&] { return tunnel->live() == 0; }); },
      .keep = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(listener, client),
  };
}

// Dials that last until their context ends, counting those alive.
std::atomic<int> g_dials_alive{0};
Task<Result<net::NetConnPtr>> DialUntilCancelled(ContextPtr ctx, std::string, component::resolver::AddrList,
                                                 std::string, component::dialer::option) {
  ++g_dials_alive;
  co_await ctx->Wait();
  --g_dials_alive;
  co_return Fail(ctx->Err());
}

const Case kCases[] = {
    {"a listener drained with a live connection",
     [] { return ProxyConnection("CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n"); }},
    {"the HTTP proxy drained with an upstream request in flight",
     [] { return ProxyConnection("GET http://b.example/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n"); }},
    {"a DNS resolver closed with a flight in progress",
     [] {
       // Answers only after a minute: the flight is in progress throughout.
       auto server = std::make_shared<dns::testing::FakeServer>(
           [](const dns::Msg& q) -> Result<dns::Msg> { return dns::testing::Answer(q, {"192.0.2.1"}); }, 60s);
       auto resolvers = dns::NewResolver(dns::Config{.Main = {dns::NameServer{.Addr = server->Addr()}}});
       auto resolver = resolvers->GeneralResolver;
       auto query = std::make_shared<dns::Msg>(dns::Msg::Query("flight.example.", dns::type::kA));
       auto answer = harlix::testing::Start(resolver->ExchangeContext(Context::Background(), query));
       EXPECT_TRUE(WaitFor([&] { return server->queries() > 0; })) << "the flight never asked upstream";
       EXPECT_GT(resolver->Running(), 0);
       return Running{
           .busy = [resolver, answer] { return resolver->Running() > 0 && answer->size() == 0; },
           .close = [resolver] { resolver->Close(); },
           .ended =
               [resolver, answer] {
                 auto got = BlockOn(answer->Recv(RuntimeNow() + 3s));
                 return got.has_value() && !got->has_value() && WaitFor([&] { return resolver->Running() == 0; });
               },
           .keep = server,
       };
     }},
    {"a dialer race whose caller gave up",
     [] {
       auto [ctx, cancel] = Context::WithCancel(Context::Background());
       const component::resolver::AddrList ips = {*netip::Addr::Parse("192.0.2.1"), *netip::Addr::Parse("2001:db8::1")};
       auto dialed = harlix::testing::Start(component::dialer::dualStackDialContext(
           &DialUntilCancelled, ctx, "tcp", ips, "80", component::dialer::option{}));
       EXPECT_TRUE(WaitFor([] { return g_dials_alive.load() == 2; })) << "both families should be dialling";
       return Running{
           .busy = [dialed] { return g_dials_alive.load() == 2 && dialed->size() == 0; },
           .close = cancel,
           .ended =
               [dialed] {
                 auto got = BlockOn(dialed->Recv(RuntimeNow() + 3s));
                 return got.has_value() && !got->has_value() && WaitFor([] { return g_dials_alive.load() == 0; });
               },
           .keep = std::const_pointer_cast<Context>(ctx),
       };
     }},
};

TEST(OwnedTasks, ClosingTheOwnerEndsItsTasks) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int failures_before = result->total_part_count();
    Running r = c.start();
    // A case whose work never got under way says so above; the others run.
    if (result->total_part_count() != failures_before) continue;
    // The work is still under way while the owner is open.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(r.busy());
    r.close();
    EXPECT_TRUE(r.ended()) << "the owner's tasks went on after it was closed";
  }
}

}  // namespace
}  // namespace harlix::hub::engine
