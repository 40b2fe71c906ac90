// A client inside the test's own network namespace connects to addresses
// that do not exist; iptables sends its connections to our redirect and
// transparent-proxy ports, and the tunnel gets the destination the client
// asked for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/keepalive/keepalive.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/listener/redir/redir.h"
#include "Harlix/listener/tproxy/tproxy.h"
#include "Harlix/listener/tunnel/tunnel.h"
#include "Harlix/testing/testing.h"
#include "tests/listener_netns/netns.h"

namespace harlix::e2e {

// Set before the first test runs and only read after that. Any non-empty text makes the tests here
// skip and shows up as their skip message.
std::string g_skip;

// True only for exit status 0, so a shell that could not be started counts as a failure too. The
// redirection binds to the last command of `cmd`, so pass one simple command per call.
bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

namespace {

using namespace std::chrono_literals;

// Fixed rather than picked by the kernel, because the iptables rules name these ports before any
// listener exists.
constexpr std::uint16_t kRedirPort = 7892;
constexpr std::uint16_t kTProxyPort = 7893;

class Namespace : public ::testing::Environment {
 public:
  // Failures are stored in g_skip instead of being asserted, so a machine without root or iptables
  // skips the tests rather than failing them. There is no TearDown: addresses, routes and rules
  // belong to the namespace and go away with it.
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip = "needs root to make a network namespace";
      return;
    }
    if (!Shell("command -v iptables")) {
      g_skip = "iptables is not installed (Debian package iptables)";
      return;
    }
    // unshare moves just the calling thread. Threads and child processes started later inherit the
    // new namespace, so this has to come before the runtime starts its workers; sockets of threads
    // already running would stay outside, where none of the rules apply.
    if (::unshare(CLONE_NEWNET) != 0) {
      g_skip = "cannot make a network namespace (unshare failed)";
      return;
    }
    const std::string steps[] = {
        "ip link set lo up",
        "ip route add 203.0.113.0/24 dev lo",
        "iptables -t nat -A OUTPUT -p tcp -d 203.0.113.7 --dport 443 -j REDIRECT --to-ports " +
            std::to_string(kRedirPort),
        // Locally made packets pass PREROUTING once they are routed over lo.
        "ip rule add fwmark 1 lookup 100",
        "ip route add local 0.0.0.0/0 dev lo table 100",
        "iptables -t mangle -A OUTPUT -p tcp -d 203.0.113.8 --dport 80 -j MARK --set-mark 1",
        "iptables -t mangle -A PREROUTING -p tcp -d 203.0.113.8 --dport 80 -j TPROXY --on-ip 127.0.0.1 --on-port " +
            std::to_string(kTProxyPort) + " --tproxy-mark 1",
        "iptables -t mangle -A OUTPUT -p udp -d 203.0.113.9 --dport 53 -j MARK --set-mark 1",
        "iptables -t mangle -A PREROUTING -p udp -d 203.0.113.9 --dport 53 -j TPROXY --on-ip 127.0.0.1 --on-port " +
            std::to_string(kTProxyPort) + " --tproxy-mark 1",
    };
    // Order matters, as later steps build on earlier ones; the first failure ends the set-up and
    // names the step.
    for (const auto& s : steps) {
      if (!Shell(s)) {
        g_skip = "namespace set-up step failed: " + s;
        return;
      }
    }
    // The engine's threads start here, inside the namespace.
    Runtime::Default();
  }
};

// The variable exists for its initializer, which registers the environment before main; gtest owns
// the object and runs its SetUp ahead of the first test.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespace);

// Records each connection and what its client sent first; with
// `read_to_end` it then reads until the connection fails and records that.
class RecordingTunnel final : public constant::Tunnel {
 public:
  explicit RecordingTunnel(bool read_to_end = false) : read_to_end_(read_to_end) {}

