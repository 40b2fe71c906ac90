#include "Harlix/dns/client.h"

#include <gtest/gtest.h>

#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"

namespace harlix::dns {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;

TEST(Client, LeavesASilentUpstreamWhenTheContextEnds) {
  // Receives the queries and never answers.
  auto silent = *common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
  for (const char* net : {"", "tcp"}) {
    SCOPED_TRACE(net);
    auto c = newClient(silent->LocalAddr().AddrPort().String(), nullptr, net, {}, nullptr, "");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
    const auto start = Clock::now();
    auto answer = RunTask(c->ExchangeContext(ctx, std::make_shared<Msg>(Msg::Query("x.org", type::kA))));
    ASSERT_FALSE(answer);
    // UDP waits for the context; TCP finds nobody listening at once.
    if (*net == '\0') {
      EXPECT_EQ(answer.error().Text(), "context deadline exceeded");
    }
    EXPECT_LT(Clock::now() - start, 1s);
  }
  silent->Close();
}

}  // namespace
}  // namespace harlix::dns
