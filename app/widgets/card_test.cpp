/*
 * Loads small QML scenes and checks how cards and activation boxes answer the mouse. Each test
 * calls load() first, finds items by objectName, sends pointer events and reads properties back;
 * the root's taps property counts the clicks that got through.
 */
#include <QQuickItem>

#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

class CardTest : public QmlTest {
 protected:
  // In QML border is a grouped property, so it is read as a QObject pointer and the colour is
  // taken from that object.
  QColor outline(const char* card) const {
    return find(card)
        ->findChild<QQuickItem*>("cardBackground")
        ->property("border")
        .value<QObject*>()
        ->property("color")
        .value<QColor>();
  }
  void hover(QQuickItem* item) {
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseMove(view_.get(), centre.toPoint());
  }
};

TEST_F(CardTest, PlainCardOutlineFollowsHoverOnlyWithAnAction) {
  load(R"(
Column {
  property int taps: 0
  CommonCard { objectName: "active"; width: 200; height: 80; tapAction: () => taps++ }
  CommonCard { objectName: "inert"; width: 200; height: 80 }
}
)");
  const theme::ColorScheme& s = theme::Theme::instance()->colorScheme();
  EXPECT_EQ(outline("active"), theme::withOpacity(s.outlineVariant, 0.48));
  hover(find("active"));
  EXPECT_TRUE(waitFor([&] { return outline("active").alpha() == 153; }));
  // rgb() ignores the alpha, which the line above has already checked.
  EXPECT_EQ(outline("active").rgb(), s.primary.rgb());
  click(find("active"));
  EXPECT_EQ(root_->property("taps").toInt(), 1);

  hover(find("inert"));
  // A change that must not happen cannot be polled for, so a fixed wait gives the hover time to
  // show an effect.
  QTest::qWait(50);
  EXPECT_EQ(outline("inert"), theme::withOpacity(s.outlineVariant, 0.48));
}

TEST_F(CardTest, InactiveBoxDrawsButSwallowsInput) {
  load(R"(
ActivateBox {
  property int taps: 0
  width: 100; height: 40
  active: false
  Button { objectName: "inner"; anchors.fill: parent; onClicked: taps++ }
}
)");
  click(find("inner"));
  EXPECT_EQ(root_->property("taps").toInt(), 0);
  EXPECT_TRUE(find("inner")->isVisible());
  root_->setProperty("active", true);
  // The count ends at 1, not 2: the earlier click was dropped, not held back until activation.
  click(find("inner"));
  EXPECT_EQ(root_->property("taps").toInt(), 1);
}

}  // namespace
}  // namespace norvane::widgets
