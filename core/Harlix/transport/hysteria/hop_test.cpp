/*
 * Checks port list parsing and then hopping over real loopback sockets. The hop test opens three
 * server sockets, builds the port list from them and drives Hop by hand, looking after each hop at
 * which server port and client socket a write used. It also sends to the socket before the current
 * one to show that late packets still arrive, and ends by closing the connection under a waiting
 * reader.
 */
#include "Harlix/transport/hysteria/hop.h"

#include <gtest/gtest.h>

#include <set>

#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/hysteria/test_bytes.h"

namespace harlix::transport::hysteria {
namespace {

TEST(HysteriaPorts, Parse) {
  struct Case {
    const char* text;
    std::vector<std::uint16_t> ports;
    const char* error;
  };
  const Case cases[] = {
      {"443", {443}, ""},
      {"20000-20002", {20000, 20001, 20002}, ""},
      {"20002-20000", {20000, 20001, 20002}, ""},
      {"443,443", {443, 443}, ""},
      {"80,1000-1001,0", {80, 1000, 1001, 0}, ""},
      {"443-", {}, "invalid port range"},
      {"1-2-3", {}, "invalid port range"},
      {"abc", {}, "invalid port"},
      {"443, 444", {}, "invalid port"},
      {"", {}, "invalid port"},
      {"65536", {}, "invalid port"},
  };
  for (const auto& c : cases) {
    auto r = ParsePorts(c.text);
    // A case with error text must fail with exactly that text; the others must give the listed
    // ports in the same order, duplicates included.
    if (*c.error) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Text(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.ports) << c.text;
    }
  }
  // The full range covers the top end of the loop in ParsePorts: 0 to 65535 inclusive is 65536
  // ports.
  auto all = ParsePorts("0-65535");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 65536u);
}

// Opens loopback sockets and counts them.
class LoopbackDialer final : public PacketDialer {
 public:
  ContextPtr Ctx() override { return Context::Background(); }
  // Ignores the requested address and binds port 0, so the system picks a free port for each
  // socket. The counter lets the test compare sockets opened with hops made.
  Task<Result<net::NetPacketConnPtr>> ListenPacket(const net::SocketAddr&) override {
    auto s = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
    if (!s.has_value()) co_return Fail(s.error());
    ++opened;
    co_return net::NetPacketConnPtr(*s);
  }
  Task<Result<net::SocketAddr>> RemoteAddr(const std::string& address) override {
    auto ap = netip::AddrPort::Parse(address);
    if (!ap.has_value()) co_return Fail(ap.error());
    co_return net::SocketAddr("udp", *ap);
  }
  std::atomic<int> opened{0};
};

