// Test fixture of the proxies screens: a headless window with the kit, the
// theme, English texts and the Norvane.Proxies module; the app state filled
// with groups, one profile and the proxies style; and recording stand-ins
// for the app operations, whose delay tests end when the test says so.
#pragma once

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/app_error.h"
#include "app/core/completer.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "app/views/dashboard/dashboard_model.h"
#include "app/views/proxies/proxies_actions.h"
#include "app/views/proxies/proxies_metrics.h"
#include "app/views/proxies/proxies_models.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::proxies {

// Records every operation as one line; profile changes go into the state as
// the controller would put them.
class RecordingActions final : public ProxiesActions {
 public:
  // One line per call in call order; tests compare these strings exactly, so changing a format
  // here breaks them.
  std::vector<std::string> log;
  // Delay tests started and not yet resumed after a release.
  int testsRunning = 0;
  // Delay tests wait until the test releases the ones running.
  Completer<bool> gate;

  // A fresh gate is put in place before the old one completes, so a delay test started by a
  // resumed coroutine waits for the next release instead of passing straight through.
  void release() { std::exchange(gate, Completer<bool>()).complete(true); }

  std::optional<std::string> getCurrentGroupName() override { return profile().currentGroupName; }
  void updateCurrentGroupName(const std::string& name) override {
    log.push_back("group:" + name);
    change([&](Profile& p) { p.currentGroupName = name; });
  }
  void updateCurrentSelectedMap(const std::string& group, const std::string& node) override {
    log.push_back("select:" + group + "=" + node);
    // Adds the group or overwrites its earlier choice; the other groups keep theirs.
    change([&](Profile& p) { p.selectedMap[group] = node; });
  }
  void changeProxyDebounce(const std::string& group, const std::string& node) override {
    // Only logged: the state does not change, so a test sees the request but no new node in the
    // group.
    log.push_back("change:" + group + "=" + node);
  }
  void updateCurrentUnfoldSet(const std::set<std::string>& names) override {
    std::string line = "unfold:";
    // A std::set iterates in sorted order, so the line does not depend on the order of opening:
    // Proxy and Auto give "unfold:Auto,Proxy,".
    for (const auto& name : names) line += name + ",";
    log.push_back(line);
    change([&](Profile& p) { p.unfoldSet = names; });
  }
  QCoro::Task<> delayTest(std::vector<Proxy> proxies, std::optional<std::string> testUrl) override {
    std::string line = "test:";
    for (const auto& p : proxies) line += p.name + ",";
    // Without a test URL the line ends in "@", as in "test:Tokyo 01,Seoul,@".
    log.push_back(line + "@" + testUrl.value_or(""));
    ++testsRunning;
    // Keeps the gate of this moment, since release() swaps the member while this coroutine is
    // waiting.
    const auto released = gate;
    co_await released.wait();
    --testsRunning;
  }
  QCoro::Task<> proxyDelayTest(Proxy proxy, std::optional<std::string> testUrl) override {
    // Finishes at once: unlike delayTest it neither waits for the gate nor counts in testsRunning.
    log.push_back("one:" + proxy.name + "@" + testUrl.value_or(""));
    co_return;
  }
  void showNotifier(const QString& text) override { log.push_back("notice:" + text.toStdString()); }

  // The core's providers: what a refresh or a load answers (an error text
  // by name, else success) and the record read afterwards. With a gate set,
  // refreshes answer only once the test completes it.
  std::map<std::string, QString> refreshErrors;
  // Unlike `gate`, it is not renewed: once completed, later refreshes pass it without waiting
  // until a test sets another.
  std::optional<Completer<bool>> refreshGate;
  // A name missing here reads as no record, and setProvider then leaves the stored provider as it
  // is.
  std::map<std::string, ExternalProvider> coreRecords;
  // The default is a successful answer without a file, which is what a cancelled dialog gives.
  Outcome<std::optional<PickedFile>> picked = std::nullopt;

  QCoro::Task<QString> updateExternalProvider(std::string name) override {
    // Logged before the first wait, so the log shows which refreshes have started even while the
    // gate holds them.
    log.push_back("update:" + name);
    if (refreshGate) {
      const auto released = *refreshGate;
      co_await released.wait();
    } else {
      // A short real wait, so the refresh finishes from the event loop and the updating state
      // exists for a while, as with a slow source.
      co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    // Looked up after the wait, so a test may still set the error while the refresh is held.
    co_return refreshErrors.contains(name) ? refreshErrors[name] : QString();
  }
  QCoro::Task<std::optional<ExternalProvider>> getExternalProvider(std::string name) override {
    if (!coreRecords.contains(name)) co_return std::nullopt;
    co_return ExternalProvider(coreRecords[name]);
  }
  QCoro::Task<QString> sideLoadExternalProvider(std::string name, std::string content) override {
    log.push_back("sideLoad:" + name + "=" + content);
    // Shares refreshErrors with the refreshes: an error set for a name fails both ways of loading
    // it.
    co_return refreshErrors.contains(name) ? refreshErrors[name] : QString();
  }
  void setProvider(const std::optional<ExternalProvider>& provider) override {
    // No record changes nothing, as the base class documents.
    if (!provider) return;
    auto& c = appContainer();
    auto providers = c.read(providersProvider());
    for (auto& known : providers)
      if (known.name == provider->name) known = *provider;
    // The edited copy is set as a whole, which is what lets listeners of the provider list hear of
    // the change.
    c.set(providersProvider(), providers);
  }
  void updateGroupsDebounce() override { log.push_back("groups"); }
  QCoro::Task<bool> safeRun(OperationStep step, SafeRunOptions options) override {
    // The step is a parameter of this coroutine, so its captures stay alive until the awaited task
    // ends.
    const auto result = co_await step();
    if (!result)
      log.push_back(std::string(options.silence ? "notice:" : "dialog:") + result.error().describe().toStdString());
    // The prefix alone tells a silent failure from a loud one: "notice:" or "dialog:" before the
    // error text. A success logs nothing.
    co_return result.has_value();
  }
  QCoro::Task<std::optional<bool>> showMessage(QString text) override {
    log.push_back("message:" + text.toStdString());
    co_return true;
  }
  Outcome<std::optional<PickedFile>> pickFile() override {
    log.push_back("pick");
    // The answer is not used up, so each further pick returns the same file until a test changes
    // it.
    return picked;
  }

  static Profile profile() {
    auto& c = appContainer();
    const auto profiles = c.read(profilesProvider());
    // Takes the first profile, not the one with the current id; SetUp stores a single profile, so
    // here they are the same.
    return profiles.empty() ? Profile{} : profiles.front();
  }
  template <class F>
  static void change(F&& f) {
    auto& c = appContainer();
    auto profiles = c.read(profilesProvider());
    // With no profile there is nothing to edit, and the state is not written.
    if (profiles.empty()) return;
    f(profiles.front());
    c.set(profilesProvider(), profiles);
  }
};

inline Group makeGroup(std::string name, GroupType type, std::vector<std::string> nodes, std::string now = {},
                       std::optional<std::string> testUrl = std::nullopt) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  // The names are moved out of `nodes`, which is this function's own copy.
  for (auto& n : nodes) g.all.push_back({std::move(n), "Shadowsocks", std::nullopt});
  // An empty `now` leaves the group without a current node, as for "Balance" in SetUp.
  if (!now.empty()) g.now = now;
  g.testUrl = std::move(testUrl);
  return g;
}

