// The providers view, a profile's override page, the edit view's URL and
// auto-update rows and a card's sync in the real Norvane over the real
// NorvaneCore: providers and subscriptions served by a local nginx whose
// access log tells what was fetched; added rules and a chosen script read
// back from the configuration file the core was set up with, and a request
// carried where the rule says (a loopback tinyproxy). Pictures of the views
// in light and dark, wide and narrow when NORVANE_SCREENSHOT_DIR names a
// folder.
#include <unistd.h>

#include <QRegularExpression>

#include "app/controller/profile_update_timer.h"
#include "app/core/core_controller.h"
#include "app/models/preferences.h"
#include "app/providers/selectors.h"
#include "tests/app_e2e/app_fixture.h"

namespace norvane {
namespace {

using testing::accepts;
using testing::AppFixture;
using testing::curlThrough;
using testing::freePort;
using testing::LoggedPeer;
using testing::Peer;
using testing::readFile;
using testing::Upstream;
using testing::waitUntil;
using testing::writeFile;

// An nginx on a free loopback port serving the files of its folder, with
// its access log; at `rate` bytes a second when that is above 0.
class Nginx {
 public:
  bool start(int rate = 0) {
    if (!dir_.isValid()) return false;
    // Its workers run as another user: the folder must be readable to them.
    const auto open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                      QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    QFile::setPermissions(dir_.path(), open);
    QDir().mkpath(root());
    QFile::setPermissions(root(), open);
    port_ = freePort();
    const QString conf = dir_.filePath(QStringLiteral("nginx.conf"));
    const QString d = dir_.path();
    if (!writeFile(conf, QStringLiteral("daemon off;\nworker_processes 1;\npid %1/nginx.pid;\n"
                                        "error_log %1/error.log;\nevents { worker_connections 32; }\n"
                                        "http {\n  access_log %1/access.log;\n  client_body_temp_path %1/tmp;\n"
                                        "  proxy_temp_path %1/tmp;\n  fastcgi_temp_path %1/tmp;\n"
                                        "  server { listen 127.0.0.1:%2; root %3;%4 }\n}\n")
                             .arg(d)
                             .arg(port_)
                             .arg(root())
                             .arg(rate > 0 ? QStringLiteral(" limit_rate %1;").arg(rate) : QString())
                             .toUtf8()))
      return false;
    return process_.start(QStringLiteral("/usr/sbin/nginx"), {QStringLiteral("-p"), d, QStringLiteral("-c"), conf},
                          dir_.filePath(QStringLiteral("out.log")), port_);
  }
  QString root() const { return dir_.filePath(QStringLiteral("www")); }
  QString url(const QString& file) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(file); }
  bool serve(const QString& file, const QByteArray& bytes) const {
    QFile::remove(root() + QLatin1Char('/') + file);
    if (!writeFile(root() + QLatin1Char('/') + file, bytes)) return false;
    return QFile::setPermissions(root() + QLatin1Char('/') + file,
                                 QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
  }
  void withdraw(const QString& file) const { QFile::remove(root() + QLatin1Char('/') + file); }
  // Requests for `/file` logged so far.
  int fetched(const QString& file) const {
    return static_cast<int>(
        readFile(dir_.filePath(QStringLiteral("access.log"))).count(QStringLiteral("GET /%1 ").arg(file).toUtf8()));
  }

 private:
  QTemporaryDir dir_;
  LoggedPeer process_;
  quint16 port_ = 0;
};

class ViewsE2eTest : public AppFixture {
 protected:
  std::vector<const char*> needs() const override { return {"curl", "python3"}; }
  void SetUp() override {
    AppFixture::SetUp();
    if (IsSkipped()) return;
    if (!QFile::exists(QStringLiteral("/usr/sbin/nginx"))) GTEST_SKIP() << "nginx is needed";
  }

