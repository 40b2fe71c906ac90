#include "Harlix/common/socket/udp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "Harlix/common/socket/socket_testing.h"
#include "Harlix/testing/testing.h"

namespace harlix::common::socket {
namespace {

using namespace std::chrono_literals;

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::shared_ptr<UdpConn> Listen(const char* at) {
  auto c = ListenUdp(*netip::AddrPort::Parse(at));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

TEST(UdpConn, DatagramsGoBothWaysWithTheirSenders) {
  struct Case {
    const char* a;          // bind address of the first socket
    const char* b;          // bind address of the second
    const char* b_seen_as;  // the address the first socket sends to
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1"},
      {"[::1]:0", "[::1]:0", "::1"},
      // A socket on the IPv6 unspecified address also serves IPv4 peers.
      {"127.0.0.1:0", "[::]:0", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " -> " + c.b);
    testing::RunTask([](const Case& c) -> Task<void> {
      auto a = Listen(c.a), b = Listen(c.b);
      if (!a || !b) co_return;
      a->SetDeadline(Clock::now() + 5s);
      b->SetDeadline(Clock::now() + 5s);
      net::SocketAddr b_addr("udp", netip::AddrPort(*netip::Addr::Parse(c.b_seen_as), b->LocalAddr().Port()));
      auto w = co_await a->WriteTo(Bytes("ping"), b_addr);
      EXPECT_EQ(w.value_or(0), 4u);

      std::byte buf[64];
      auto r = co_await b->ReadFrom(buf);
      EXPECT_TRUE(r.has_value());
      if (!r) co_return;
      EXPECT_EQ(Text(std::span(buf, r->first)), "ping");
      EXPECT_EQ(r->second.AddrPort().addr().Unmap(), a->LocalAddr().AddrPort().addr());
      EXPECT_EQ(r->second.Port(), a->LocalAddr().Port());

      // The reply goes to the address the datagram came from; a datagram
      // longer than the buffer is cut to fit.
      co_await b->WriteTo(Bytes("pong-and-more"), r->second);
      std::byte small[4];
      auto back = co_await a->ReadFrom(small);
      EXPECT_EQ(back.has_value() ? Text(std::span(small, back->first)) : back.error().Text(), "pong");
    }(c));
  }
}

TEST(UdpConn, ReadDeadlineAndClose) {
  testing::RunTask([]() -> Task<void> {
    auto a = Listen("127.0.0.1:0");
    if (!a) co_return;
    std::byte buf[16];
    auto start = Clock::now();
    a->SetReadDeadline(start + 100ms);
    ExpectError(co_await a->ReadFrom(buf), errors::Timeout());
    EXPECT_GE(Clock::now() - start, 90ms);
    // Still past: fails at once until moved.
    ExpectError(co_await a->ReadFrom(buf), errors::Timeout());

    a->SetReadDeadline(kNoDeadline);
    Background read([](std::shared_ptr<UdpConn> a) -> Task<Result<size_t>> {
      std::byte b[16];
      auto r = co_await a->ReadFrom(b);
      if (!r) co_return Fail(r.error());
      co_return r->first;
    }(a));
    co_await harlix::testing::LetQueuedTasksRun();  // the read waits
    EXPECT_TRUE(a->Close().IsNil());
    ExpectError(co_await read.Wait(), errors::Closed());
    net::SocketAddr self = a->LocalAddr();
    ExpectError(co_await a->WriteTo(Bytes("x"), self), errors::Closed());
  }());
}

// Sockets that share their port each serve on their own worker; the check
// before sharing refuses a port that any socket holds already.
TEST(UdpConn, SharedPortSocketsServeOnTheirWorkersAndAHeldPortIsRefused) {
  auto first = ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"), {.reuse_port = true, .worker = 0});
  ASSERT_TRUE(first.has_value());
  const netip::AddrPort at = (*first)->LocalAddr().AddrPort();
  auto second = ListenUdp(at, {.reuse_port = true, .worker = 1});
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ((*first)->Worker(), 0);
  EXPECT_EQ((*second)->Worker(), 1);
  EXPECT_FALSE(ListenUdp(at).has_value()) << "a socket that does not share took a shared port";
  EXPECT_TRUE(CheckAddressFree(at, SOCK_DGRAM)) << "a shared port counted as free";
  (*first)->Close();
  (*second)->Close();
  EXPECT_FALSE(CheckAddressFree(at, SOCK_DGRAM)) << "a closed port counted as held";
}

}  // namespace
}  // namespace harlix::common::socket
