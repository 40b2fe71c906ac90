// Frame times of the proxies page's sectioned list while it scrolls: 5,000
// nodes in 50 open groups, a 1000 × 700 window, the software renderer,
// headless. Each frame moves the list 40 px and is drawn through a window
// grab (layout, delegates made and deleted, rendering and the read-back). Prints the
// median, 95th percentile and maximum, their ratios to a plain ListView of
// 5,000 simple rows of the same height measured in the same run, and their
// share of the 60 Hz budget of 16.7 ms.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/l10n/localization_scope.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "app/theme/theme.h"
#include "app/views/proxies/proxies_actions.h"
#include "app/views/proxies/proxies_metrics.h"
#include "app/widgets/kit.h"
#include "bench/quick_view_bench.h"

namespace {

using namespace norvane;
using bench::loadInto;

// The page only reads state while scrolling; no operation runs.
class NoActions final : public proxies::ProxiesActions {
 public:
  std::optional<std::string> getCurrentGroupName() override { return std::nullopt; }
  void updateCurrentGroupName(const std::string&) override {}
  void updateCurrentSelectedMap(const std::string&, const std::string&) override {}
  void changeProxyDebounce(const std::string&, const std::string&) override {}
  void updateCurrentUnfoldSet(const std::set<std::string>&) override {}
  QCoro::Task<> delayTest(std::vector<Proxy>, std::optional<std::string>) override { co_return; }
  QCoro::Task<> proxyDelayTest(Proxy, std::optional<std::string>) override { co_return; }
  void showNotifier(const QString&) override {}
};

void fillState(int groups, int nodesPerGroup) {
  auto& c = appContainer();
  std::vector<Group> list;
  Profile profile;
  profile.id = "bench";
  DelayMap delays;
  const auto url = c.read(getRealTestUrlProvider(std::nullopt));
  for (int g = 0; g < groups; ++g) {
    Group group;
    group.name = "Group " + std::to_string(g);
    group.type = g % 5 == 1 ? GroupType::URLTest : GroupType::Selector;
    for (int n = 0; n < nodesPerGroup; ++n) {
      const auto name = "🇯🇵 Node " + std::to_string(g) + "-" + std::to_string(n);
      group.all.push_back({name, n % 3 == 0 ? "Shadowsocks" : "Trojan", std::nullopt});
      // Most nodes tested, some failed, some never.
      if (n % 7 != 6) delays[url][name] = n % 11 == 10 ? -1 : 40 + (n * 37) % 900;
    }
    group.now = group.all.front().name;
    profile.unfoldSet.insert(group.name);
    list.push_back(std::move(group));
  }
  c.set(groupsProvider(), list);
  c.set(profilesProvider(), std::vector<Profile>{profile});
  c.set(currentProfileIdProvider(), std::optional<std::string>("bench"));
  ProxiesStyle style;
  style.type = ProxiesType::list;
  c.set(proxiesStyleSettingProvider(), style);
  c.set(viewSizeProvider(), ViewSize{1000, 700});
  c.set(delayDataSourceProvider(), delays);
}

double percentile(std::vector<double> sorted, double p) {
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// Scrolls `flickable` by kStep per frame (back to the top at the end) and
// answers each frame's time in ms, sorted: the move, the events it causes
// (delegates made and dropped) and a drawn frame read back.
std::vector<double> scrollFrames(QQuickView& view, QQuickItem* flickable) {
  constexpr int kFrames = 1500;
  constexpr double kStep = 40;
  const double extent = flickable->property("contentHeight").toDouble() - flickable->height();
  for (int i = 0; i < 10; ++i) view.grabWindow();  // warm-up: fonts, first delegates
  std::vector<double> frames;
  frames.reserve(kFrames);
  double y = 0;
  QElapsedTimer timer;
  for (int i = 0; i < kFrames; ++i) {
    y += kStep;
    if (y > extent) y = 0;
    timer.start();
    flickable->setProperty("contentY", y);
    QCoreApplication::processEvents();
    // As a running event loop does: delegates dropped this frame are deleted
    // (processEvents() outside exec() leaves deleteLater() pending for good).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    view.grabWindow();
    frames.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  std::sort(frames.begin(), frames.end());
  return frames;
}

struct Figures {
  double median, p95, max;
};

Figures figures(const std::vector<double>& sorted) {
  return {percentile(sorted, 0.5), percentile(sorted, 0.95), sorted.back()};
}

}  // namespace

int main(int argc, char** argv) {
  bench::useHeadlessSoftwareRendering();
  QGuiApplication app(argc, argv);
  bench::registerScreenTypes();
  proxies::ProxiesMetrics::registerQmlTypes();
  NoActions actions;
  proxies::ProxiesActions::install(&actions);
  fillState(50, 100);

  QQuickView view;
  view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
  l10n::LocalizationScope::install(view.engine())->setRequestedLocale(l10n::LocaleId{"en", {}, {}});
  view.resize(1000, 700);
  view.show();

  // The baseline first: a plain ListView of as many simple rows, each as
  // high as a row of cards.
  const double rowHeight = proxies::ProxiesMetrics::instance()->itemHeight(QStringLiteral("expand")) + 8;
  auto plain = loadInto(view, QByteArray("import QtQuick\nListView { width: 1000; height: 700; model: 5000\n"
                                         "  delegate: Rectangle { required property int index; width: 1000; height: ") +
                                  QByteArray::number(rowHeight) +
                                  "; color: index % 2 ? \"#f4f4f4\" : \"#ffffff\"\n"
                                  "    Text { x: 16; anchors.verticalCenter: parent.verticalCenter; "
                                  "text: \"Row \" + parent.index } } }");
  if (!plain) return 1;
  const auto baseline = figures(scrollFrames(view, plain.get()));
  plain.reset();

  auto root = loadInto(view, "import QtQuick\nimport Norvane.Proxies\nProxiesListView { width: 1000; height: 700 }");
  if (!root) return 1;
  QQuickItem* list = root->findChild<QQuickItem*>(QStringLiteral("proxiesList"));
  const auto page = figures(scrollFrames(view, list));

  constexpr double kBudget = 1000.0 / 60.0;
  std::printf("scrolling 1500 frames of 40 px, 1000 x 700, software renderer, headless\n");
  std::printf("proxies list (5000 nodes, 50 open groups): median %.2f ms  p95 %.2f ms  max %.2f ms\n", page.median,
              page.p95, page.max);
  std::printf("plain ListView (5000 rows, same height):  median %.2f ms  p95 %.2f ms  max %.2f ms\n", baseline.median,
              baseline.p95, baseline.max);
  std::printf("ratio to the plain list:                  median %.2f  p95 %.2f  max %.2f\n",
              page.median / baseline.median, page.p95 / baseline.p95, page.max / baseline.max);
  std::printf("share of the 16.7 ms budget (proxies):    median %.2f  p95 %.2f  max %.2f\n", page.median / kBudget,
              page.p95 / kBudget, page.max / kBudget);
  proxies::ProxiesActions::install(nullptr);
  return 0;
}
