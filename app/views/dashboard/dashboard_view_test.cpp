#include <QQuickItem>
#include <QTest>

#include "app/l10n/app_localizations.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/theme/theme.h"
#include "app/views/dashboard/dashboard_model.h"
#include "app/views/dashboard/memory_sampler.h"
#include "app/views/dashboard/testing/fake_app_controller.h"
#include "app/views/proxies/proxies_metrics.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane {
namespace {

using testing::FakeAppController;

// The dashboard's screens against the app state, with the controller's
// stand-in recording what they ask of it.
class DashboardViewTest : public widgets::QmlTest {
 protected:
  // The types have to be registered before a snippet is loaded, because QML resolves them by name
  // when it compiles the page.
  static void SetUpTestSuite() {
    QmlTest::SetUpTestSuite();
    AppStore::registerQmlTypes();
    DashboardModel::registerQmlTypes();
    // The node sheet shows the proxies page's tab view.
    proxies::ProxiesMetrics::registerQmlTypes();
    FakeAppController::registerAsAppController();
  }

  // SetUp resets as well as TearDown, so a test also starts from known state when something else
  // in the process touched the shared objects before it.
  void SetUp() override {
    QmlTest::SetUp();
    resetState();
  }
  // The base takes its part down first and the shared state is put back last, so nothing a test
  // set reaches the next one.
  void TearDown() override {
    QmlTest::TearDown();
    resetState();
  }

  // Puts back the values the tests here rely on, not all app state: a provider that is not listed,
  // such as the proxies style, must be restored by the test that changes it.
  static void resetState() {
    ProviderContainer& c = appContainer();
    // No run time means that the core is not running; a value is the elapsed time in milliseconds.
    c.set(runTimeProvider(), std::nullopt);
    c.set(coreStatusProvider(), CoreStatus::connected);
    c.set(trafficsProvider(), std::vector<Traffic>{});
    c.set(totalTrafficProvider(), Traffic{});
    // Three cases matter here: an address, an empty string for no network, and no value while the
    // address is being read again.
    c.set(localIpProvider(), std::optional<std::string>("192.168.1.20"));
    c.set(rulesProvider(), std::vector<Rule>{});
    c.set(groupsProvider(), std::vector<Group>{});
    c.set(profilesProvider(), std::vector<Profile>{});
    c.set(currentProfileIdProvider(), std::nullopt);
    c.set(networkSettingProvider(), NetworkProps{});
    c.set(vpnSettingProvider(), VpnProps{});
    // The callback gets the config by value and returns the changed copy. Only the mode and the
    // TUN switch are reset; the other fields keep what they had.
    updatePatchTravineConfig(c, [](TravineConfig config) -> std::optional<TravineConfig> {
      config.mode = Mode::rule;
      config.tun.enable = false;
      return config;
    });
    DashboardModel* dashboard = DashboardModel::instance();
    dashboard->setExpired(false);
    dashboard->setCampusHosts({});
    // The first field says a check is under way, the second holds its result. True without a
    // result is the state before the first check.
    dashboard->setDetection({true, std::nullopt});
    dashboard->setOfflineMode(false);
    dashboard->setHasOnlineSupport(false);
    // Cleared last, so a call recorded as a result of the changes above is dropped too.
    FakeAppController::instance()->calls.clear();
  }
  // Returns the live list by reference, so a test can clear it between two steps.
  static QStringList& calls() { return FakeAppController::instance()->calls; }

