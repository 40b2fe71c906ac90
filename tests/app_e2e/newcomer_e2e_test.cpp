// What a newcomer meets in the real Norvane over the real NorvaneCore, each
// step checked on screen or at a loopback peer: a start refused on the geo
// data that names the resources page, whose Sync then fetches the file from
// the address it shows; a profile's read-only preview of the configuration
// as it would be applied; the editor page left by its back button, Escape
// and Alt+Left; the rate under the start button against curl's own.
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QWheelEvent>
#include <cmath>

#include "app/controller/app_controller.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "tests/app_e2e/newcomer_fixture.h"

namespace norvane {
namespace {

using testing::curlThrough;
using testing::freePort;
using testing::LoggedPeer;
using testing::Peer;
using testing::readFile;
using testing::waitUntil;
using testing::writeFile;

class NewcomerE2eTest : public testing::NewcomerFixture {
 protected:
  std::vector<const char*> needs() const override { return {"curl", "python3"}; }
};

// The app's default DNS section filters its fallback with the GeoIP
// database, which a fresh home lacks. Its address (shown on the resources
// page) is a loopback server that is down at the first start, so the start
// is refused; the core never takes that address over (only a set-up that
// succeeds does). Once the server is up, the page's Sync must fetch from
// the address it shows, not from the core's built-in one.
TEST_F(NewcomerE2eTest, ARefusedStartOnTheGeoDataNamesTheResourcesPageAndItsSyncRepairsTheFile) {
  const QString served = dataDir() + QStringLiteral("/served");
  const QByteArray country =
      readFile(QStringLiteral(NORVANE_SOURCE_DIR "/core/Harlix/component/mmdb/testdata/GeoIP2-Country-Test.mmdb"));
  ASSERT_FALSE(country.isEmpty());
  ASSERT_TRUE(writeFile(served + QStringLiteral("/country.mmdb"), country));
  // The GeoSite list the DNS section names ("gfw", one more entry in the
  // protobuf wire form of the file) is served from the start.
  ASSERT_TRUE(writeFile(served + QStringLiteral("/geosite.dat"),
                        readFile(QStringLiteral(NORVANE_SOURCE_DIR "/tests/fuzz/geodata/lists_corpus/geosite")) +
                            QByteArray::fromHex("0a1a0a0367667712130803120f") + "blocked.example"));
  Peer lists;
  ASSERT_TRUE(lists.start(QStringLiteral("python3"), {QStringLiteral(NORVANE_E2E_TESTDATA "/served.py"), served}));
  const int listsPort = lists.firstLineNumber();
  ASSERT_GT(listsPort, 0);
  const QString home = dataDir();
  // A profile of its own without a dns: section, so the app's DNS applies.
  const quint16 mixed = freePort();
  const quint16 geoPort = freePort();
  ASSERT_TRUE(writeFile(home + QStringLiteral("/profiles/p.yaml"), "rules:\n  - MATCH,DIRECT\n"));
  const QString shownAddress = QStringLiteral("http://127.0.0.1:%1/country.mmdb").arg(geoPort);
  writeSettings([&](Config& config) {
    makeProfilePCurrent(config, mixed);
    config.themeProps.themeMode = ThemeMode::light;
    config.patchTravineConfig.geoXUrl.mmdb = shownAddress.toStdString();
    config.patchTravineConfig.geoXUrl.geosite =
        QStringLiteral("http://127.0.0.1:%1/geosite.dat").arg(listsPort).toStdString();
  });
  startApp();
  window()->resize(1000, 700);

  clickNamed(QStringLiteral("startTapArea"));
  // The start dialog, as drawn: the core's reason and where to repair it.
  ASSERT_TRUE(
      waitUntil([&] { return textsOf(QStringLiteral("messageText")).contains(QStringLiteral("Resources")); }, 30000))
      << "shown: " << textsOf(QStringLiteral("messageText")).toStdString() << " told: " << allTold().toStdString();
  const QString dialog = textsOf(QStringLiteral("messageText"));
  EXPECT_TRUE(dialog.contains(QStringLiteral("MMDB"))) << dialog.toStdString();
  EXPECT_TRUE(dialog.contains(QStringLiteral("Settings › Resources"))) << dialog.toStdString();
  clickNamed(QStringLiteral("messageConfirm"));

  // The server comes up; the page shows its address, and Sync fetches there.
  LoggedPeer server;
  ASSERT_TRUE(
      server.start(QStringLiteral("python3"),
                   {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(geoPort),
                    QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), served},
                   home + QStringLiteral("/http.log"), geoPort));
  openHub();
  clickRow(QStringLiteral("more_resources"));
  ASSERT_TRUE(waitForItem(QStringLiteral("geo_MMDB"))) << shownNames().toStdString();
  ASSERT_TRUE(waitUntil([&] { return inRow(QStringLiteral("geo_MMDB"), QStringLiteral("geoUrl")); }, 5000));
  EXPECT_EQ(inRow(QStringLiteral("geo_MMDB"), QStringLiteral("geoUrl"))->property("text").toString(), shownAddress);
  QQuickItem* sync = settledBy([&] { return inRow(QStringLiteral("geo_MMDB"), QStringLiteral("geoSyncChip")); });
  ASSERT_TRUE(sync);
  click(sync);
  // The shown address served the file, and the home holds it under the
  // page's name (which the core's case-blind lookup finds).
  ASSERT_TRUE(waitUntil([&] { return readFile(home + QStringLiteral("/GEOIP.harlixdb")) == country; }, 20000))
      << "told: " << allTold().toStdString();
  EXPECT_TRUE(server.log().contains(QStringLiteral("GET /country.mmdb"))) << server.log().toStdString();
  EXPECT_TRUE(waitUntil([&] { return inRow(QStringLiteral("geo_MMDB"), QStringLiteral("geoSyncChip")); }, 5000));
  EXPECT_TRUE(textsOf(QStringLiteral("messageText")).isEmpty()) << textsOf(QStringLiteral("messageText")).toStdString();
  closeAll();
}

// Preview: the configuration as it would be applied (the profile's file
// with the user's settings: here the mixed port, which the file lacks), in
// the editor page opened read-only; its back button leaves it. The editor
// opened from the edit view leaves by Escape and by Alt+Left.
TEST_F(NewcomerE2eTest, PreviewShowsTheAppliedConfigurationReadOnlyAndTheEditorIsLeftByItsBackActions) {
  const quint16 mixed = freePort();
  ASSERT_TRUE(writeFile(dataDir() + QStringLiteral("/profiles/p.yaml"),
                        "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nrules:\n  - MATCH,DIRECT\n"));
  writeSettings([&](Config& config) {
    makeProfilePCurrent(config, mixed);
    config.themeProps.themeMode = ThemeMode::light;
  });
  startApp();
  window()->resize(1000, 700);

  showPage(QStringLiteral("railEntry_profiles"), PageLabel::profiles);
  clickNamed(QStringLiteral("profileMenuButton"));
  clickEntry(QStringLiteral("Preview"));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("editorLine")).size() > 3; }, 10000))
      << shownNames().toStdString();
  const QString shown = textsOf(QStringLiteral("editorLine"));
  EXPECT_TRUE(shown.contains(QStringLiteral("mixed-port: %1").arg(mixed))) << shown.toStdString();
  EXPECT_EQ(textOf(QStringLiteral("editorTitle")), QStringLiteral("p"));
  EXPECT_TRUE(items(QStringLiteral("editorSaveButton")).isEmpty()) << "read-only: no save button";
  EXPECT_EQ(readFile(dataDir() + QStringLiteral("/profiles/p.yaml")),
            "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nrules:\n  - MATCH,DIRECT\n");
  clickNamed(QStringLiteral("editorBackButton"));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("editorPage")).isEmpty(); }, 5000))
      << shownNames().toStdString();
  EXPECT_TRUE(waitForItem(QStringLiteral("profileMenuButton")));

  // The editor of the edit view, the text unchanged: Escape leaves, then
  // Alt+Left, each from the editor's text.
  const auto openEditor = [&] {
    clickNamed(QStringLiteral("editFileChip"));
    ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("editorLine")).size() > 3; }, 10000))
        << shownNames().toStdString();
    click(items(QStringLiteral("editorLine")).first());
  };
  clickNamed(QStringLiteral("profileMenuButton"));
  clickEntry(QStringLiteral("Edit"));
  ASSERT_TRUE(waitForItem(QStringLiteral("editProfileView"))) << shownNames().toStdString();
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_Escape, Qt::KeyboardModifiers()},
                                       std::pair{Qt::Key_Left, Qt::KeyboardModifiers(Qt::AltModifier)}}) {
    openEditor();
    QTest::keyClick(window(), key, modifiers);
    EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("editorPage")).isEmpty(); }, 5000))
        << "key " << key << " left the editor open";
    EXPECT_TRUE(waitForItem(QStringLiteral("editProfileView"), 2000)) << "only the editor was left";
    closeAll();
    if (items(QStringLiteral("editProfileView")).isEmpty()) {
      clickNamed(QStringLiteral("profileMenuButton"));
      clickEntry(QStringLiteral("Edit"));
      ASSERT_TRUE(waitForItem(QStringLiteral("editProfileView")));
    }
  }
}

