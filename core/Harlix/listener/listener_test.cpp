/*
 * Runs the listener manager against real loopback sockets and reads the outcome from log lines,
 * GetPorts and attempts to bind the same ports. The manager's state is process-wide, so the
 * fixture fixes the address settings before each test and closes all port kinds, tunnels and named
 * listeners after it. Named listeners are tested with a fake that opens no socket.
 */
#include "Harlix/listener/listener.h"

#include <gtest/gtest.h>

#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/log/logtest/log_lines.h"

namespace harlix::listener {
namespace {

using log::logtest::LogLines;

// A port of 127.0.0.1 that was free for TCP and UDP a moment ago.
int FreePort() {
  // Binds TCP to port 0 so that the system picks a number, then tries UDP on that number and
  // starts over if it is taken. Both sockets are closed before the return, so the caller can bind
  // the port itself.
  for (;;) {
    auto l = common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
    const int port = (*l)->Addr().Port();
    (*l)->Close();
    if (auto u = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:" + std::to_string(port)))) {
      (*u)->Close();
      return port;
    }
  }
}

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    component::settings::Engine().SetAllowLan(false);
    component::settings::Engine().SetBindAddress("*");
  }
  void TearDown() override {
    StopListener();
    // An empty list wants no tunnel, so all close; the empty map with drop_old does the same for
    // named listeners below.
    PatchTunnel({}, nullptr);
    PatchInboundListeners({}, nullptr, true);
  }
};