  void clickEntry(const QString& label) {
    QQuickItem* entry = waitForText(QStringLiteral("entryLabel"), label, 5000);
    ASSERT_TRUE(entry) << label.toStdString() << "; shown: " << shownNames().toStdString();
    QTest::qWait(400);  // the menu's entrance
    click(entry);
  }
  // The shown row of the provider `name`, and a named item in it.
  QQuickItem* providerRow(const QString& name) const {
    for (QQuickItem* row : items(QStringLiteral("providerItem")))
      if (row->property("provider").toMap().value(QStringLiteral("name")).toString() == name) return row;
    return nullptr;
  }
  QQuickItem* inRow(const QString& provider, const QString& name) const {
    QQuickItem* row = providerRow(provider);
    if (!row) return nullptr;
    QList<QQuickItem*> found;
    collect(row, name, &found);
    return found.value(0);
  }
  QString descOf(const QString& provider) const {
    QQuickItem* desc = inRow(provider, QStringLiteral("providerDesc"));
    return desc ? desc->property("text").toString() : QString();
  }
  // The view in light and dark, wide and at the narrowest window with the rail.
  void shootAll(const QString& name) {
    const QSize wide = window()->size();
    for (const bool dark : {false, true}) {
      setDark(dark);
      const QString mode = dark ? QStringLiteral("dark") : QStringLiteral("light");
      window()->resize(wide);
      shoot(name + QStringLiteral("-") + mode);
      window()->resize(640, wide.height());
      shoot(name + QStringLiteral("-narrow-") + mode);
    }
    setDark(false);
    window()->resize(wide);
    QTest::qWait(300);
  }
  // The configuration file the core was last set up with, as the core reads
  // it: its getConfig reads a profile's file by id, and that file sits one
  // folder up from the profiles.
  static Json engineConfig() {
    auto config = QCoro::waitFor(AppController::instance()->env().core->getConfig("../config"));
    if (!config) return Json::object();
    return config->json;
  }
  static Json engineRules() { return engineConfig().value("rule", Json::array()); }
  static std::optional<Overwrite> storedOverwrite() { return appContainer().read(profileOverwriteProvider("p")); }
  void openOverwrite() {
    showPage(QStringLiteral("railEntry_profiles"), PageLabel::profiles);
    clickNamed(QStringLiteral("profileMenuButton"));
    clickEntry(QStringLiteral("More"));
    clickEntry(QStringLiteral("Override"));
    ASSERT_TRUE(waitForItem(QStringLiteral("overwriteView"))) << shownNames().toStdString();
  }
  void leavePage(const QString& name) {
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return items(name).isEmpty(); }, 5000)) << shownNames().toStdString();
  }
  void startRun(quint16 mixed) {
    clickNamed(QStringLiteral("startTapArea"));
    ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed); }, 20000))
        << allTold().toStdString();
  }
};

