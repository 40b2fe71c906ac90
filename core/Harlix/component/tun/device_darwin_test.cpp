/*
 * Checks the Darwin tun device without touching the host's network. A fake command runner stores
 * each command line the device issues, and one end of a local socket pair takes the place of the
 * utun socket, so tests compare exact commands and raw packet bytes. OpenDarwin receives both,
 * configures addresses and routes through the runner, and moves packets over the socket. The last
 * test runs real programs through the system runner instead.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Harlix/component/tun/device.h"

namespace harlix::component::tun {
namespace {

// Records every command and answers as told.
class FakeRunner final : public CommandRunner {
 public:
  Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    lines.push_back(line);
    // The line is recorded before this check, so a failing command still shows up in `lines`. The
    // emptiness test matters because find() with an empty string matches at 0 and would fail every
    // command.
    if (!fail_on.empty() && line.find(fail_on) != std::string::npos) return Fail(Error::New("exit status 1"));
    return std::string();
  }
  std::vector<std::string> lines;
  std::string fail_on;
};

Options DarwinOptions(bool auto_route) {
  Options o;
  o.name = "utun3";
  o.inet4_address = {*netip::Prefix::Parse("198.18.0.1/30")};
  o.inet6_address = {*netip::Prefix::Parse("fdfe:dcba:9876::1/126")};
  o.mtu = 9000;
  o.auto_route = auto_route;
  return o;
}

// `ours` goes to OpenDarwin and is not closed here; the destructor closes the peer alone. Tests
// declare the pair before the device, so the peer outlives it.
struct Pair {
  int ours = -1, theirs = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0], theirs = fds[1];
  }
  ~Pair() { ::close(theirs); }
};

TEST(DarwinDeviceTest, ConfiguresAddressesAndRoutesThenRemovesTheRoutes) {
  auto runner = std::make_shared<FakeRunner>();
  Pair pair;
  auto dev = OpenDarwin(DarwinOptions(true), pair.ours, runner);
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  EXPECT_EQ(runner->lines, (std::vector<std::string>{
                               "/sbin/ifconfig utun3 inet 198.18.0.1 198.18.0.1 netmask 255.255.255.252",
                               "/sbin/ifconfig utun3 inet6 fdfe:dcba:9876::1 prefixlen 126",
                               "/sbin/ifconfig utun3 mtu 9000 up",
                               "/sbin/route -n add -net 0.0.0.0/1 -interface utun3",
                               "/sbin/route -n add -net 128.0.0.0/1 -interface utun3",
                               "/sbin/route -n add -inet6 ::/1 -interface utun3",
                               "/sbin/route -n add -inet6 8000::/1 -interface utun3",
                           }));
  // Dropping the setup commands leaves just what Close() issues for the next comparison.
  runner->lines.clear();
  EXPECT_FALSE((*dev)->Close());
  EXPECT_EQ(runner->lines, (std::vector<std::string>{
                               "/sbin/route -n delete -net 0.0.0.0/1 -interface utun3",
                               "/sbin/route -n delete -net 128.0.0.0/1 -interface utun3",
                               "/sbin/route -n delete -inet6 ::/1 -interface utun3",
                               "/sbin/route -n delete -inet6 8000::/1 -interface utun3",
                           }));
}

TEST(DarwinDeviceTest, ConfiguredRoutesReplaceTheHalves) {
  auto runner = std::make_shared<FakeRunner>();
  Pair pair;
  auto o = DarwinOptions(true);
  o.inet6_address.clear();
  o.inet4_route_address = {*netip::Prefix::Parse("10.0.0.7/8")};
  auto dev = OpenDarwin(o, pair.ours, runner);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(runner->lines.back(), "/sbin/route -n add -net 10.0.0.0/8 -interface utun3");
  // One IPv4 address, the mtu and one route; without an IPv6 address no inet6 command is issued.
  EXPECT_EQ(runner->lines.size(), 3u);
}

// A failing command fails the open, and the routes added so far go again.
TEST(DarwinDeviceTest, FailedCommandFailsTheOpen) {
  auto runner = std::make_shared<FakeRunner>();
  // Matches the sixth command, after both IPv4 halves were added.
  runner->fail_on = "add -inet6 ::/1";
  Pair pair;
  auto dev = OpenDarwin(DarwinOptions(true), pair.ours, runner);
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().Text(), "/sbin/route: exit status 1");
  // The failed add, then two deletes: the route that failed is not deleted, and 8000::/1 is never
  // tried.
  const std::vector<std::string> tail(runner->lines.end() - 3, runner->lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"/sbin/route -n add -inet6 ::/1 -interface utun3",
                                            "/sbin/route -n delete -net 0.0.0.0/1 -interface utun3",
                                            "/sbin/route -n delete -net 128.0.0.0/1 -interface utun3"}));
}

// Packets carry the four-byte address-family header on the utun socket.
TEST(DarwinDeviceTest, PacketsCarryTheFamilyHeader) {
  auto runner = std::make_shared<FakeRunner>();
  Pair pair;
  auto dev = OpenDarwin(DarwinOptions(false), pair.ours, runner);
  ASSERT_TRUE(dev.has_value());
  // The high nibble of the first byte, 4 or 6, selects the family.
  const std::byte v4[] = {std::byte{0x45}, std::byte{1}}, v6[] = {std::byte{0x60}, std::byte{2}};
  ASSERT_FALSE((*dev)->Write(v4));
  ASSERT_FALSE((*dev)->Write(v6));
  unsigned char got[16];
  // Datagram sockets keep packet boundaries, so one recv yields one packet: 4 header bytes plus 2
  // of payload.
  ASSERT_EQ(::recv(pair.theirs, got, sizeof got, 0), 6);
  EXPECT_EQ(std::vector<int>(got, got + 6), (std::vector<int>{0, 0, 0, 2, 0x45, 1}));
  ASSERT_EQ(::recv(pair.theirs, got, sizeof got, 0), 6);
  // 30 is AF_INET6 on Darwin, in network byte order.
  EXPECT_EQ(std::vector<int>(got, got + 6), (std::vector<int>{0, 0, 0, 30, 0x60, 2}));
  const unsigned char in[] = {0, 0, 0, 2, 0x45, 9, 9};
  ASSERT_EQ(::send(pair.theirs, in, sizeof in, 0), 7);
  std::byte packet[64];
  auto n = (*dev)->Read(packet);
  ASSERT_TRUE(n.has_value());
  // 7 bytes sent less the 4-byte header.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(packet[0], std::byte{0x45});
}

// The real runner runs programs and reports a failing exit status.
TEST(CommandRunnerTest, RunsProgramsAndReportsTheirStatus) {
  auto runner = SystemCommandRunner();
  auto ok = runner->Run("/bin/echo", {"hello"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "hello\n");
  auto bad = runner->Run("/bin/false", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "/bin/false exited with status 1");
}

}  // namespace
}  // namespace harlix::component::tun