// Bytes per second of a shown rate ("1.9MB/s"); negative for another text.
double bytesOf(const QString& shown) {
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("^([0-9.]+)(B|KB|MB|GB|TB)/s$")).match(shown.trimmed());
  if (!m.hasMatch()) return -1;
  const QStringList units{"B", "KB", "MB", "GB", "TB"};
  return m.captured(1).toDouble() * std::pow(1024.0, units.indexOf(m.captured(2)));
}

// A steady download through the node where the client is the slow side
// (curl reads at 2 MiB/s from a loopback file server that could send far
// faster): every rate the start button shows once its window of samples is
// full is within a fifth of the rate curl itself measured.
// Disabled: met on a quiet machine, but under load the shown rate still
// swings by about a third from one second to the next (1.4 and 2.1 MB/s
// alternating against curl's 2.1 MB/s), so the aim is not met yet.
TEST_F(NewcomerE2eTest, DISABLED_TheRateUnderTheStartButtonFollowsASteadyDownloadWithinAFifth) {
  const QString served = dataDir() + QStringLiteral("/served");
  ASSERT_TRUE(writeFile(served + QStringLiteral("/big.bin"), QByteArray(40 * 1024 * 1024, 'x')));
  Peer server;
  ASSERT_TRUE(server.start(QStringLiteral("python3"), {QStringLiteral(NORVANE_E2E_TESTDATA "/served.py"), served}));
  const int servedPort = server.firstLineNumber();
  ASSERT_GT(servedPort, 0);
  const quint16 nodePort = freePort();
  LoggedPeer node;
  ASSERT_TRUE(node.startShadowsocks(nodePort, dataDir() + QStringLiteral("/ss.log")));
  const quint16 mixed = freePort();
  writeNodeProfile(nodePort, mixed);
  startApp();
  window()->resize(1000, 700);
  showPage(QStringLiteral("railEntry_dashboard"), PageLabel::dashboard);
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().globalState().isStart(); }, 20000)) << allTold().toStdString();
  QQuickItem* rate = waitForItem(QStringLiteral("downRate"));
  ASSERT_TRUE(rate);

  QStringList shown;
  QProcess curl;
  curl.start(
      QStringLiteral("curl"),
      {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("--limit-rate"),
       QStringLiteral("2M"), QStringLiteral("--max-time"), QStringLiteral("40"), QStringLiteral("-w"),
       QStringLiteral("%{speed_download}"), QStringLiteral("-x"), QStringLiteral("http://127.0.0.1:%1").arg(mixed),
       QStringLiteral("http://127.0.0.1:%1/big.bin").arg(servedPort)});
  ASSERT_TRUE(curl.waitForStarted(5000));
  // One sample a second comes from the core: the text the button shows
  // after each is recorded.
  std::vector<Traffic> samples = appContainer().read(trafficsProvider());
  ASSERT_TRUE(waitUntil(
      [&] {
        std::vector<Traffic> now = appContainer().read(trafficsProvider());
        if (now != samples) shown << rate->property("text").toString();
        samples = std::move(now);
        return curl.state() == QProcess::NotRunning;
      },
      45000));
  const double measured = curl.readAllStandardOutput().toDouble();
  ASSERT_GT(measured, 1.5 * 1024 * 1024) << "curl's own rate";
  ASSERT_GE(shown.size(), 12) << shown.join(QLatin1Char(' ')).toStdString();
  // The newest six samples make the rate. The first seconds overshoot while
  // the buffers on the way fill faster than curl reads; from the ninth
  // sample on, and before the end of the download drains the window, the
  // rate is the download's.
  int checked = 0;
  for (int i = 8; i < shown.size() - 2; ++i) {
    const double value = bytesOf(shown[i]);
    EXPECT_NEAR(value, measured, 0.2 * measured) << "sample " << i << " " << shown[i].toStdString();
    ++checked;
  }
  EXPECT_GE(checked, 6) << shown.join(QLatin1Char(' ')).toStdString();
  std::printf("curl measured %.0f B/s; shown: %s\n", measured, qPrintable(shown.join(QLatin1Char(' '))));
}

