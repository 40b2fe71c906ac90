/*
 * Drives the chat session, its sign-out control and the navigation, progress and error helpers
 * without a web engine. Requests travel from the session to a fake view made by the fixture's
 * factory, and land in one list shared by the fakes, so a test can compare the exact order of
 * calls even across two views. Events travel the other way: a test calls the handler that the
 * session installed on the last view made. Control, list and flags belong to the fixture, so a
 * test starts with no reset pending and nothing written down.
 */
#include "app/panel/online_support_session.h"

#include <gtest/gtest.h>

#include "app/panel/panel_server_fixture.h"

namespace norvane::panel {
namespace {

// A web view that writes down what the session asks of it.
class FakeWebView : public SupportWebView {
 public:
  explicit FakeWebView(QStringList* calls) : calls_(calls) {}
  void configure() override { *calls_ << QStringLiteral("configure"); }
  void setHandler(Handler handler) override {
    // The stored handler is the one examined below, since the parameter has been moved from. A
    // handler without a navigation callback counts as the session letting go of the view and is
    // listed as "detach".
    handler_ = std::move(handler);
    *calls_ << (handler_.navigation ? QStringLiteral("handler") : QStringLiteral("detach"));
  }
  void load(const QUrl& url) override { *calls_ << QStringLiteral("load ") + url.toString(); }
  void reload() override { *calls_ << QStringLiteral("reload"); }
  bool canGoBack() const override { return back; }
  void goBack() override {
    *calls_ << QStringLiteral("back");
    // Uses up the single step of history, so a second attempt to go back finds nothing.
    back = false;
  }
  bool clearCache() override { return step(QStringLiteral("cache")); }
  bool clearLocalStorage() override { return step(QStringLiteral("storage")); }
  bool clearCookies() override { return step(QStringLiteral("cookies")); }
  QQuickItem* item() override { return nullptr; }

  bool back = false;
  bool failCookies = false;
  Handler handler_;

 private:
  // Writes the step down before deciding its outcome, so a failed clearing still shows in the
  // list. Only "cookies" can fail; the other two steps succeed whatever the flag says.
  bool step(const QString& what) {
    *calls_ << what;
    return !(what == QLatin1String("cookies") && failCookies);
  }
  QStringList* calls_;
};

class SessionTest : public ::testing::Test {
 protected:
  // The factory hands out fake views, remembering the last one.
  SupportWebViewFactory factory() {
    return [this](QQmlEngine*) {
      auto view = std::make_unique<FakeWebView>(&calls);
      // Copied when the view is made: switching the fixture's flag off later leaves this view
      // failing, and only views made afterwards succeed.
      view->failCookies = failCookies;
      // The session receives the ownership. This pointer does not keep the view alive, so it must
      // not be relied on once the session has given the view up.
      last = view.get();
      ++made;
      return view;
    };
  }
  SupportResult load(OnlineSupportSession& session, const QString& link) {
    // A null engine is enough here because the fixture's factory ignores its argument.
    return wait(session.ensurePlatformLoaded(QUrl(link), nullptr));
  }

