// The network diagnostics page in the real Norvane on an X server (Xvfb):
// a run against loopback peers (a TLS server for the probes, reached
// directly and through the running engine's mixed port and its
// Shadowsocks node), its progress on the page, the warning on a private
// DNS answer, and the report (the English catalogue's texts) copied to the X clipboard (read back with
// xclip); pictures of the page in light and dark when
// NORVANE_SCREENSHOT_DIR names a folder.
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>

#include "app/panel/https_test_server.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "app/views/dashboard/dashboard_model.h"
#include "app/views/tools/network_diagnostics_model.h"
#include "tests/app_e2e/app_fixture.h"

namespace norvane {
namespace {

using testing::accepts;
using testing::AppFixture;
using testing::freePort;
using testing::Peer;
using testing::readFile;
using testing::waitUntil;
using testing::writeFile;

// Runs the diagnostics page twice in one app session, first with the engine stopped and then with
// it started, and judges each run mainly by the report it puts on the clipboard. SetUp starts the
// TLS server and the node and points the probes at that server; the test then writes a profile
// with the chosen ports before it starts the app. openToolsPage shows the page, and pageModel
// reaches its model so that the targets can be set to loopback before Start is clicked. The TLS
// server's request log spans both runs, so the final count covers them together.
class DiagnosticsE2eTest : public AppFixture {
 protected:
  std::vector<const char*> needs() const override { return {"python3", "ss-server", "xclip", "openssl"}; }

  void SetUp() override {
    // Tested before the base SetUp, so an unsuitable session starts neither the app's fixture nor
    // the peers.
    if (qEnvironmentVariable("QT_QPA_PLATFORM") != QLatin1String("xcb") || qEnvironmentVariable("DISPLAY").isEmpty())
      GTEST_SKIP() << "needs an X server: run through xvfb-run with QT_QPA_PLATFORM=xcb";
    AppFixture::SetUp();
    // A skip inside the base SetUp returns from that function only; without this line the peers
    // would be started for a skipped test.
    if (IsSkipped()) return;
    ASSERT_TRUE(peers_.isValid());
    // The certificate has to exist before the server starts: the server and the probes' TLS
    // settings are both given this folder.
    ASSERT_TRUE(testing::HttpsTestServer::makeCertificate(peers_.path()));
    tlsPort_ = server_.start(QStringLiteral(NORVANE_SOURCE_DIR "/app/panel/testdata/https_status.py"), peers_.path(),
                             QStringLiteral("204"));
    ASSERT_GT(tlsPort_, 0);
    panel::HttpsProbeOptions options;
    options.port = tlsPort_;
    options.tls = testing::HttpsTestServer::trusting(peers_.path());
    // The options are static and not tied to one page, so they apply to both pages the test opens.
    // The targets are bare addresses, which is why the port is set here.
    tools::NetworkDiagnosticsModel::setProbeOptions(options);
    nodePort_ = freePort();
    ASSERT_TRUE(node_.startShadowsocks(nodePort_, peers_.filePath("node.log")));
    // Only chosen here. Nothing listens on it until the engine runs, so a connection accepted on
    // this port later shows that the engine is up.
    mixed_ = freePort();
  }
  // Puts the default options back, since static ones would otherwise carry over to the next test
  // in the process.
  void TearDown() override { tools::NetworkDiagnosticsModel::setProbeOptions({}); }

