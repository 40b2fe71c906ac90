/*
 * Puts the stream wrappers over one end of a pipe and calls the wrapped operation twice, to tell
 * what happens once from what happens on every call.
 */
#include "Harlix/common/callback/callback.h"

#include <gtest/gtest.h>

#include <vector>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/testing/testing.h"

namespace harlix::common::callback {
namespace {

using harlix::testing::RunTask;

TEST(FirstWriteCallBackConn, ReportsOnlyTheFirstWritesResult) {
  auto [a, b] = net::deadline::Pipe();
  b->Close();  // writes on a fail: the first failure is what is reported
  std::vector<Error> seen;
  auto conn = NewFirstWriteCallBackConn(a, [&](Error e) { seen.push_back(e); });
  auto& d = dynamic_cast<net::ConnDecorator&>(*conn);
  EXPECT_FALSE(d.WriterReplaceable());
  std::byte x[1] = {};
  EXPECT_FALSE(RunTask(conn->Write(x)).has_value());
  // A failed write also makes the writer replaceable, because the callback has had its one report.
  EXPECT_TRUE(d.WriterReplaceable());
  EXPECT_FALSE(RunTask(conn->Write(x)).has_value());
  // Both writes failed, yet only the first one reached the callback.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], errors::ClosedPipe());
}

TEST(CloseCallbackConn, RunsItsFunctionOnceAndClosesTheInnerEveryTime) {
  // Counts the closes that reach it and does not pass them on, so the count shows exactly what the
  // wrapper forwards.
  struct CountingClose : net::PassThroughConn {
    using PassThroughConn::PassThroughConn;
    Error Close() override {
      ++closes;
      return Error();
    }
    int closes = 0;
  };
  auto [a, b] = net::deadline::Pipe();
  auto inner = std::make_shared<CountingClose>(a);
  int runs = 0;
  auto conn = NewCloseCallbackConn(inner, [&] { ++runs; });
  conn->Close();
  conn->Close();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inner->closes, 2);
}

}  // namespace
}  // namespace harlix::common::callback