  // `qml` inside a page stack, as the shell shows a page.
  QQuickItem* loadPage(const QByteArray& qml, QSize size) {
    // The snippet becomes the content of the PageNavigator, so it may hold several sibling items.
    // Only the dashboard module is imported here.
    return load("import Norvane.Dashboard\nPageNavigator {\n" + qml + "\n}", size);
  }
  // A missing item gives a marker text instead of a null dereference, so the failed comparison
  // names the item that was not found.
  QString textOf(const char* name) {
    QQuickItem* item = find(name);
    return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
  }
  // False both for a hidden item and for one that does not exist. Visibility includes the parents:
  // an item inside a hidden parent counts as not shown.
  bool shown(const char* name) {
    QQuickItem* item = find(name);
    return item && item->isVisible();
  }
  // The shown English text of a message key.
  QString message(const char* key) { return AppLocalizations::of(root_.get())->messageByKey(QString::fromLatin1(key)); }
  // The first visible item named `name` anywhere in the window (Repeater
  // delegates are no QObject children of the page).
  QQuickItem* item(const char* name) { return findItems(view_->contentItem(), QString::fromLatin1(name)).value(0); }
  // Changes the mode in the state directly, as if from elsewhere, so no changeMode call is
  // recorded.
  static void setMode(Mode mode) {
    updatePatchTravineConfig(appContainer(), [mode](TravineConfig config) -> std::optional<TravineConfig> {
      config.mode = mode;
      return config;
    });
  }
};

TEST_F(DashboardViewTest, StatusPillGrowsWithTheWindow) {
  struct Case {
    int width;
    bool text;
    bool version;
  };
  // The widths sit on both sides of the two limits: the text appears from 380 and the version from
  // 520, so 379 and 519 must still lack them.
  for (const Case c :
       {Case{379, false, false}, Case{380, true, false}, Case{519, true, false}, Case{520, true, true}}) {
    loadPage("DashboardView { anchors.fill: parent }", {c.width, 800});
    // Rendering a frame makes the window finish its pending layout before sizes and visibility are
    // read.
    view_->grabWindow();
    EXPECT_TRUE(shown("coreStatusBadge")) << c.width;
    EXPECT_EQ(shown("coreStatusText"), c.text) << c.width;
    EXPECT_EQ(shown("coreVersion"), c.version) << c.width;
  }
  // The page of the last case, 520 wide, is still loaded here.
  EXPECT_EQ(textOf("coreStatusText"), QStringLiteral("Connected"));
}

TEST_F(DashboardViewTest, StatusPillRestartsTheCoreAfterAsking) {
  loadPage("DashboardView { anchors.fill: parent }", {1000, 800});
  click(find("coreStatusPill"));
  ASSERT_TRUE(waitFor([&] { return shown("messageConfirm"); }));
  EXPECT_TRUE(find<QQuickItem>("dialogContent")) << "the question is shown";
  click(find("messageCancel"));
  // A call that must not come cannot be polled for, so the test gives it time to arrive and then
  // finds the list empty.
  QTest::qWait(400);
  EXPECT_TRUE(calls().isEmpty());

  click(find("coreStatusPill"));
  ASSERT_TRUE(waitFor([&] { return shown("messageConfirm"); }));
  // The same question is now accepted; the restart may be recorded a little after the click, hence
  // the wait.
  click(find("messageConfirm"));
  EXPECT_TRUE(waitFor([&] { return calls() == QStringList{QStringLiteral("restartCore")}; }))
      << calls().join(",").toStdString();
}

TEST_F(DashboardViewTest, StatusPillIgnoresTapsWhileConnecting) {
  // Set before the load, so the page is built in the connecting state.
  appContainer().set(coreStatusProvider(), CoreStatus::connecting);
  loadPage("DashboardView { anchors.fill: parent }", {1000, 800});
  EXPECT_EQ(textOf("coreStatusText"), QStringLiteral("Connecting..."));
  click(find("coreStatusPill"));
  QTest::qWait(300);
  EXPECT_FALSE(shown("messageConfirm"));
}

TEST_F(DashboardViewTest, TallBodiesGetTheRegularStartButton) {
  struct Case {
    int height;
    double gap;
    double diameter;
  };
  // At a height of 1000 the gap is 48 and the circle 145 wide; at 560 both shrink, to 20 and 120.
  for (const Case c : {Case{1000, 48, 145}, Case{560, 20, 120}}) {
    loadPage("DashboardView { anchors.fill: parent }", {1000, c.height});
    view_->grabWindow();
    EXPECT_EQ(find("startButtonGap")->height(), c.gap) << c.height;
    EXPECT_EQ(find("startCircle")->width(), c.diameter) << c.height;
  }
}

// The page's texts (status pill, node tile, start button) follow the text
// scale.
TEST_F(DashboardViewTest, EveryTextOfThePageFollowsTheTextScale) {
  // A running core makes the start button show its run time, 65 seconds here, so that text is
  // covered by the check too.
  appContainer().set(runTimeProvider(), std::optional<std::int64_t>(65000));
  loadPage("DashboardView { anchors.fill: parent }", {1000, 800});
  expectEveryTextFollowsTheTextScale();
}

// Walks down the fallbacks of the line: the node in use, the group's name, the automatic choice,
// and the notice for an expired account, which replaces all of them.
TEST_F(DashboardViewTest, NodeLineNamesTheNodeInUse) {
  Group proxy;
  proxy.name = "Proxy";
  proxy.all = {Proxy{"HK", "Shadowsocks", std::nullopt}, Proxy{"JP", "Trojan", std::nullopt}};
  proxy.now = "HK";
  Group empty;
  empty.name = "Empty";
  // An empty name in now means that no node of the group is in use.
  empty.now = "";
  Profile profile;
  profile.id = "p1";
  profile.currentGroupName = "Proxy";
  ProviderContainer& c = appContainer();
  c.set(groupsProvider(), std::vector<Group>{proxy, empty});
  c.set(profilesProvider(), std::vector<Profile>{profile});
  c.set(currentProfileIdProvider(), std::optional<std::string>("p1"));
  loadPage("NodeSelectTile { width: 360 }", {400, 300});
  EXPECT_EQ(textOf("selectionLine"), QStringLiteral("HK"));

  profile.currentGroupName = "Empty";  // nothing in use there: the group's name
  // The provider holds a copy of the profile, so editing the local one shows only after it is set
  // again.
  c.set(profilesProvider(), std::vector<Profile>{profile});
  EXPECT_EQ(textOf("selectionLine"), QStringLiteral("Empty"));

  // The profile is still in the list, but without a current id none is selected, so the group's
  // name is gone as well.
  c.set(currentProfileIdProvider(), std::nullopt);
  EXPECT_EQ(textOf("selectionLine"), message("autoSelect"));

  // No profile is selected at this point, yet the line shows the notice and not the automatic
  // choice: the expired account is considered first.
  DashboardModel::instance()->setExpired(true);
  EXPECT_EQ(textOf("selectionLine"), QStringLiteral("No available nodes"));
}

TEST_F(DashboardViewTest, ExpiredAccountGetsThePurchaseHintInsteadOfTheSheet) {
  DashboardModel::instance()->setExpired(true);
  loadPage("NodeSelectTile { width: 360 }\nBigStartButton { y: 120; width: 360 }", {400, 600});
  EXPECT_FALSE(shown("bigStartButton"));
  click(find("nodeSelectTile"));
  ASSERT_TRUE(waitFor([&] { return shown("purchaseAction"); }));
  // The lookup gives null: the sheet was not even created, which is stronger than being hidden.
  EXPECT_FALSE(find("nodeSheet"));
  click(find("purchaseAction"));
  EXPECT_EQ(calls(), QStringList{QStringLiteral("toPage(shop)")});
}

TEST_F(DashboardViewTest, StartButtonModeBarAndTunBox) {
  loadPage("BigStartButton { width: 360 }", {400, 600});
  EXPECT_EQ(textOf("startConnection"), message("startConnection"));
  EXPECT_EQ(find("startModeBar")->property("value").toString(), QStringLiteral("rule"));
  // The thumb marks the selected segment, so there must be exactly one, whichever mode is on.
  EXPECT_EQ(findItems(find("startModeBar"), QStringLiteral("tabThumb")).size(), 1);
  // The three modes, each a segment: direct is offered too and shown when on.
  ASSERT_EQ(findItems(find("startModeBar"), QStringLiteral("tabSegment")).size(), 3);
  setMode(Mode::direct);
  view_->grabWindow();
  EXPECT_EQ(find("startModeBar")->property("value").toString(), QStringLiteral("direct"));
  EXPECT_EQ(findItems(find("startModeBar"), QStringLiteral("tabThumb")).size(), 1);
  // Segment 1 is global and segment 2 is direct, as the recorded calls below show.
  click(findItems(find("startModeBar"), QStringLiteral("tabSegment")).value(1));
  // The recorded call did not change the mode, which is still direct. Going back to rule makes the
  // next tap on direct a real change.
  setMode(Mode::rule);
  view_->grabWindow();
  click(findItems(find("startModeBar"), QStringLiteral("tabSegment")).value(2));
  EXPECT_EQ(calls(), (QStringList{QStringLiteral("changeMode(global)"), QStringLiteral("changeMode(direct)")}));

  // The box writes the config itself, so the result is read from the provider: one tap on, the
  // next off.
  click(find("startTunBox"));
  EXPECT_TRUE(appContainer().read(patchTravineConfigProvider()).tun.enable);
  click(find("startTunBox"));
  EXPECT_FALSE(appContainer().read(patchTravineConfigProvider()).tun.enable);
}

TEST_F(DashboardViewTest, RunningButtonShowsRunTimeAndRates) {
  ProviderContainer& c = appContainer();
  // 3723000 ms are 3723 seconds: 3600 + 120 + 3, shown as 01:02:03.
  c.set(runTimeProvider(), std::optional<std::int64_t>(3723000));
  // A client slower than the server: the engine's seconds alternate between
  // nothing and twice the rate; the button shows the rate per second.
  c.set(trafficsProvider(),
        std::vector<Traffic>{{1024, 0}, {2048, 4096}, {0, 0}, {2048, 4096}, {0, 0}, {2048, 4096}, {0, 0}});
  loadPage("BigStartButton { width: 360 }", {400, 600});
  EXPECT_EQ(textOf("runTime"), QStringLiteral("01:02:03"));
  // The last six samples hold 3 x 2048 bytes up, a mean of 1024, and 3 x 4096 down, a mean of
  // 2048. A mean over all seven would give about 1755 down, so the oldest sample must not count.
  EXPECT_EQ(textOf("upRate"), QStringLiteral("1KB/s"));
  EXPECT_EQ(textOf("downRate"), QStringLiteral("2KB/s"));
  c.set(trafficsProvider(), std::vector<Traffic>{{1536, 1024}});
  EXPECT_EQ(textOf("upRate"), QStringLiteral("1.5KB/s")) << "one sample is its own mean";
  EXPECT_TRUE(shown("startRing"));
}

// A tap shows the requested state at once and reaches the controller
// through the debouncer 300 ms later; a start switches the system proxy on.
TEST_F(DashboardViewTest, StartTapReachesTheControllerAfterTheDebounce) {
  loadPage("BigStartButton { width: 360 }", {400, 600});
  EXPECT_EQ(find("startIcon")->property("glyph").toString(), QStringLiteral("power_settings_new"));
  click(find("startTapArea"));
  // No run time is set yet, so the icon shows what was asked for and not what the core reports.
  EXPECT_EQ(find("startIcon")->property("glyph").toString(), QStringLiteral("bolt"));
  EXPECT_TRUE(appContainer().read(networkSettingProvider()).systemProxy);
  EXPECT_TRUE(calls().isEmpty()) << "not before 300 ms";
  // The limit of one second leaves ample room above the debouncer's 300 ms.
  EXPECT_TRUE(waitFor([&] { return !calls().isEmpty(); }, 1000));
  EXPECT_EQ(calls(), QStringList{QStringLiteral("updateStatus(true)")});

  // The run starts: the button keeps showing it; the run ends elsewhere: idle again.
  appContainer().set(runTimeProvider(), std::optional<std::int64_t>(1000));
  EXPECT_EQ(find("startIcon")->property("glyph").toString(), QStringLiteral("bolt"));
  EXPECT_EQ(textOf("runTime"), QStringLiteral("00:00:01"));
  appContainer().set(runTimeProvider(), std::nullopt);
  EXPECT_EQ(find("startIcon")->property("glyph").toString(), QStringLiteral("power_settings_new"));
  EXPECT_FALSE(find("startRing")->isVisible());

  // A stop leaves the system proxy setting as it is.
  appContainer().set(runTimeProvider(), std::optional<std::int64_t>(2000));
  // The start's entry must go first, or the wait below would end at once on the old call instead
  // of the stop.
  calls().clear();
  click(find("startTapArea"));
  EXPECT_TRUE(waitFor([&] { return !calls().isEmpty(); }, 1000));
  // The stop takes the same debounced path, with false as its argument.
  EXPECT_EQ(calls(), QStringList{QStringLiteral("updateStatus(false)")});
  EXPECT_TRUE(appContainer().read(networkSettingProvider()).systemProxy);
}

TEST_F(DashboardViewTest, ModeChangedElsewhereMovesEverySelector) {
  // The three selectors share one page, so a single change of the mode has to reach them all.
  loadPage("Column { BigStartButton { width: 360 }\nOutboundMode { width: 360 }\nOutboundModeV2 { width: 360 } }",
           {400, 900});
  setMode(Mode::global);
  EXPECT_EQ(find("startModeBar")->property("value").toString(), QStringLiteral("global"));
  EXPECT_EQ(find("modeTabBar")->property("value").toString(), QStringLiteral("global"));
  // The radios are looked up through the window, since they are delegates made by a Repeater.
  EXPECT_TRUE(item("modeRadio_global")->property("checked").toBool());
  EXPECT_FALSE(item("modeRadio_rule")->property("checked").toBool());
  click(findItems(find("modeTabBar"), QStringLiteral("tabSegment")).value(2));
  // Only the tap is recorded; the change made by setMode and the selectors following it ask
  // nothing of the controller.
  EXPECT_EQ(calls(), QStringList{QStringLiteral("changeMode(direct)")});
}

TEST_F(DashboardViewTest, ModeLabelsFollowTheLanguage) {
  loadPage("Column { BigStartButton { width: 360 }\nOutboundMode { width: 360 }\nOutboundModeV2 { width: 360 } }",
           {400, 900});
  // Collects the tab labels first and the radio labels after them, in the same order on each call,
  // so two results can be compared by index.
  const auto labels = [&] {
    QStringList texts;
    for (QQuickItem* label : findItems(root_.get(), QStringLiteral("tabLabel")))
      texts << label->property("text").toString();
    for (QQuickItem* label : findItems(root_.get(), QStringLiteral("modeLabel")))
      texts << label->property("text").toString();
    return texts;
  };
  const QStringList english = labels();
  // Three selectors with three modes each. The list starts with rule in a tab bar and ends with
  // direct in the radio list.
  ASSERT_EQ(english.size(), 9);
  EXPECT_EQ(english.first(), message("rule"));
  l10n::LocalizationScope::install(view_->engine())->setRequestedLocale(l10n::LocaleId{"ko", {}, {}});
  // The new language may not be there at once; the labels are read only after a message has
  // changed.
  ASSERT_TRUE(waitFor([&] { return message("rule") != english.first(); }));
  const QStringList korean = labels();
  // A label that read its text just once would still be English here and fail at its index.
  for (int i = 0; i < korean.size(); ++i) EXPECT_NE(korean[i], english[i]) << i;
  EXPECT_EQ(korean.last(), message("direct"));
}

TEST_F(DashboardViewTest, SwitchTilesWriteTheirSettings) {
  loadPage("Column { TUNButton { width: 300 }\nSystemProxyButton { width: 300 }\nVpnButton { width: 300 } }",
           {400, 400});
  // The switches of all tiles have the same name, so each one is looked up inside its own tile.
  const auto switchOf = [&](const char* tile) { return findItems(find(tile), QStringLiteral("tileSwitch")).value(0); };
  ProviderContainer& c = appContainer();
  click(switchOf("tunButton"));
  EXPECT_TRUE(c.read(patchTravineConfigProvider()).tun.enable);
  click(switchOf("systemProxyButton"));
  EXPECT_FALSE(c.read(networkSettingProvider()).systemProxy) << "on by default, switched off";
  click(switchOf("vpnButton"));
  EXPECT_FALSE(c.read(vpnSettingProvider()).enable) << "on by default, switched off";
  EXPECT_TRUE(c.read(vpnSettingProvider()).allowBypass) << "the other fields kept";
  // A change made elsewhere shows on the switch.
  DashboardModel::instance()->setTunEnable(false);
  // This switch was tapped on above, so the check also shows that a tap does not cut it off from
  // the state.
  EXPECT_FALSE(switchOf("tunButton")->property("checked").toBool());
  EXPECT_EQ(find("tunButton")->height(), 80);
}

TEST_F(DashboardViewTest, UpdateNodesStaysBusyUntilTheProfilesAreUpdated) {
  loadPage("UpdateNodesButton {}", {400, 200});
  click(find("updateNodesButton"));
  EXPECT_EQ(calls(), QStringList{QStringLiteral("updateProfiles")});
  EXPECT_FALSE(find("updateNodesButton")->isEnabled());
  EXPECT_TRUE(shown("updateNodesSpinner"));
  click(find("updateNodesButton"));  // disabled: no second update
  EXPECT_EQ(calls().size(), 1);
  // The controller's signal ends the busy state, not the return of the call.
  emit FakeAppController::instance()->profilesUpdated();
  EXPECT_TRUE(find("updateNodesButton")->isEnabled());
  EXPECT_FALSE(shown("updateNodesSpinner"));
}

TEST_F(DashboardViewTest, NodeTileOpensTheNodeSheetWithTheGroupsAndTheirNodes) {
  Group group;
  group.name = "Sel";
  group.type = GroupType::Selector;
  group.all = {{"Tokyo", "Shadowsocks", std::nullopt}, {"Seoul", "Vmess", std::nullopt}};
  Profile profile;
  profile.id = "p1";
  profile.currentGroupName = "Sel";
  ProviderContainer& c = appContainer();
  // The sheet needs all three: a profile that names its group, the id that selects this profile,
  // and a group of that name with its nodes.
  c.set(profilesProvider(), std::vector<Profile>{profile});
  c.set(currentProfileIdProvider(), std::optional<std::string>("p1"));
  c.set(groupsProvider(), std::vector<Group>{group});
  // A side sheet as high as the window beside the page; a bottom sheet
  // 70 % of the window's height in the mobile view.
  const struct {
    QSize window;
    double sheetHeight;
  } cases[] = {{{1000, 700}, 700}, {{400, 700}, 490}};
  // Here c is the case and hides the container of the same name above. For the window 400 wide, 70
  // % of 700 is 490.
  for (const auto& c : cases) {
    loadPage("NodeSelectTile { width: 360 }", c.window);
    click(find("nodeSelectTile"));
    ASSERT_TRUE(waitFor([&] { return shown("nodeSheet"); })) << c.window.width();
    EXPECT_TRUE(shown("updateNodesButton"));
    EXPECT_TRUE(shown("sheetDelayTest"));
    EXPECT_FALSE(shown("purchaseHint"));
    // The nodes can appear later than the sheet itself, so they get a wait of their own.
    ASSERT_TRUE(waitFor([&] { return item("proxyName") != nullptr; }))
        << "the sheet shows the group's nodes at " << c.window.width();
    ASSERT_TRUE(item("tab"));
    EXPECT_EQ(item("tab")->property("name").toString(), QStringLiteral("Sel"));
    // The height may still be changing when the sheet becomes visible, so it is polled, with 1.5
    // pixels of tolerance for rounding.
    EXPECT_TRUE(waitFor([&] { return std::abs(find("nodeSheet")->height() - c.sheetHeight) < 1.5; }))
        << c.window.width() << ": " << find("nodeSheet")->height();
  }
}

TEST_F(DashboardViewTest, OfflineBannerAndOnlineSupportFollowThePanel) {
  loadPage("DashboardView { anchors.fill: parent }", {1000, 800});
  EXPECT_FALSE(shown("offlineModeBanner"));
  EXPECT_FALSE(shown("onlineSupportAction")) << "no panel configuration";
  DashboardModel::instance()->setOfflineMode(true);
  DashboardModel::instance()->setHasOnlineSupport(true);
  EXPECT_TRUE(shown("offlineModeBanner"));
  EXPECT_TRUE(shown("onlineSupportAction"));
  DashboardModel::instance()->setOfflineMode(false);
  DashboardModel::instance()->setHasOnlineSupport(false);
}

TEST_F(DashboardViewTest, NodeSheetColumnsFollowItsWidthAndTheLayout) {
  struct Case {
    double width;
    ProxiesLayout layout;
    int columns;
  };
  // With the standard layout the step from two to three columns lies between 499 and 501. At 501
  // the tight layout has one column more than standard and the loose one has one fewer.
  const Case cases[] = {{499, ProxiesLayout::standard, 2}, {501, ProxiesLayout::standard, 3},
                        {749, ProxiesLayout::standard, 3}, {501, ProxiesLayout::tight, 4},
                        {501, ProxiesLayout::loose, 2},    {300, ProxiesLayout::loose, 1}};
  // The fixture's reset leaves this provider alone, so its value is kept and put back at the end.
  // The loop uses EXPECT, since an ASSERT would leave the test before that.
  const ProxiesStyle saved = appContainer().read(proxiesStyleSettingProvider());
  for (const Case& c : cases) {
    ProxiesStyle style = saved;
    style.layout = c.layout;
    appContainer().set(proxiesStyleSettingProvider(), style);
    EXPECT_EQ(DashboardModel::instance()->nodeSheetColumns(c.width), c.columns) << c.width;
  }
  appContainer().set(proxiesStyleSettingProvider(), saved);
}

// ---- list parts ----

TEST_F(DashboardViewTest, RuleRowReportsButNeverChangesItsState) {
  // The handler only collects the reported values and leaves isOn at true, like an owner that has
  // not applied the change yet.
  loadPage(R"(
    RuleStatusItem {
      property var reported: []
      objectName: "row"; width: 360; isOn: true
      rule: ({ id: "1", value: "DOMAIN-SUFFIX,example.com,DIRECT" })
      onChanged: value => reported = reported.concat([value])
    })",
           {400, 200});
  EXPECT_EQ(textOf("ruleLine"), QStringLiteral("DOMAIN-SUFFIX,example.com,DIRECT"));
  click(find("ruleSwitch"));
  QQuickItem* row = find("row");
  QQuickItem* line = find("ruleLine");
  view_->grabWindow();
  // Clicks the text, 10 pixels from its left edge, to show that the line reacts like the switch.
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, line->mapToScene(QPointF(10, line->height() / 2)).toPoint());
  // Both reports are the opposite of isOn, which stays true. Had the row changed its own state,
  // the second report would be true.
  EXPECT_EQ(row->property("reported").toList(), (QVariantList{false, false}));
  EXPECT_TRUE(find("ruleSwitch")->property("checked").toBool()) << "shows the new state only when rebuilt";
}

