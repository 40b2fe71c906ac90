// Colours and sizes of the kit's styled controls by interaction state: the
// square icon button whose keyboard focus must be obvious, the text-scale
// slider and the mobile layout's bottom navigation bar; and the text-style
// variants (lighter colour, bold, monospaced, resized).
#pragma once

#include <QColor>
#include <QFont>
#include <QSizeF>

#include "app/theme/color_scheme.h"

namespace norvane::widgets {

// The icon button that remote controls and keyboards walk through.
struct FocusableButtonColors {
  QColor background;
  QColor foreground;
  QColor overlay;
  QColor outline;
  double outlineWidth = 1;
};
// Disabled wins over focused: a disabled button never shows the focus.
FocusableButtonColors remoteFocusableIconButtonColors(const theme::ColorScheme& s, bool disabled, bool focused);

// The text-scale slider's fixed colours.
struct SliderColors {
  QColor activeTrack;
  QColor inactiveTrack;
  QColor secondaryActiveTrack;
  QColor disabledActiveTrack;
  QColor disabledInactiveTrack;
  QColor activeTickMark;
  QColor inactiveTickMark;
  QColor disabledActiveTickMark;
  QColor disabledInactiveTickMark;
  QColor valueIndicator;
  QColor valueIndicatorText;
};
SliderColors sliderColors(const theme::ColorScheme& s);
struct SliderState {
  bool disabled = false;
  bool hovered = false;
  bool focused = false;
  bool pressed = false;
  bool dragged = false;
};
// The hover and focus wash around the thumb (transparent at rest).
QColor sliderOverlay(const theme::ColorScheme& s, SliderState state);
// The handle: 2 wide while focused or pressed (not hovered), else 4; 44 high.
QSizeF sliderThumbSize(SliderState state);

// Label and icon colour of a bottom navigation bar destination.
QColor navigationBarItemColor(const theme::ColorScheme& s, bool disabled, bool selected);

// Text-style variants. A colour-less style (invalid colour) stays colour-less.
QColor toLight(const QColor& color);    // alpha 204
QColor toLighter(const QColor& color);  // alpha 153
QFont toBold(QFont font);
QFont toJetBrainsMono(QFont font);
// The size grown by `amount` in the unit the font is set in (pixels or points).
QFont adjustSize(QFont font, int amount);

}  // namespace norvane::widgets
