// Our DNS server asked by real clients: dig (and kdig when installed) over
// UDP and TCP get hosts answers, fake IPs with TTL 1 from the configured
// range, and the real answers of a dnsmasq upstream for filtered names; a
// connection to a fake IP is routed by its name through the tunnel.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Harlix/component/fakeip/cachefile.h"
#include "Harlix/component/profile/cachefile/cachefile.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/dns/dns_testing.h"
#include "Harlix/dns/middleware.h"
#include "Harlix/dns/server.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/tunneltest/acceptor.h"
#include "tests/dns_e2e/dnsmasq.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
namespace resolver = component::resolver;
using dns::testing::SuffixMatcher;
using harlix::testing::RunTask;
using tunnel::road::testing::Rule;
namespace fs = std::filesystem;

constexpr const char* kHostsName = "hosts.test";
constexpr const char* kFakeName = "fake.test";  // gets a fake IP; dnsmasq knows it as 127.0.0.1
constexpr const char* kRealName = "real.test";  // filtered: the upstream's answer
constexpr const char* kRealAnswer = "192.0.2.55";
constexpr const char* kFakeRange = "198.18.0.1/16";

using dns::testing::IP;

class OurDnsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    clients_ = {FindProgram({"/usr/bin/dig", "/bin/dig"}), FindProgram({"/usr/bin/kdig", "/bin/kdig"})};
    // Leaves one or two clients, with dig in front when it is installed. Tests that need just one
    // client take the front.
    std::erase(clients_, "");
    const std::string dnsmasq = FindProgram({"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"});
    if (clients_.empty()) GTEST_SKIP() << "neither dig nor kdig is installed (Debian packages dnsutils, knot-dnsutils)";
    if (dnsmasq.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    upstream_ = StartDnsmasq(dnsmasq, dir_,
                             {"--local-ttl=60", "--address=/" + std::string(kRealName) + "/" + kRealAnswer,
                              "--address=/" + std::string(kFakeName) + "/127.0.0.1"});
    ASSERT_TRUE(upstream_.child) << "dnsmasq did not answer: " << ReadFile(dir_.path() / "dnsmasq.err");

    // The tunnel, the hosts table and the default resolvers below are global to the process, so
    // each test sets them up anew.
    tunnel::road::testing::ResetTunnel();
    auto hosts = std::make_shared<component::trie::DomainTrie<resolver::HostValue>>();
    ASSERT_FALSE(hosts->Insert(kHostsName, resolver::HostValue{false, {IP("192.0.2.10"), IP("2001:db8::10")}, ""}));
    resolver::DefaultHosts.store(std::make_shared<const resolver::Hosts>(hosts));

    // The resolver's only nameserver is the dnsmasq just started, so its port must be known by
    // now.
    resolvers_ = dns::NewResolver(
        dns::Config{.Main = {dns::NameServer{.Addr = "127.0.0.1:" + std::to_string(upstream_.port)}}, .IPv6 = true});
    resolver::DefaultResolver.store(resolvers_);
    resolver::DirectHostResolver.store(resolvers_->GeneralResolver);
    port_ = FreeLoopbackPort();
    // Each pool is limited to 1000 entries. These pools are given no store, unlike those of the
    // restart test.
    Serve(*component::fakeip::New(*netip::Prefix::Parse(kFakeRange), 1000),
          *component::fakeip::New(*netip::Prefix::Parse("fc00::/18"), 1000));
  }

  // (Re)starts our server on `port_` with fake IPs from these pools.
  void Serve(component::fakeip::PoolPtr pool4, component::fakeip::PoolPtr pool6) {
    auto skipper = std::make_shared<component::fakeip::Skipper>();
    // Names matched by the skipper get no fake address, which is how real.test reaches the
    // upstream.
    skipper->Host.push_back(std::make_shared<SuffixMatcher>(kRealName));
    // The same enhancer goes into the service and into the global host mapper. An address handed
    // out in a DNS answer can therefore be turned back into its name by the tunnel, and both must
    // be replaced together on a restart.
    enhancer_ = dns::NewEnhancer(true, constant::DNSMode::kFakeIP, std::move(pool4), std::move(pool6), skipper, true);
    auto service = dns::NewService(resolvers_->GeneralResolver, *enhancer_);
    resolver::DefaultHostMapper.store(enhancer_);
    resolver::DefaultService.store(service);
    RunTask(dns::ReCreateServer("127.0.0.1:" + std::to_string(port_), service));
  }

  void TearDown() override {
    // An empty address stops the server. This comes first so that no query is served while the
    // globals behind it are being cleared.
    RunTask(dns::ReCreateServer("", nullptr));
    resolver::DefaultResolver.store(nullptr);
    resolver::DirectHostResolver.store(nullptr);
    resolver::DefaultHostMapper.store(nullptr);
    resolver::DefaultService.store(nullptr);
    tunnel::road::testing::ResetTunnel();
  }

  // The answer section as "TTL TYPE DATA" lines, asked by `client` over TCP
  // or UDP; empty when the client failed.
  std::vector<std::string> Ask(const std::string& client, bool tcp, const char* name, const char* qtype) {
    const fs::path out = dir_.path() / "client.out", err = dir_.path() / "client.err";
    const bool knot = client.ends_with("kdig");  // one try is "+retry=0" there
    auto child = Child::Start({client, "@127.0.0.1", "-p", std::to_string(port_), tcp ? "+tcp" : "+notcp", "+noall",
                               "+answer", knot ? "+retry=0" : "+tries=1", "+time=2", name, qtype},
                              dir_.path(), out, err);
    // A failure is returned as a single "failed: ..." record, so a comparison in the test does not
    // match and prints the client's error output.
    if (!child || child->Wait(10s) != 0) return {"failed: " + ReadFile(err)};
    std::vector<std::string> records;
    std::istringstream lines(ReadFile(out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string owner, ttl, cls, type, data;
      if (!(fields >> owner >> ttl >> cls >> type >> data) || owner.starts_with(";")) continue;
      records.push_back(ttl + " " + type + " " + data);
    }
    return records;
  }

  // The one fake address `client` gets for `name`.
  netip::Addr FakeIP(const std::string& client, bool tcp, const char* name) {
    auto records = Ask(client, tcp, name, "A");
    if (records.size() != 1 || !records[0].starts_with("1 A ")) {
      ADD_FAILURE() << "no fake answer: " << ::testing::PrintToString(records);
      return {};
    }
    return IP(records[0].substr(4));
  }

  TempDir dir_;
  std::vector<std::string> clients_;
  DnsmasqProcess upstream_;
  std::shared_ptr<dns::Resolvers> resolvers_;
  dns::ResolverEnhancerPtr enhancer_;
  std::uint16_t port_ = 0;
};