  // Opens a page of the tools module in the side sheet, as the account
  // page and the dashboard's drawer do.
  void openToolsPage(const QString& name, int maxWidth) {
    QQuickItem* anchor = waitForItem(QStringLiteral("dashboardView"));
    ASSERT_TRUE(anchor);
    // The opener is built in the engine that already runs the window, so its import and the page
    // resolve there and not in a second engine.
    QQmlEngine* engine = qmlEngine(anchor);
    ASSERT_TRUE(engine);
    QQmlComponent opener(engine);
    opener.setData(
        "import QtQuick\nimport Norvane.Widgets\nQtObject { function open(context, source, width) {"
        " Sheets.showExtend(context, Qt.createComponent(source), { maxWidth: width }, undefined) } }",
        QUrl(QStringLiteral("qrc:/opener.qml")));
    // The page's component is made in the opener's context: it lives as
    // long as the test.
    opener_.reset(opener.create());
    QObject* object = opener_.get();
    ASSERT_TRUE(object) << opener.errorString().toStdString();
    const QString source = DashboardModel::instance()->viewSource(name);
    ASSERT_FALSE(source.isEmpty()) << name.toStdString();
    // An untyped QML function takes its parameters as QVariant, so each argument is passed as one.
    QMetaObject::invokeMethod(object, "open", Q_ARG(QVariant, QVariant::fromValue(anchor)), Q_ARG(QVariant, source),
                              Q_ARG(QVariant, maxWidth));
  }

  QString clipboard() const {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"),
                {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    xclip.waitForStarted(3000);
    // The app under test owns the X selection and lives in this process, so its event loop must
    // keep turning to answer xclip; a blocking wait for the end would stall both. After 5 s
    // whatever has arrived is returned, possibly nothing, so callers poll for the text they
    // expect.
    waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 5000);
    return QString::fromUtf8(xclip.readAllStandardOutput());
  }
  // Null when no page appears. Fetch it again after reopening the page.
  QObject* pageModel() const {
    QQuickItem* page = waitForItem(QStringLiteral("networkDiagnosticsPage"));
    return page ? page->property("model").value<QObject*>() : nullptr;
  }

