// The about page's state (`AboutInfo` in QML): the version, the five-tap
// switch into developer mode, the user's update check, the masked
// diagnostic archive saved where the user picks, and the log folder.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "app/providers/container.h"

namespace norvane {
namespace panel {
struct UserState;
struct ConfigState;
}  // namespace panel

namespace config {

// The values the export masks wherever they occur, in order: the signed-in
// user's auth data, token and subscription address, then the panel's API
// address, the configurations' primary hosts, their hosts and the DNS TXT
// domains. Trimmed; empty ones left out.
QStringList collectRedactValues(const panel::UserState* user, const panel::ConfigState* config);

class AboutInfo : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(QString version READ version CONSTANT)

 public:
  static constexpr int kDeveloperTaps = 5;
  static constexpr int kTapGapMs = 1000;

  explicit AboutInfo(QObject* parent = nullptr);
  AboutInfo(ProviderContainer& container, QObject* parent);

  QString version() const;

  // A tap on the version: five, each within a second of the one before,
  // switch developer mode on and say so.
  Q_INVOKABLE void tapVersion();
  Q_INVOKABLE void checkUpdate();
  Q_INVOKABLE void exportDiagnosticLogs();
  Q_INVOKABLE void openLogFolder();

 private:
  QCoro::Task<> checkUpdateAsync();
  QCoro::Task<> exportAsync();
  QCoro::Task<> openLogFolderAsync();

  ProviderContainer& container_;
  int taps_ = 0;
  QTimer tapReset_;
};

}  // namespace config
}  // namespace norvane
