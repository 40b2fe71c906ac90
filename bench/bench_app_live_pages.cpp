// The live pages under load, in a 1000 × 700 window drawn by the software
// renderer (headless), frame times taken between the scene graph's frames
// (frameSwapped) while the list scrolls 8 px a frame:
// - the connections page with 5,000 live connections, refreshed once a second
//   from the core's JSON answer (decoded as the app decodes it), every
//   connection's traffic changing at each refresh; baseline: the same page
//   with the same 5,000 rows and no refreshes, in the same run;
// - the logs page while 10,000 lines a second stream into the app state
//   (100 every 10 ms, handed on together as the controller does); baseline: the same page with no new lines. Also the
//   lines taken per second and the resident memory before and after.
// Prints median, 95th percentile and maximum frame times, their ratios to
// the baseline and their share of the 60 Hz budget of 16.7 ms.
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/core/core_controller.h"
#include "app/l10n/localization_scope.h"
#include "app/models/json_read.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/theme/theme.h"
#include "app/views/connection/tracker_models.h"
#include "app/views/dashboard/memory_sampler.h"
#include "app/widgets/kit.h"
#include "bench/quick_view_bench.h"

void qml_register_types_Norvane_Connection();
void qml_register_types_Norvane_Logs();

namespace {

using namespace norvane;
using bench::loadInto;

constexpr int kConnections = 5000;
constexpr double kBudget = 1000.0 / 60.0;

struct Figures {
  double median = 0, p95 = 0, max = 0;
  int frames = 0;
};

Figures figures(std::vector<double> frames) {
  Figures out;
  if (frames.empty()) return out;
  std::sort(frames.begin(), frames.end());
  auto at = [&](double p) {
    return frames[std::min(frames.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(frames.size() - 1) + 0.5))];
  };
  out.median = at(0.5);
  out.p95 = at(0.95);
  out.max = frames.back();
  out.frames = static_cast<int>(frames.size());
  return out;
}

// The core's getConnections answer for `round`: every connection's traffic grows.
std::string connectionsAnswer(int round) {
  Json list = Json::array();
  for (int i = 0; i < kConnections; ++i) {
    list.push_back(Json{{"id", "c-" + std::to_string(i)},
                        {"upload", 1000 * round + i},
                        {"download", 50000 * round + 7 * i},
                        {"start", "2026-12-17T10:00:00.123456+00:00"},
                        {"chains", Json::array({"Node " + std::to_string(i % 40), "Select"})},
                        {"rule", "Match"},
                        {"rulePayload", ""},
                        {"metadata",
                         {{"network", "tcp"},
                          {"type", "HTTP"},
                          {"sourceIP", "127.0.0.1"},
                          {"sourcePort", std::to_string(40000 + i % 20000)},
                          {"destinationIP", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                          {"destinationPort", "443"},
                          {"host", "host-" + std::to_string(i) + ".example.test"},
                          {"process", "curl"},
                          {"uid", 0}}}});
  }
  return Json{{"connections", list}}.dump();
}

// Runs the event loop for `ms` while `list` scrolls 8 px per frame (down and
// back), answering the times between the scene graph's frames.
std::vector<double> frameTimes(QQuickView& view, QQuickItem* list, int ms) {
  std::vector<double> frames;
  QElapsedTimer clock;
  double step = 8;
  auto onFrame = QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&] {
    if (clock.isValid()) frames.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    clock.restart();
    const double extent = list->property("contentHeight").toDouble() - list->height();
    double y = list->property("contentY").toDouble() + step;
    if (y > extent || y < 0) {
      step = -step;
      y = std::clamp(y, 0.0, std::max(0.0, extent));
    }
    list->setProperty("contentY", y);
    view.update();
  });
  view.update();
  QTimer::singleShot(ms, qApp, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  QObject::disconnect(onFrame);
  return frames;
}

void print(const char* name, const Figures& page, const Figures& base) {
  std::printf("%s: %d frames  median %.2f ms  p95 %.2f ms  max %.2f ms\n", name, page.frames, page.median, page.p95,
              page.max);
  std::printf("  baseline: %d frames  median %.2f ms  p95 %.2f ms  max %.2f ms\n", base.frames, base.median, base.p95,
              base.max);
  std::printf("  ratio to the baseline: median %.2f  p95 %.2f  max %.2f\n", page.median / base.median,
              page.p95 / base.p95, page.max / base.max);
  std::printf("  share of the 16.7 ms budget: median %.2f  p95 %.2f  max %.2f\n", page.median / kBudget,
              page.p95 / kBudget, page.max / kBudget);
}

QQuickItem* findList(QQuickItem* root, const char* name) {
  return root->findChild<QQuickItem*>(QString::fromLatin1(name));
}

}  // namespace

