#include "Harlix/tunnel/road/udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/outbound/builtin.h"
#include "Harlix/common/pool/alloc.h"
#include "Harlix/component/nat/table.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/conn_decorator.h"
#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/road/packet_sender.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/statistic/manager.h"
#include "Harlix/tunnel/tunneltest/acceptor.h"
#include "Harlix/tunnel/tunneltest/packet.h"

namespace harlix::tunnel::road {
namespace {

using namespace std::chrono_literals;
using log::logtest::LogLines;
using testing::Builtins;
using testing::Client;
using testing::EchoServer;
using testing::Rule;
using tunneltest::Acceptor;

using testing::IP;
using testing::OneNameResolver;

// The live UDP trackers whose record comes from `src_port`.
int LiveFlows(std::uint16_t src_port) {
  int n = 0;
  for (const auto& info : DefaultStatistics()->GetSnapshot().connections) {
    n += info.metadata->network == constant::NetWork::kUDP && info.metadata->src_port == src_port ? 1 : 0;
  }
  return n;
}

using harlix::testing::Eventually;

// Bytes waiting in the receive queue of the UDP socket bound to
// 127.0.0.1:`port`, as /proc/net/udp tells it; -1 when there is none.
long UdpBacklog(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (local_address != local) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);  // tx_queue:rx_queue
  }
  return -1;
}

class UdpRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetTunnel();
    DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
  }
  void TearDown() override {
    if (acceptor_) acceptor_->Close();
    component::settings::Engine().SetUDPTimeout(60s);
    testing::ResetTunnel();
  }
  Acceptor& Accept(tunneltest::Options options = {}) {
    if (options.host.empty() && !options.dst_ip.IsValid()) {
      options.dst_ip = echo_.UdpAddr().addr();
      options.dst_port = echo_.UdpAddr().port();
    }
    auto a = Acceptor::Start(Default(), options);
    EXPECT_TRUE(a.has_value());
    acceptor_ = *a;
    return *acceptor_;
  }

  EchoServer echo_;
  std::shared_ptr<Acceptor> acceptor_;
};

TEST_F(UdpRoad, DatagramsGoOutAndRepliesComeBackFromTheServer) {
  Acceptor& a = Accept();
  LogLines logs;
  Client c(a.UdpAddr(), SOCK_DGRAM);
  for (int i = 0; i < 3; ++i) {
    const std::string msg = "query " + std::to_string(i);
    ASSERT_TRUE(c.Send(msg));
    EXPECT_EQ(c.Recv(), std::optional<std::string>(msg));
  }
  EXPECT_EQ(a.LastWriteBackSource().AddrPort(), echo_.UdpAddr());
  EXPECT_TRUE(logs.WaitFor("[UDP] ").ends_with("match Match using DIRECT"));
  EXPECT_EQ(logs.Count("[UDP] "), 1);  // one flow, one line
  EXPECT_EQ(LiveFlows(c.LocalPort()), 1);
}

TEST_F(UdpRoad, AnIdleFlowEndsAndTheNextDatagramStartsANewOne) {
  component::settings::Engine().SetUDPTimeout(300ms);
  Acceptor& a = Accept();
  LogLines logs;
  Client c(a.UdpAddr(), SOCK_DGRAM);
  ASSERT_TRUE(c.Send("one"));
  ASSERT_EQ(c.Recv(), std::optional<std::string>("one"));
  ASSERT_EQ(LiveFlows(c.LocalPort()), 1);
  EXPECT_TRUE(Eventually([&] { return LiveFlows(c.LocalPort()) == 0; }));
  // A datagram that meets the ending flow before its entry is gone is
  // dropped with it; the client's next try makes the new flow.
  c.SetTimeout(300ms);
  EXPECT_TRUE(Eventually([&] {
    c.Send("two");
    return c.Recv() == std::optional<std::string>("two");
  }));
  logs.Drain();
  EXPECT_EQ(logs.Count("[UDP] "), 2);  // a second dial
}