TEST_F(DashboardViewTest, UsageLineShowsOnlyWithATotal) {
  // The first view has used 1 GB + 1.5 GB = 2.5 GB of 10 GB. The second has used 4096 bytes of
  // 1024, more than its total. An expiry of 0 reads as unlimited time.
  loadPage(R"(
    Column {
      SubscriptionInfoView { objectName: "quarter"; width: 300
        subscriptionInfo: ({ upload: 1073741824, download: 1610612736, total: 10737418240, expire: 0 }) }
      SubscriptionInfoView { objectName: "over"; width: 300
        subscriptionInfo: ({ upload: 2048, download: 2048, total: 1024, expire: 0 }) }
      SubscriptionInfoView { objectName: "noTotal"; width: 300
        subscriptionInfo: ({ upload: 5, download: 5, total: 0, expire: 0 }) }
      SubscriptionInfoView { objectName: "none"; width: 300 }
    })",
           {400, 300});
  const auto lineOf = [&](const char* view) { return findItems(find(view), QStringLiteral("usageLine")).value(0); };
  ASSERT_TRUE(lineOf("quarter"));
  EXPECT_EQ(lineOf("quarter")->property("text").toString(),
            QStringLiteral("2.5GB / 10GB · ") + message("infiniteTime"));
  EXPECT_DOUBLE_EQ(findItems(find("quarter"), QStringLiteral("usageBar")).value(0)->property("value").toDouble(), 0.25);
  // 4096 / 1024 would be 4; the bar stops at full while the text keeps the real amounts.
  EXPECT_DOUBLE_EQ(findItems(find("over"), QStringLiteral("usageBar")).value(0)->property("value").toDouble(), 1);
  EXPECT_EQ(lineOf("over")->property("text").toString(), QStringLiteral("4KB / 1KB · ") + message("infiniteTime"));
  // A total of 0 and no subscription at all are treated alike: no line, and no space taken in the
  // column.
  for (const char* empty : {"noTotal", "none"}) {
    EXPECT_FALSE(lineOf(empty)) << empty;
    EXPECT_EQ(find(empty)->height(), 0) << empty;
  }
}