// Two providers loaded from nginx: listed under their sections with their
// counts; Sync fetches one again and shows the new count; the bar's sync
// fetches both; a source that is gone is told in the dialog, one line per
// failed provider in the sync-all case, and the row keeps its entries.
TEST_F(ViewsE2eTest, ProvidersListedAndUpdatedFromTheirSources) {
  Nginx nginx;
  ASSERT_TRUE(nginx.start());
  const auto proxies = [](int n) {
    QByteArray text = "proxies:\n";
    for (int i = 0; i < n; ++i)
      text += "  - {name: s" + QByteArray::number(i) +
              ", type: http, server: 127.0.0.1, port: " + QByteArray::number(1000 + i) + "}\n";
    return text;
  };
  ASSERT_TRUE(nginx.serve(QStringLiteral("subs.yaml"), proxies(2)));
  ASSERT_TRUE(nginx.serve(QStringLiteral("blocked.yaml"), "payload:\n  - a.test\n  - b.test\n  - c.test\n"));
  const quint16 mixed = freePort();
  ASSERT_TRUE(writeFile(dataDir() + QStringLiteral("/profiles/p.yaml"),
                        QStringLiteral("dns:\n  enable: true\n  nameserver: [127.0.0.1]\n"
                                       "proxy-providers:\n"
                                       "  subs: {type: http, url: \"%1\", interval: 0}\n"
                                       "rule-providers:\n"
                                       "  blocked: {type: http, behavior: domain, format: yaml, url: \"%2\", "
                                       "interval: 0}\n"
                                       "proxy-groups:\n  - {name: Sel, type: select, use: [subs]}\n"
                                       "rules:\n  - RULE-SET,blocked,REJECT\n  - MATCH,DIRECT\n")
                            .arg(nginx.url(QStringLiteral("subs.yaml")), nginx.url(QStringLiteral("blocked.yaml")))
                            .toUtf8()));
  writeSettings([&](Config& config) {
    makeProfilePCurrent(config, mixed);
    config.themeProps.themeMode = ThemeMode::light;
  });
  startApp();
  window()->resize(1000, 700);
  ASSERT_TRUE(waitUntil([] { return appContainer().read(providersProvider()).size() == 2; }, 20000))
      << allTold().toStdString();

  showPage(QStringLiteral("railEntry_proxies"), PageLabel::proxies);
  clickNamed(QStringLiteral("menuButton"));
  clickEntry(QStringLiteral("Providers"));
  ASSERT_TRUE(waitForItem(QStringLiteral("providersView"))) << shownNames().toStdString();
  QStringList headers;
  for (QQuickItem* header : items(QStringLiteral("sectionHeader"))) headers << header->property("text").toString();
  EXPECT_EQ(headers, (QStringList{"Proxy providers", "Rule providers"}));
  EXPECT_TRUE(waitUntil([&] { return descOf(QStringLiteral("subs")).endsWith(QStringLiteral("  ·  2 entries")); }))
      << descOf(QStringLiteral("subs")).toStdString();
  EXPECT_TRUE(descOf(QStringLiteral("blocked")).endsWith(QStringLiteral("  ·  3 entries")))
      << descOf(QStringLiteral("blocked")).toStdString();
  shootAll(QStringLiteral("providers"));

  // One provider fetched again: nginx serves it once more, the row shows the new count.
  const int subsBefore = nginx.fetched(QStringLiteral("subs.yaml"));
  const int blockedBefore = nginx.fetched(QStringLiteral("blocked.yaml"));
  ASSERT_TRUE(nginx.serve(QStringLiteral("subs.yaml"), proxies(3)));
  click(inRow(QStringLiteral("subs"), QStringLiteral("providerSyncChip")));
  EXPECT_TRUE(
      waitUntil([&] { return descOf(QStringLiteral("subs")).endsWith(QStringLiteral("  ·  3 entries")); }, 10000))
      << descOf(QStringLiteral("subs")).toStdString();
  EXPECT_EQ(nginx.fetched(QStringLiteral("subs.yaml")), subsBefore + 1);
  EXPECT_EQ(nginx.fetched(QStringLiteral("blocked.yaml")), blockedBefore);
  EXPECT_TRUE(allTold().isEmpty()) << allTold().toStdString();

  // All of them: both fetched again.
  ASSERT_TRUE(nginx.serve(QStringLiteral("blocked.yaml"), "payload:\n  - a.test\n  - b.test\n"));
  clickNamed(QStringLiteral("providersSyncAllButton"));
  EXPECT_TRUE(
      waitUntil([&] { return descOf(QStringLiteral("blocked")).endsWith(QStringLiteral("  ·  2 entries")); }, 10000))
      << descOf(QStringLiteral("blocked")).toStdString();
  EXPECT_EQ(nginx.fetched(QStringLiteral("subs.yaml")), subsBefore + 2);
  EXPECT_EQ(nginx.fetched(QStringLiteral("blocked.yaml")), blockedBefore + 1);

  // The rule source gone: its Sync tells the core's error in a dialog.
  nginx.withdraw(QStringLiteral("blocked.yaml"));
  click(inRow(QStringLiteral("blocked"), QStringLiteral("providerSyncChip")));
  ASSERT_TRUE(waitUntil([&] { return !messages_.isEmpty(); }, 10000));
  EXPECT_EQ(nginx.fetched(QStringLiteral("blocked.yaml")), blockedBefore + 2);
  EXPECT_TRUE(waitForItem(QStringLiteral("messageText")));
  EXPECT_FALSE(messages_.first().startsWith(QStringLiteral("blocked: "))) << messages_.first().toStdString();
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(descOf(QStringLiteral("blocked")).endsWith(QStringLiteral("  ·  2 entries")));

  // All of them again: one line, for the failed provider only.
  messages_.clear();
  clickNamed(QStringLiteral("providersSyncAllButton"));
  ASSERT_TRUE(waitUntil([&] { return !messages_.isEmpty(); }, 10000));
  const QString failures = messages_.first();
  EXPECT_TRUE(failures.startsWith(QStringLiteral("blocked: "))) << failures.toStdString();
  EXPECT_TRUE(failures.endsWith(QStringLiteral(" \n"))) << failures.toStdString();
  EXPECT_EQ(failures.count(QLatin1Char('\n')), 1) << failures.toStdString();
  EXPECT_EQ(nginx.fetched(QStringLiteral("subs.yaml")), subsBefore + 3);
  clickNamed(QStringLiteral("messageConfirm"));
}

