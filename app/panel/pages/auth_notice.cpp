/*
 * Hands a sign-in message to the app's notices; blank text, or no installed controller, means
 * nothing is shown.
 */
#include "app/panel/pages/auth_notice.h"

#include <chrono>

#include "app/controller/app_controller.h"

namespace norvane::panel {

void showAuthSnackBar(const QString& text, StatusNotices::Tone tone) {
  using namespace std::chrono_literals;
  if (text.trimmed().isEmpty()) return;
  if (AppController* controller = AppController::installed()) controller->notices()->replaceShown(text, tone, 4s);
}

}  // namespace norvane::panel
