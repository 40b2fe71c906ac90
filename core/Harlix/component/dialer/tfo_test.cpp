// The fast-open connection seen from another thread while its first write
// makes the real connection.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::dialer {
namespace {

using harlix::testing::RunTask;

// A copier looks beneath the connection from its own thread; it must see
// either nothing or the finished real connection, never a half-written one.
TEST(FastOpen, UpstreamReadDuringTheFirstWrite) {
  auto listener = *common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
  const std::uint16_t port = listener->Addr().Port();
  auto conn = RunTask(DialContext(Context::Background(), "tcp", listener->Addr().String(), {WithTFO(true)}));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto& decorator = dynamic_cast<net::ConnDecorator&>(**conn);

  std::atomic<bool> stop{false};
  std::uint16_t seen_port = 0;
  std::thread copier([&] {
    while (!stop.load()) {
      if (const net::NetConnPtr& up = decorator.Upstream()) {
        seen_port = up->RemoteAddr().Port();
        return;
      }
    }
  });
  const std::string hello = "hello";
  auto n = RunTask((*conn)->Write(std::as_bytes(std::span(hello))));
  // The copier gives up only if the write failed and it will never see one.
  if (!n) stop.store(true);
  copier.join();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(seen_port, port);
  (*conn)->Close();
}

}  // namespace
}  // namespace harlix::component::dialer