TEST_F(DashboardViewTest, SettingCardIsSelectableAndTellsItsChoice) {
  loadPage(R"(
    SettingInfoCard { property int chosenCount: 0; label: "Tab"; glyph: "tab"; selected: true; onChosen: chosenCount++ })",
           {400, 200});
  QQuickItem* card = find("settingInfoCard");
  EXPECT_TRUE(card->property("isSelected").toBool());
  click(card);
  // The card was already selected and still reports the tap; it is up to the owner to ignore a
  // repeated choice.
  EXPECT_EQ(card->property("chosenCount").toInt(), 1);
}

// ---- end drawer and feature cards ----

TEST_F(DashboardViewTest, BypassModeAsksAndNeedsCampusHosts) {
  struct Case {
    const char* name;
    bool confirm;
    QStringList hosts;
    RouteMode mode;
    QStringList calls;
  };
  // Each row gives the answer to the question and the hosts, then the route mode and calls
  // expected: both a confirmation and at least one host are needed to change the mode.
  const Case cases[] = {
      {"cancelled", false, {QStringLiteral("campus.example")}, RouteMode::config, {}},
      {"no campus hosts",
       true,
       {},
       RouteMode::config,
       {QStringLiteral("showNotifier(tip：No cloud host configuration)")}},
      {"confirmed",
       true,
       {QStringLiteral("campus.example")},
       RouteMode::bypassPrivate,
       {QStringLiteral("setupTravineConfigDebounce")}},
  };
  for (const Case& c : cases) {
    // SetUp runs once for the whole test, so each case clears the mode and the calls of the one
    // before.
    resetState();
    // Has to follow the reset, which empties the hosts.
    DashboardModel::instance()->setCampusHosts(c.hosts);
    loadPage("DashboardEndDrawer { anchors.fill: parent }", {1000, 900});
    click(find("bypassSwitch"));
    ASSERT_TRUE(waitFor([&] { return shown("messageConfirm"); })) << c.name;
    click(find(c.confirm ? "messageConfirm" : "messageCancel"));
    QTest::qWait(400);
    EXPECT_EQ(appContainer().read(networkSettingProvider()).routeMode, c.mode) << c.name;
    EXPECT_EQ(calls(), c.calls) << c.name;
    // The switch must match the route mode, so it is off again after a cancelled or refused
    // change.
    EXPECT_EQ(find("bypassSwitch")->property("checked").toBool(), c.mode == RouteMode::bypassPrivate) << c.name;
  }
}