TEST_F(OurDnsServer, AnswersHostsFakeIPAndUpstreamOverUdpAndTcp) {
  const auto range = *netip::Prefix::Parse(kFakeRange);
  netip::Addr fake;
  for (const auto& client : clients_) {
    for (const bool tcp : {false, true}) {
      SCOPED_TRACE(client + (tcp ? " over TCP" : " over UDP"));
      EXPECT_EQ(Ask(client, tcp, kHostsName, "A"), std::vector<std::string>{"10 A 192.0.2.10"});
      EXPECT_EQ(Ask(client, tcp, kHostsName, "AAAA"), std::vector<std::string>{"10 AAAA 2001:db8::10"});
      const auto ip = FakeIP(client, tcp, kFakeName);
      EXPECT_TRUE(range.Contains(ip)) << ip.String();
      // The first address seen becomes the reference for every later client and transport, so the
      // check also covers UDP against TCP.
      if (!fake.IsValid()) fake = ip;
      EXPECT_EQ(ip, fake) << "a name keeps its fake address";
      auto real = Ask(client, tcp, kRealName, "A");
      ASSERT_EQ(real.size(), 1u) << ::testing::PrintToString(real);
      // The TTL is left out of the comparison because a cached answer may report fewer than the 60
      // seconds the upstream gave.
      EXPECT_TRUE(real[0].ends_with(std::string(" A ") + kRealAnswer)) << real[0];
    }
  }
  // Both addresses lead back to their names through the resolver front.
  EXPECT_EQ(resolver::FindHostByIP(fake), std::make_pair(std::string(kFakeName), true));
  EXPECT_EQ(resolver::FindHostByIP(IP(kRealAnswer)), std::make_pair(std::string(kRealName), true));
  EXPECT_TRUE(resolver::IsFakeIP(fake));
}

