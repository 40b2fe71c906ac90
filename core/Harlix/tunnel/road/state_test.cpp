/*
 * Checks the routing state that connections read, first directly and then through live
 * connections. The direct tests change proxies, rules or the sniffer and look at what the state
 * hands out afterwards. The end-to-end tests start an acceptor that gives every connection one
 * fixed destination address, send bytes from a client, and follow the address as it is turned into
 * a host name by the DNS mapper or the sniffer, matched and dialled. State, mapper and hosts table
 * are process-wide, so the tests set them before the client connects and the fixture resets around
 * each test.
 */
#include <gtest/gtest.h>

#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/tunneltest/acceptor.h"

namespace harlix::tunnel::road {
namespace {

using log::logtest::LogLines;
using testing::Builtins;
using testing::Client;
using testing::EchoServer;
using testing::Rule;
using testing::Wrap;
namespace resolver = component::resolver;

using testing::IP;

// Serves a fixed proxy list. Updates and health checks finish at once without error, so a test
// sees nothing but the merging of the list.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  explicit FakeProvider(std::vector<constant::ProxyPtr> proxies) : proxies_(std::move(proxies)) {}
  Task<Error> Initial() override { co_return Error(); }
  const std::string& Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return {}; }
  Task<Error> Update() override { co_return Error(); }
  constant::provider::VehicleType VehicleType() const override { return {}; }
  int Count() const override { return static_cast<int>(proxies_.size()); }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return {}; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(const std::string&, const constant::StatusRanges&, const std::string&,
                               std::uint32_t) override {}
  void Touch() override {}
  std::uint32_t Version() const override { return 1; }

 private:
  std::string name_ = "p";
  std::vector<constant::ProxyPtr> proxies_;
};

// Answers from its constructor arguments without reading the connection, so a test decides whether
// a host is found.
class FakeDispatcher final : public constant::sniffer::Dispatcher {
 public:
  FakeDispatcher(bool enable, std::string host) : enable_(enable), host_(std::move(host)) {}
  bool Enable() const override { return enable_; }
  Task<bool> TCPSniff(std::shared_ptr<net::BufferedConn>, constant::Metadata& metadata) override {
    ++sniffed;
    // An empty host plays a failed sniff: the metadata stays untouched and false leaves
    // HandleTCPConn's earlier error standing. True clears that error, so the connection goes on.
    if (host_.empty()) co_return false;
    metadata.host = host_;
    co_return true;
  }
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr&, constant::PacketSenderPtr sender) override {
    return sender;
  }
  int sniffed = 0;

 private:
  bool enable_;
  std::string host_;
};

class TunnelState : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetTunnel(); }
  void TearDown() override {
    // The mapper is process-wide; left in place, it would rename addresses in later tests.
    resolver::DefaultHostMapper.store(nullptr);
    testing::ResetTunnel();
  }
};

TEST_F(TunnelState, ProvidersProxyReplacesAConfiguredOneOfTheSameName) {
  ProxyTable table = Builtins();
  // A direct outbound under the name REJECT clashes with the built-in one. The checks compare
  // pointers, since the name can't tell which of the two won.
  auto from_provider = Wrap(adapter::outbound::NewDirectWithOption("REJECT", {}));
  DefaultState().UpdateProxies(table, {{"p", std::make_shared<FakeProvider>(std::vector{from_provider})}});
  const ProxyTable all = DefaultState().ProxiesWithProviders();
  EXPECT_EQ(all.at("REJECT"), from_provider);
  EXPECT_EQ(all.at("DIRECT"), table.at("DIRECT"));
  EXPECT_EQ(DefaultState().Proxies()->at("REJECT"), table.at("REJECT"));  // the configured table is unchanged
}

TEST_F(TunnelState, SniffingSwitchNeedsAnEnabledDispatcher) {
  struct Case {
    std::shared_ptr<FakeDispatcher> dispatcher;
    bool after_update;
    bool after_switch_on;
  };
  const Case cases[] = {
      {nullptr, false, false},
      {std::make_shared<FakeDispatcher>(false, ""), false, false},
      {std::make_shared<FakeDispatcher>(true, ""), true, true},
  };
  for (const auto& c : cases) {
    DefaultState().UpdateSniffer(c.dispatcher);
    EXPECT_EQ(DefaultState().IsSniffing(), c.after_update);
    // Going off and on again makes the next check test the switch itself, not what UpdateSniffer
    // left behind.
    component::settings::Engine().SetSniffing(false);
    component::settings::Engine().SetSniffing(true);
    EXPECT_EQ(DefaultState().IsSniffing(), c.after_switch_on);
  }
  // The last case left an enabled dispatcher in place, so here the switch alone turns sniffing
  // off.
  component::settings::Engine().SetSniffing(false);
  EXPECT_FALSE(DefaultState().IsSniffing());
}

