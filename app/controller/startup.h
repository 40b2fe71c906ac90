// The app's start before the UI shows anything: the runtime record, the
// settings (with their readability noted), the translations, the window and
// its single-instance lock. `AppStartup` (QML singleton) tells the root when
// this is done, so that nothing reads the state before it is filled.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <functional>
#include <optional>

#include "app/l10n/locale_name.h"
#include "app/models/config.h"
#include "app/models/view_state.h"

class QQmlEngine;
class QJSEngine;

namespace norvane {

class GlobalState;
class Preferences;
class Window;

struct StartupResult {
  // The store opened and its settings read cleanly (not set aside, not
  // refused): only then may start-up trust the stored profile list.
  bool preferencesUsable = true;
  // Where an unreadable settings file was kept aside at this start.
  std::optional<QString> settingsSetAside;
};

// The first runtime record: "dashboard", request and log lists of 1000,
// 30 traffic samples, core status "connecting", the OS major version.
AppState initialAppState(std::int64_t version, Brightness brightness);

// The language setting as a locale: "zh", "zh_CN", "zh_Hant_TW"; none
// without a setting or for any other number of parts.
std::optional<l10n::LocaleId> localeForSetting(const std::optional<std::string>& setting);

// Fills GlobalState: runtime record, settings (an unreadable file at
// `settingsPath` is set aside before `openPreferences` opens the store),
// translations; then the window's init (which ends a second copy).
StartupResult initApp(GlobalState& state, int version, const QString& settingsPath,
                      const std::function<Preferences&()>& openPreferences, Window* window);

class AppStartup : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)

 public:
  static AppStartup* instance();
  static AppStartup* create(QQmlEngine*, QJSEngine*);

  bool ready() const { return ready_; }
  void setReady(bool ready);

 signals:
  void readyChanged();

 private:
  AppStartup() = default;
  bool ready_ = false;
};

}  // namespace norvane