TEST_F(DashboardViewTest, TurningBypassModeOffAsksNothing) {
  // Starts with bypass on by changing one field of a copy; the other settings stay as they were.
  appContainer().update(networkSettingProvider(), [](NetworkProps p) {
    p.routeMode = RouteMode::bypassPrivate;
    return p;
  });
  loadPage("DashboardEndDrawer { anchors.fill: parent }", {1000, 900});
  click(find("bypassSwitch"));
  QTest::qWait(200);
  EXPECT_FALSE(shown("messageConfirm"));
  EXPECT_EQ(appContainer().read(networkSettingProvider()).routeMode, RouteMode::config);
  // Switching off skips the question, but the config still has to be set up again.
  EXPECT_EQ(calls(), QStringList{QStringLiteral("setupTravineConfigDebounce")});
}

TEST_F(DashboardViewTest, DrawerCardsShowTheirSettings) {
  appContainer().set(localIpProvider(), std::nullopt);
  loadPage("DashboardEndDrawer { width: 349.6; height: 900 }", {380, 900});
  view_->grabWindow();
  EXPECT_EQ(find("drawerGrid")->property("columns").toInt(), 1);
  // Text of the first visible pill, or an empty string if the card has none, so a missing pill
  // fails the comparison instead of crashing.
  const auto pillOf = [&](const char* card) {
    for (QQuickItem* item : findItems(find(card), QStringLiteral("featurePillText")))
      return item->property("text").toString();
    return QString();
  };
  const auto summaryOf = [&](const char* card) {
    for (QQuickItem* item : findItems(find(card), QStringLiteral("featureSummary")))
      return item->property("text").toString();
    return QString();
  };
  EXPECT_EQ(pillOf("addedRulesCard"), QStringLiteral("0 entries"));
  EXPECT_EQ(pillOf("tunCard"), QStringLiteral("Disabled"));
  EXPECT_EQ(pillOf("systemProxyCard"), QStringLiteral("Enabled"));
  EXPECT_EQ(summaryOf("localIpCard"), QStringLiteral("127.0.0.1")) << "while the address is re-read";
  EXPECT_EQ(pillOf("landingProxyCard"), QStringLiteral("none"));

  click(find("tunSwitch"));
  EXPECT_TRUE(appContainer().read(patchTravineConfigProvider()).tun.enable);
  EXPECT_EQ(pillOf("tunCard"), QStringLiteral("Enabled"));
  appContainer().set(localIpProvider(), std::optional<std::string>(""));
  // Qt treats a null and an empty string as equal, so this holds for an empty summary as well as
  // for none.
  EXPECT_EQ(summaryOf("localIpCard"), QString());
}