  // Runs on the runtime's threads while the test thread polls Wait or WaitEnd, so the results are
  // shared under mu_. A single read of up to 16 bytes fills first_, which is enough for the short
  // texts the tests send.
  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr metadata) override {
    std::array<std::byte, 16> buf{};
    auto n = co_await conn->Read(buf);
    {
      // The inner scope releases the mutex before the next co_await. Held across it, the lock
      // would block the polling test and might be released on another thread.
      std::lock_guard lk(mu_);
      metadata_ = metadata;
      first_ = n ? std::string(reinterpret_cast<const char*>(buf.data()), *n) : "";
    }
    while (read_to_end_ && n) n = co_await conn->Read(buf);
    std::lock_guard lk(mu_);
    // With read_to_end_ the loop above stops only on an error, so end_ is then set here; without
    // it, end_ is set only if the first read failed.
    if (!n) end_ = n.error();
    conn->Close();
  }
  // The error that ended the connection, once it came (nil after `limit`).
  Error WaitEnd(std::chrono::milliseconds limit) {
    // Counts the sleeps, not the clock, so the real wait can run slightly over `limit`.
    for (auto t = 0ms; t < limit; t += 10ms) {
      {
        std::lock_guard lk(mu_);
        if (end_) return end_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
  // There is no table to return a reference to, so a listener that asked for one would end the
  // test process.
  constant::NatTable& NatTable() override { std::abort(); }

  // The record and the first bytes, once a connection came (null after 5 s).
  std::pair<constant::MetadataPtr, std::string> Wait() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu_);
        // metadata_ doubles as the arrival flag. It is stored together with first_ under one lock,
        // so a non-null record means the text is there as well.
        if (metadata_) return {metadata_, first_};
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

 private:
  const bool read_to_end_;
  std::mutex mu_;
  constant::MetadataPtr metadata_;
  std::string first_;
  Error end_;
};

// Connects to `ip`:`port` and sends `text`; the socket stays open until
// the returned descriptor is closed.
int ConnectAndSend(const char* ip, std::uint16_t port, std::string_view text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  // Blocks until the handshake is done, which the kernel completes from the listen backlog. A
  // failure returns -1 with nothing left to close.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  return fd;
}

TEST(PacketFilter, RedirectedConnectionKeepsItsOriginalDestination) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto l = listener::redir::Listener::New("127.0.0.1:" + std::to_string(kRedirPort), tunnel);
  ASSERT_TRUE(l) << l.error().Text();
  const int fd = ConnectAndSend("203.0.113.7", 443, "redirected");
  ASSERT_GE(fd, 0);
  auto [m, first] = tunnel->Wait();
  ::close(fd);
  // Wait gives null after its timeout; stopping here keeps the checks below from dereferencing it.
  ASSERT_TRUE(m);
  EXPECT_EQ(first, "redirected");
  EXPECT_EQ(m->dst_ip.String(), "203.0.113.7");
  EXPECT_EQ(m->dst_port, 443);
  EXPECT_EQ(m->type, constant::Type::kREDIR);
  EXPECT_EQ(m->in_name, "DEFAULT-REDIR");
  // The listener's own port, not the 443 the client asked for.
  EXPECT_EQ(m->in_port, kRedirPort);
  (*l)->Close();
}

TEST(PacketFilter, TransparentProxyConnectionArrivesOnItsOriginalDestination) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto l = listener::tproxy::Listener::New("127.0.0.1:" + std::to_string(kTProxyPort), tunnel);
  ASSERT_TRUE(l) << l.error().Text();
  const int fd = ConnectAndSend("203.0.113.8", 80, "transparent");
  ASSERT_GE(fd, 0);
  auto [m, first] = tunnel->Wait();
  ::close(fd);
  ASSERT_TRUE(m);
  EXPECT_EQ(first, "transparent");
  EXPECT_EQ(m->dst_ip.String(), "203.0.113.8");
  EXPECT_EQ(m->dst_port, 80);
  EXPECT_EQ(m->type, constant::Type::kTPROXY);
  EXPECT_EQ(m->in_name, "DEFAULT-TPROXY");
  (*l)->Close();
}

// Answers every datagram with "re:" and its payload, sent back from the
// destination the client wrote to, and records the datagram's record.
class EchoingUDPTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr) override {
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override {
    {
      std::lock_guard lk(mu_);
      // Recorded before the echo is started, so a client that has its reply can rely on the record
      // being there. It is a copy, since `metadata` is moved into the task next.
      metadata_.push_back(metadata);
    }
    harlix::testing::Spawn(Echo(std::move(packet), std::move(metadata)), "echo");
  }
  constant::NatTable& NatTable() override { std::abort(); }
  std::vector<constant::MetadataPtr> Records() {
    std::lock_guard lk(mu_);
    return metadata_;
  }

