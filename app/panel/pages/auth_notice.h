// The notices of the sign-in screens (sign-in, registration, recovery):
// each takes the place of the one on screen at once and stays 4 s; a
// failure in the error colours, a sign-in in green.
#pragma once

#include <QString>

#include "app/controller/status_notices.h"

namespace norvane::panel {

void showAuthSnackBar(const QString& text, StatusNotices::Tone tone = StatusNotices::Tone::neutral);

}  // namespace norvane::panel
