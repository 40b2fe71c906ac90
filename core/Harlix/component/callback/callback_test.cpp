/*
 * Checks the write and close decorators over an in-memory pipe. ChainConn turns a pipe end into an
 * outbound connection with a fixed chain and destination, and counts the closes that reach it. The
 * tests drive the decorator and then compare what the callback and the inner connection saw.
 */
#include "Harlix/component/callback/callback.h"

#include <gtest/gtest.h>

#include <vector>

#include "Harlix/common/net/buffer_io.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::callback {
namespace {

using harlix::testing::RunTask;

// An outbound connection over a pipe end, with a chain.
class ChainConn : public net::BasicPassThroughConn<constant::Conn, net::NetConn> {
 public:
  using BasicPassThroughConn::BasicPassThroughConn;
  const constant::Chain& Chains() const override { return chain_; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  std::string RemoteDestination() const override { return "example.org"; }
  // The inner connection is a plain NetConn, so buffers go through the free functions of net.
  Task<Error> ReadBuffer(common::pool::Buffer& b) override { return net::ReadBuffer(*inner_, b); }
  Task<Error> WriteBuffer(common::pool::Buffer b) override {
    Error e = co_await net::WriteBuffer(*inner_, b);
    co_return e;
  }
  // Lets the close test tell closes of the inner connection from runs of the callback.
  int closes = 0;
  Error Close() override {
    ++closes;
    return inner_->Close();
  }

 private:
  constant::Chain chain_{"proxy", "group"};
};

TEST(FirstWriteCallBackConn, ReportsOnlyTheFirstWritesResultAndKeepsTheChain) {
  auto [a, b] = net::deadline::Pipe();
  b->Close();  // writes on a fail: the first failure is what is reported
  std::vector<Error> seen;
  auto conn = NewFirstWriteCallBackConn(std::make_shared<ChainConn>(a), [&](Error e) { seen.push_back(e); });
  EXPECT_EQ(conn->Chains(), (constant::Chain{"proxy", "group"}));
  EXPECT_EQ(conn->RemoteDestination(), "example.org");
  // The reference cast throws if the decorator does not offer this interface, which fails the
  // test.
  auto& d = dynamic_cast<net::ConnDecorator&>(*conn);
  EXPECT_FALSE(d.WriterReplaceable());
  std::byte x[1] = {};
  EXPECT_FALSE(RunTask(conn->Write(x)).has_value());
  EXPECT_TRUE(d.WriterReplaceable());
  // This write fails too, but must leave `seen` at one entry.
  EXPECT_FALSE(RunTask(conn->Write(x)).has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], errors::ClosedPipe());
}

TEST(CloseCallbackConn, RunsItsFunctionOnceAndClosesTheInnerEveryTime) {
  auto [a, b] = net::deadline::Pipe();
  auto inner = std::make_shared<ChainConn>(a);
  int runs = 0;
  auto conn = NewCloseCallbackConn(inner, [&] { ++runs; });
  conn->Close();
  conn->Close();
  // Two closes give one run of the function but two closes of the inner connection.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inner->closes, 2);
}

}  // namespace
}  // namespace harlix::component::callback
