// The live pages of the real Norvane over the real NorvaneCore: two slow
// curl downloads through the mixed port (an ss-server node, a web server
// that trickles its answer) are listed on the connections page, and closing one there ends
// that download at once while the other goes on; the requests page lists
// them with their rule, and the logs page shows the core's lines.
#include <QProcess>

#include "app/providers/app_notifiers.h"
#include "app/providers/selectors.h"
#include "tests/app_e2e/app_fixture.h"

namespace norvane {
namespace {

using testing::accepts;
using testing::AppFixture;
using testing::freePort;
using testing::LoggedPeer;
using testing::waitUntil;

class LivePagesE2eTest : public AppFixture {
 protected:
  std::vector<const char*> needs() const override { return {"curl", "python3", "ss-server"}; }

  void SetUp() override {
    AppFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(peers_.isValid());
    webPort_ = freePort();
    ASSERT_TRUE(web_.start(QStringLiteral("python3"),
                           {QStringLiteral(NORVANE_E2E_TESTDATA "/trickle_server.py"), QString::number(webPort_)},
                           peers_.filePath("web.log"), webPort_));
    nodePort_ = freePort();
    ASSERT_TRUE(node_.startShadowsocks(nodePort_, peers_.filePath("node.log")));
    mixed_ = freePort();
  }

  // A download through the mixed port that would take minutes.
  std::unique_ptr<QProcess> slowDownload() {
    auto curl = std::make_unique<QProcess>();
    curl->start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                         QStringLiteral("-x"), QStringLiteral("http://127.0.0.1:%1").arg(mixed_),
                                         QStringLiteral("http://127.0.0.1:%1/slow").arg(webPort_)});
    EXPECT_TRUE(curl->waitForStarted(3000));
    return curl;
  }

  QTemporaryDir peers_;
  LoggedPeer web_;
  LoggedPeer node_;
  quint16 webPort_ = 0;
  quint16 nodePort_ = 0;
  quint16 mixed_ = 0;
};

TEST_F(LivePagesE2eTest, DownloadsListedClosedOneAtOnceRequestsWithRulesAndCoreLogs) {
  writeNodeProfile(nodePort_, mixed_);
  Config config;
  {
    const auto stored = Preferences(settingsPath()).getConfig();
    ASSERT_TRUE(stored && *stored);
    config = **stored;
  }
  config.appSetting.openConnections = true;
  config.appSetting.openRequests = true;
  config.appSetting.openLogs = true;
  config.patchTravineConfig.logLevel = LogLevel::info;  // the core's connection lines are info lines
  writeSettingsTo(settingsPath(), config);
  startApp();
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed_); }, 20000))
      << "told: " << allTold().toStdString();

  auto first = slowDownload();
  auto second = slowDownload();
  showPage(QStringLiteral("railEntry_connections"), PageLabel::connections);
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("trackerInfoItem")).size() == 2; }, 10000))
      << shownNames().toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("trackerDesc"), QStringLiteral("tcp://127.0.0.1:%1").arg(webPort_)))
      << "the address line";
  EXPECT_TRUE(waitForText(QStringLiteral("chipLabel"), QStringLiteral("Sel"))) << "the chain's chips";
  shoot(QStringLiteral("connections-light"));
  setDark(true);
  shoot(QStringLiteral("connections-dark"));
  // A narrow window (the narrowest that still shows these pages: they are
  // not in the mobile bar).
  const QSize wide = window()->size();
  window()->resize(640, wide.height());
  shoot(QStringLiteral("connections-narrow-dark"));
  setDark(false);
  shoot(QStringLiteral("connections-narrow-light"));
  window()->resize(wide);

  clickSettled(items(QStringLiteral("closeConnectionButton")).first());
  ASSERT_TRUE(waitUntil(
      [&] { return first->state() == QProcess::NotRunning || second->state() == QProcess::NotRunning; }, 3000))
      << "the closed download ended at once";
  QProcess* ended = first->state() == QProcess::NotRunning ? first.get() : second.get();
  QProcess* going = ended == first.get() ? second.get() : first.get();
  EXPECT_NE(ended->exitCode(), 0) << "the download failed: it was cut off";
  EXPECT_EQ(going->state(), QProcess::Running) << "the other download goes on";
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("trackerInfoItem")).size() == 1; }, 5000));

  // The requests page: both downloads, the rule in the detail.
  showPage(QStringLiteral("railEntry_requests"), PageLabel::requests);
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("trackerInfoItem")).size() >= 2; }, 5000))
      << shownNames().toStdString();
  shoot(QStringLiteral("requests-light"));
  click(items(QStringLiteral("trackerTapArea")).first());
  EXPECT_TRUE(waitForText(QStringLiteral("detailValue"), QStringLiteral("Match")))
      << "the request's rule in its details";
  shoot(QStringLiteral("request-detail-light"));
  QTest::keyClick(window(), Qt::Key_Escape);

  // The logs page: the core's lines.
  showPage(QStringLiteral("railEntry_logs"), PageLabel::logs);
  // Searched for the web server's address, as a user would.
  const QString target = QStringLiteral("127.0.0.1:%1").arg(webPort_);
  clickNamed(QStringLiteral("searchButton"));
  ASSERT_TRUE(waitForItem(QStringLiteral("queryField")));
  QTest::qWait(300);
  for (const QChar c : target) QTest::keyClick(window(), c.toLatin1());
  EXPECT_TRUE(waitUntil(
      [&] {
        for (QQuickItem* line : items(QStringLiteral("logPayload")))
          if (line->property("text").toString().contains(QStringLiteral("[TCP]")) &&
              line->property("text").toString().contains(target))
            return true;
        return false;
      },
      10000))
      << "the core's line for a download";
  // Following the newest lines is paused and resumed by the floating button.
  ASSERT_TRUE(waitForItem(QStringLiteral("followingIcon")));
  clickNamed(QStringLiteral("followButton"));
  EXPECT_TRUE(waitForItem(QStringLiteral("notFollowingIcon"), 3000));
  shoot(QStringLiteral("logs-light"));
  setDark(true);
  shoot(QStringLiteral("logs-dark"));
  window()->resize(640, wide.height());
  shoot(QStringLiteral("logs-narrow-dark"));
  window()->resize(wide);
  going->kill();
  going->waitForFinished(3000);
}

}  // namespace
}  // namespace norvane