TEST_F(Manager, KeepsAnUnchangedKindReplacesAChangedOneAndReportsPorts) {
  const int p1 = FreePort(), p2 = FreePort();
  LogLines lines;
  ReCreateMixed(p1, nullptr);
  EXPECT_EQ(lines.WaitFor("Mixed(http+socks) proxy listening at: "),
            "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(p1));
  EXPECT_EQ(GetPorts().mixed_port, p1);
  // The same port gives the same address, so the recreation returns before it logs and the count
  // stays at 1.
  ReCreateMixed(p1, nullptr);
  EXPECT_EQ(lines.Count("Mixed(http+socks) proxy listening at: "), 1) << "the running listener stayed";
  ReCreateMixed(p2, nullptr);
  EXPECT_EQ(GetPorts().mixed_port, p2);
  // The old port is free again, the new one taken.
  EXPECT_TRUE(common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:" + std::to_string(p1))));
  EXPECT_FALSE(common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:" + std::to_string(p2))));
  // Port 0 switches the kind off, which also frees p2 for the SOCKS kind below.
  ReCreateMixed(0, nullptr);
  EXPECT_EQ(GetPorts().mixed_port, 0);

  ReCreateHTTP(p1, nullptr);
  ReCreateSocks(p2, nullptr);
  const Ports ports = GetPorts();
  EXPECT_EQ(ports.ToJSON(), "{\"port\":" + std::to_string(p1) + ",\"socks-port\":" + std::to_string(p2) +
                                ",\"redir-port\":0,\"tproxy-port\":0,\"mixed-port\":0,\"ss-config\":\"\","
                                "\"vmess-config\":\"\"}");
  StopListener();
  // A default Ports has zero ports and empty texts, which is what remains once every kind is
  // closed.
  EXPECT_EQ(GetPorts().ToJSON(), Ports().ToJSON());
}

TEST_F(Manager, ABusyPortFailsOnlyItsKind) {
  // `busy` is held for TCP, `udp_busy` for UDP alone, and `other` stays free to show that one
  // kind's failure leaves another running.
  const int busy = FreePort(), udp_busy = FreePort(), other = FreePort();
  auto holder = common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:" + std::to_string(busy)));
  ASSERT_TRUE(holder);
  auto udp_holder = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:" + std::to_string(udp_busy)));
  ASSERT_TRUE(udp_holder);
  LogLines lines;
  ReCreateMixed(other, nullptr);
  ReCreateHTTP(busy, nullptr);
  EXPECT_NE(lines.WaitFor("Start HTTP server error: "), "");
  // The SOCKS kind needs its datagram part too: without it nothing runs.
  ReCreateSocks(udp_busy, nullptr);
  EXPECT_NE(lines.WaitFor("Start SOCKS server error: "), "");
  const Ports ports = GetPorts();
  EXPECT_EQ(ports.port, 0);
  EXPECT_EQ(ports.socks_port, 0);
  EXPECT_EQ(ports.mixed_port, other);
  // Binding succeeds only if the stream part, which is created before the datagram part fails, was
  // closed again.
  EXPECT_TRUE(common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:" + std::to_string(udp_busy))))
      << "the SOCKS stream part was closed again";
}

TEST_F(Manager, TunnelsArePatchedByIdentity) {
  const std::string a = "127.0.0.1:" + std::to_string(FreePort()), b = "127.0.0.1:" + std::to_string(FreePort());
  LogLines lines;
  // Two networks on the first entry and one on the second make three listeners, two of them TCP.
  // TCP and UDP share address `a` without conflict.
  PatchTunnel({{{"tcp", "udp"}, a, "127.0.0.1:53", ""}, {{"tcp"}, b, "example.com:80", "P"}}, nullptr);
  ASSERT_NE(lines.WaitFor("Tunnel(tcp/example.com:80) proxy P listening at: "), "");
  EXPECT_EQ(lines.Count("Tunnel(tcp/"), 2);
  EXPECT_EQ(lines.Count("Tunnel(udp/127.0.0.1:53) proxy  listening at: " + a), 1);
  // Unchanged entries run on; a changed target replaces its listener.
  PatchTunnel({{{"tcp", "udp"}, a, "127.0.0.1:53", ""}, {{"tcp"}, b, "example.com:81", "P"}}, nullptr);
  ASSERT_NE(lines.WaitFor("Tunnel(tcp/example.com:81)"), "");
  // Three starts from the first patch and one for the changed target; a restart of an unchanged
  // entry would raise the count.
  EXPECT_EQ(lines.Count("Tunnel("), 4);
  // No running key is wanted any more, so all three listeners close before the new target is
  // rejected.
  PatchTunnel({{{"tcp"}, a, "no-port", ""}}, nullptr);
  EXPECT_NE(lines.WaitFor("Start tunnel no-port error: invalid target address no-port"), "");
  EXPECT_TRUE(common::socket::TcpListener::Listen(*netip::AddrPort::Parse(b))) << "the removed tunnel was closed";
}

// A named listener whose settings are one text.
class FakeInbound final : public constant::InboundListener {
 public:
  struct Settings final : constant::InboundConfig {
    std::string name, text;
    // Compares only the text, as the manager has already matched the names. Settings of another
    // type give a null cast and count as different.
    bool Equal(const InboundConfig& other) const override {
      auto o = dynamic_cast<const Settings*>(&other);
      return o && o->text == text;
    }
    const std::string& Name() const override { return name; }
  };
  FakeInbound(std::string name, std::string text, bool fail = false) : fail_(fail) {
    config_.name = std::move(name);
    config_.text = std::move(text);
  }
  std::string Address() const override { return ""; }
  Error Close() override {
    closed = true;
    return {};
  }
  const constant::InboundConfig& Config() const override { return config_; }
  Error Listen(std::shared_ptr<constant::Tunnel>) override {
    // A failing fake never counts as listening, so its flag tells the two outcomes of Listen
    // apart.
    listening = !fail_;
    return fail_ ? Error::New("address already in use") : Error();
  }
  const std::string& Name() const override { return config_.name; }
  std::string RawAddress() const override { return ""; }

  bool listening = false, closed = false;

 private:
  Settings config_;
  bool fail_;
};

TEST_F(Manager, NamedListenersAreKeptReplacedOrDropped) {
  auto a = std::make_shared<FakeInbound>("a", "1"), b = std::make_shared<FakeInbound>("b", "1");
  PatchInboundListeners({{"a", a}, {"b", b}}, nullptr, true);
  EXPECT_TRUE(a->listening && b->listening);
  // `a_same` repeats the settings of `a` in a new object, so the checks can tell whether the
  // manager kept the old object or started the new one.
  auto a_same = std::make_shared<FakeInbound>("a", "1"), b_changed = std::make_shared<FakeInbound>("b", "2");
  auto c_fails = std::make_shared<FakeInbound>("c", "1", true);
  LogLines lines;
  PatchInboundListeners({{"a", a_same}, {"b", b_changed}, {"c", c_fails}}, nullptr, false);
  EXPECT_FALSE(a_same->listening) << "equal settings keep the running listener";
  EXPECT_FALSE(a->closed);
  EXPECT_TRUE(b->closed);
  EXPECT_TRUE(b_changed->listening);
  EXPECT_EQ(lines.WaitFor("Listener c listen err: "), "Listener c listen err: address already in use");
  // Passes the very object that is registered as "b": its settings equal themselves, so it is
  // neither closed nor started again, while "a" is missing from the map and is dropped.
  PatchInboundListeners({{"b", b_changed}}, nullptr, true);
  EXPECT_TRUE(a->closed) << "dropped with the drop-old flag";
  EXPECT_FALSE(b_changed->closed);
}

}  // namespace
}  // namespace harlix::listener
