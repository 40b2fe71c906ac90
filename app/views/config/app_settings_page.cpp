/*
 * Backs two settings pages, both reading the shared provider container and reporting provider
 * changes through changed. The plain switches run through one table that pairs each name with a
 * field of AppSettingProps, so reading and writing them needs no code per switch. The developer
 * part flips its mode and the busy flag, fills the logs with test entries and hands clearing to
 * the installed controller.
 */
#include "app/views/config/app_settings_page.h"

#include "app/applog/diagnostic_log.h"
#include "app/common/utils.h"
#include "app/controller/app_controller.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"

namespace norvane::config {
namespace {

struct Flag {
  const char* name;
  bool AppSettingProps::*member;
};

// Both values and write walk this table, so a further switch needs just one more line here. The
// name is the key QML uses. developerMode is absent, so write with that name changes nothing.
constexpr Flag kApplicationFlags[] = {
    {"minimizeOnExit", &AppSettingProps::minimizeOnExit},
    {"autoLaunch", &AppSettingProps::autoLaunch},
    {"silentLaunch", &AppSettingProps::silentLaunch},
    {"autoRun", &AppSettingProps::autoRun},
    {"isAnimateToPage", &AppSettingProps::isAnimateToPage},
    {"openLogs", &AppSettingProps::openLogs},
    {"closeConnections", &AppSettingProps::closeConnections},
    {"onlyStatisticsProxy", &AppSettingProps::onlyStatisticsProxy},
    {"autoCheckUpdate", &AppSettingProps::autoCheckUpdate},
};

}  // namespace

ApplicationSettings::ApplicationSettings(QObject* parent) : ApplicationSettings(appContainer(), parent) {}

ApplicationSettings::ApplicationSettings(ProviderContainer& container, QObject* parent)
    : QObject(parent),
      container_(container),
      subscription_(container_.listen(appSettingProvider(), [this](const auto&, const auto&) { emit changed(); })) {}

QVariantMap ApplicationSettings::values() const {
  const AppSettingProps& props = container_.read(appSettingProvider());
  QVariantMap out;
  for (const Flag& flag : kApplicationFlags) out.insert(QString::fromLatin1(flag.name), props.*flag.member);
  return out;
}

void ApplicationSettings::write(const QString& name, const QVariant& value) {
  for (const Flag& flag : kApplicationFlags) {
    if (name != QLatin1String(flag.name)) continue;
    // The callback gets its own copy of the settings, so the other fields keep their values when
    // the result is stored.
    container_.update(appSettingProvider(), [&](AppSettingProps props) {
      props.*flag.member = value.toBool();
      return props;
    });
  }
}

DeveloperTools::DeveloperTools(QObject* parent) : DeveloperTools(appContainer(), parent) {}

DeveloperTools::DeveloperTools(ProviderContainer& container, QObject* parent) : QObject(parent), container_(container) {
  const auto tell = [this](const auto&, const auto&) { emit changed(); };
  subscriptions_.push_back(container_.listen(appSettingProvider(), tell));
  subscriptions_.push_back(container_.listen(loadingProvider(), tell));
}

bool DeveloperTools::developerMode() const { return container_.read(appSettingProvider()).developerMode; }

void DeveloperTools::setDeveloperMode(bool on) {
  container_.update(appSettingProvider(), [&](AppSettingProps props) {
    props.developerMode = on;
    return props;
  });
}

bool DeveloperTools::loading() const { return container_.read(loadingProvider()); }

void DeveloperTools::addTestLogs() {
  std::vector<Log> logs;
  logs.reserve(kTestLogs);
  for (int i = 0; i < kTestLogs; ++i) {
    Log log =
        Log::make(LogLevel::info, QStringLiteral("[%1]%2").arg(i).arg(Utils::generateRandomString()).toStdString());
    // Appended before the move below, since log can no longer be relied on to hold its text
    // afterwards.
    DiagnosticLogService::instance().append(log);
    logs.push_back(std::move(log));
  }
  // The list receives all the entries in one call instead of one call per entry.
  addLogs(container_, std::move(logs));
}

void DeveloperTools::toggleLoading() { container_.set(loadingProvider(), !loading()); }

void DeveloperTools::clearData() {
  // With no controller installed the call does nothing.
  if (AppController* controller = AppController::installed()) controller->handleClear();
}

}  // namespace norvane::config