// A profile's override, first standard with an added rule that sends the
// web server's address to "node", then a chosen script that rewrites the
// rules: each reaches the configuration the core is set up with once the
// page is left while the run is on, and the request goes where it says.
// Reset puts back the override of the page's opening.
TEST_F(ViewsE2eTest, OverrideStandardRulesThenAScriptReachTheEngine) {
  if (!installed("tinyproxy")) GTEST_SKIP() << "tinyproxy is needed";
  RoutedPeers peers;
  ASSERT_TRUE(startRoutedPeers(peers, QStringLiteral(NORVANE_LOOPBACK_PEER),
                               QStringLiteral("  - DOMAIN,kept.test,REJECT\n  - MATCH,DIRECT\n")));
  const int originPort = peers.originPort;
  const QString& url = peers.url;
  Upstream& node = peers.node;
  const quint16 mixed = freePort();
  writeSettings([&](Config& config) {
    makeProfilePCurrent(config, mixed);
    config.themeProps.themeMode = ThemeMode::light;
    Script script;
    script.id = "s1";
    script.label = "route-all";
    script.content =
        "function main(config) {\n  config.rules = ['DOMAIN,scripted.test,REJECT', 'MATCH,node'];\n"
        "  return config;\n}\n";
    config.scripts = {script};
    config.rules = {Rule{"g1", "DOMAIN,global.test,REJECT"}};
  });
  startApp();
  window()->resize(1000, 700);
  startRun(mixed);
  EXPECT_EQ(curlThrough(mixed, url), 204);
  EXPECT_EQ(node.carried(originPort), 0);

  // Standard: a rule added through the rule dialog goes into the profile at once.
  openOverwrite();
  EXPECT_FALSE(waitForItem(QStringLiteral("overwriteResetButton"), 300)) << "nothing changed yet";
  EXPECT_TRUE(items(QStringLiteral("modeCard_standard")).first()->property("isSelected").toBool());
  clickNamed(QStringLiteral("overwriteAddOrSelectAllButton"));
  clickNamed(QStringLiteral("ruleTypeButton"));
  pickOption(QStringLiteral("IP-CIDR"));
  typeInto(QStringLiteral("ruleContentField"), QStringLiteral("127.0.0.1/32"));
  typeInto(QStringLiteral("ruleTargetField"), QStringLiteral("node"));
  clickNamed(QStringLiteral("noResolveCard"));
  clickNamed(QStringLiteral("ruleConfirmButton"));
  const std::string added = "IP-CIDR,127.0.0.1/32,node,no-resolve";
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto overwrite = storedOverwrite();
        return overwrite && overwrite->standardOverwrite.addedRules.size() == 1 &&
               overwrite->standardOverwrite.addedRules[0].value == added;
      },
      5000))
      << shownNames().toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("ruleLine"), QString::fromStdString(added)));
  EXPECT_TRUE(waitForItem(QStringLiteral("overwriteResetButton")));
  EXPECT_EQ(engineRules(), Json::array({"DOMAIN,global.test,REJECT", "DOMAIN,kept.test,REJECT", "MATCH,DIRECT"}))
      << "nothing set up yet";
  shootAll(QStringLiteral("override-standard"));

  // The global rule switched off for this profile on its own page.
  clickNamed(QStringLiteral("controlGlobalRulesCard"));
  ASSERT_TRUE(waitForItem(QStringLiteral("editGlobalAddedRules"))) << shownNames().toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("ruleLine"), QStringLiteral("DOMAIN,global.test,REJECT")));
  shootAll(QStringLiteral("override-global-rules"));
  clickNamed(QStringLiteral("ruleStatusItem"));
  ASSERT_TRUE(
      waitUntil([] { return storedOverwrite()->standardOverwrite.disabledRuleIds == std::vector<std::string>{"g1"}; }));
  leavePage(QStringLiteral("editGlobalAddedRules"));

  // Left while the run is on: the engine is set up with the rule ahead of
  // the profile's, without the global one.
  leavePage(QStringLiteral("overwriteView"));
  ASSERT_TRUE(waitUntil(
      [&] {
        const Json rules = engineRules();
        return !rules.empty() && rules[0] == added;
      },
      10000))
      << engineRules().dump();
  EXPECT_EQ(engineRules(), Json::array({added, "DOMAIN,kept.test,REJECT", "MATCH,DIRECT"}));
  EXPECT_TRUE(waitUntil([&] { return curlThrough(mixed, url) == 204 && node.carried(originPort) >= 1; }, 10000));

  // Script: the chosen script's rules replace the profile's; no added rule.
  openOverwrite();
  clickNamed(QStringLiteral("modeCard_script"));
  ASSERT_TRUE(waitForItem(QStringLiteral("scriptContent")));
  EXPECT_TRUE(waitForText(QStringLiteral("overwriteModeDesc"),
                          QStringLiteral("Script mode, use external extension scripts, provide one-click override "
                                         "configuration capability")));
  clickText(QStringLiteral("scriptLabel"), QStringLiteral("route-all"));
  ASSERT_TRUE(waitUntil([] { return storedOverwrite() && storedOverwrite()->scriptOverwrite.scriptId == "s1"; }));
  EXPECT_TRUE(items(QStringLiteral("scriptRadio")).first()->property("checked").toBool());
  EXPECT_EQ(storedOverwrite()->type, OverwriteType::script);
  EXPECT_EQ(storedOverwrite()->standardOverwrite.addedRules.size(), 1u) << "the standard rules stay stored";
  shootAll(QStringLiteral("override-script"));
  leavePage(QStringLiteral("overwriteView"));
  ASSERT_TRUE(waitUntil(
      [&] {
        return engineRules() == Json::array({"DOMAIN,scripted.test,REJECT", "MATCH,node"});
      },
      10000))
      << engineRules().dump();
  const int carried = node.carried(originPort);
  EXPECT_TRUE(waitUntil([&] { return curlThrough(mixed, url) == 204 && node.carried(originPort) > carried; }, 10000));

  // Reset after switching back to standard: the script mode of this opening returns.
  openOverwrite();
  clickNamed(QStringLiteral("modeCard_standard"));
  ASSERT_TRUE(waitForItem(QStringLiteral("overwriteResetButton")));
  EXPECT_TRUE(waitForText(QStringLiteral("ruleLine"), QString::fromStdString(added))) << "the rules come back";
  clickNamed(QStringLiteral("overwriteResetButton"));
  EXPECT_TRUE(waitForText(QStringLiteral("messageText"),
                          QStringLiteral("The current page has changes. Are you sure you want to reset?")));
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(waitUntil([] { return storedOverwrite() && storedOverwrite()->type == OverwriteType::script; }));
  EXPECT_FALSE(waitForItem(QStringLiteral("overwriteResetButton"), 500));
  leavePage(QStringLiteral("overwriteView"));
}

