#include "app/panel/online_support_session.h"

#include <gtest/gtest.h>

#include "app/panel/panel_server_fixture.h"

namespace norvane::panel {
namespace {

TEST(OnlineSupportSessionTest, ASignOutBeforeTheChatWasOpenedIsCarriedOutByTheFirstRecord) {
  OnlineSupportSessionControl control;
  int cleared = 0;
  const auto clear = [&cleared]() -> QCoro::Task<> {
    ++cleared;
    co_return;
  };
  wait(control.reset());
  EXPECT_TRUE(control.pendingReset());
  OnlineSupportSession session(control, clear);
  EXPECT_FALSE(control.pendingReset());
  EXPECT_EQ(session.resets(), 1);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(session.loadingState(), SupportLoadingState::none);
}

TEST(OnlineSupportSessionTest, ARecordMadeWithoutASignOutStartsClean) {
  OnlineSupportSessionControl control;
  OnlineSupportSession session(control);
  EXPECT_EQ(session.resets(), 0);
  EXPECT_EQ(session.progress(), 0);
  EXPECT_FALSE(session.errorMessage());
  EXPECT_FALSE(session.logoutResetRunning());
}

TEST(OnlineSupportSessionTest, SignOutsShareOneRunningResetThatEmptiesTheRecord) {
  OnlineSupportSessionControl control;
  Completer<bool> release;
  OnlineSupportSession session(control, [release]() -> QCoro::Task<> { co_await release.wait(); });
  QObject source;
  session.addSubscription(QObject::connect(&source, &QObject::objectNameChanged, [] {}));
  session.setLoading(SupportLoadingState::loaded, 100);
  int changes = 0;
  QObject::connect(&session, &OnlineSupportSession::changed, [&changes] { ++changes; });

  auto first = control.reset();
  auto second = control.reset();
  EXPECT_TRUE(session.logoutResetRunning());
  EXPECT_EQ(session.loadingState(), SupportLoadingState::none);
  EXPECT_EQ(session.subscriptionCount(), 0u);
  release.complete(true);
  wait(std::move(first));
  wait(std::move(second));
  EXPECT_EQ(session.resets(), 1);
  EXPECT_FALSE(session.logoutResetRunning());
  EXPECT_GE(changes, 2);
  EXPECT_FALSE(control.pendingReset());
}

}  // namespace
}  // namespace norvane::panel
