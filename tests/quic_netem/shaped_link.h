// The shaped link of the congestion tests: two network namespaces joined by
// a veth pair (server 10.77.0.1, client 10.77.0.2), a 20 Mbit/s token bucket
// at the client's end, 1 % random loss each way in the server's namespace,
// and a socket wrapper that sends 50 ms late (the kernel here has no
// delaying qdisc). Needs root, tc and iptables; g_skip says why not.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/quic/quic_testing.h"

namespace harlix::netem {

using namespace std::chrono_literals;

inline constexpr double kBottleneckMbit = 20;
inline constexpr auto kRun = 12s;    // how long the client writes
inline constexpr auto kWarmup = 3s;  // not counted: slow start and the first probes
inline constexpr Duration kRoundTrip = 50ms;

inline std::string g_skip;  // why the test cannot run, empty when it can
inline std::string g_server_ns, g_client_ns;

inline bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs `make` with the calling thread inside the named namespace, then moves
// the thread back.
template <typename F>
auto InNamespace(const std::string& ns, F make) -> decltype(make()) {
  int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int other = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  decltype(make()) out{};
  if (self >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0) {
    out = make();
    if (::setns(self, CLONE_NEWNET) != 0) std::abort();  // the thread must not stay behind
  }
  if (self >= 0) ::close(self);
  if (other >= 0) ::close(other);
  return out;
}

class ShapedLink : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip = "needs root to make network namespaces";
      return;
    }
    if (!Shell("command -v tc") || !Shell("command -v iptables")) {
      g_skip = "tc (iproute2) or iptables is not installed";
      return;
    }
    const std::string pid = std::to_string(::getpid());
    g_server_ns = "nvqs" + pid;
    g_client_ns = "nvqc" + pid;
    const std::string s = "ip -n " + g_server_ns + " ", c = "ip -n " + g_client_ns + " ";
    const std::string in = "ip netns exec " + g_server_ns + " iptables -A ";
    const std::string drop = " -p udp -m statistic --mode random --probability 0.01 -j DROP";
    const std::string steps[] = {
        "ip netns add " + g_server_ns,
        "ip netns add " + g_client_ns,
        s + "link add va type veth peer name vb netns " + g_client_ns,
        s + "addr add 10.77.0.1/24 dev va",
        c + "addr add 10.77.0.2/24 dev vb",
        s + "link set va up",
        c + "link set vb up",
        "ip netns exec " + g_client_ns + " tc qdisc add dev vb root tbf rate 20mbit burst 3000 limit 250kb",
        in + "INPUT" + drop,
        in + "OUTPUT" + drop,
    };
    for (const auto& step : steps) {
      if (!Shell(step)) {
        g_skip = "namespace set-up step failed: " + step;
        return;
      }
    }
  }
  void TearDown() override {
    if (!g_server_ns.empty()) Shell("ip netns del " + g_server_ns);
    if (!g_client_ns.empty()) Shell("ip netns del " + g_client_ns);
  }
};

inline const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ShapedLink);

// The socket wrapper that sends late (shared with the loopback QUIC tests).
using transport::quic::testing::DelayedSocket;

// A UDP socket opened inside the named namespace.
inline std::shared_ptr<common::socket::UdpConn> UdpIn(const std::string& ns, netip::Addr at, std::uint16_t port) {
  return InNamespace(ns, [&]() -> std::shared_ptr<common::socket::UdpConn> {
    auto u = common::socket::ListenUdp(netip::AddrPort(at, port));
    return u ? *u : nullptr;
  });
}

}  // namespace harlix::netem