// A subscription's URL changed in the edit view: the new file is downloaded
// (nginx logs it) and becomes the profile's file; auto update turned on with
// an interval of 0 minutes updates the profile at every pass of the update
// timer, and turned off again stops it. The file's chunks fold in the editor.
TEST_F(ViewsE2eTest, EditedUrlDownloadsTheNewFileAndAutoUpdateFollowsItsSwitch) {
  Nginx nginx;
  ASSERT_TRUE(nginx.start());
  const QByteArray first = "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nrules:\n  - MATCH,DIRECT\n";
  const QByteArray second =
      "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nrules:\n  - DOMAIN,b.test,REJECT\n"
      "  - MATCH,DIRECT\n";
  ASSERT_TRUE(nginx.serve(QStringLiteral("a.yaml"), first));
  ASSERT_TRUE(nginx.serve(QStringLiteral("b.yaml"), second));
  ASSERT_TRUE(writeFile(dataDir() + QStringLiteral("/profiles/p.yaml"), first));
  writeSettings([&](Config& config) {
    makeProfilePCurrent(config, freePort());
    config.profiles[0].url = nginx.url(QStringLiteral("a.yaml")).toStdString();
    config.profiles[0].lastUpdateDate = QDateTime::currentDateTime();
    config.profiles[0].autoUpdate = false;
    config.profiles[0].autoUpdateDuration = std::chrono::minutes(30);
    config.themeProps.themeMode = ThemeMode::light;
  });
  startApp();
  window()->resize(1000, 700);
  const auto stored = [] { return appContainer().read(profilesProvider()).at(0); };
  const auto openEdit = [&] {
    showPage(QStringLiteral("railEntry_profiles"), PageLabel::profiles);
    clickNamed(QStringLiteral("profileMenuButton"));
    clickEntry(QStringLiteral("Edit"));
    ASSERT_TRUE(waitForItem(QStringLiteral("editProfileView"))) << shownNames().toStdString();
  };

  openEdit();
  EXPECT_FALSE(waitForItem(QStringLiteral("editInterval"), 300)) << "auto update is off";
  typeInto(QStringLiteral("editUrl"), nginx.url(QStringLiteral("b.yaml")));
  clickNamed(QStringLiteral("rowSwitch"));
  ASSERT_TRUE(waitForItem(QStringLiteral("editInterval")));
  EXPECT_EQ(textOf(QStringLiteral("editInterval")), QStringLiteral("30"));
  typeInto(QStringLiteral("editInterval"), QStringLiteral("0"));
  shootAll(QStringLiteral("edit-profile-url"));
  clickNamed(QStringLiteral("editSaveButton"));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("editProfileView")).isEmpty(); }, 5000));

  // Downloaded from the new URL, checked and stored.
  const QString file = dataDir() + QStringLiteral("/profiles/p.yaml");
  ASSERT_TRUE(waitUntil([&] { return readFile(file) == second; }, 10000)) << allTold().toStdString();
  EXPECT_EQ(nginx.fetched(QStringLiteral("b.yaml")), 1);
  EXPECT_TRUE(waitUntil([&] { return stored().url == nginx.url(QStringLiteral("b.yaml")).toStdString(); }));
  EXPECT_TRUE(stored().autoUpdate);
  EXPECT_EQ(stored().autoUpdateDuration, std::chrono::microseconds(0));

  // The update timer's passes fetch it again while auto update is on.
  auto* timer = window()->contentItem()->findChild<ProfileUpdateTimer*>();
  ASSERT_TRUE(timer);
  timer->setInterval(300);
  EXPECT_TRUE(waitUntil([&] { return nginx.fetched(QStringLiteral("b.yaml")) >= 3; }, 10000))
      << nginx.fetched(QStringLiteral("b.yaml"));

  // Off again: stored, and the passes fetch nothing more.
  openEdit();
  clickNamed(QStringLiteral("rowSwitch"));
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("editInterval")).isEmpty(); }, 3000));
  clickNamed(QStringLiteral("editSaveButton"));
  ASSERT_TRUE(waitUntil([&] { return !stored().autoUpdate; }, 5000));
  QTest::qWait(600);  // a download under way ends
  const int fetched = nginx.fetched(QStringLiteral("b.yaml"));
  const int passes = timer->passes();
  EXPECT_TRUE(waitUntil([&] { return timer->passes() >= passes + 3; }, 5000));
  EXPECT_EQ(nginx.fetched(QStringLiteral("b.yaml")), fetched);

  // The file in the editor: the gutter folds "dns:" and "rules:" with the lines under them.
  openEdit();
  clickNamed(QStringLiteral("editFileChip"));
  QQuickItem* lines = waitForItem(QStringLiteral("editorLines"));
  ASSERT_TRUE(lines) << shownNames().toStdString();
  const int total = static_cast<int>(second.count('\n')) + 1;
  ASSERT_TRUE(waitUntil([&] { return lines->property("count").toInt() == total; }));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("foldMark")).size() >= 2; }));
  clickNamed(QStringLiteral("foldMark"));
  EXPECT_TRUE(waitUntil([&] { return lines->property("count").toInt() == total - 2; }, 3000))
      << lines->property("count").toInt();
  shootAll(QStringLiteral("editor-folded"));
  clickNamed(QStringLiteral("foldMark"));
  EXPECT_TRUE(waitUntil([&] { return lines->property("count").toInt() == total; }, 3000));
}