  // Sessions hold a reference to this control, and the views a pointer to `calls`. As fixture
  // members both outlive the sessions, which are local to the test bodies.
  OnlineSupportSessionControl control;
  QStringList calls;
  FakeWebView* last = nullptr;
  int made = 0;
  bool failCookies = false;
  const QString chat = QStringLiteral("https://chat.example.com/w?id=1");
};

TEST_F(SessionTest, ASignOutBeforeTheChatWasOpenedClearsItsDataBeforeTheFirstLoad) {
  // Nothing has registered a reset yet, so this only raises the pending flag, which the session's
  // constructor then takes.
  wait(control.reset());
  EXPECT_TRUE(control.pendingReset());
  OnlineSupportSession session(factory(), control);
  EXPECT_FALSE(control.pendingReset());
  EXPECT_EQ(session.resets(), 1);
  EXPECT_TRUE(session.clearPending()) << "no view yet: cleared at the next load";

  ASSERT_TRUE(load(session, chat));
  // The three clearing steps must stand between "handler" and "load": clearing after the load
  // would let the page see the previous user's data.
  EXPECT_EQ(calls, (QStringList{"configure", "handler", "cache", "storage", "cookies", "load " + chat}));
  EXPECT_FALSE(session.clearPending());
  // Still loading, since the fake never reports a finished page by itself.
  EXPECT_TRUE(session.loading());
}

TEST_F(SessionTest, ASessionMadeWithoutASignOutStartsClean) {
  OnlineSupportSession session(factory(), control);
  EXPECT_EQ(session.resets(), 0);
  EXPECT_EQ(session.progress(), 0);
  EXPECT_FALSE(session.errorMessage());
  EXPECT_FALSE(session.view());
  EXPECT_FALSE(session.clearPending());
  EXPECT_FALSE(session.isPlatformReadyFor(QUrl(chat)));
}

TEST_F(SessionTest, SignOutsWhileAResetRunsShareIt) {
  Completer<bool> release;
  int runs = 0;
  // The reset stays suspended until `release` completes, which keeps it running while the second
  // sign-out arrives. A coroutine lambda reads its captures through the closure object, so that
  // object has to outlive the run; the control keeps it in its stored function.
  control.registerReset([&runs, release]() -> QCoro::Task<> {
    ++runs;
    co_await release.wait();
  });
  auto first = control.reset();
  auto second = control.reset();
  // Both tasks have begun by now, because a QCoro task runs up to its first suspension as soon as
  // it is called. Completing earlier would let the first reset end before the second call, and
  // nothing would be shared.
  release.complete(true);
  wait(std::move(first));
  wait(std::move(second));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(control.pendingReset());
}

TEST_F(SessionTest, ASignOutRetiresTheViewAndIgnoresItsLateEvents) {
  OnlineSupportSession session(factory(), control);
  ASSERT_TRUE(load(session, chat));
  FakeWebView* old = last;
  // A copy, because the reset puts an empty handler in the view and may end the view itself, while
  // the test still has to play its late events.
  const SupportWebView::Handler oldHandler = old->handler_;
  // Brings loading to false first, so that the check after the late `pageStarted` can tell an
  // ignored event from one that was acted on.
  oldHandler.pageFinished();
  ASSERT_FALSE(session.loading());
  calls.clear();

  wait(control.reset());
  EXPECT_EQ(session.resets(), 1);
  // Detaching precedes the blank page, so the events of that last load no longer reach the
  // session.
  EXPECT_EQ(calls, (QStringList{"cache", "storage", "cookies", "detach", "load about:blank"}));
  EXPECT_FALSE(session.view());
  EXPECT_FALSE(session.clearPending()) << "the old view's data was cleared";
  EXPECT_EQ(session.progress(), 0);

  // The retired view's callbacks change nothing and its navigations are refused.
  oldHandler.pageStarted();
  oldHandler.progress(50);
  EXPECT_FALSE(session.loading());
  EXPECT_EQ(session.progress(), 0);
  // A live view would let this address through, as it is the chat's own page; the refusal comes
  // from the view being retired.
  EXPECT_FALSE(oldHandler.navigation({QUrl(chat), true, true}));

  // The next opening loads the chat afresh in a new view.
  ASSERT_TRUE(load(session, chat));
  EXPECT_EQ(made, 2);
}

TEST_F(SessionTest, AFailedClearingIsTriedAgainBeforeTheNextLoad) {
  failCookies = true;
  OnlineSupportSession session(factory(), control);
  ASSERT_TRUE(load(session, chat));
  wait(control.reset());
  // The cookies step failed while the view was being retired, so the clearing is still owed
  // although the view is gone.
  EXPECT_TRUE(session.clearPending());
  failCookies = false;
  calls.clear();
  ASSERT_TRUE(load(session, chat));
  // The new view repeats all three steps, not just the one that failed.
  EXPECT_EQ(calls, (QStringList{"configure", "handler", "cache", "storage", "cookies", "load " + chat}));
  EXPECT_FALSE(session.clearPending());
}

TEST_F(SessionTest, ReopeningShowsTheLoadedChatAndAnotherLinkGetsAFreshView) {
  OnlineSupportSession session(factory(), control);
  ASSERT_TRUE(load(session, chat));
  EXPECT_TRUE(session.isPlatformReadyFor(QUrl(chat)));
  calls.clear();
  ASSERT_TRUE(load(session, chat));
  // Asking for the address already shown must not touch the view at all, or the chat would lose
  // its place.
  EXPECT_TRUE(calls.isEmpty()) << calls.join(QLatin1Char(',')).toStdString();
  EXPECT_EQ(made, 1);

  const QString other = QStringLiteral("https://other.example.com/chat");
  ASSERT_TRUE(load(session, other));
  EXPECT_EQ(made, 2);
  // Clearing appears once, on the old view. It succeeded there, so the new view goes from
  // "handler" straight to "load".
  EXPECT_EQ(calls, (QStringList{"cache", "storage", "cookies", "detach", "load about:blank", "configure", "handler",
                                "load " + other}));
  EXPECT_TRUE(session.isPlatformReadyFor(QUrl(other)));
}

TEST_F(SessionTest, WithoutAWebEngineTheLoadFailsAsAMissingPlugin) {
  // An engine can be absent in two ways: no factory at all, or a factory that returns no view.
  // Both must end in the same error.
  for (const SupportWebViewFactory& none : {SupportWebViewFactory{}, SupportWebViewFactory{[](QQmlEngine*) {
                                              return std::unique_ptr<SupportWebView>();
                                            }}}) {
    OnlineSupportSession session(none, control);
    const SupportResult result = load(session, chat);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SupportWebError::Kind::pluginUnavailable);
    EXPECT_FALSE(session.view());
  }
}

TEST_F(SessionTest, ProgressErrorsAndBackFollowTheView) {
  OnlineSupportSession session(factory(), control);
  ASSERT_TRUE(load(session, chat));
  int changes = 0;
  QObject::connect(&session, &OnlineSupportSession::changed, [&changes] { ++changes; });
  // A reference into the view, valid only while the session keeps this view; nothing in this test
  // resets it or loads another address.
  const SupportWebView::Handler& view = last->handler_;
  // Raw value, then the bar's value and whether it is still loading.
  const struct {
    int raw;
    int shown;
    bool loading;
  } steps[] = {{0, 0, true}, {2, 0, true}, {3, 5, true}, {47, 45, true}, {99, 100, true}, {100, 100, false}};
  // The bar moves in steps of five, to the nearest: 47 / 5 = 9.4 gives 45, and 99 / 5 = 19.8 gives
  // 100. Loading follows the raw value, so 99 fills the bar while the page is still loading.
  for (const auto& step : steps) {
    view.progress(step.raw);
    EXPECT_EQ(session.progress(), step.shown) << step.raw;
    EXPECT_EQ(session.loading(), step.loading) << step.raw;
  }
  // 48 and 49 round to the same bar value: no change reaches the page.
  view.progress(48);
  // Counted after 48 has moved the bar to 50, so that only a notification caused by 49 could raise
  // the number.
  const int before = changes;
  view.progress(49);
  EXPECT_EQ(changes, before);

  view.resourceError(-105, QStringLiteral("Name not resolved"), QString());
  EXPECT_EQ(session.errorMessage(), QStringLiteral("Name not resolved"));
  EXPECT_FALSE(session.loading());
  view.pageStarted();
  EXPECT_FALSE(session.errorMessage()) << "a new page start clears the banner";

  // Changing the fake alone is not enough: the session answers from its own copy of this flag,
  // which is brought up to date when the page finishes and again after going back.
  last->back = true;
  view.pageFinished();
  EXPECT_TRUE(session.canGoBack());
  EXPECT_TRUE(wait(session.goBackIfPossible()));
  EXPECT_FALSE(session.canGoBack());
  EXPECT_FALSE(wait(session.goBackIfPossible()));
}

TEST_F(SessionTest, ALinkTheUserTappedOpensOutsideAndAScriptedOneNowhere) {
  OnlineSupportSession session(factory(), control);
  QList<QUrl> opened;
  session.setExternalOpener([&opened](const QUrl& url) {
    opened << url;
    return true;
  });
  ASSERT_TRUE(load(session, chat));
  const auto& navigate = last->handler_.navigation;
  EXPECT_TRUE(navigate({QUrl(QStringLiteral("https://chat.example.com/next")), true, false}));
  EXPECT_FALSE(navigate({QUrl(QStringLiteral("https://elsewhere.example.net/")), true, false}));
  // The refused page was not tapped, so the opener must not have been called.
  EXPECT_TRUE(opened.isEmpty());
  // The answer is false even though the link opens: it tells the view not to follow the address
  // itself.
  EXPECT_FALSE(navigate({QUrl(QStringLiteral("mailto:help@example.com")), true, true}));
  EXPECT_EQ(opened, (QList<QUrl>{QUrl(QStringLiteral("mailto:help@example.com"))}));
}

TEST(SupportNavigationTest, WhatStaysInsideWhatOpensOutside) {
  const QUrl chat(QStringLiteral("https://chat.example.com/widget?website_token=t"));
  const struct {
    const char* url;
    bool mainFrame;
    bool tapped;
    bool newWindow;
    // Two flags: the page may load inside, and the address is to be opened outside. No row sets
    // both.
    SupportNavigationDecision expected;
  } cases[] = {
      // The chat's own pages, whoever starts them.
      {"https://chat.example.com/other", true, false, false, {true, false}},
      {"https://CHAT.example.com:443/x", true, false, false, {true, false}},
      {"about:blank", true, false, false, {true, false}},
      // Sub-frames are never intercepted.
      {"https://tracker.example.org/frame", false, false, false, {true, false}},
      {"mailto:a@example.com", false, false, false, {true, false}},
      // Another host, port or scheme: refused, opened outside only on a tap.
      {"https://elsewhere.example.net/", true, false, false, {false, false}},
      {"https://elsewhere.example.net/", true, true, false, {false, true}},
      {"http://chat.example.com/other", true, false, false, {false, false}},
      {"https://chat.example.com:8443/other", true, true, false, {false, true}},
      {"about:config", true, true, false, {false, true}},
      {"mailto:a@example.com", true, true, false, {false, true}},
      {"tel:+100200", true, false, false, {false, false}},
      {"file:///etc/passwd", true, false, false, {false, false}},
      // A new window never opens inside.
      {"https://chat.example.com/popup", true, true, true, {false, true}},
      {"https://chat.example.com/popup", true, false, true, {false, false}},
  };
  // Origins are compared by meaning, not by spelling: "CHAT.example.com:443" matches the chat
  // because host names ignore case and 443 is the default https port, while 8443 or plain http
  // makes another origin.
  for (const auto& c : cases) {
    const SupportNavigationDecision decision =
        decideSupportNavigation(chat, {QUrl(QString::fromLatin1(c.url)), c.mainFrame, c.tapped, c.newWindow});
    EXPECT_EQ(decision, c.expected) << c.url << " main=" << c.mainFrame << " tapped=" << c.tapped
                                    << " new=" << c.newWindow;
  }
}

TEST(SupportNavigationTest, ProgressForTheBar) {
  // Raw values outside 0 to 100 are held to the ends: -4 gives 0 and 140 gives 100. The halfway
  // points decide the rest, as 2 falls to 0 and 3 rises to 5.
  const std::pair<int, int> cases[] = {{-4, 0},  {0, 0},    {1, 0},    {2, 0},     {3, 5},    {47, 45},
                                       {48, 50}, {98, 100}, {99, 100}, {100, 100}, {140, 100}};
  for (const auto& [raw, shown] : cases) EXPECT_EQ(normalizeSupportProgress(raw), shown) << raw;
}

TEST(SupportNavigationTest, ErrorTextsByCategory) {
  // Case does not matter, and blank or unrecognised texts fall back to `loadFailed`.
  const std::pair<const char*, SupportErrorCategory> cases[] = {
      {"", SupportErrorCategory::loadFailed},
      {"   ", SupportErrorCategory::loadFailed},
      {"No INTERNET here", SupportErrorCategory::network},
      {"net::ERR_CONNECTION_REFUSED", SupportErrorCategory::network},
      {"The request timed out", SupportErrorCategory::network},
      {"Unknown host", SupportErrorCategory::network},
      {"SSL certificate is invalid", SupportErrorCategory::loadFailed},
  };
  for (const auto& [raw, category] : cases) EXPECT_EQ(mapSupportError(QString::fromLatin1(raw)), category) << raw;
}

}  // namespace
}  // namespace norvane::panel