TEST(HysteriaHop, HopsAcrossPortsAndSockets) {
  // Three server sockets on consecutive-or-not ports: the list names them.
  std::vector<std::shared_ptr<common::socket::UdpConn>> servers;
  std::string ports;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(*common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0")));
    ports += (i ? "," : "") + std::to_string(servers.back()->LocalAddr().Port());
  }
  auto dialer = std::make_shared<LoopbackDialer>();
  const std::string server = "127.0.0.1:" + std::to_string(servers[0]->LocalAddr().Port());
  // The coroutine captures nothing and takes its arguments by value, so they live in its own frame
  // and do not depend on the lambda object.
  auto run = [](std::vector<std::shared_ptr<common::socket::UdpConn>> servers, std::string server, std::string ports,
                std::shared_ptr<LoopbackDialer> dialer) -> Task<void> {
    auto obfs = std::make_shared<XPlusObfuscator>(std::vector<std::byte>{std::byte{'k'}});
    // The one-hour interval keeps the hop task idle during the test, so the explicit Hop calls are
    // the only ones.
    auto made = co_await HopPacketConn::New(server, ports, std::chrono::hours(1), obfs, dialer);
    if (!made.has_value()) {
      ADD_FAILURE() << made.error().Text();
      co_return;
    }
    auto c = *made;
    EXPECT_EQ(c->HopAddr().Network(), "udp-hop");
    EXPECT_EQ(c->HopAddr().String(), server);

    // Finds the server socket a write went to; returns its index and the
    // client socket it came from.
    auto receive_one = [](std::vector<std::shared_ptr<common::socket::UdpConn>>& servers,
                          std::shared_ptr<HopPacketConn> c) -> Task<std::pair<int, net::SocketAddr>> {
      const auto payload = testing::Bytes("ping");
      co_await c->WriteTo(payload, net::SocketAddr());
      for (int i = 0; i < static_cast<int>(servers.size()); ++i) {
        // The port was drawn at random, so each server is tried in turn with a 100 ms limit. If
        // none has the packet, the result is -1 after about 300 ms.
        servers[i]->SetReadDeadline(RuntimeNow() + std::chrono::milliseconds(100));
        std::vector<std::byte> buf(2048);
        auto r = co_await servers[i]->ReadFrom(buf);
        if (r.has_value()) {
          EXPECT_EQ(r->first, 16u + payload.size());  // obfuscated
          co_return std::pair(i, r->second);
        }
      }
      co_return std::pair(-1, net::SocketAddr());
    };
    std::set<int> seen_ports;
    std::set<std::string> seen_sockets;
    net::SocketAddr previous;
    for (int hop = 0; hop < 12; ++hop) {
      auto [port, from] = co_await receive_one(servers, c);
      if (port < 0) {
        ADD_FAILURE() << "the write reached no server port";
        co_return;
      }
      seen_ports.insert(port);
      seen_sockets.insert(from.String());
      // No hop runs between the write and this check, so the sender the server saw must be the
      // current local socket.
      EXPECT_EQ(from, c->LocalAddr());
      if (hop > 0) {
        // A packet on the socket before the current one still arrives, and
        // is reported as coming from the hop address.
        std::vector<std::byte> wire(64);
        obfs->Obfuscate(testing::Bytes("late"), wire);
        // The 20 bytes are 16 of salt and 4 of "late"; the rest of the 64-byte buffer is unused.
        // Any server socket will do as sender, because the receivers do not check the source.
        co_await servers[0]->WriteTo(std::span(wire).first(20), previous);
        std::vector<std::byte> buf(64);
        auto r = co_await c->ReadFrom(buf);
        EXPECT_TRUE(r.has_value() && r->first == 4);
        if (r.has_value()) {
          EXPECT_EQ(r->second, c->HopAddr());
        }
      }
      // Must be stored before Hop, which turns this socket into the previous one that the next
      // round sends to.
      previous = from;
      co_await c->Hop();
    }
    // Thirteen draws over three ports all land on one with probability
    // 3^-12; every hop changes the socket.
    EXPECT_GE(seen_ports.size(), 2u);
    EXPECT_EQ(seen_sockets.size(), 12u);
    // New opens one socket and the twelve hops one each, which makes 13. The last is opened after
    // the final write, so only 12 were seen above.
    EXPECT_EQ(dialer->opened.load(), 13);

    // Close wakes a blocked reader with the closed-connection error.
    auto pending = harlix::testing::Start([](std::shared_ptr<HopPacketConn> c) -> Task<Error> {
      std::vector<std::byte> buf(64);
      auto r = co_await c->ReadFrom(buf);
      co_return r.has_value() ? Error() : r.error();
    }(c));
    // The reader has to be waiting before Close runs; otherwise the test would cover a read on a
    // closed connection instead of waking a blocked one.
    co_await harlix::testing::LetQueuedTasksRun();  // the read waits, on this worker
    c->Close();
    // The time limit turns a missed wakeup into a failed check instead of a hang.
    auto e = co_await pending->Recv(RuntimeNow() + std::chrono::seconds(2));
    EXPECT_TRUE(e.has_value() && e->Text() == "use of closed network connection");
    EXPECT_FALSE((co_await c->WriteTo(testing::Bytes("x"), net::SocketAddr())).has_value());
  };
  harlix::testing::RunTask(run(servers, server, ports, dialer));
  for (auto& s : servers) s->Close();
}

}  // namespace
}  // namespace harlix::transport::hysteria