TEST_F(TunnelState, ATakenSnapshotOutlivesASwap) {
  DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
  // Both updates must put new sets in place rather than edit these. HandleTCPConn relies on that:
  // it takes Live() once and uses the same sets for sniffing and for choosing the proxy.
  const LiveSetsPtr before = DefaultState().Live();
  DefaultState().UpdateRules({}, {}, {});
  DefaultState().UpdateProxies({});
  EXPECT_EQ(before->rules.size(), 1u);
  EXPECT_EQ(before->proxies.count("DIRECT"), 1u);
  EXPECT_TRUE(DefaultState().Live()->rules.empty());
  EXPECT_TRUE(DefaultState().Proxies()->empty());
}

// A DNS mapper that knows 127.0.0.1 as "named.test" and treats 198.18.0.0/16
// as fake addresses whose records are gone.
class Mapper final : public resolver::Enhancer {
 public:
  explicit Mapper(bool fake_ip) : fake_ip_(fake_ip) {}
  bool FakeIPEnabled() const override { return fake_ip_; }
  std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) const override {
    if (ip == IP("127.0.0.1")) return {"named.test", true};
    return {"", false};
  }
  Error FlushFakeIP() override { return {}; }
  bool IsFakeBroadcastIP(const netip::Addr&) const override { return false; }
  bool IsFakeIP(const netip::Addr& ip) const override { return *netip::Prefix::Parse("198.18.0.0/16") == Prefix(ip); }
  bool MappingEnabled() const override { return true; }
  void StoreFakePoolState() override {}

 private:
  static netip::Prefix Prefix(const netip::Addr& ip) { return netip::Prefix(ip, 16).Masked(); }
  bool fake_ip_;
};

TEST_F(TunnelState, MappedAddressesAreRoutedByTheirNames) {
  EchoServer echo;
  resolver::DefaultHostMapper.store(std::make_shared<Mapper>(false));
  // The dial goes by the name; the hosts table keeps it on this machine.
  auto trie = std::make_shared<component::trie::DomainTrie<resolver::HostValue>>();
  // Insert returns an error, so false means the entry was stored.
  ASSERT_FALSE(trie->Insert("named.test", resolver::HostValue{false, {IP("127.0.0.1")}, ""}));
  resolver::DefaultHosts.store(std::make_shared<const resolver::Hosts>(trie));
  // The first rule can match only by name. If the address were not mapped, the connection would
  // fall through to REJECT and the echo would fail.
  DefaultState().UpdateRules({Rule("DOMAIN", "named.test", "DIRECT"), Rule("MATCH", "", "REJECT")}, {}, {});
  auto a = *tunneltest::Acceptor::Start(Default(), {.dst_ip = IP("127.0.0.1"), .dst_port = echo.TcpAddr().port()});
  // Created before the client connects, so the connection's line can't be logged before anything
  // collects it.
  LogLines logs;
  Client c(a->TcpAddr());
  ASSERT_TRUE(c.Send("ping"));
  EXPECT_EQ(c.RecvN(4), "ping");
  EXPECT_TRUE(logs.WaitFor("[TCP] ").ends_with("--> named.test:" + std::to_string(echo.TcpAddr().port()) +
                                               " match Domain(named.test) using DIRECT"));
  a->Close();
}

TEST_F(TunnelState, FakeAddressWithoutRecordIsClosedUnlessTheSnifferFindsTheHost) {
  EchoServer echo;
  resolver::DefaultHostMapper.store(std::make_shared<Mapper>(true));
  auto trie = std::make_shared<component::trie::DomainTrie<resolver::HostValue>>();
  ASSERT_FALSE(trie->Insert("echo.test", resolver::HostValue{false, {IP("127.0.0.1")}, ""}));
  resolver::DefaultHosts.store(std::make_shared<const resolver::Hosts>(trie));
  DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
  auto a = *tunneltest::Acceptor::Start(Default(), {.dst_ip = IP("198.18.0.9"), .dst_port = echo.TcpAddr().port()});
  {
    LogLines logs;
    Client c(a->TcpAddr());
    // An empty string is the end of the stream; a timeout would give nullopt.
    EXPECT_EQ(c.Recv(), std::optional<std::string>(""));
    EXPECT_EQ(logs.WaitFor("[Metadata PreHandle] error: "),
              "[Metadata PreHandle] error: fake DNS record 198.18.0.9 missing");
    EXPECT_TRUE(logs.WaitFor("[Metadata PreHandle] failed to sniff a domain for connection ")
                    .ends_with("--> 198.18.0.9:" + std::to_string(echo.TcpAddr().port()) + ", give up"));
  }
  auto dispatcher = std::make_shared<FakeDispatcher>(true, "echo.test");
  // The running acceptor needs no restart, because each connection takes its own snapshot of the
  // state.
  DefaultState().UpdateSniffer(dispatcher);
  {
    LogLines logs;
    Client c(a->TcpAddr());
    ASSERT_TRUE(c.Send("ping"));
    EXPECT_EQ(c.RecvN(4), "ping");
    EXPECT_NE(logs.WaitFor("[TCP] ").find("--> echo.test:"), std::string::npos);
    // The first connection came before this dispatcher was installed, so just the second is
    // counted.
    EXPECT_EQ(dispatcher->sniffed, 1);
  }
  a->Close();
}

}  // namespace
}  // namespace harlix::tunnel::road