TEST_F(OurDnsServer, AConnectionToAFakeIPIsRoutedByItsName) {
  tunnel::road::testing::EchoServer echo;
  // Anything not recognised as fake.test falls through to REJECT. An echo therefore proves that
  // the name was recovered, as the fake address alone would match only the last rule.
  tunnel::road::DefaultState().UpdateRules({Rule("DOMAIN", kFakeName, "DIRECT"), Rule("MATCH", "", "REJECT")}, {}, {});
  const auto fake = FakeIP(clients_.front(), false, kFakeName);
  ASSERT_TRUE(fake.IsValid());

  // A fake address handed out: its name picks DIRECT, which dials the name
  // (dnsmasq says 127.0.0.1). One never handed out has no name to go by.
  const struct {
    netip::Addr to;
    bool echoed;
  } cases[] = {{fake, true}, {fake.Next().Next().Next(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to.String());
    tunnel::tunneltest::Options options;
    options.dst_ip = c.to;
    options.dst_port = echo.TcpAddr().port();
    auto acceptor = tunnel::tunneltest::Acceptor::Start(tunnel::road::Default(), options);
    ASSERT_TRUE(acceptor) << acceptor.error().Text();
    tunnel::road::testing::Client client((*acceptor)->TcpAddr());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("ping"));
    // A rejected connection yields no bytes, hence the empty string. The connect and the send
    // succeed in both cases because they only reach the local acceptor.
    EXPECT_EQ(client.RecvN(4), c.echoed ? "ping" : "");
    (*acceptor)->Close();
  }
}

TEST_F(OurDnsServer, FakeIPBindingsSurviveARestartThroughTheCacheFile) {
  const std::string client = clients_.front();
  std::shared_ptr<component::profile::cachefile::CacheFile> cache;
  // The engine's start with fake IPs kept in the cache file.
  auto start = [&] {
    // Each call opens the same path, so the second start sees what the first one left there. Serve
    // then builds a new enhancer with new pools, and bindings can return only through the file.
    cache = component::profile::cachefile::CacheFile::Open((dir_.path() / "cache.db").string());
    ASSERT_TRUE(cache->HasDB());
    auto pool = [&](const char* prefix, auto store) {
      return *component::fakeip::New(*netip::Prefix::Parse(prefix), 1000,
                                     std::make_shared<component::fakeip::cachefileStore>(store));
    };
    Serve(pool(kFakeRange, cache->FakeIpStore4()), pool("fc00::/18", cache->FakeIpStore6()));
  };
  start();
  const auto a = FakeIP(client, false, "a.fake.test");
  const auto b = FakeIP(client, true, "b.fake.test");
  ASSERT_NE(a, b);
  // The engine's shutdown: the cursor is saved, the file closed.
  enhancer_->StoreFakePoolState();
  // The cursor has to be stored before this, while the file is still open. The call returns an
  // error value, so false means it closed cleanly.
  ASSERT_FALSE(cache->Close());

  start();
  // Asked in the opposite order to the first run: if the bindings were lost, b.fake.test would be
  // the first name in an empty pool and would get the address that a.fake.test had.
  EXPECT_EQ(FakeIP(client, true, "b.fake.test"), b);
  EXPECT_EQ(FakeIP(client, false, "a.fake.test"), a);
  EXPECT_EQ(resolver::FindHostByIP(b), std::make_pair(std::string("b.fake.test"), true));
  EXPECT_EQ(FakeIP(client, false, "c.fake.test"), b.Next()) << "the cursor goes on where it stopped";
  cache->Close();
}

}  // namespace
}  // namespace harlix::e2e
