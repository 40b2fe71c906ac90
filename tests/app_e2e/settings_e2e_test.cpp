// The settings hub and its pages in the real Norvane with the real
// NorvaneCore: every change made through a page's controls, as a user
// makes it, checked where it lands (the saved settings, the engine's
// configuration file, the listeners on the wire); refused values keep the
// old one. Pictures of the pages in light and dark, wide and narrow,
// English and Korean when NORVANE_SCREENSHOT_DIR names a folder.
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "tests/app_e2e/app_fixture.h"

namespace norvane {
namespace {

using testing::accepts;
using testing::AppFixture;
using testing::freePort;
using testing::readFile;
using testing::waitUntil;
using testing::writeFile;

class SettingsE2eTest : public AppFixture {
 protected:
  std::vector<const char*> needs() const override { return {"python3"}; }

  // One local profile whose traffic goes straight out, current, on `mixed`.
  void writeDirectProfile(quint16 mixed) {
    ASSERT_TRUE(writeFile(dataDir() + QStringLiteral("/profiles/p.yaml"),
                          "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nrules:\n  - MATCH,DIRECT\n"));
    writeSettings([&](Config& config) {
      Profile profile;
      profile.id = "p";
      profile.label = "p";
      config.profiles = {profile};
      config.currentProfileId = profile.id;
      config.patchTravineConfig.mixedPort = mixed;
      config.themeProps.themeMode = ThemeMode::light;
    });
  }
  static TravineConfig engine() { return appContainer().read(patchTravineConfigProvider()); }
  QString configFile() const { return QString::fromUtf8(readFile(dataDir() + QStringLiteral("/config.yaml"))); }

  void openHub() {
    clickNamed(QStringLiteral("settingsButton"));
    ASSERT_TRUE(waitForItem(QStringLiteral("toolsView"))) << shownNames().toStdString();
  }
  void openConfigPage() {
    openHub();
    clickNamed(QStringLiteral("configItem"));
    ASSERT_TRUE(waitForItem(QStringLiteral("configView"))) << shownNames().toStdString();
  }
  void closeAll() {
    for (int i = 0; i < 4 && popupOpen(); ++i) {
      QTest::keyClick(window(), Qt::Key_Escape);
      waitUntil([&] { return false; }, 400);
    }
  }
  // Replaces the text of the named field (the kit's text field) as typed.
  void typeInto(const QString& field, const QString& text) {
    QQuickItem* holder = waitForItem(field);
    ASSERT_TRUE(holder) << field.toStdString() << "; shown: " << shownNames().toStdString();
    QList<QQuickItem*> inputs;
    collect(holder, QStringLiteral("input"), &inputs);
    ASSERT_FALSE(inputs.isEmpty());
    click(inputs.first());
    inputs.first()->setProperty("text", QString());
    for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
  }
  QString errorUnder(const QString& field) const {
    const QList<QQuickItem*> holders = items(field);
    if (holders.isEmpty()) return {};
    QList<QQuickItem*> errors;
    collect(holders.first(), QStringLiteral("errorText"), &errors);
    return errors.isEmpty() ? QString() : errors.first()->property("text").toString();
  }
  // The row's switch as shown.
  bool switchOn(const QString& row) const {
    const QList<QQuickItem*> rows = items(row);
    if (rows.isEmpty()) return false;
    QList<QQuickItem*> switches;
    collect(rows.first(), QStringLiteral("rowSwitch"), &switches);
    return !switches.isEmpty() && switches.first()->property("checked").toBool();
  }
};

TEST_F(SettingsE2eTest, PortsOpenAndCloseOnTheWire) {
  const quint16 mixed = freePort();
  writeDirectProfile(mixed);
  startApp();
  window()->resize(1000, 700);
  openConfigPage();

  // Refused values keep the old ports, each with its message.
  clickNamed(QStringLiteral("portItem"));
  typeInto(QStringLiteral("mixedPortField"), QStringLiteral("80"));
  clickNamed(QStringLiteral("portSubmitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("mixedPortField")), QStringLiteral("Mixed port must be between 1024 and 49151"));
  typeInto(QStringLiteral("mixedPortField"), QStringLiteral("8o8o"));
  EXPECT_EQ(errorUnder(QStringLiteral("mixedPortField")), QStringLiteral("Mixed port must be a number"));
  EXPECT_EQ(engine().mixedPort, mixed);

  // Reset asks first, then writes the listeners' defaults (the engine is not running yet).
  clickNamed(QStringLiteral("portResetButton"));
  clickNamed(QStringLiteral("messageCancel"));
  EXPECT_EQ(engine().mixedPort, mixed);
  clickNamed(QStringLiteral("portResetButton"));
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(waitUntil([&] { return engine().mixedPort == 7990; }, 3000));
  clickNamed(QStringLiteral("portItem"));
  typeInto(QStringLiteral("mixedPortField"), QString::number(mixed));
  clickNamed(QStringLiteral("portSubmitButton"));
  EXPECT_TRUE(waitUntil([&] { return engine().mixedPort == mixed; }, 3000));
  closeAll();

  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed); }, 20000))
      << allTold().toStdString();
  openConfigPage();

  // A new mixed port reaches the running engine: the new one listens, the old one is closed.
  const quint16 moved = freePort();
  clickNamed(QStringLiteral("portItem"));
  typeInto(QStringLiteral("mixedPortField"), QString::number(moved));
  clickNamed(QStringLiteral("portSubmitButton"));
  EXPECT_TRUE(waitUntil([&] { return engine().mixedPort == moved; }, 3000));
  EXPECT_TRUE(waitUntil([&] { return accepts(moved) && !accepts(mixed); }, 10000)) << allTold().toStdString();

  // A SOCKS listener set through "more"; the mixed port may not be repeated.
  const quint16 socks = freePort();
  clickNamed(QStringLiteral("portItem"));
  clickNamed(QStringLiteral("portMoreButton"));
  typeInto(QStringLiteral("socksPortField"), QString::number(moved));
  clickNamed(QStringLiteral("portSubmitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("socksPortField")), QStringLiteral("Please enter a different port"));
  typeInto(QStringLiteral("socksPortField"), QString::number(socks));
  clickNamed(QStringLiteral("portSubmitButton"));
  ASSERT_TRUE(waitUntil([&] { return engine().socksPort == socks; }, 3000)) << shownNames().toStdString();
  // The extra listeners take effect with the next set-up: "Append system DNS" sets up again.
  clickNamed(QStringLiteral("appendSystemDnsItem"));
  EXPECT_TRUE(waitUntil([&] { return accepts(socks); }, 15000)) << allTold().toStdString();
  EXPECT_TRUE(configFile().contains(QStringLiteral("socks-port: %1").arg(socks))) << configFile().toStdString();

  // Turned off again without a reset.
  clickNamed(QStringLiteral("portItem"));
  clickNamed(QStringLiteral("portMoreButton"));
  typeInto(QStringLiteral("socksPortField"), QStringLiteral("0"));
  clickNamed(QStringLiteral("portSubmitButton"));
  ASSERT_TRUE(waitUntil([&] { return engine().socksPort == 0; }, 3000)) << shownNames().toStdString();
  clickNamed(QStringLiteral("appendSystemDnsItem"));
  EXPECT_TRUE(waitUntil([&] { return !accepts(socks); }, 15000)) << allTold().toStdString();
  EXPECT_TRUE(accepts(moved));
  closeAll();
}

}  // namespace
}  // namespace norvane
