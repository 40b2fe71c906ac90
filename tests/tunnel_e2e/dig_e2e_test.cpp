// A real dig asks a local dnsmasq through the loopback acceptor and the
// tunnel's UDP road: the answer comes back, queries from one client address
// share one flow while it is busy, and an idle flow ends (its NAT entry and
// its tracker go) so that the next query makes a new one; REJECT swallows a
// query, and the flow's record names the program that sent it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Harlix/component/settings/settings.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/statistic/manager.h"
#include "Harlix/tunnel/tunneltest/acceptor.h"
#include "tests/tunnel_e2e/child.h"
#include "tests/tunnel_e2e/trackers.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tunnel::road::testing::Rule;
using tunnel::statistic::TrackerInfo;
using tunnel::tunneltest::Acceptor;

constexpr const char* kName = "e2e.test";
constexpr const char* kAnswer = "192.0.2.55";

// Whether the tunnel's NAT table holds a flow under `key`: only a flow that
// exists accepts a reply socket (the probe is taken away again at once).
bool HasFlow(const std::string& key) {
  constant::NatTable& nat = tunnel::road::Default()->NatTable();
  if (!nat.AddForLocalConn(key, "tunnel-e2e-probe", nullptr)) return false;
  nat.DeleteForLocalConn(key, "tunnel-e2e-probe");
  return true;
}

// The live connections the manager lists from client port `port`.
int LiveFrom(std::uint16_t port) {
  int n = 0;
  for (const auto& info : tunnel::road::DefaultStatistics()->GetSnapshot().connections) {
    if (info.metadata && info.metadata->src_port == port) ++n;
  }
  return n;
}

class DigThroughTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    dig_ = FindProgram({"/usr/bin/dig", "/bin/dig"});
    const std::string dnsmasq = FindProgram({"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"});
    if (dig_.empty()) GTEST_SKIP() << "dig is not installed (Debian package dnsutils)";
    if (dnsmasq.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    tunnel::road::testing::ResetTunnel();
    tunnel::road::DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
    for (int attempt = 0; attempt < 3 && !dnsmasq_; ++attempt) StartDnsmasq(dnsmasq);
    ASSERT_TRUE(dnsmasq_) << "dnsmasq did not answer: " << ReadFile(dir_.path() / "dnsmasq.err");
  }

  // Starts dnsmasq on a free port and keeps it once it answers (another
  // program may take the port before dnsmasq binds it). It answers only its
  // one name from the command line: no upstream, no hosts file, no
  // configuration file, bound to 127.0.0.1 alone.
  void StartDnsmasq(const std::string& program) {
    dns_port_ = FreeLoopbackPort();
    auto child = Child::Start(
        {program, "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
         "--bind-interfaces", "--port=" + std::to_string(dns_port_), "--address=/" + std::string(kName) + "/" + kAnswer,
         "--pid-file=" + (dir_.path() / "dnsmasq.pid").string(), "--log-facility=-"},
        dir_.path(), dir_.path() / "dnsmasq.out", dir_.path() / "dnsmasq.err");
    if (!child) return;
    bool answered = false;
    WaitUntil([&] { return child->Exited() || (answered = Dig(dns_port_, 0) == kAnswer); }, 15s);
    if (answered) dnsmasq_ = std::move(child);
  }

  void TearDown() override {
    if (acceptor_) acceptor_->Close();
    component::settings::Engine().SetUDPTimeout(60s);
    tunnel::road::testing::ResetTunnel();
  }

  // dig's short answer for the name from `server_port`, asked from
  // 127.0.0.1:`source_port` (0: any port); "" when none came.
  std::string Dig(std::uint16_t server_port, std::uint16_t source_port) {
    const fs::path out = dir_.path() / "dig.out", err = dir_.path() / "dig.err";
    auto child = Child::Start({dig_, "@127.0.0.1", "-p", std::to_string(server_port), "-b",
                               "127.0.0.1#" + std::to_string(source_port), "+short", "+tries=1", "+time=2", kName, "A"},
                              dir_.path(), out, err);
    if (!child || child->Wait(10s) != 0) return "";
    std::string answer = ReadFile(out);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.pop_back();
    return answer;
  }

  Acceptor& Accept() {
    tunnel::tunneltest::Options options;
    options.dst_ip = *netip::Addr::Parse("127.0.0.1");
    options.dst_port = dns_port_;
    auto a = Acceptor::Start(tunnel::road::Default(), options);
    if (!a.has_value()) throw std::runtime_error(a.error().Text());
    acceptor_ = *a;
    return *acceptor_;
  }

  TempDir dir_;
  std::string dig_;
  std::uint16_t dns_port_ = 0;
  std::unique_ptr<Child> dnsmasq_;
  std::shared_ptr<Acceptor> acceptor_;
};