TEST_F(DashboardViewTest, FeatureCardClickableOnlyWithHandlerOfItsKind) {
  loadPage(R"(
    Column {
      property int taps: 0
      objectName: "column"
      FeatureCard { objectName: "info"; width: 180; height: 156; kind: "info"; title: "Info"; summary: "1.2.3.4"; tapHandler: () => parent.taps++ }
      FeatureCard { objectName: "manage"; width: 180; height: 156; kind: "management"; title: "Rules"; summary: "3 entries"; tapHandler: () => parent.taps++ }
      FeatureCard { objectName: "switchOnly"; width: 180; height: 156; kind: "toggle"; title: "TUN"; summary: "ignored"
        action: Component { Switch {} } }
    })",
           {400, 600});
  QQuickItem* column = find("column");
  // The search returns visible items only, so an empty result means hidden or absent.
  const auto visibleIn = [&](const char* card, const char* part) {
    return !findItems(find(card), QString::fromLatin1(part)).isEmpty();
  };
  EXPECT_FALSE(visibleIn("info", "featureChevron"));
  EXPECT_TRUE(visibleIn("manage", "featureChevron"));
  EXPECT_FALSE(visibleIn("switchOnly", "featureChevron"));
  click(find("info"));
  // The info card was given a handler too, but its kind keeps it from being used.
  EXPECT_EQ(column->property("taps").toInt(), 0);
  click(find("manage"));
  EXPECT_EQ(column->property("taps").toInt(), 1);

  // The toggle card ignores its summary; hovering its switch lights the card.
  QQuickItem* card = find("switchOnly");
  // The text comes from the switch in the card, which is off by default, and not from the summary.
  EXPECT_EQ(findItems(card, QStringLiteral("featurePillText")).value(0)->property("text").toString(),
            QStringLiteral("Disabled"));
  EXPECT_FALSE(card->property("highlighted").toBool());
  QQuickItem* action = findItems(card, QStringLiteral("featureAction")).value(0);
  ASSERT_TRUE(action);
  view_->grabWindow();
  // Moves to the middle of the switch, in window coordinates; the hover is handled through events,
  // hence the wait that follows.
  QTest::mouseMove(view_.get(), action->mapToScene(QPointF(action->width() / 2, action->height() / 2)).toPoint());
  EXPECT_TRUE(waitFor([&] { return card->property("highlighted").toBool(); }));
}

