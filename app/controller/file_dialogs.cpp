/*
 * Opens Qt's static file dialogs without a parent widget and turns the empty path they return on
 * cancellation into no value.
 */
#include "app/controller/file_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>

namespace norvane {
namespace {

// QFileDialog is a widget and needs a QApplication; with a plainer application object, or none
// yet, the cast gives null.
bool hasWidgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

std::optional<QString> picked(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<QString> WidgetFileDialogs::saveFileName(const QString& suggestedName, const QString& startDir) {
  if (!hasWidgets()) return std::nullopt;
  return picked(QFileDialog::getSaveFileName(nullptr, {}, QDir(startDir).filePath(suggestedName)));
}

std::optional<QString> WidgetFileDialogs::openFileName(const QString& startDir, const QString& filter) {
  if (!hasWidgets()) return std::nullopt;
  return picked(QFileDialog::getOpenFileName(nullptr, {}, startDir, filter));
}

}  // namespace norvane
