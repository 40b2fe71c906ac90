/*
 * Gives QML a live view of the settings without keeping a copy: each getter reads the container
 * anew. The constructor listens to the app settings and to the "More" selector and turns either
 * change into the one changed() signal, on which QML rereads its properties. setLocale() writes to
 * the container only and emits nothing itself.
 */
#include "app/views/tools/settings_hub.h"

#include <QVariantMap>

#include "app/enum/enum_words.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"

namespace norvane::tools {
namespace {

// The length is passed along because a string_view need not end in a null character.
QString word(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

SettingsHub::SettingsHub(QObject* parent) : SettingsHub(appContainer(), parent) {}

// The container is held by reference and must outlive the hub.
SettingsHub::SettingsHub(ProviderContainer& container, QObject* parent) : QObject(parent), container_(container) {
  const auto tell = [this](const auto&, const auto&) { emit changed(); };
  subscriptions_.push_back(container_.listen(appSettingProvider(), tell));
  subscriptions_.push_back(container_.listen(moreToolsSelectorStateProvider(), tell));
}

QString SettingsHub::locale() const {
  const auto& stored = container_.read(appSettingProvider()).locale;
  return stored ? QString::fromStdString(*stored) : QString();
}

QStringList SettingsHub::localeOptions() const {
  return {QString(),
          QStringLiteral("en"),
          QStringLiteral("ko"),
          QStringLiteral("ja"),
          QStringLiteral("ru"),
          QStringLiteral("vi"),
          QStringLiteral("zh_CN"),
          QStringLiteral("zh_TW")};
}

bool SettingsHub::developerMode() const { return container_.read(appSettingProvider()).developerMode; }

QVariantList SettingsHub::moreItems() const {
  QVariantList items;
  // Items keep the selector's order, and an item without a description gets an empty string.
  for (const NavigationItem& item : container_.read(moreToolsSelectorStateProvider()).navigationItems) {
    items << QVariantMap{{QStringLiteral("label"), word(enumName(item.label))},
                         {QStringLiteral("glyph"), QString::fromStdString(item.icon)},
                         {QStringLiteral("description"), QString::fromStdString(item.description.value_or(""))},
                         {QStringLiteral("sideSheet"), item.label == PageLabel::resources}};
  }
  return items;
}

void SettingsHub::setLocale(const QVariant& locale) {
  // Invalid, null and empty answers all end as an unset locale, which locale() gives back as "";
  // "ja" is stored as it is.
  const QString text = locale.isValid() && !locale.isNull() ? locale.toString() : QString();
  std::optional<std::string> stored;
  if (!text.isEmpty()) stored = text.toStdString();
  // The callback changes its own copy of the settings and returns it, so fields other than the
  // locale keep their values.
  container_.update(appSettingProvider(), [&](AppSettingProps p) {
    p.locale = stored;
    return p;
  });
}

}  // namespace norvane::tools
