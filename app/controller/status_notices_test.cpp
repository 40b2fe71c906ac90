/*
 * Checks a queue of timed status messages: texts go in through StatusNotices, and the shown text,
 * the waiting count and the change signal are read back. Tests that need time to pass pump events
 * through spinUntil, as no event loop runs inside a test body. The dismissal and action tests pump
 * nothing, so what they see must come from the direct call itself.
 */
#include "app/controller/status_notices.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace norvane {
namespace {

using namespace std::chrono_literals;

// The last call to done() gives the verdict, so a condition met just as the limit runs out still
// counts.
template <class F>
bool spinUntil(F done, int limitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

TEST(StatusNoticesTest, ShowsMessagesOneAtATimeInArrivalOrder) {
  StatusNotices notices(nullptr, 60ms);
  for (int i = 0; i < 10; ++i) notices.message(QStringLiteral("m%1").arg(i));
  QStringList seen;
  QElapsedTimer clock;
  clock.start();
  // The guard keeps a change to "nothing shown" out of the list.
  QObject::connect(&notices, &StatusNotices::currentChanged, [&] {
    if (notices.shown()) seen << notices.currentText();
  });
  // m0 was already up before the connection was made, so no signal brings it in.
  seen << notices.currentText();
  EXPECT_EQ(notices.waitingCount(), 9u);
  ASSERT_TRUE(spinUntil([&] { return !notices.shown(); }, 5000));
  QStringList expected;
  for (int i = 0; i < 10; ++i) expected << QStringLiteral("m%1").arg(i);
  EXPECT_EQ(seen, expected);
  // Each is shown for its whole duration: ten take at least ten durations.
  EXPECT_GE(clock.elapsed(), 10 * 60 - 20);
}

TEST(StatusNoticesTest, DismissingTheShownMessageShowsTheNextAtOnce) {
  StatusNotices notices(nullptr, 10s);
  notices.message(QStringLiteral("first"));
  notices.message(QStringLiteral("second"));
  notices.cancel(notices.currentId());
  EXPECT_EQ(notices.currentText(), "second");
  EXPECT_EQ(notices.waitingCount(), 0u);
}

TEST(StatusNoticesTest, AReplacingMessageTakesTheShownOnesPlaceAheadOfTheWaitingAndKeepsItsOwnTime) {
  StatusNotices notices(nullptr, 10s);
  notices.message(QStringLiteral("shown"));
  notices.message(QStringLiteral("waiting"));
  // The replacement brings its own 50 ms; under the 10 s default, "waiting" could not come up
  // within the 5 s limit below.
  notices.replaceShown(QStringLiteral("replacing"), StatusNotices::Tone::error, 50ms);
  EXPECT_EQ(notices.currentText(), "replacing");
  EXPECT_EQ(notices.currentTone(), "error");
  EXPECT_EQ(notices.waitingCount(), 1u);
  ASSERT_TRUE(spinUntil([&] { return notices.currentText() == QStringLiteral("waiting"); }, 5000));
}

TEST(StatusNoticesTest, ActionRunsAfterItsMessageIsRemoved) {
  StatusNotices notices(nullptr, 10s);
  QString shownWhenRun = QStringLiteral("not run");
  notices.message(QStringLiteral("with action"),
                  StatusNotices::ActionState{QStringLiteral("Undo"), [&] { shownWhenRun = notices.currentText(); }});
  notices.message(QStringLiteral("next"));
  EXPECT_EQ(notices.currentActionLabel(), "Undo");
  notices.runAction();
  // Seeing "next" from inside the callback proves that the message had left before its action ran.
  EXPECT_EQ(shownWhenRun, "next");
}

}  // namespace
}  // namespace norvane