TEST_F(DashboardViewTest, LoadingCardShowsOnlyThePlaceholder) {
  loadPage(
      R"(FeatureCard { objectName: "card"; width: 180; height: 156; kind: "management"; summary: "x"; loading: true })",
      {400, 300});
  QQuickItem* card = find("card");
  EXPECT_EQ(findItems(card, QStringLiteral("featurePlaceholder")).size(), 1);
  // The summary is set, yet its pill must stay away while the card is loading.
  EXPECT_TRUE(findItems(card, QStringLiteral("featurePillText")).isEmpty());
}

// ---- tiles ----

TEST_F(DashboardViewTest, TrafficTilesShowAmountsAndRates) {
  loadPage("Column { NetworkSpeed { width: 360 }\nTrafficUsage { width: 360 } }", {400, 600});
  EXPECT_EQ(textOf("speedText"), QStringLiteral("↑ 0B/s   ↓ 0B/s"));
  // Without samples the chart still has two points.
  EXPECT_EQ(find("speedChart")->property("points").toList().size(), 2);
  const auto amounts = [&] {
    QStringList shownText;
    for (const char* row : {"upTotal", "downTotal"}) {
      shownText << findItems(item(row), QStringLiteral("amount")).value(0)->property("text").toString()
                << findItems(item(row), QStringLiteral("unit")).value(0)->property("text").toString();
    }
    return shownText;
  };
  EXPECT_EQ(amounts(), (QStringList{"0", "B", "0", "B"}));
  // The down total is 2 x 1024^5 bytes. TB is the largest unit, so it is shown as 2048 TB and not
  // as 2 of a larger one.
  appContainer().set(totalTrafficProvider(), Traffic{1536, 2.0 * 1024 * 1024 * 1024 * 1024 * 1024});
  appContainer().set(trafficsProvider(), std::vector<Traffic>{{1024, 1023.96}});
  EXPECT_EQ(amounts(), (QStringList{"1.5", "KB", "2048", "TB"}));
  // 1023.96 is below 1024, so the unit stays B, and only then is the number rounded to one
  // decimal, which gives 1024.
  EXPECT_EQ(textOf("speedText"), QStringLiteral("↑ 1KB/s   ↓ 1024B/s"));
}

// Each second's sample moves the chart: one more point, the newest at the
// end with its up and down added; the text follows the newest sample.
TEST_F(DashboardViewTest, SpeedChartMovesAsSamplesArrive) {
  loadPage("NetworkSpeed { width: 360 }", {400, 300});
  std::vector<Traffic> samples;
  for (int second = 1; second <= 3; ++second) {
    samples.push_back(Traffic{100.0 * second, 1000.0 * second});
    appContainer().set(trafficsProvider(), samples);
    const QVariantList points = find("speedChart")->property("points").toList();
    // The samples come after the two points of the empty chart: after the first second there are
    // three, the last at x = 2 with 1000 + 100 = 1100.
    ASSERT_EQ(points.size(), second + 2);
    EXPECT_EQ(points.last().toPointF(), QPointF(second + 1, 1100.0 * second));
  }
  // The third sample has 3000 bytes down; 3000 / 1024 is 2.93, shown as 2.9.
  EXPECT_EQ(textOf("speedText"), QStringLiteral("↑ 300B/s   ↓ 2.9KB/s"));
  appContainer().set(trafficsProvider(), std::vector<Traffic>{});  // the run stopped
  EXPECT_EQ(find("speedChart")->property("points").toList().size(), 2);
}