int main(int argc, char** argv) {
  bench::useHeadlessSoftwareRendering();
  QGuiApplication app(argc, argv);
  bench::registerScreenTypes();
  qml_register_types_Norvane_Connection();
  qml_register_types_Norvane_Logs();

  QQuickView view;
  view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
  l10n::LocalizationScope::install(view.engine())->setRequestedLocale(l10n::LocaleId{"en", {}, {}});
  view.resize(1000, 700);
  view.show();

  // ---- Connections: the core's answer decoded as the app does ----
  int round = 0;
  int decodeMsTotal = 0;
  int refreshes = 0;
  bool live = false;
  QElapsedTimer applyClock;
  std::vector<double> applyMs;
  connection::ConnectionsModel::Source source;
  source.fetch = [&]() -> QCoro::Task<std::optional<std::vector<TrackerInfo>>> {
    if (refreshes > 0 && !live) co_return std::nullopt;  // the baseline keeps its first list
    QElapsedTimer decode;
    decode.start();
    // As the core link does: the answer decoded on a worker thread.
    // The answer is made there too: the core's work, not the page's.
    auto decoding =
        QtConcurrent::run([r = ++round] { return CoreController::decodeConnections(connectionsAnswer(r)); });
    auto decoded = co_await decoding;
    decodeMsTotal += static_cast<int>(decode.elapsed());
    ++refreshes;
    if (!decoded) co_return std::nullopt;
    applyClock.start();  // the UI thread's part: from here to the new revision
    co_return std::move(*decoded);
  };
  source.close = [](std::string) {};
  source.closeAll = [] {};
  connection::ConnectionsModel::setSource(source);
  appContainer().set(currentPageLabelProvider(), PageLabel::connections);

  auto connectionsRun = [&](bool withRefreshes) {
    live = withRefreshes;
    refreshes = 0;
    decodeMsTotal = 0;
    auto page = loadInto(view, "import Norvane.Connection\nConnectionsView {}", QSizeF(1000, 700));
    if (!page) std::exit(1);
    QQuickItem* list = findList(page.get(), "trackerList");
    applyMs.clear();
    QObject* model = page->property("connections").value<QObject*>();
    auto applied = QObject::connect(qobject_cast<connection::ConnectionsModel*>(model),
                                    &connection::SyncedListModel::revisionChanged, &view, [&] {
                                      if (applyClock.isValid()) applyMs.push_back(applyClock.nsecsElapsed() / 1e6);
                                      applyClock.invalidate();
                                    });
    // Until the first list is in.
    while (list->property("count").toInt() < kConnections) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    auto frames = frameTimes(view, list, 6000);
    QObject::disconnect(applied);
    double worst = 0;
    for (double ms : applyMs) worst = std::max(worst, ms);
    std::printf(
        "connections %s: %d refreshes, fetching and decoding %d ms in all (off the UI thread); "
        "rows brought up to date on the UI thread %zu times, at most %.1f ms\n",
        withRefreshes ? "live" : "still", refreshes, decodeMsTotal, applyMs.size(), worst);
    return figures(std::move(frames));
  };
  const Figures connectionsBase = connectionsRun(false);
  const Figures connectionsLive = connectionsRun(true);
  connection::ConnectionsModel::setSource({});

  // ---- Logs: 10,000 lines a second ----
  appContainer().set(currentPageLabelProvider(), PageLabel::logs);
  for (int i = 0; i < 1000; ++i) addLog(appContainer(), Log::make(LogLevel::info, "warm-up line " + std::to_string(i)));
  auto logsRun = [&](bool streaming, double* rssBefore, double* rssAfter, int* added) {
    auto page = loadInto(view, "import Norvane.Logs\nLogsView { autoScrollToEnd: false }", QSizeF(1000, 700));
    if (!page) std::exit(1);
    QQuickItem* list = findList(page.get(), "logList");
    QCoreApplication::processEvents();
    QTimer feeder;
    int count = 0;
    // As the controller hands them on: the lines of one loop turn together.
    QObject::connect(&feeder, &QTimer::timeout, [&] {
      std::vector<Log> lines;
      for (int i = 0; i < 100; ++i)
        lines.push_back(Log::make(i % 10 == 0 ? LogLevel::warning : LogLevel::info,
                                  "[TCP] 127.0.0.1:" + std::to_string(40000 + count++ % 20000) +
                                      " --> host.example.test:443 match Match using Select[Node]"));
      addLogs(appContainer(), std::move(lines));
    });
    if (streaming) feeder.start(10);
    *rssBefore = residentMemory();
    auto frames = frameTimes(view, list, 10000);
    *rssAfter = residentMemory();
    *added = count;
    return figures(std::move(frames));
  };
  double rss0 = 0, rss1 = 0, rss2 = 0, rss3 = 0;
  int none = 0, added = 0;
  const Figures logsBase = logsRun(false, &rss0, &rss1, &none);
  const Figures logsLive = logsRun(true, &rss2, &rss3, &added);

  std::printf("1000 x 700, software renderer, headless; frame times between frameSwapped while scrolling\n");
  print("connections page, 5000 connections refreshed every second", connectionsLive, connectionsBase);
  print("logs page, lines streaming in", logsLive, logsBase);
  std::printf("  lines added: %d in 10 s (%.0f a second); log list held: %zu lines\n", added, added / 10.0,
              appContainer().read(logsProvider()).size());
  std::printf("  resident memory: %.1f MB before, %.1f MB after 10 s of streaming (idle run: %.1f -> %.1f MB)\n",
              rss2 / 1048576, rss3 / 1048576, rss0 / 1048576, rss1 / 1048576);
  return 0;
}
