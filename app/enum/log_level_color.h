// Text colour of a log line's level on the logs page.
#pragma once

#include <QColor>
#include <optional>

#include "app/enum/enums.h"

namespace norvane {

// The colour with its HSL lightness lowered by amount/100 (not below 0); an
// amount below 1 leaves it unchanged, one above 100 gives black.
QColor darken(const QColor& color, int amount = 10);

// None for `info`, which keeps the page's normal text colour.
std::optional<QColor> logLevelColor(LogLevel level);

}  // namespace norvane
