// A connection lives on the worker that accepted it: every step of its road
// (accept, peek, dial, both relay directions, close) runs on one thread.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"

namespace harlix::tunnel::road {
namespace {

using common::socket::SpreadListener;
using common::socket::TcpConn;

// The threads each connection's steps ran on, by the client's port.
class ThreadLog {
 public:
  // Sets collapse repeats: ten reads on one thread leave one thread id and one step name, so a
  // second id under a port means that some step ran elsewhere.
  void Note(std::uint16_t client_port, const char* step) {
    std::lock_guard lk(mu_);
    threads_[client_port].insert(std::this_thread::get_id());
    steps_[client_port].insert(step);
  }
  // Returns a copy taken under the lock, so the test can walk it while workers are still noting
  // steps.
  std::map<std::uint16_t, std::set<std::thread::id>> Threads() const {
    std::lock_guard lk(mu_);
    return threads_;
  }
  std::map<std::uint16_t, std::set<std::string>> Steps() const {
    std::lock_guard lk(mu_);
    return steps_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::uint16_t, std::set<std::thread::id>> threads_;
  std::map<std::uint16_t, std::set<std::string>> steps_;
};

// Notes the thread of every read, write and close. Not replaceable, so the
// relay's copies go through it rather than beneath it.
class NotingConn final : public net::PassThroughConn {
 public:
  NotingConn(net::NetConnPtr inner, std::shared_ptr<ThreadLog> log, std::uint16_t port, std::string side)
      : PassThroughConn(std::move(inner)), log_(std::move(log)), port_(port), side_(std::move(side)) {}
  // Not a coroutine: the note is taken at once, on the thread that calls Read, and the inner task
  // is handed back as it is. The temporary behind c_str() lives until Note returns, and Note
  // stores its own copy.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    log_->Note(port_, (side_ + " read").c_str());
    return inner_->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    log_->Note(port_, (side_ + " write").c_str());
    return inner_->Write(buf);
  }
  Error Close() override {
    log_->Note(port_, (side_ + " close").c_str());
    return inner_->Close();
  }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  std::shared_ptr<ThreadLog> log_;
  std::uint16_t port_;
  std::string side_;
};

// Dials the target directly and notes the dial and the outbound side.
class NotingOutbound final : public adapter::outbound::Base {
 public:
  explicit NotingOutbound(std::shared_ptr<ThreadLog> log)
      : Base(adapter::outbound::BaseOption{.name = "noting", .type = constant::AdapterType::kDirect}),
        log_(std::move(log)) {}
  // The two notes stand on either side of the co_await, so a dial that resumed on another thread
  // would add a second id to the port's set. The key is the client's port that the serve function
  // put in the metadata, which files the outbound steps beside the inbound ones.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& m) override {
    log_->Note(m->src_port, "dial");
    auto raw = co_await component::dialer::DialContext(ctx, "tcp", m->RemoteAddress());
    // After a failed dial the port lacks "dialled" and the outbound steps, and the comparison with
    // the full set fails for it.
    if (!raw.has_value()) co_return Fail(raw.error());
    log_->Note(m->src_port, "dialled");
    auto noted = std::make_shared<NotingConn>(*raw, log_, m->src_port, "outbound");
    co_return adapter::outbound::NewConn(std::move(noted), *this);
  }

 private:
  std::shared_ptr<ThreadLog> log_;
};

TEST(Workers, EveryStepOfAConnectionRunsOnTheWorkerThatAcceptedIt) {
  testing::ResetTunnel();
  testing::EchoServer echo;
  auto log = std::make_shared<ThreadLog>();
  testing::RouteAllTo("noting", std::make_shared<NotingOutbound>(log));

  const netip::AddrPort target = echo.TcpAddr();
  // Runs as a plain function up to the return: "accept" is noted on the thread that calls it, and
  // the tunnel's task takes over from there. The captures are copies, so it does not lean on the
  // test's locals.
  SpreadListener::Serve serve = [log, target](std::shared_ptr<TcpConn> conn) -> Task<void> {
    const std::uint16_t port = conn->RemoteAddr().AddrPort().port();
    log->Note(port, "accept");
    auto m = std::make_shared<constant::Metadata>();
    m->network = constant::NetWork::kTCP;
    m->type = constant::Type::kSOCKS5;
    m->src_ip = conn->RemoteAddr().AddrPort().addr();
    m->src_port = port;
    m->dst_ip = target.addr();
    m->dst_port = target.port();
    auto noted = std::make_shared<NotingConn>(conn, log, port, "inbound");
    return Default()->HandleTCPConn(std::move(noted), std::move(m));
  };
  // Port 0 lets the system pick a free port; the clients ask the listener for it.
  auto listener = SpreadListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"), std::move(serve));
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();

  constexpr int kClients = 24;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([at = (*listener)->Addr().AddrPort()] {
      testing::Client c(at);
      // Sent before the outbound is dialled, so the peek finds it.
      EXPECT_TRUE(c.Send("ping\n"));
      EXPECT_EQ(c.RecvN(5), "ping\n");
      // Half-closes the connection: the end has to travel through the relay to the echo server and
      // back before Recv can give the empty string that marks it.
      c.ShutdownWrite();
      EXPECT_EQ(c.Recv(), std::optional<std::string>(""));
    });
  }
  for (auto& t : clients) t.join();
  (*listener)->Close();
  (*listener)->WaitBlocking();

  // Closes may still be on their way after the client saw the end.
  const std::set<std::string> want = {"accept",        "dial",           "dialled",
                                      "inbound read",  "inbound write",  "inbound close",
                                      "outbound read", "outbound write", "outbound close"};
  // Waits 200 times 10 ms, about two seconds, at most. Running out is no failure in itself; the
  // checks below decide on what was logged by then.
  for (int i = 0; i < 200; ++i) {
    bool all = true;
    for (const auto& [port, steps] : log->Steps()) all = all && steps == want;
    // An empty log leaves `all` true, which is why the number of ports is compared as well.
    if (all && log->Steps().size() == kClients) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto steps = log->Steps();
  ASSERT_EQ(steps.size(), static_cast<size_t>(kClients));
  std::set<std::thread::id> workers_used;
  for (const auto& [port, threads] : log->Threads()) {
    EXPECT_EQ(steps.at(port), want) << "client port " << port;
    EXPECT_EQ(threads.size(), 1u) << "client port " << port << " ran on several threads";
    workers_used.insert(threads.begin(), threads.end());
  }
  // The listener spreads connections over the workers.
  EXPECT_GT(workers_used.size(), 1u);
  testing::ResetTunnel();
}

}  // namespace
}  // namespace harlix::tunnel::road
