/*
 * Gives the network tests a private two-namespace setup, built once before the first test and torn
 * down after the last. Set-up moves the process into a fresh client namespace, joins it by a veth
 * pair to a named router namespace and starts the servers there. A step that finds the setup
 * unusable writes its reason to a shared string and returns, so tests can skip instead of fail.
 * Teardown also runs after such an early return and so copes with a half-built state.
 */
#include "tests/tun_netns/router.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;

std::string g_skip;
// Empty until the client namespace exists; TearDown and RouterShell take empty as no router
// namespace to act on.
std::string g_router_ns;
std::unique_ptr<TempDir> g_dir;
std::vector<std::unique_ptr<Child>> g_children;

// The redirection is a bash feature, hence bash by name; its exit status tells whether the connect
// succeeded. The timeout bounds an attempt that gets no reply.
bool TcpReachable(const std::string& ip, std::uint16_t port) {
  return Shell("timeout 2 bash -c 'exec 3<>/dev/tcp/" + ip + "/" + std::to_string(port) + "'");
}

class Namespaces : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip = "needs root to make network namespaces and TUN devices";
      return;
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      g_skip = "no /dev/net/tun";
      return;
    }
    for (const char* tool : {"nginx", "dnsmasq", "socat", "curl", "dig", "ping", "ip", "tshark"}) {
      if (!Shell(std::string("command -v ") + tool)) {
        g_skip = std::string(tool) + " is not installed";
        return;
      }
    }
    // The relay's splice into a socket whose peer has gone raises SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // This moves only the calling thread. Threads and child processes started later inherit the
    // new namespace, so anything that must live in it has to start after this point.
    if (::unshare(CLONE_NEWNET) != 0) {
      g_skip = "cannot make a network namespace (unshare failed)";
      return;
    }
    g_dir = std::make_unique<TempDir>();
    g_router_ns = "hxtunr" + std::to_string(::getpid());
    const std::string ns = "ip netns exec " + g_router_ns + " ";
    // The order matters: the router namespace must exist before the veth peer is placed in it, and
    // the client link needs its address and must be up before a default route through the router
    // is accepted. With nodad the IPv6 addresses are usable at once, without waiting for duplicate
    // detection.
    const std::string steps[] = {
        "ip link set lo up",
        "ip netns add " + g_router_ns,
        std::string("ip link add ") + kClientIf + " type veth peer name hxtun-r netns " + g_router_ns,
        std::string("ip addr add ") + kClientIp + "/24 dev " + kClientIf,
        std::string("ip link set ") + kClientIf + " up",
        std::string("ip route add default via ") + kRouterIp,
        std::string("ip addr add ") + kClientIp6 + "/64 dev " + kClientIf + " nodad",
        std::string("ip -6 route add default via ") + kRouterIp6,
        ns + "ip link set lo up",
        ns + "ip addr add " + kRouterIp + "/24 dev hxtun-r",
        ns + "ip addr add " + kRouterIp6 + "/64 dev hxtun-r nodad",
        ns + "ip link set hxtun-r up",
    };
    for (const auto& s : steps) {
      if (!Shell(s)) {
        g_skip = "namespace set-up step failed: " + s;
        return;
      }
    }
    const auto dir = g_dir->path();
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before nginx starts.
    std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                      << "pid " << (dir / "nginx.pid").string() << ";\n"
                                      << "error_log " << (dir / "nginx.err").string() << ";\n"
                                      << "events { worker_connections 1024; }\n"
                                      << "http { access_log off;\n"
                                      << "  server { listen " << kRouterIp << ":80; listen [" << kRouterIp6 << "]:80;\n"
                                      << "    location / { return 200 \"$remote_addr\\n\"; } } }\n";
    const std::vector<std::string> ip_ns = {"/usr/sbin/ip", "netns", "exec", g_router_ns};
    auto start = [&](std::vector<std::string> argv, const std::string& tag) {
      argv.insert(argv.begin(), ip_ns.begin(), ip_ns.end());
      auto c = Child::Start(argv, dir, dir / (tag + ".out"), dir / (tag + ".err"));
      if (c) g_children.push_back(std::move(c));
    };
    start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, "nginx");
    // Ignoring the host's configuration, resolvers and hosts file keeps the answers the same on
    // every machine.
    start({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
           std::string("--listen-address=") + kRouterIp, "--bind-interfaces", "--port=53",
           "--pid-file=" + (dir / "dnsmasq.pid").string(), std::string("--address=/nginx.test/") + kRouterIp},
          "dnsmasq");
    start({"socat", std::string("UDP4-RECVFROM:") + std::to_string(kUdpEchoPort) + ",bind=" + kRouterIp + ",fork",
           "PIPE"},
          "udpecho");
    for (std::uint16_t port : {kUdpWhoPort, kUdpOtherWhoPort}) {
      // SO_REUSEPORT lets a test send from the server's own port too.
      start(
          {"socat", std::string("UDP4-RECVFROM:") + std::to_string(port) + ",bind=" + kRouterIp + ",fork,so-reuseport",
           // socat reads ':' and ',' in an address as its own separators.
           "SYSTEM:echo -n $SOCAT_PEERADDR $SOCAT_PEERPORT"},
          "udpwho" + std::to_string(port));
    }
    start(
        // Blocks no larger than a pipe's atomic write: socat's echo through
        // its own pipe blocks for good on a larger write into a nearly full
        // pipe.
        {"socat", "-b", "4096",
         std::string("TCP4-LISTEN:") + std::to_string(kTcpEchoPort) + ",bind=" + kRouterIp + ",fork,reuseaddr", "PIPE"},
        "tcpecho");
    if (!WaitUntil([] { return TcpReachable(kRouterIp, 80); }, 15s)) {
      g_skip = "nginx did not start in the router namespace: " + ReadFile(dir / "nginx.err");
      return;
    }
    if (!WaitUntil([] { return TcpReachable(kRouterIp, kTcpEchoPort); }, 15s)) {
      g_skip = "the TCP echo did not start in the router namespace";
      return;
    }
    // The engine's threads start here, inside the client namespace.
    Runtime::Default();
  }

  void TearDown() override {
    // The children go first: a namespace outlives its deleted name while processes still run in
    // it, and their files lie in the directory removed last.
    g_children.clear();
    if (!g_router_ns.empty()) Shell("ip netns del " + g_router_ns);
    g_dir.reset();
  }
};

// Registered during static initialisation, before the tests run; gtest owns the object and deletes
// it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespaces);

}  // namespace

const std::string& NamespaceSkipReason() { return g_skip; }
const std::string& RouterDir() {
  static const std::string empty;
  return g_dir ? g_dir->path().native() : empty;
}
// The redirection binds to the last command only, so in "a; b" the output of a still shows.
bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
// The single quotes leave pipes and variables to the inner sh, so a whole pipeline runs in the
// router namespace; cmd itself must not contain a single quote.
bool RouterShell(const std::string& cmd) {
  return !g_router_ns.empty() && Shell("ip netns exec " + g_router_ns + " sh -c '" + cmd + "'");
}

}  // namespace harlix::e2e
