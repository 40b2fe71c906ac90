/*
 * Picks colours, sizes and fonts for controls from a colour scheme and the control's state. Each
 * function works from its arguments alone and returns a new value. Where states overlap, the order
 * of the checks decides which one wins, so reordering them changes the look. Optional roles go
 * through orElse(), which treats an invalid colour as absent.
 */
#include "app/widgets/control_styles.h"

#include "app/theme/color_ext.h"

namespace norvane::widgets {
namespace {

// The role, or its stand-in where the scheme has none.
QColor orElse(const QColor& role, const QColor& fallback) { return role.isValid() ? role : fallback; }

}  // namespace

// Disabled outranks focused: a button that is both gets the disabled colours and the thin outline
// of width 1, not the primary one of width 3.
FocusableButtonColors remoteFocusableIconButtonColors(const theme::ColorScheme& s, bool disabled, bool focused) {
  FocusableButtonColors c;
  c.overlay = theme::withOpacity(s.primary, 0.12);
  if (disabled) {
    c.background = orElse(s.surfaceContainer, s.surface);
    c.foreground = orElse(s.onSurfaceVariant, s.onSurface);
  } else if (focused) {
    c.background = s.primary;
    c.foreground = s.onPrimary;
  } else {
    c.background = orElse(s.surfaceContainerLow, s.surface);
    c.foreground = s.onSurface;
  }
  if (focused && !disabled) {
    c.outline = s.primary;
    c.outlineWidth = 3;
  } else {
    c.outline = orElse(s.outlineVariant, s.onBackground);
    c.outlineWidth = 1;
  }
  return c;
}

SliderColors sliderColors(const theme::ColorScheme& s) {
  // Designated initialisers must follow the declaration order of the struct's members, or this
  // does not compile.
  return SliderColors{
      .activeTrack = s.primary,
      .inactiveTrack = orElse(s.secondaryContainer, s.secondary),
      .secondaryActiveTrack = theme::withOpacity(s.primary, 0.54),
      .disabledActiveTrack = theme::withOpacity(s.onSurface, 0.38),
      .disabledInactiveTrack = theme::withOpacity(s.onSurface, 0.12),
      .activeTickMark = s.onPrimary,
      .inactiveTickMark = orElse(s.onSecondaryContainer, s.onSecondary),
      .disabledActiveTickMark = orElse(s.onInverseSurface, s.surface),
      .disabledInactiveTickMark = s.onSurface,
      .valueIndicator = orElse(s.inverseSurface, s.onSurface),
      .valueIndicatorText = orElse(s.onInverseSurface, s.surface),
  };
}

// A slider both dragged and hovered gets 0.1, while one hovered and focused gets 0.08, as hover is
// tested before focus. The disabled and pressed flags are not looked at here.
QColor sliderOverlay(const theme::ColorScheme& s, SliderState state) {
  if (state.dragged) return theme::withOpacity(s.primary, 0.1);
  if (state.hovered) return theme::withOpacity(s.primary, 0.08);
  if (state.focused) return theme::withOpacity(s.primary, 0.1);
  return QColor(Qt::transparent);
}

QSizeF sliderThumbSize(SliderState state) {
  // Tested first, so a hovered thumb stays 4 wide even while pressed; the narrow 2 needs focus or
  // a press without hover.
  if (state.disabled || state.hovered) return {4, 44};
  if (state.focused || state.pressed) return {2, 44};
  return {4, 44};
}

QColor navigationBarItemColor(const theme::ColorScheme& s, bool disabled, bool selected) {
  const QColor variant = orElse(s.onSurfaceVariant, s.onSurface);
  // Comes before the selection, so a disabled selected item shows the faded variant and not the
  // primary colour.
  if (disabled) return theme::withAlpha(variant, theme::Opacity::opacity38);
  return selected ? s.primary : variant;
}

QColor toLight(const QColor& color) {
  // An invalid colour is returned unchanged, so an unset role still fails isValid() for the
  // caller.
  return color.isValid() ? theme::withAlpha(color, theme::Opacity::opacity80) : color;
}

QColor toLighter(const QColor& color) {
  return color.isValid() ? theme::withAlpha(color, theme::Opacity::opacity60) : color;
}

// The font is taken by value, here and in the two functions below, so the caller's own font keeps
// its settings.
QFont toBold(QFont font) {
  font.setWeight(QFont::Bold);
  return font;
}

QFont toJetBrainsMono(QFont font) {
  // Replaces the whole family list, including any fallback families the font had.
  font.setFamilies({QStringLiteral("JetBrainsMono")});
  return font;
}

QFont adjustSize(QFont font, int amount) {
  // pixelSize() is -1 for a font sized in points, so the amount is added in the font's own unit:
  // 14 px plus 2 is 16 px, 10.5 pt plus 2 is 12.5 pt.
  if (font.pixelSize() > 0)
    font.setPixelSize(font.pixelSize() + amount);
  else
    font.setPointSizeF(font.pointSizeF() + amount);
  return font;
}

}  // namespace norvane::widgets