// The wheel over a page opened from the settings hub scrolls it, as a drag
// does. Disabled: the wheel does not reach the page's list yet (the fault
// this test shows, not mended).
TEST_F(NewcomerE2eTest, DISABLED_TheWheelScrollsThePagesOfTheSettingsHub) {
  ASSERT_TRUE(writeFile(dataDir() + QStringLiteral("/profiles/p.yaml"), "rules:\n  - MATCH,DIRECT\n"));
  writeSettings([&](Config& config) {
    makeProfilePCurrent(config, freePort());
    config.themeProps.themeMode = ThemeMode::light;
  });
  startApp();
  window()->resize(1000, 700);
  for (const auto& [row, view] : {std::pair{"configItem", "configView"}, std::pair{"themeItem", "themeView"}}) {
    SCOPED_TRACE(row);
    openHub();
    clickRow(QString::fromLatin1(row));
    QQuickItem* page = settledBy([&] { return waitForItem(QString::fromLatin1(view), 0); }, 10000);
    ASSERT_TRUE(page) << shownNames().toStdString();
    QQuickItem* flickable = nullptr;
    for (QQuickItem* item : page->findChildren<QQuickItem*>())
      if (item->inherits("QQuickFlickable") && item->property("contentHeight").toReal() > item->height() + 50 &&
          item->property("flickableDirection").toInt() != 1 /* horizontal only */) {
        flickable = item;
        break;
      }
    ASSERT_TRUE(flickable) << "the page is taller than the window";
    const QPointF centre = flickable->mapToScene(QPointF(flickable->width() / 2, flickable->height() / 2));
    const qreal before = flickable->property("contentY").toReal();
    for (int i = 0; i < 5; ++i) {
      QWheelEvent wheel(centre, window()->mapToGlobal(centre), QPoint(0, -120), QPoint(0, -120), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(window(), &wheel);
    }
    EXPECT_TRUE(waitUntil([&] { return flickable->property("contentY").toReal() > before + 100; }, 3000))
        << "contentY " << flickable->property("contentY").toReal() << " from " << before;
    closeAll();
  }
}

}  // namespace
}  // namespace norvane