class ProxiesTest : public widgets::QmlTest {
 protected:
  // Runs once per suite, before a test loads QML that uses these types.
  static void SetUpTestSuite() {
    QmlTest::SetUpTestSuite();
    AppStore::registerQmlTypes();
    ProxiesMetrics::registerQmlTypes();
    // The settings sheet uses the dashboard's choice cards.
    DashboardModel::registerQmlTypes();
  }

  void SetUp() override {
    QmlTest::SetUp();
    // Installed before a view is loaded, so its first operation is already recorded.
    ProxiesActions::install(&actions_);
    PageStorage::forgetAll();
    // Some nodes appear in two groups, such as "Seoul" in Proxy and Auto, so a node name alone
    // does not identify a card.
    setGroups({makeGroup("Proxy", GroupType::Selector, {"Tokyo 01", "Tokyo 02", "Osaka", "Seoul", "Taipei"}, "Osaka"),
               makeGroup("Auto", GroupType::URLTest, {"Tokyo 01", "Seoul"}, "Seoul"),
               makeGroup("Balance", GroupType::LoadBalance, {"Tokyo 02", "Taipei"})});
    Profile profile;
    profile.id = "p1";
    profile.label = "Main";
    profile.currentGroupName = "Proxy";
    auto& c = appContainer();
    c.set(profilesProvider(), std::vector<Profile>{profile});
    // Must match the id of the profile stored above for that profile to be the current one.
    c.set(currentProfileIdProvider(), std::optional<std::string>("p1"));
    setStyle({});
    updatePatchTravineConfig(c, [](TravineConfig config) -> std::optional<TravineConfig> {
      config.mode = Mode::rule;
      return config;
    });
    c.set(viewSizeProvider(), ViewSize{1000, 700});
    c.set(sideWidthProvider(), 0.0);
    c.set(queryProvider(QueryTag::proxies), std::string());
    // The container is shared by the tests, so delays, providers and the query are emptied here
    // rather than inherited from the test before.
    c.set(delayDataSourceProvider(), DelayMap{});
    c.set(providersProvider(), std::vector<ExternalProvider>{});
    c.set(currentPageLabelProvider(), PageLabel::proxies);
  }

  void TearDown() override {
    // The order matters: the view goes first, then waiting delay tests are let go, and the
    // recorder is uninstalled while it still exists, since it is a member of this fixture.
    QmlTest::TearDown();
    // Tests still waiting end now, before the next test's state.
    actions_.release();
    ProxiesActions::install(nullptr);
  }

  static void setGroups(std::vector<Group> groups) { appContainer().set(groupsProvider(), std::move(groups)); }
  static void setStyle(ProxiesStyle style) { appContainer().set(proxiesStyleSettingProvider(), style); }
  static void setDelay(const std::string& name, std::optional<std::int64_t> delay) {
    auto& c = appContainer();
    // Delays are stored by test URL, then by node name; this takes the URL used when a group names
    // none of its own.
    const auto url = c.read(getRealTestUrlProvider(std::nullopt));
    auto map = c.read(delayDataSourceProvider());
    map[url][name] = delay;
    c.set(delayDataSourceProvider(), map);
  }

  QQuickItem* loadProxies(const QByteArray& qml, QSize size = {400, 600}) {
    // The imports add three lines, so line numbers in QML errors are three higher than in the text
    // passed in.
    return load("import Norvane.L10n\nimport Norvane.State\nimport Norvane.Proxies\n" + qml, size);
  }
  // Visible items named `name` anywhere in the window.
  QList<QQuickItem*> all(const char* name) const { return findItems(view_->contentItem(), QString::fromLatin1(name)); }
  bool logged(const std::string& line) const {
    // Matches the whole line, not a prefix: "groups" is found, "update:" without its name is not.
    return std::find(actions_.log.begin(), actions_.log.end(), line) != actions_.log.end();
  }

  // GoogleTest builds a new fixture object for each test, so the log, gates and answers start
  // fresh.
  RecordingActions actions_;
};

}  // namespace norvane::proxies