TEST_F(DigThroughTunnel, AnswersAndAnIdleFlowEndsSoTheNextQueryMakesANewOne) {
  component::settings::Engine().SetUDPTimeout(2s);
  const std::uint16_t tunnel_port = Accept().UdpAddr().port();
  const std::uint16_t client_port = FreeLoopbackPort();
  const std::string key = netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), client_port).String();
  const auto from_client = [client_port](const TrackerInfo& info) {
    return info.metadata && info.metadata->src_port == client_port;
  };
  TrackerLog trackers;

  // Two queries from one client address within the idle time: one flow.
  EXPECT_EQ(Dig(tunnel_port, client_port), kAnswer);
  EXPECT_EQ(Dig(tunnel_port, client_port), kAnswer);
  EXPECT_EQ(LiveFrom(client_port), 1);
  EXPECT_TRUE(HasFlow(key));
  auto first = trackers.Find(from_client, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Info().chain, constant::Chain{"DIRECT"});

  // Idle: the flow ends, its entry and its tracker go.
  EXPECT_TRUE(WaitUntil([&] { return !HasFlow(key); }, 8s)) << "the idle flow stayed in the NAT table";
  EXPECT_TRUE(WaitLeft(*first, 8s)) << "the idle flow's tracker stayed in the manager";

  // The next query from the same address is a new flow, which ends after
  // the shorter idle time.
  component::settings::Engine().SetUDPTimeout(300ms);
  EXPECT_EQ(Dig(tunnel_port, client_port), kAnswer);
  auto second =
      trackers.Find([&](const TrackerInfo& info) { return from_client(info) && info.uuid != first->Info().uuid; }, 5s);
  ASSERT_TRUE(second) << "the query after the idle time made no new flow";
  EXPECT_TRUE(WaitUntil([&] { return !HasFlow(key); }, 3s));
  EXPECT_TRUE(WaitLeft(*second, 3s));
}

TEST_F(DigThroughTunnel, RejectSwallowsTheQuery) {
  tunnel::road::DefaultState().UpdateRules({Rule("MATCH", "", "REJECT")}, {}, {});
  const std::uint16_t tunnel_port = Accept().UdpAddr().port();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Dig(tunnel_port, 0), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);  // dig waited out its time
}

// Sends one A query for argv[2] to 127.0.0.1:argv[1] from a socket bound to
// the unspecified address and prints the answer's address.
constexpr const char* kWildcardClient = R"(
import socket, struct, sys
name = b''.join(bytes([len(l)]) + l.encode() for l in sys.argv[2].split('.')) + b'\0'
query = struct.pack('>6H', 0x4e56, 0x0100, 1, 0, 0, 0) + name + struct.pack('>2H', 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', 0))
s.settimeout(3)
s.sendto(query, ('127.0.0.1', int(sys.argv[1])))
print('.'.join(str(b) for b in s.recv(512)[-4:]))
)";

TEST_F(DigThroughTunnel, AlwaysFindingTheProcessNamesTheSender) {
  const std::string python = FindProgram({"/usr/bin/python3", "/bin/python3"});
  if (python.empty()) GTEST_SKIP() << "python3 is not installed (Debian package python3)";
  component::settings::Engine().SetFindProcessMode(component::process::FindProcessMode::kAlways);
  const std::uint16_t tunnel_port = Accept().UdpAddr().port();
  struct Case {
    std::string what;
    std::string program;
    std::function<std::string()> ask;
  };
  // dig sends from 127.0.0.1 itself; the Python socket is listed only under
  // 0.0.0.0, so only the wildcard fallback finds it.
  const Case cases[] = {
      {"dig", dig_, [&] { return Dig(tunnel_port, 0); }},
      {"a wildcard socket", python,
       [&] {
         const fs::path out = dir_.path() / "client.out";
         auto child = Child::Start({python, "-c", kWildcardClient, std::to_string(tunnel_port), kName}, dir_.path(),
                                   out, dir_.path() / "client.err");
         if (!child || child->Wait(10s) != 0) return std::string(ReadFile(dir_.path() / "client.err"));
         std::string answer = ReadFile(out);
         if (!answer.empty() && answer.back() == '\n') answer.pop_back();
         return answer;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrackerLog trackers;
    ASSERT_EQ(c.ask(), kAnswer);
    auto tracker = trackers.Find([](const TrackerInfo& info) { return info.metadata != nullptr; }, 5s);
    ASSERT_TRUE(tracker);
    const constant::Metadata& m = *tracker->Info().metadata;
    const fs::path path = fs::canonical(c.program);
    EXPECT_EQ(m.process_path, path.string());
    EXPECT_EQ(m.process, path.filename().string());
  }
}

}  // namespace
}  // namespace harlix::e2e