// A card's Sync of a subscription that downloads slowly: a node picked
// while it downloads (stored as the proxies page and the tray store it)
// stays once the new file has arrived; so does one picked while the edit
// sheet is open, when the sheet then saves a new name.
TEST_F(ViewsE2eTest, NodePicksMadeDuringASyncOrAnEditStay) {
  Nginx nginx;
  ASSERT_TRUE(nginx.start(100));
  const QByteArray first =
      "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nproxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [DIRECT, REJECT]}\nrules:\n  - MATCH,Proxy\n";
  const QByteArray second = first + "# v2\n";
  ASSERT_TRUE(nginx.serve(QStringLiteral("a.yaml"), second));
  const QString file = dataDir() + QStringLiteral("/profiles/p.yaml");
  ASSERT_TRUE(writeFile(file, first));
  writeSettings([&](Config& config) {
    makeProfilePCurrent(config, freePort());
    config.profiles[0].url = nginx.url(QStringLiteral("a.yaml")).toStdString();
    config.profiles[0].lastUpdateDate = QDateTime::currentDateTime().addDays(-1);
    config.profiles[0].autoUpdate = false;
  });
  startApp();
  window()->resize(1000, 700);
  const auto stored = [] { return appContainer().read(profilesProvider()).at(0); };

  showPage(QStringLiteral("railEntry_profiles"), PageLabel::profiles);
  clickNamed(QStringLiteral("profileMenuButton"));
  clickEntry(QStringLiteral("Sync"));
  ASSERT_TRUE(waitForItem(QStringLiteral("profileSpinner"), 3000)) << shownNames().toStdString();
  EXPECT_NE(readFile(file), second) << "the download must still be running";
  AppController::instance()->updateCurrentSelectedMap(QStringLiteral("Proxy"), QStringLiteral("REJECT"));

  ASSERT_TRUE(waitUntil([&] { return readFile(file) == second && !stored().isUpdating; }, 20000))
      << allTold().toStdString();
  EXPECT_EQ(nginx.fetched(QStringLiteral("a.yaml")), 1);
  EXPECT_EQ(stored().selectedMap, (std::map<std::string, std::string>{{"Proxy", "REJECT"}}));
  EXPECT_GT(*stored().lastUpdateDate, QDateTime::currentDateTime().addSecs(-60));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("profileSpinner")).isEmpty(); }, 3000));

  clickNamed(QStringLiteral("profileMenuButton"));
  clickEntry(QStringLiteral("Edit"));
  ASSERT_TRUE(waitForItem(QStringLiteral("editProfileView"))) << shownNames().toStdString();
  AppController::instance()->updateCurrentSelectedMap(QStringLiteral("Proxy"), QStringLiteral("DIRECT"));
  typeInto(QStringLiteral("editName"), QStringLiteral("Renamed"));
  clickNamed(QStringLiteral("editSaveButton"));
  ASSERT_TRUE(waitUntil([&] { return stored().label == "Renamed"; }, 5000)) << allTold().toStdString();
  EXPECT_EQ(stored().selectedMap, (std::map<std::string, std::string>{{"Proxy", "DIRECT"}}));
  EXPECT_EQ(nginx.fetched(QStringLiteral("a.yaml")), 1) << "the URL is the same: nothing to download";
}

}  // namespace
}  // namespace norvane
