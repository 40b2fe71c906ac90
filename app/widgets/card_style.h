// The card's colours by type, selection and interaction state: background,
// text and outline of the app's one card.
#pragma once

#include <QColor>
#include <optional>

#include "app/theme/color_scheme.h"

namespace norvane::widgets {

enum class CardType { plain, filled };

struct Interaction {
  bool pressed = false;
  bool hovered = false;
  bool focused = false;
  bool active() const { return pressed || hovered || focused; }
};

QColor cardBackground(const theme::ColorScheme& s, CardType type, bool selected, Interaction state);
QColor cardForeground(const theme::ColorScheme& s, bool selected);
// None for a filled card; width 1 otherwise.
std::optional<QColor> cardOutline(const theme::ColorScheme& s, CardType type, bool selected, Interaction state);

}  // namespace norvane::widgets