  std::unique_ptr<QObject> opener_;
  // Declared before the peers: members are destroyed in reverse order, so the server and the node
  // go before the folder with their certificate and log.
  QTemporaryDir peers_;
  testing::HttpsTestServer server_;
  quint16 tlsPort_ = 0;
  testing::LoggedPeer node_;
  quint16 nodePort_ = 0;
  quint16 mixed_ = 0;
};

TEST_F(DiagnosticsE2eTest, ARunShowsItsStepsAndTheReportGoesToTheClipboard) {
  writeNodeProfile(nodePort_, mixed_);
  startApp();
  window()->resize(1000, 700);

  // Stopped engine: the proxied pass is skipped from the first report on.
  openToolsPage(QStringLiteral("NetworkDiagnosticsPage"), 600);
  ASSERT_TRUE(waitForItem(QStringLiteral("diagnosticsHints"))) << shownNames().toStdString();
  shoot(QStringLiteral("diagnostics-idle-light"));
  QObject* model = pageModel();
  ASSERT_TRUE(model);
  model->setProperty("directTargets", QStringList{QStringLiteral("127.0.0.1")});
  model->setProperty("proxyTargets", QStringList{QStringLiteral("127.0.0.1")});
  QQuickItem* copy = waitForItem(QStringLiteral("diagnosticsCopyButton"));
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->isEnabled()) << "nothing to copy before a run";
  QQuickItem* field = waitForItem(QStringLiteral("diagnosticsDomainField"));
  // The spaces, scheme, capitals, port, path and query must all be dropped: the report is expected
  // to say "Domain: localhost".
  field->setProperty("text", QStringLiteral(" HTTPS://LocalHost:8080/path?q=1 "));
  clickNamed(QStringLiteral("diagnosticsStartButton"));
  // The button is disabled before the run as well, so it is "running" that proves the start; the
  // button becoming enabled then marks the end.
  EXPECT_TRUE(waitUntil([&] { return !copy->isEnabled() && model->property("running").toBool(); }, 2000))
      << allTold().toStdString();
  ASSERT_TRUE(waitUntil([&] { return copy->isEnabled(); }, 20000))
      << allTold().toStdString() << " running " << model->property("running").toBool() << " field "
      << field->property("text").toString().toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("diagnosticsSkipped"), QStringLiteral("VPN is disconnected; skipped")));
  clickNamed(QStringLiteral("diagnosticsCopyButton"));
  QString report;
  // The assignment keeps the last text read, so the checks below work on the report that ended the
  // wait.
  EXPECT_TRUE(waitUntil([&] { return (report = clipboard()).startsWith("=== Network Diagnostic Report ==="); }, 5000))
      << report.toStdString();
  EXPECT_TRUE(report.contains("\nDomain: localhost\n")) << report.toStdString();
  EXPECT_TRUE(report.contains(QString::fromUtf8("  \u2713 A: 127.0.0.1\n"))) << report.toStdString();
  EXPECT_TRUE(report.contains(QString::fromUtf8("\u25B6 VPN Status: Disconnected"))) << report.toStdString();
  EXPECT_TRUE(report.endsWith(QStringLiteral("\n  - VPN is disconnected; skipped"))) << report.toStdString();
  EXPECT_TRUE(told(QStringLiteral("Copy success"))) << allTold().toStdString();
  // The loopback answer is flagged in the error colour.
  QStringList warnings;
  for (QQuickItem* row : items(QStringLiteral("diagnosticsDnsRecord"))) {
    if (row->property("glyph").toString() == QStringLiteral("\ue002")) warnings << row->property("detail").toString();
  }
  EXPECT_TRUE(warnings.contains(QStringLiteral("127.0.0.1"))) << warnings.join(' ').toStdString();
  shoot(QStringLiteral("diagnostics-done-light"));
  setDark(true);
  shoot(QStringLiteral("diagnostics-done-dark"));
  setDark(false);

  // Engine running: the proxied pass goes through the mixed port and the node.
  QTest::keyClick(window(), Qt::Key_Escape);
  // The start button lies on the dashboard, so the sheet has to be gone before the click.
  waitUntil([&] { return !popupOpen(); }, 2000);
  clickNamed(QStringLiteral("startTapArea"));
  // Both are needed: the provider tells that the app counts itself as started, the port that the
  // engine takes connections.
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed_); }, 20000))
      << allTold().toStdString();
  openToolsPage(QStringLiteral("NetworkDiagnosticsPage"), 600);
  model = pageModel();
  ASSERT_TRUE(model);
  model->setProperty("directTargets", QStringList{QStringLiteral("127.0.0.1")});
  model->setProperty("proxyTargets", QStringList{QStringLiteral("127.0.0.1")});
  waitForItem(QStringLiteral("diagnosticsDomainField"))->setProperty("text", QStringLiteral("localhost"));
  clickNamed(QStringLiteral("diagnosticsStartButton"));
  copy = waitForItem(QStringLiteral("diagnosticsCopyButton"));
  ASSERT_TRUE(waitUntil([&] { return copy->isEnabled(); }, 30000));
  clickNamed(QStringLiteral("diagnosticsCopyButton"));
  // The clipboard still holds the first report until the new copy arrives. That one reads "VPN
  // Status: Disconnected", which does not contain the awaited text, so it cannot end the wait.
  EXPECT_TRUE(waitUntil([&] { return (report = clipboard()).contains("VPN Status: Connected"); }, 5000))
      << report.toStdString();
  // Cut at the bracket, so what follows the status is not compared.
  const QString probeLine = QString::fromUtf8("\u25B6 Proxy HTTPS:\n  \u2713 127.0.0.1: HTTP 204 (");
  EXPECT_TRUE(report.contains(probeLine)) << report.toStdString();
  EXPECT_TRUE(report.contains(QString::fromUtf8("\u25B6 Direct HTTPS:\n  \u2713 127.0.0.1: HTTP 204 (")))
      << report.toStdString();
  // A direct probe reaches the same server without the node, so only this log tells the two paths
  // apart.
  EXPECT_TRUE(node_.log().contains(QStringLiteral("127.0.0.1:%1").arg(tlsPort_)))
      << "the proxied probe went through the node: " << node_.log().toStdString();
  EXPECT_EQ(server_.requests().count(QStringLiteral("GET ")), 3)
      << "a direct probe in each run, a proxied one in the second";
  shoot(QStringLiteral("diagnostics-running-engine-light"));
  QTest::keyClick(window(), Qt::Key_Escape);
  waitUntil([&] { return !popupOpen(); }, 2000);
}

}  // namespace
}  // namespace norvane