TEST_F(DashboardViewTest, NarrowTrafficTileDropsTheLegend) {
  loadPage(
      "Column { TrafficUsage { objectName: \"wide\"; width: 360 }\nTrafficUsage { objectName: \"narrow\"; width: 140 } "
      "}",
      {400, 600});
  view_->grabWindow();
  EXPECT_EQ(findItems(find("wide"), QStringLiteral("trafficLegend")).size(), 1);
  EXPECT_TRUE(findItems(find("narrow"), QStringLiteral("trafficLegend")).isEmpty());
  // Only the legend gives way at 140; the amounts stay.
  EXPECT_EQ(findItems(find("narrow"), QStringLiteral("upTotal")).size(), 1);
}

TEST_F(DashboardViewTest, IntranetTileSpinsWhileTheAddressIsReread) {
  loadPage("IntranetIP { width: 200 }", {400, 300});
  // Waits before looking, because during the transition the old and the new content could both be
  // found.
  const auto current = [&] {
    QTest::qWait(450);  // the fade-through settled
    QQuickItem* tile = find("intranetIp");
    if (!findItems(tile, QStringLiteral("ipSpinner")).isEmpty()) return QStringLiteral("<spinner>");
    return findItems(tile, QStringLiteral("ipText")).value(0)->property("text").toString();
  };
  EXPECT_EQ(current(), QStringLiteral("192.168.1.20"));
  appContainer().set(localIpProvider(), std::nullopt);
  EXPECT_EQ(current(), QStringLiteral("<spinner>"));
  appContainer().set(localIpProvider(), std::optional<std::string>(""));
  EXPECT_EQ(current(), QStringLiteral("No network"));
}

TEST_F(DashboardViewTest, DetectionTileTellsItsThreeStates) {
  loadPage("NetworkDetection { width: 200 }", {400, 300});
  const auto form = [&] {
    QTest::qWait(450);
    QQuickItem* tile = find("networkDetection");
    // Returns the first form found, so the fixed wait before it matters: an outgoing form could
    // otherwise be reported.
    for (const char* name : {"detectionSpinner", "detectionTimeout", "detectedIp"})
      if (!findItems(tile, QString::fromLatin1(name)).isEmpty()) return QString::fromLatin1(name);
    return QString();
  };
  EXPECT_EQ(form(), QStringLiteral("detectionSpinner")) << "before the first check";
  EXPECT_TRUE(shown("networkIcon"));
  DashboardModel::instance()->setDetection({false, std::nullopt});
  EXPECT_EQ(form(), QStringLiteral("detectionTimeout"));
  // A new check after a timeout brings the spinner back.
  DashboardModel::instance()->setDetection({true, std::nullopt});
  EXPECT_EQ(form(), QStringLiteral("detectionSpinner"));
  DashboardModel::instance()->setDetection({false, IpInfo{"203.0.113.9", "de"}});
  EXPECT_EQ(form(), QStringLiteral("detectedIp"));
  EXPECT_FALSE(shown("networkIcon"));
  // The country code as two regional indicator letters: 0x1F1E6 stands for A, so d is 3 further,
  // 0x1F1E9, and e is 4 further, 0x1F1EA.
  const char32_t flag[] = {0x1F1E9, 0x1F1EA};
  // The array has no terminating zero, so its length is passed.
  EXPECT_EQ(textOf("flag"), QString::fromUcs4(flag, 2));
}

TEST_F(DashboardViewTest, ModeTilesChangeTheModeThroughTheController) {
  loadPage("Column { OutboundMode { width: 360 }\nOutboundModeV2 { width: 360 } }", {400, 600});
  click(item("modeRow_direct"));
  EXPECT_EQ(calls(), QStringList{QStringLiteral("changeMode(direct)")});
  EXPECT_TRUE(item("modeRadio_rule")->property("checked").toBool()) << "shows the mode, not the choice";
  EXPECT_EQ(item("modeRow_rule")->height(), item("modeRow_direct")->height()) << "equal shares";
  EXPECT_EQ(find("outboundMode")->height(), 176);
  EXPECT_EQ(find("outboundModeV2")->height(), 80);
  EXPECT_DOUBLE_EQ(find("modeStrip")->height(), 8);
}

TEST_F(DashboardViewTest, MemoryTileShowsTheAppsMemoryWithoutTheCore) {
  // Makes the core report no value, so the tile's figure can come only from the app's own process.
  MemorySampler::setCoreMemory([]() -> QCoro::Task<std::optional<std::int64_t>> { co_return std::nullopt; });
  // Starts from zero, so the wait below ends only on a newly taken sample.
  DashboardModel::instance()->setMemory(0);
  loadPage("MemoryInfo { width: 200 }", {400, 300});
  ASSERT_TRUE(waitFor([] { return DashboardModel::instance()->memory() > 0; }));
  const double memory = DashboardModel::instance()->memory();
  // The process's memory moves between the sample and this reading, so 20 % of difference is
  // accepted.
  EXPECT_NEAR(memory, residentMemory(), residentMemory() * 0.2);
  EXPECT_EQ(textOf("memoryUnit"), QStringLiteral("MB"));
}

}  // namespace
}  // namespace norvane
