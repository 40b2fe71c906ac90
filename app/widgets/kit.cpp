#include "app/widgets/kit.h"

#include <QQmlEngine>

#include "app/widgets/card_style.h"
#include "app/widgets/emoji_segments.h"
#include "app/widgets/placement.h"

void qml_register_types_Norvane_Widgets();

namespace norvane::widgets {
namespace {
CardType typeOf(bool filled) { return filled ? CardType::filled : CardType::plain; }
}  // namespace

Kit* Kit::create(QQmlEngine*, QJSEngine*) { return new Kit; }

void Kit::registerQmlTypes() {
  static void (*const volatile keep)() = &qml_register_types_Norvane_Widgets;
  (void)keep;
}

QColor Kit::cardBackground(const theme::ColorScheme& scheme, bool filled, bool selected, bool pressed, bool hovered,
                           bool focused) const {
  return widgets::cardBackground(scheme, typeOf(filled), selected, {pressed, hovered, focused});
}

QColor Kit::cardForeground(const theme::ColorScheme& scheme, bool selected) const {
  return widgets::cardForeground(scheme, selected);
}

QColor Kit::cardOutline(const theme::ColorScheme& scheme, bool filled, bool selected, bool pressed, bool hovered,
                        bool focused) const {
  return widgets::cardOutline(scheme, typeOf(filled), selected, {pressed, hovered, focused})
      .value_or(QColor(Qt::transparent));
}

QVariantList Kit::emojiSegments(const QString& text) const {
  QVariantList out;
  for (const EmojiSegment& s : EmojiSegments::instance().segments(text))
    out.append(QVariantMap{{QStringLiteral("isEmoji"), s.isEmoji}, {QStringLiteral("text"), s.text}});
  return out;
}

QPointF Kit::overflowAwarePosition(QPointF anchor, double width, double height, double childWidth,
                                   double childHeight) const {
  return widgets::overflowAwarePosition(anchor, {width, height}, {childWidth, childHeight});
}

double Kit::dialogContentWidth(double windowWidth) const { return dialogContentLimits({windowWidth, 0}).width(); }
double Kit::dialogContentHeight(double windowHeight) const { return dialogContentLimits({0, windowHeight}).height(); }

}  // namespace norvane::widgets
