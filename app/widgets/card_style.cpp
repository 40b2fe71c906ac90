/*
 * Picks card colours from the scheme without keeping state. Backgrounds blend the primary colour
 * with a surface, by an amount that depends on selection and interaction; outlines exist for plain
 * cards only.
 */
#include "app/widgets/card_style.h"

#include "app/theme/color_ext.h"

namespace norvane::widgets {

QColor cardBackground(const theme::ColorScheme& s, CardType type, bool selected, Interaction state) {
  // Pressed wins over hovered and focused; a filled card sits on the
  // container surface, a plain one on the low container surface.
  const QColor low = s.surfaceContainerLow.isValid() ? s.surfaceContainerLow : s.surface;
  // A scheme without container colours falls back to its plain surface.
  const QColor container = s.surfaceContainer.isValid() ? s.surfaceContainer : s.surface;
  const auto tint = [&](double opacity, const QColor& under) { return theme::blend(s.primary, under, opacity); };
  if (type == CardType::filled) {
    // Selection is tested first, and a selected filled card is tinted over the low surface, not
    // the container one. Hover and focus make no difference then; only pressing raises 0.12 to
    // 0.16.
    if (selected) return tint(state.pressed ? 0.16 : 0.12, low);
    if (state.pressed) return tint(0.08, container);
    if (state.hovered || state.focused) return tint(0.05, container);
    return container;
  }
  if (selected) return tint(state.pressed ? 0.14 : 0.10, low);
  if (state.pressed) return tint(0.06, low);
  if (state.hovered || state.focused) return tint(0.035, low);
  return low;
}

QColor cardForeground(const theme::ColorScheme& s, bool selected) { return selected ? s.primary : s.onSurfaceVariant; }

std::optional<QColor> cardOutline(const theme::ColorScheme& s, CardType type, bool selected, Interaction state) {
  if (type == CardType::filled) return std::nullopt;
  // Interaction fades a selected card's outline, while an unselected one goes from the neutral
  // variant to the primary colour.
  if (selected) return state.active() ? theme::withAlpha(s.primary, theme::Opacity::opacity80) : s.primary;
  return state.active() ? theme::withAlpha(s.primary, theme::Opacity::opacity60)
                        : theme::withOpacity(s.outlineVariant, 0.48);
}

}  // namespace norvane::widgets