 private:
  // Takes both arguments by value, so the coroutine keeps them alive after HandleUDPPacket has
  // returned.
  static Task<void> Echo(constant::UDPPacketPtr packet, constant::MetadataPtr m) {
    const auto in = packet->Data();
    // Room for "re:" plus the payload: "first" gives 3 + 5 = 8 bytes. The payload is copied out
    // before Drop gives the packet up.
    std::vector<std::byte> reply(3 + in.size());
    std::memcpy(reply.data(), "re:", 3);
    std::memcpy(reply.data() + 3, in.data(), in.size());
    packet->Drop();
    co_await packet->WriteBack(reply, net::SocketAddr("udp", netip::AddrPort(m->dst_ip, m->dst_port)));
  }
  std::mutex mu_;
  std::vector<constant::MetadataPtr> metadata_;
};

TEST(PacketFilter, TransparentProxyDatagramsAreAnsweredFromTheirOriginalDestination) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  auto tunnel = std::make_shared<EchoingUDPTunnel>();
  auto u = listener::tproxy::UDPListener::New("127.0.0.1:" + std::to_string(kTProxyPort), tunnel);
  ASSERT_TRUE(u) << u.error().Text();
  // Left unconnected, so a reply from a wrong address is still received and fails the address
  // check instead of looking like a lost datagram.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A missing reply makes recvfrom fail after 2 s rather than hang the test.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "203.0.113.9", &to.sin_addr);
  // One exchange at a time on the same socket, so the records come in sending order and number two
  // once the loop is done.
  for (const std::string text : {"first", "second"}) {
    ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0) << "no reply to " << text;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "re:" + text);
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    EXPECT_EQ(std::string(ip), "203.0.113.9") << "the reply must come from the address the client wrote to";
    EXPECT_EQ(ntohs(from.sin_port), 53);
  }
  ::close(fd);
  const auto records = tunnel->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->dst_ip.String(), "203.0.113.9");
  EXPECT_EQ(records[0]->dst_port, 53);
  EXPECT_EQ(records[0]->network, constant::NetWork::kUDP);
  EXPECT_EQ(records[0]->type, constant::Type::kTPROXY);
  EXPECT_EQ(records[0]->in_name, "DEFAULT-TPROXY");
  EXPECT_EQ(records[0]->in_port, kTProxyPort);
  (*u)->Close();
  (*u)->WaitBlocking();
}

TEST(PacketFilter, PeerThatVanishesSilentlyIsReclaimedByKeepAlive) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  namespace keepalive = component::keepalive;
  // These settings are process-wide, so the old values are kept and put back before the final
  // checks.
  const auto idle = keepalive::KeepAliveIdle(), interval = keepalive::KeepAliveInterval();
  component::settings::Engine().SetKeepAliveIdle(1s);
  component::settings::Engine().SetKeepAliveInterval(1s);
  ASSERT_TRUE(Shell("sysctl -w net.ipv4.tcp_keepalive_probes=2"));
  auto tunnel = std::make_shared<RecordingTunnel>(true);
  // The target address is never dialled: RecordingTunnel only reads from the client's side.
  auto l = listener::tunnel::Listener::New("127.0.0.1:0", "192.0.2.1:80", "", tunnel);
  ASSERT_TRUE(l) << l.error().Text();
  const auto at = *netip::AddrPort::Parse((*l)->Address());
  const int fd = ConnectAndSend("127.0.0.1", at.port(), "hello");
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  // Cutting the path before the first bytes arrived would test a broken start. After this the
  // connection is idle, which is the state keep-alive probes.
  ASSERT_TRUE(tunnel->Wait().first);
  // From now on nothing reaches the client: no FIN, no RST, no answer.
  const std::string rule = "INPUT -p tcp -d 127.0.0.1 --dport " + std::to_string(ntohs(local.sin_port)) + " -j DROP";
  ASSERT_TRUE(Shell("iptables -A " + rule));
  const auto start = std::chrono::steady_clock::now();
  const Error end = tunnel->WaitEnd(15s);
  const auto took = std::chrono::steady_clock::now() - start;
  // Removed ahead of the assertions, so a failed check leaves no DROP rule for later tests.
  Shell("iptables -D " + rule);
  ::close(fd);
  component::settings::Engine().SetKeepAliveIdle(idle);
  component::settings::Engine().SetKeepAliveInterval(interval);
  ASSERT_TRUE(end) << "the connection to the vanished client was never ended";
  EXPECT_TRUE(end.IsTimeout() || end.Is(ErrorKind::kReset) || end.Is(ErrorKind::kOther)) << end.Text();
  // About 3 s is expected: 1 s idle, then two unanswered probes 1 s apart. The bound leaves slack
  // for a slow machine, yet is far below the system's default idle time of two hours.
  EXPECT_LT(took, 10s);
  (*l)->Close();
}

}  // namespace
}  // namespace harlix::e2e
