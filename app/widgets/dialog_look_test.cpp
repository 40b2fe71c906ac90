// The small dialogs as drawn, in light and dark at a mobile and a desktop
// width: the message body reads on the dialog's surface and keeps the
// title's side margins, a long title is shown whole, and each matches its
// reference picture in testdata/dialogs (NORVANE_UPDATE_GALLERY=1 writes
// them anew, to be looked at before they are committed).
#include <QDir>
#include <QQuickItem>

#include "app/theme/color_ext.h"
#include "app/theme/theme.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

class DialogLookTest : public QmlTest, public ::testing::WithParamInterface<std::tuple<const char*, int>> {
 protected:
  void SetUp() override {
    QmlTest::SetUp();
    theme::Theme::instance()->setThemeMode(QString::fromLatin1(std::get<0>(GetParam())));
  }
  void TearDown() override {
    QmlTest::TearDown();
    theme::Theme::instance()->setThemeMode(QStringLiteral("light"));
  }
  int windowWidth() const { return std::get<1>(GetParam()); }
  QString pictureName(const char* what) const {
    return QStringLiteral("%1_%2_%3")
        .arg(QLatin1String(what), QLatin1String(std::get<0>(GetParam())))
        .arg(windowWidth());
  }

  // Opens `dialog` (a kit dialog with its properties) in a window of the
  // test's width and answers the window's picture once it stands open.
  QImage openAndGrab(const QByteArray& dialog) {
    load("Item {\n  property alias dialog: theDialog\n  " + dialog + "\n    id: theDialog\n  }\n}\n",
         {windowWidth(), 640});
    QObject* d = root_->property("dialog").value<QObject*>();
    QMetaObject::invokeMethod(d, "open");
    // Opened: the entrance transition has ended.
    EXPECT_TRUE(waitFor([&] { return d->property("opened").toBool(); }));
    return view_->grabWindow().convertToFormat(QImage::Format_RGB32);
  }
  QRect sceneRect(const char* objectName) const {
    auto* item = find(objectName);
    if (!item) return {};
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
  }
  // The whole dialog: title, content and actions.
  QRect dialogRect() const {
    const QObject* d = root_->property("dialog").value<QObject*>();
    return QRectF(d->property("x").toReal(), d->property("y").toReal(), d->property("width").toReal(),
                  d->property("height").toReal())
        .toAlignedRect();
  }
  // The columns of `area` in `shot` where some pixel differs from `surface`
  // (the drawn text), as the first and last such column; {-1, -1} when none.
  static std::pair<int, int> inkColumns(const QImage& shot, const QRect& area, const QColor& surface) {
    int first = -1, last = -1;
    for (int x = area.left(); x <= area.right(); ++x)
      for (int y = area.top(); y <= area.bottom(); ++y)
        if (theme::contrastRatio(shot.pixelColor(x, y), surface) > 1.5) {
          if (first < 0) first = x;
          last = x;
          break;
        }
    return {first, last};
  }
  // The strongest contrast of any pixel of `area` against `surface`: the
  // text's own colour where its strokes are solid.
  static double strongestContrast(const QImage& shot, const QRect& area, const QColor& surface) {
    double best = 1;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        best = std::max(best, theme::contrastRatio(shot.pixelColor(x, y), surface));
    return best;
  }
  // The dialog's part of the picture against its reference: channels within
  // 8, at most 0.5 % of the pixels further off.
  void matchesReference(const QImage& shot, const QRect& dialog, const QString& name) {
    const QImage part = shot.copy(dialog);
    const QString path = QStringLiteral(NORVANE_WIDGETS_TESTDATA "/dialogs/") + name + QStringLiteral(".png");
    if (qEnvironmentVariableIntValue("NORVANE_UPDATE_GALLERY") == 1) {
      QDir().mkpath(QFileInfo(path).path());
      ASSERT_TRUE(part.save(path));
      return;
    }
    const QImage reference = QImage(path).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(reference.isNull()) << "no reference picture " << path.toStdString();
    ASSERT_EQ(part.size(), reference.size()) << name.toStdString();
    qint64 off = 0;
    for (int y = 0; y < part.height(); ++y)
      for (int x = 0; x < part.width(); ++x) {
        const QRgb p = part.pixel(x, y), q = reference.pixel(x, y);
        if (std::abs(qRed(p) - qRed(q)) > 8 || std::abs(qGreen(p) - qGreen(q)) > 8 || std::abs(qBlue(p) - qBlue(q)) > 8)
          ++off;
      }
    EXPECT_LE(off * 200, qint64(part.width()) * part.height()) << name.toStdString() << ": " << off << " pixels differ";
  }
  static QColor dialogSurface() { return theme::Theme::instance()->colorScheme().surfaceContainerLow; }
};

TEST_P(DialogLookTest, MessageBodyReadsOnTheSurfaceWithTheTitlesMargins) {
  const QImage shot = openAndGrab(
      R"(MessageDialog { text: "Are you sure you want to delete the current profile? Its file and its settings go with it.")");
  const QRect body = sceneRect("messageText");
  // Below the dialog's rounded top corners, which show the window behind.
  const QRect title = sceneRect("dialogTitle").adjusted(0, 16, 0, 0);
  ASSERT_FALSE(body.isEmpty());
  const QColor surface = dialogSurface();

  EXPECT_GE(strongestContrast(shot, body, surface), 4.5) << "the body text on " << theme::hex(surface).toStdString();
  const auto [bodyLeft, bodyRight] = inkColumns(shot, body, surface);
  const auto [titleLeft, titleRight] = inkColumns(shot, title, surface);
  ASSERT_GE(bodyLeft, 0) << "no body text drawn";
  // The body starts where the title starts and keeps as much room on the right.
  EXPECT_NEAR(bodyLeft, titleLeft, 3);
  EXPECT_GE(title.right() - bodyRight, titleLeft - title.left() - 3);
  matchesReference(shot, dialogRect(), pictureName("message"));
}

TEST_P(DialogLookTest, LongInputTitleIsShownWhole) {
  const QImage shot = openAndGrab(R"(InputDialog { title: "Tcp keep alive interval"; value: "30")");
  auto* title = find("dialogTitle");
  ASSERT_TRUE(title);
  EXPECT_FALSE(title->property("truncated").toBool()) << "the title is cut";
  EXPECT_EQ(title->property("text").toString(), "Tcp keep alive interval");
  EXPECT_GE(strongestContrast(shot, sceneRect("dialogTitle"), dialogSurface()), 4.5);
  matchesReference(shot, dialogRect(), pictureName("input"));
}

INSTANTIATE_TEST_SUITE_P(LightAndDarkAtMobileAndDesktopWidths, DialogLookTest,
                         ::testing::Combine(::testing::Values("light", "dark"), ::testing::Values(400, 1000)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace norvane::widgets
