/*
 * Checks the two context kinds: stream connections get distinct ids and are buffered once, and DNS
 * queries get distinct ids, a settable type and the parent's cancellation.
 */
#include <gtest/gtest.h>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/context/conn.h"
#include "Harlix/context/dns.h"
#include "Harlix/testing/testing.h"

namespace harlix::context {
namespace {

TEST(ConnContext, EachContextHasItsOwnIdAndABufferedConnection) {
  auto [a, b] = net::deadline::Pipe();
  auto md = std::make_shared<constant::Metadata>();
  auto first = NewConnContext(b, md);
  // Feeds the first context's buffered connection back in, sharing the same record, so only the id
  // may differ.
  auto second = NewConnContext(first->Conn(), md);
  EXPECT_NE(first->ID(), second->ID());
  EXPECT_EQ(first->Metadata(), md);
  EXPECT_EQ(first->Buffered()->Upstream(), b);
  EXPECT_EQ(second->Conn(), first->Conn()) << "an already buffered connection is not wrapped again";
}

TEST(DNSContext, TypeIsEmptyUntilTheHandlerSetsIt) {
  // An empty local type is enough, as NewDNSContext is a template that ignores the message.
  struct Query {};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto d = NewDNSContext(ctx, Query{});
  auto other = NewDNSContext(ctx, Query{});
  EXPECT_EQ(d.Type(), "");
  EXPECT_NE(d.ID(), other.ID());
  d.SetType(kDNSTypeFakeIP);
  EXPECT_EQ(d.Type(), "fakeip");
  cancel();
  EXPECT_TRUE(d.Context()->Done()) << "the parent's cancellation passes through";
}

}  // namespace
}  // namespace harlix::context
