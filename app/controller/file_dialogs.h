// The native open and save dialogs of a widget application (none answered
// where the application has no widgets, as in headless runs).
#pragma once

#include "app/tools/picker.h"

namespace norvane {

class WidgetFileDialogs : public FileDialogs {
 public:
  std::optional<QString> saveFileName(const QString& suggestedName, const QString& startDir) override;
  std::optional<QString> openFileName(const QString& startDir, const QString& filter) override;
};

}  // namespace norvane