TEST_F(UdpRoad, DroppedWithoutAFlowWhenNotAdmittedOrInvalid) {
  struct Case {
    void (State::*status)();
    bool valid;
    std::string want_line;
  };
  const Case cases[] = {{&State::OnSuspend, true, ""}, {&State::OnRunning, false, "[Metadata] not valid: &Metadata{"}};
  for (const auto& c : cases) {
    tunneltest::Options options;
    if (!c.valid) options.dst_port = 53;  // neither host nor address
    auto started = Acceptor::Start(
        Default(),
        c.valid ? tunneltest::Options{.dst_ip = echo_.UdpAddr().addr(), .dst_port = echo_.UdpAddr().port()} : options);
    ASSERT_TRUE(started.has_value());
    (DefaultState().*c.status)();
    LogLines logs;
    Client client((*started)->UdpAddr(), SOCK_DGRAM);
    client.SetTimeout(300ms);
    client.Send("x");
    EXPECT_EQ(client.Recv(), std::nullopt);
    if (!c.want_line.empty()) {
      EXPECT_TRUE(logs.WaitFor(c.want_line).starts_with(c.want_line));
    }
    EXPECT_EQ(logs.Count("[UDP] "), 0);
    EXPECT_EQ(LiveFlows(client.LocalPort()), 0);
    (*started)->Close();
    DefaultState().OnRunning();
  }
}

TEST_F(UdpRoad, ANamedDestinationIsResolvedForTheFirstDatagramOnly) {
  // DIRECT resolves through the direct-host resolver, both for its own dial
  // and for each datagram's destination until the flow has a mapping.
  auto resolver = std::make_shared<OneNameResolver>("echo.test", IP("127.0.0.1"), false, false);
  component::resolver::DirectHostResolver.store(resolver);
  auto started =
      Acceptor::Start(Default(), tunneltest::Options{.host = "echo.test", .dst_port = echo_.UdpAddr().port()});
  ASSERT_TRUE(started.has_value());
  Client client((*started)->UdpAddr(), SOCK_DGRAM);
  int after_first = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string msg = "datagram " + std::to_string(i);
    ASSERT_TRUE(client.Send(msg));
    EXPECT_EQ(client.Recv(), std::optional<std::string>(msg));
    if (i == 0) after_first = resolver->lookups.load();
  }
  EXPECT_GT(after_first, 0);
  EXPECT_EQ(resolver->lookups.load(), after_first);
  (*started)->Close();
  component::resolver::DirectHostResolver.store(nullptr);
}

TEST_F(UdpRoad, AFailedChoiceRemovesTheFlowSoTheNextDatagramTriesAgain) {
  tunneltest::Options options;
  options.dst_ip = echo_.UdpAddr().addr();
  options.dst_port = echo_.UdpAddr().port();
  options.special_proxy = "later";
  Acceptor& a = Accept(options);
  LogLines logs;
  Client c(a.UdpAddr(), SOCK_DGRAM);
  c.SetTimeout(300ms);
  c.Send("x");
  EXPECT_EQ(logs.WaitFor("[UDP] Parse metadata failed: "), "[UDP] Parse metadata failed: proxy later not found");
  EXPECT_EQ(c.Recv(), std::nullopt);
  ProxyTable table = Builtins();
  table["later"] = table["DIRECT"];
  DefaultState().UpdateProxies(table);
  c.SetTimeout(3000ms);
  EXPECT_TRUE(Eventually([&] {
    c.Send("y");
    return c.Recv() == std::optional<std::string>("y");
  }));
}

// An outbound whose packet connections open only once released.
class Gated final : public adapter::outbound::Base {
 public:
  Gated() : Base(adapter::outbound::BaseOption{.name = "gated", .type = constant::AdapterType::kSocks5, .udp = true}) {}
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const constant::MetadataPtr& m) override {
    co_await open.Wait(kNoDeadline, ctx.get());
    co_return co_await direct_->ListenPacketContext(ctx, m);
  }
  Event open;

 private:
  std::shared_ptr<adapter::outbound::Direct> direct_ = adapter::outbound::NewDirect();
};

TEST_F(UdpRoad, AFlowHoldsAtMostItsQueueWhileDialling) {
  auto gated = std::make_shared<Gated>();
  testing::RouteAllTo("gated", gated);
  Acceptor& a = Accept();
  Client c(a.UdpAddr(), SOCK_DGRAM);
  constexpr int kSent = 300;
  for (int i = 0; i < kSent; ++i) {
    c.Send("d" + std::to_string(i));
    // Fixed wait: paces the sender so the worker keeps up (the input's timing, not a wait for an event).
    if (i % 16 == 15) std::this_thread::sleep_for(2ms);
  }
  // The acceptor has read every datagram off its socket: a slow worker
  // (ThreadSanitizer's) would otherwise hand the kernel's backlog over
  // after the dial, beyond what the queues hold.
  EXPECT_TRUE(harlix::testing::Eventually([&] { return UdpBacklog(a.UdpAddr().port()) == 0; }));
  gated->open.Set();
  c.SetTimeout(500ms);
  int replies = 0;
  std::string first;
  while (auto got = c.Recv()) {
    if (replies++ == 0) first = *got;
  }
  EXPECT_EQ(first, "d0");  // the first datagram waited for the dial
  // How many the worker handed over before the flow's queue filled depends
  // on the machine's load: never more than the flow's queue plus what still
  // waited in the worker's queue (64) when the dial ended; the rest is
  // dropped.
  EXPECT_GE(replies, 1);
  EXPECT_LE(replies, static_cast<int>(PacketSender::kQueueSize) + 64);
}

