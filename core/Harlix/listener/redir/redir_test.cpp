/*
 * Checks the NAT-lookup record byte by byte through a fake ioctl, then the listener over a
 * loopback connection. The first test needs no packet filter, since LookupPf takes the ioctl as a
 * parameter. The second dials the listener directly, with no redirect in between, and expects the
 * connection to end without data.
 */
#include "Harlix/listener/redir/redir.h"

#include <gtest/gtest.h>

#include "Harlix/common/socket/tcp.h"
#include "Harlix/listener/redir/original_dst.h"
#include "Harlix/testing/testing.h"

namespace harlix::listener::redir {
namespace {

net::SocketAddr Tcp(std::string_view s) { return net::SocketAddr("tcp", *netip::AddrPort::Parse(s)); }

TEST(PfNatLook, RecordCarriesBothEndsAndTheAnswerIsReadFromItsOffsets) {
  unsigned long asked = 0;
  PfNatLook sent{};
  PfIoctl fake = [&](unsigned long request, PfNatLook& r) {
    asked = request;
    // Copied before the answer is written in, so `sent` holds the request alone.
    sent = r;
    r[48] = 203, r[49] = 0, r[50] = 113, r[51] = 7, r[76] = 0x01, r[77] = 0xbb;
    return Error();
  };
  auto got = LookupPf(Tcp("192.168.1.20:50000"), Tcp("127.0.0.1:7892"), fake);
  ASSERT_TRUE(got);
  EXPECT_EQ(asked, 0xC0544417ul);
  EXPECT_EQ(transport::socks5::AddrString(*got), "203.0.113.7:443");
  const PfNatLook want_prefix = [] {
    PfNatLook r{};
    r[0] = 192, r[1] = 168, r[2] = 1, r[3] = 20;
    r[16] = 127, r[19] = 1;
    r[64] = 0xc3, r[65] = 0x50;  // 50000
    r[68] = 0x1e, r[69] = 0xd4;  // 7892
    r[80] = 2, r[81] = 6, r[83] = 2;
    return r;
  }();
  EXPECT_EQ(sent, want_prefix);
  // A dual-stack socket reports an IPv4 client as mapped: 16 bytes.
  const PfNatLook mapped =
      PfNatLookRequest(*netip::AddrPort::Parse("[::ffff:10.0.0.1]:1"), *netip::AddrPort::Parse("[::ffff:10.0.0.2]:2"));
  // The mapped form has 0xff in bytes 10 and 11 and the IPv4 address in bytes 12 to 15. The second
  // address starts at offset 16, so its last byte lands at 31.
  EXPECT_EQ(mapped[10], 0xff);
  EXPECT_EQ(mapped[12], 10);
  EXPECT_EQ(mapped[31], 2);

  PfIoctl refused = [](unsigned long, PfNatLook&) { return Error::FromErrno(ENOENT); };
  // The ioctl's error becomes the result, and the record is not decoded.
  EXPECT_FALSE(LookupPf(Tcp("1.1.1.1:1"), Tcp("2.2.2.2:2"), refused));
}

TEST(RedirListener, ConnectionThatWasNotRedirectedIsClosedUnanswered) {
  // Port 0 lets the system pick a free port, which Address() then reports. The tunnel can be null
  // because HandleRedir returns before using it when the lookup fails.
  auto l = Listener::New("127.0.0.1:0", nullptr);
  ASSERT_TRUE(l) << l.error().Text();
  auto conn =
      testing::RunTask(common::socket::DialTcp(Context::Background(), *netip::AddrPort::Parse((*l)->Address())));
  ASSERT_TRUE(conn);
  std::array<std::byte, 8> buf{};
  (*conn)->SetReadDeadline(Clock::now() + std::chrono::seconds(3));
  auto n = testing::RunTask((*conn)->Read(buf));
  ASSERT_FALSE(n);
  // A reset counts as closed too; a read that ran into the three-second deadline would fail here.
  EXPECT_TRUE(n.error().Is(ErrorKind::kEOF) || n.error().Is(ErrorKind::kReset)) << n.error().Text();
  (*conn)->Close();
}

}  // namespace
}  // namespace harlix::listener::redir
