// The editor page with a 5 MB profile, in a 1000 × 700 window drawn by the
// software renderer (headless):
// - opening: from making the page with the text to its first frame on
//   screen; baseline: the plain QML TextArea in a Flickable given a smaller
//   text in the same run (it lays out the whole text before its first frame,
//   so 5 MB takes it minutes), compared per megabyte;
// - searching: from opening the search with a word to the frame that shows
//   the first match; baseline: counting the word's places in the same text
//   with QString::indexOf;
// - typing a character on a line of the 5 MB text, to its frame.
// Medians of five runs each. The aim: the page opens 5 MB and finds in it
// in under 0.5 s.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "app/l10n/localization_scope.h"
#include "app/views/editor/editor_document.h"
#include "app/views/editor/editor_find.h"
#include "bench/quick_view_bench.h"

using namespace norvane;

namespace {

// A profile of `bytes` (about) with ss proxies, groups and rules.
QString profileText(qsizetype bytes) {
  QString text = QStringLiteral("mixed-port: 7890\nmode: rule\nproxies:\n");
  text.reserve(bytes + 200);
  for (int i = 0; text.size() < bytes; ++i) {
    text += QStringLiteral(
                "  - {name: \"node-%1\", type: ss, server: 10.%2.%3.1, port: %4, cipher: aes-128-gcm, "
                "password: \"pw-%1\", udp: true} # group %5\n")
                .arg(i)
                .arg(i % 250)
                .arg(i % 199)
                .arg(1000 + i % 5000)
                .arg(i % 7);
  }
  return text + QStringLiteral("rules:\n  - MATCH,DIRECT\n");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds from `start()` to the next frame on screen.
double untilFrame(QQuickView& view, const std::function<void()>& start) {
  bool swapped = false;
  auto connection = QObject::connect(&view, &QQuickWindow::frameSwapped, [&] { swapped = true; });
  QElapsedTimer clock;
  clock.start();
  start();
  view.update();
  while (!swapped) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  QObject::disconnect(connection);
  return clock.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  bench::useHeadlessSoftwareRendering();
  QGuiApplication app(argc, argv);
  bench::registerScreenTypes();
  editor::EditorDocument::registerQmlTypes();

  QQuickView view;
  view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
  l10n::LocalizationScope::install(view.engine())->setRequestedLocale(l10n::LocaleId{"en", {}, {}});
  view.resize(1000, 700);
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) {
    std::fprintf(stderr, "the window was never shown\n");
    return 1;
  }

  const QString big = profileText(5 * 1024 * 1024);
  const double bigMb = big.toUtf8().size() / 1048576.0;
  constexpr int kRuns = 5;

  // ---- Opening ----
  const QByteArray editorQml =
      "import QtQuick\nimport Norvane.Editor\n"
      "EditorPage { property string text; content: text; languages: [\"yaml\"]; saveAction: (p, t, c) => {} }\n";
  std::vector<double> openMs;
  std::unique_ptr<QQuickItem> page;
  for (int run = 0; run < kRuns; ++run) {
    page.reset();
    QTest::qWait(50);
    openMs.push_back(untilFrame(view, [&] {
      QQmlComponent component(view.engine());
      component.setData(editorQml, QUrl(QStringLiteral("qrc:/Bench.qml")));
      QObject* made = component.beginCreate(view.engine()->rootContext());
      if (!made) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        std::exit(1);
      }
      made->setProperty("text", big);
      component.completeCreate();
      page.reset(qobject_cast<QQuickItem*>(made));
      page->setParentItem(view.contentItem());
      page->setSize(QSizeF(1000, 700));
    }));
  }

  const QByteArray baselineQml =
      "import QtQuick\nimport QtQuick.Controls\n"
      "Flickable { property alias text: area.text; contentHeight: area.implicitHeight\n"
      "  TextArea.flickable: TextArea { id: area; font.family: \"JetBrainsMono\"; font.pixelSize: 16 } }\n";
  const QString small = profileText(256 * 1024);
  const double smallMb = small.toUtf8().size() / 1048576.0;
  std::vector<double> baselineMs;
  for (int run = 0; run < kRuns; ++run) {
    std::unique_ptr<QQuickItem> area;
    baselineMs.push_back(untilFrame(view, [&] {
      area = bench::loadInto(view, baselineQml, QSizeF(1000, 700));
      area->setProperty("text", small);
    }));
    area.reset();
    QTest::qWait(50);
  }

  // ---- Searching ----
  auto* find = page->property("find").value<editor::EditorFind*>();
  auto* document = page->property("document").value<editor::EditorDocument*>();
  std::vector<double> findMs;
  std::vector<double> indexOfMs;
  int found = 0;
  const QStringList words{QStringLiteral("node-77777"), QStringLiteral("group 3"), QStringLiteral("udp"),
                          QStringLiteral("10.3.3.1"), QStringLiteral("pw-1234")};
  for (int run = 0; run < kRuns; ++run) {
    find->close();
    QTest::qWait(20);
    findMs.push_back(untilFrame(view, [&] { find->open(words[run]); }));
    found = find->count();
    QElapsedTimer clock;
    clock.start();
    int places = 0;
    for (qsizetype at = big.indexOf(words[run], 0, Qt::CaseInsensitive); at >= 0;
         at = big.indexOf(words[run], at + 1, Qt::CaseInsensitive))
      ++places;
    indexOfMs.push_back(clock.nsecsElapsed() / 1e6);
    if (places != found) std::fprintf(stderr, "  %s: %d found, %d by indexOf\n", qPrintable(words[run]), found, places);
  }
  find->close();

  // ---- Typing ----
  std::vector<double> typeMs;
  for (int run = 0; run < kRuns; ++run) {
    typeMs.push_back(untilFrame(view, [&] { document->setLine(2, document->line(2) + QLatin1Char('x')); }));
  }

  const double open = median(openMs);
  const double base = median(baselineMs);
  std::printf("editor page, %.1f MB profile (%d lines)\n", bigMb, document->lineCount());
  std::printf("  open to first frame:  median %.1f ms (aim < 500 ms: %s)\n", open, open < 500 ? "met" : "NOT met");
  std::printf("  baseline TextArea, %.2f MB: median %.1f ms\n", smallMb, base);
  std::printf("  per megabyte: editor %.1f ms/MB, TextArea %.1f ms/MB, ratio %.1fx faster\n", open / bigMb,
              base / smallMb, (base / smallMb) / (open / bigMb));
  const double search = median(findMs);
  const double raw = median(indexOfMs);
  std::printf(
      "  search to first frame: median %.1f ms (aim < 500 ms: %s); indexOf over the text %.1f ms; "
      "ratio %.2f\n",
      search, search < 500 ? "met" : "NOT met", raw, search / raw);
  std::printf("  a typed character to its frame: median %.2f ms\n", median(typeMs));
  return 0;
}