// An outbound over DIRECT whose packet connections misreport where replies
// come from, or whose own name resolution fails or gives no address.
class Misreporting final : public adapter::outbound::Base {
 public:
  enum class Fault { kTcpSource, kNamedSource, kNoSource, kEmptySource, kResolveFails, kResolveGivesNothing };

  explicit Misreporting(Fault fault)
      : Base(adapter::outbound::BaseOption{.name = "odd", .type = constant::AdapterType::kSocks5, .udp = true}),
        fault_(fault) {}
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const constant::MetadataPtr& m) override {
    // Like a proxy that resolves at the server: the flow's record keeps its
    // name, so each datagram's destination goes through ResolveUDP.
    const constant::MetadataPtr own = m->Clone();
    auto pc = co_await direct_->ListenPacketContext(ctx, own);
    if (!pc) co_return std::unexpected(pc.error());
    co_return std::make_shared<Conn>(*pc, fault_);
  }

 private:
  class Conn final : public constant::PassThroughOutboundPacketConn {
   public:
    Conn(constant::PacketConnPtr inner, Fault fault) : PassThroughOutboundPacketConn(std::move(inner)), fault_(fault) {}
    Task<net::packet::WaitReadResult> WaitReadFrom() override {
      net::packet::WaitReadResult r = co_await pc_->WaitReadFrom();
      if (fault_ == Fault::kTcpSource) r.addr = net::SocketAddr("tcp", r.addr.AddrPort());
      if (fault_ == Fault::kNamedSource) r.addr = net::SocketAddr::Named("udp", "server.test:53");
      if (fault_ == Fault::kNoSource) r.addr = net::SocketAddr("udp", netip::AddrPort());
      if (fault_ == Fault::kEmptySource) r.addr = net::SocketAddr();
      co_return r;
    }
    Task<Error> ResolveUDP(ContextPtr ctx, const constant::MetadataPtr& metadata) override {
      if (fault_ == Fault::kResolveFails) co_return Errorf("lookup %s: no such host", metadata->host);
      if (fault_ == Fault::kResolveGivesNothing) co_return Error();
      co_return co_await pc_->ResolveUDP(std::move(ctx), metadata);
    }

   private:
    const Fault fault_;
  };

  const Fault fault_;
  std::shared_ptr<adapter::outbound::Direct> direct_ = adapter::outbound::NewDirect();
};

TEST_F(UdpRoad, RepliesFromAnAddressThatIsNoUdpAddressComeFromTheDialDestination) {
  using Fault = Misreporting::Fault;
  const struct {
    Fault fault;
    std::string warning;
  } cases[] = {
      {Fault::kTcpSource, "[UDP] server returned a \"tcp\" address"},
      {Fault::kNamedSource, "[UDP] server returned a \"udp\" address (server.test:53) which is not a UDP address"},
      {Fault::kNoSource, "[UDP] server returned no UDP address; using the dial destination"},
      {Fault::kEmptySource, "[UDP] server returned a \"\" address (<nil>) which is not a UDP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    testing::RouteAllTo("odd", std::make_shared<Misreporting>(c.fault));
    LogLines logs;
    Acceptor& a = Accept();
    Client client(a.UdpAddr(), SOCK_DGRAM);
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.Recv(), std::optional<std::string>("ping"));
    EXPECT_TRUE(logs.WaitFor(c.warning).starts_with(c.warning));
    EXPECT_EQ(a.LastWriteBackSource().AddrPort(), echo_.UdpAddr());
    acceptor_->Close();
    acceptor_.reset();
  }
}

