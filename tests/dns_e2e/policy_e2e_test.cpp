// The resolver with two real upstreams on 127.0.0.1 (two dnsmasq instances
// that give every name a different answer, so each answer shows which one
// was asked): a nameserver policy sends one domain to the second and the
// rest to the first; a fallback address filter sends a name whose main
// answer lies outside the filter's range to the fallback group.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harlix/dns/resolver.h"
#include "Harlix/testing/testing.h"
#include "tests/dns_e2e/dnsmasq.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {
namespace {

using harlix::testing::RunTask;

// Matches every address outside one prefix, the way a region filter picks
// the addresses that are not in its region.
class OutsidePrefix final : public constant::IpMatcher {
 public:
  explicit OutsidePrefix(const char* prefix) : prefix_(*netip::Prefix::Parse(prefix)) {}
  bool MatchIp(const netip::Addr& ip) const override { return !prefix_.Contains(ip); }

 private:
  netip::Prefix prefix_;
};

struct Upstream {
  const char* policy_answer;  // for *.policy.test
  const char* home_answer;    // for home.test: inside the filter's range
  const char* abroad_answer;  // for abroad.test: outside it
};
constexpr Upstream kFirst{"192.0.2.1", "192.0.2.11", "198.51.100.1"};
constexpr Upstream kSecond{"192.0.2.2", "192.0.2.22", "198.51.100.2"};
constexpr const char* kFilterRange = "192.0.2.0/24";

class TwoUpstreams : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dnsmasq = FindProgram({"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"});
    if (dnsmasq.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    for (auto [u, dir, out] : {std::tuple{kFirst, &first_dir_, &first_}, std::tuple{kSecond, &second_dir_, &second_}}) {
      *out = StartDnsmasq(dnsmasq, *dir,
                          {"--local-ttl=60", "--address=/policy.test/" + std::string(u.policy_answer),
                           "--address=/home.test/" + std::string(u.home_answer),
                           "--address=/abroad.test/" + std::string(u.abroad_answer)});
      ASSERT_TRUE(out->child) << "dnsmasq did not answer: " << ReadFile(dir->path() / "dnsmasq.err");
    }
  }

  dns::NameServer Server(const DnsmasqProcess& p) {
    return dns::NameServer{.Addr = "127.0.0.1:" + std::to_string(p.port)};
  }

  static std::string Lookup(dns::Resolvers& r, const char* name) {
    auto ips = RunTask(r.LookupIPv4(Context::Background(), name));
    if (!ips) return "error: " + ips.error().Text();
    std::string out;
    for (const auto& ip : *ips) out += (out.empty() ? "" : " ") + ip.String();
    return out;
  }

  TempDir first_dir_, second_dir_;
  DnsmasqProcess first_, second_;
};

TEST_F(TwoUpstreams, APolicySendsItsDomainToTheOtherUpstream) {
  auto r = dns::NewResolver(dns::Config{
      .Main = {Server(first_)},
      .Policy = {dns::Policy{.Domain = "+.policy.test", .NameServers = {Server(second_)}}},
  });
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"www.policy.test", kSecond.policy_answer},
      {"policy.test", kSecond.policy_answer},
      {"home.test", kFirst.home_answer},
      {"abroad.test", kFirst.abroad_answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lookup(*r, c.name), c.want);
  }
}

TEST_F(TwoUpstreams, AnAnswerOutsideTheFallbackFilterIsAskedOfTheFallbackGroup) {
  auto r = dns::NewResolver(dns::Config{
      .Main = {Server(first_)},
      .Fallback = {Server(second_)},
      .FallbackIPFilter = {std::make_shared<OutsidePrefix>(kFilterRange)},
  });
  EXPECT_EQ(Lookup(*r, "home.test"), kFirst.home_answer);
  EXPECT_EQ(Lookup(*r, "abroad.test"), kSecond.abroad_answer);
  // The main answer is dropped even when the fallback group then fails;
  // an answer inside the range never asks it.
  second_.child.reset();
  r->ClearCache();
  EXPECT_TRUE(Lookup(*r, "abroad.test").starts_with("error: all DNS requests failed")) << Lookup(*r, "abroad.test");
  EXPECT_EQ(Lookup(*r, "home.test"), kFirst.home_answer);
}

}  // namespace
}  // namespace harlix::e2e
