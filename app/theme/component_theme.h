// How the app styles the common components in a theme: rounded corners, no
// elevation or tint, outline borders, the low container surface for cards,
// dialogs, sheets, inputs, chips and menus. One map per component, read in
// QML as `Theme.components.card.radius`.
#pragma once

#include <QVariantMap>

#include "app/theme/color_scheme.h"

namespace norvane::theme {

// Keys: "general", "appBar", "card", "dialog", "bottomSheet", "textInput",
// "filledButton", "outlinedButton", "textButton", "iconButton", "chip",
// "popupMenu", "snackBar", "divider"; each a map of colours and sizes.
QVariantMap componentTheme(const ColorScheme& scheme);

}  // namespace norvane::theme