TEST_F(UdpRoad, ADatagramWhoseNameTheOutboundCannotResolveIsDropped) {
  using Fault = Misreporting::Fault;
  auto resolver = std::make_shared<OneNameResolver>("echo.test", IP("127.0.0.1"), false, false);
  component::resolver::DirectHostResolver.store(resolver);
  const struct {
    Fault fault;
    std::string warning;
  } cases[] = {
      {Fault::kResolveFails, "[UDP] Resolve Ip error: lookup echo.test: no such host"},
      {Fault::kResolveGivesNothing, "[UDP] Destination ip not valid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    testing::RouteAllTo("odd", std::make_shared<Misreporting>(c.fault));
    LogLines logs;
    Acceptor& a = Accept(tunneltest::Options{.host = "echo.test", .dst_port = echo_.UdpAddr().port()});
    Client client(a.UdpAddr(), SOCK_DGRAM);
    client.SetTimeout(300ms);
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_TRUE(logs.WaitFor(c.warning).starts_with(c.warning));
    EXPECT_EQ(client.Recv(), std::nullopt);
    acceptor_->Close();
    acceptor_.reset();
  }
  component::resolver::DirectHostResolver.store(nullptr);
}

TEST(PacketSender, MappingKeepsTheFirstValidAddressBothWays) {
  auto sender = NewPacketSender();
  auto Record = [](std::string host, std::string ip) {
    auto m = std::make_shared<constant::Metadata>();
    m->network = constant::NetWork::kUDP;
    m->host = std::move(host);
    if (!ip.empty()) m->dst_ip = IP(ip);
    return m;
  };
  // The client sent to a fake address; the outbound used the real one.
  sender->AddMapping(Record("", "198.18.0.5"), Record("", "203.0.113.9"));
  // A second dial address adds a way back but does not replace the first.
  sender->AddMapping(Record("", "198.18.0.5"), Record("", "203.0.113.10"));
  sender->AddMapping(Record("", "198.18.0.6"), Record("", "203.0.113.9"));
  // A name first mapped to nothing can still receive an address later.
  sender->AddMapping(Record("name.test", ""), Record("name.test", ""));
  sender->AddMapping(Record("name.test", ""), Record("", "192.0.2.8"));
  struct Case {
    std::string from;
    std::string want;
  };
  const Case cases[] = {
      {"203.0.113.9:53", "198.18.0.5:53"},
      {"203.0.113.10:53", "198.18.0.5:53"},
      {"192.0.2.8:7", "192.0.2.8:7"},  // the client named it, so no address to restore
      {"192.0.2.1:7", "192.0.2.1:7"},
  };
  for (const auto& c : cases) {
    const net::SocketAddr from("udp", *netip::AddrPort::Parse(c.from));
    EXPECT_EQ(sender->RestoreReadFrom(from).String(), c.want) << c.from;
  }
}

TEST(PacketSender, ClosingDropsQueuedAndLaterDatagrams) {
  struct Counting final : constant::PacketAdapter {
    explicit Counting(std::atomic<int>& drops) : drops(drops) {}
    std::span<const std::byte> Data() const override { return {}; }
    void Drop() override { drops.fetch_add(1); }
    net::SocketAddr LocalAddr() const override { return {}; }
    Task<Result<size_t>> WriteBack(std::span<const std::byte>, const net::SocketAddr&) override { co_return 0; }
    std::string Key() const override { return "k"; }
    constant::MetadataPtr Metadata() const override { return nullptr; }
    std::atomic<int>& drops;
  };
  std::atomic<int> drops{0};
  auto sender = NewPacketSender();
  for (size_t i = 0; i < PacketSender::kQueueSize + 5; ++i) sender->Send(std::make_shared<Counting>(drops));
  EXPECT_EQ(drops.load(), 5);  // over the queue's room
  sender->Close();
  EXPECT_EQ(drops.load(), static_cast<int>(PacketSender::kQueueSize) + 5);
  sender->Send(std::make_shared<Counting>(drops));
  EXPECT_EQ(drops.load(), static_cast<int>(PacketSender::kQueueSize) + 6);
}

}  // namespace
}  // namespace harlix::tunnel::road

namespace harlix::tunnel::road {
namespace {

TEST(UdpRoadOwnership, TheWorkerQueuesEndWithTheRoadThatMadeThem) {
  auto nat = component::nat::New();
  auto socket = *common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
  auto replies = std::make_shared<tunneltest::UdpReplies>(socket);
  {
    UDPRoad road(nat, statistic::NewProcessManager(), std::make_shared<State>());
    // The first datagram starts the road's workers; its record is not
    // valid, so it makes no flow.
    auto packet = std::make_shared<tunneltest::Packet>(replies, common::pool::Get(4), socket->LocalAddr());
    road.HandleUDPPacket(packet, std::make_shared<constant::Metadata>());
    EXPECT_GT(nat.use_count(), 1) << "the workers hold the NAT table";
  }
  // Every worker task has ended and let go of the table.
  EXPECT_TRUE(Eventually([&] { return nat.use_count() == 1; }));
  socket->Close();
}

}  // namespace
}  // namespace harlix::tunnel::road
