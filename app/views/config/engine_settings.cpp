/*
 * Serves the basic engine settings to QML. Stored values are read from the container on each call:
 * the test URL from the app settings, the system DNS switch from the network settings, the rest
 * from the engine configuration, whose writes go through patch. For the interval, test URL and
 * ports, the error methods turn a check's fault into a localized message, while the write methods
 * check for themselves and return false without storing when the text fails. Changes to any of the
 * three records return to QML through changed.
 */
#include "app/views/config/engine_settings.h"

#include "app/enum/enum_words.h"
#include "app/l10n/app_localizations.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/views/config/setting_checks.h"

// Declared at global scope because the generated registration function lives there; inside
// norvane::config the same line would name a different function.
void qml_register_types_Norvane_Config();

namespace norvane::config {
namespace {

QString word(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::shared_ptr<AppLocalizations> texts() { return AppLocalizations::current(); }

// The message of a fault for the field labelled `label`.
QString faultText(FieldFault fault, const QString& label) {
  // FieldFault::range is worded for ports here, so a field with other bounds needs its own
  // message, as in intervalError.
  const auto l10n = texts();
  switch (fault) {
    case FieldFault::none:
      return {};
    case FieldFault::empty:
      return l10n->emptyTip(label);
    case FieldFault::notNumber:
      return l10n->numberTip(label);
    case FieldFault::range:
      return l10n->portTip(label);
    case FieldFault::conflict:
      return l10n->portConflictTip();
    case FieldFault::notUrl:
      return l10n->urlTip(label);
  }
  return {};
}

PortTexts portTexts(const QStringList& list) {
  PortTexts texts;
  // Stops at the shorter of the two: entries beyond kPortFields are dropped, and a list of three
  // texts fills only fields 0 to 2.
  for (int i = 0; i < kPortFields && i < list.size(); ++i) texts[static_cast<std::size_t>(i)] = list[i];
  return texts;
}

}  // namespace

EngineSettings::EngineSettings(QObject* parent) : EngineSettings(appContainer(), parent) {}

EngineSettings::EngineSettings(ProviderContainer& container, QObject* parent) : QObject(parent), container_(container) {
  const auto tell = [this](const auto&, const auto&) { emit changed(); };
  subscriptions_.push_back(container_.listen(patchTravineConfigProvider(), tell));
  subscriptions_.push_back(container_.listen(appSettingProvider(), tell));
  subscriptions_.push_back(container_.listen(networkSettingProvider(), tell));
}

void EngineSettings::registerQmlTypes() {
  // A read of a volatile pointer cannot be optimized away, so the reference to the registration
  // function stays and the linker has to bring it in. The function is not called here.
  static void (*const volatile keep)() = &qml_register_types_Norvane_Config;
  (void)keep;
}

namespace {

// Lets a setter state just its own change: the lambda receives the configuration by value, change
// edits that copy, and the copy is returned. An empty optional is never returned from here.
template <class F>
void patch(ProviderContainer& container, F&& change) {
  updatePatchTravineConfig(container, [&](TravineConfig config) -> std::optional<TravineConfig> {
    change(config);
    return config;
  });
}

}  // namespace

QString EngineSettings::logLevel() const {
  return word(enumName(container_.read(patchTravineConfigProvider()).logLevel));
}
void EngineSettings::setLogLevel(const QString& level) {
  const auto value = enumFromName<LogLevel>(level.toStdString());
  // A text that names no LogLevel leaves the stored level as it is.
  if (!value) return;
  patch(container_, [&](TravineConfig& c) { c.logLevel = *value; });
}
QStringList EngineSettings::logLevels() const {
  QStringList names;
  for (const LogLevel level : enumValues<LogLevel>()) names << word(enumName(level));
  return names;
}

QString EngineSettings::keepAliveInterval() const {
  return QString::number(container_.read(patchTravineConfigProvider()).keepAliveInterval);
}
QString EngineSettings::testUrl() const {
  return QString::fromStdString(container_.read(appSettingProvider()).testUrl);
}
QString EngineSettings::defaultTestUrl() const { return QString::fromLatin1(AppSettingProps::kDefaultTestUrl); }

QStringList EngineSettings::ports() const {
  const TravineConfig c = container_.read(patchTravineConfigProvider());
  QStringList texts;
  // The order is shared with portError's labels and the indexes in writePorts, so position 2 is
  // the SOCKS port in all three; reorder them together.
  for (const std::int64_t port : {c.mixedPort, c.port, c.socksPort, c.redirPort, c.tproxyPort})
    texts << QString::number(port);
  return texts;
}

QVariantList EngineSettings::hosts() const {
  QVariantList entries;
  for (const auto& [key, value] : container_.read(patchTravineConfigProvider()).hosts)
    entries << QVariantMap{{QStringLiteral("key"), QString::fromStdString(key)},
                           {QStringLiteral("value"), QString::fromStdString(value)}};
  return entries;
}

// The switches: each one field of a record.
bool EngineSettings::ipv6() const { return container_.read(patchTravineConfigProvider()).ipv6; }
void EngineSettings::setIpv6(bool on) {
  patch(container_, [&](TravineConfig& c) { c.ipv6 = on; });
}
bool EngineSettings::allowLan() const { return container_.read(patchTravineConfigProvider()).allowLan; }
void EngineSettings::setAllowLan(bool on) {
  patch(container_, [&](TravineConfig& c) { c.allowLan = on; });
}
bool EngineSettings::unifiedDelay() const { return container_.read(patchTravineConfigProvider()).unifiedDelay; }
void EngineSettings::setUnifiedDelay(bool on) {
  patch(container_, [&](TravineConfig& c) { c.unifiedDelay = on; });
}
bool EngineSettings::appendSystemDns() const { return container_.read(networkSettingProvider()).appendSystemDns; }
void EngineSettings::setAppendSystemDns(bool on) {
  // This switch belongs to the network settings, so it bypasses patch and updates that record
  // directly.
  container_.update(networkSettingProvider(), [&](NetworkProps p) {
    p.appendSystemDns = on;
    return p;
  });
}
bool EngineSettings::findProcess() const {
  // On only for always: another stored mode shows as off, and switching off writes off whatever
  // mode was there before.
  return container_.read(patchTravineConfigProvider()).findProcessMode == FindProcessMode::always;
}
void EngineSettings::setFindProcess(bool on) {
  patch(container_, [&](TravineConfig& c) { c.findProcessMode = on ? FindProcessMode::always : FindProcessMode::off; });
}
bool EngineSettings::tcpConcurrent() const { return container_.read(patchTravineConfigProvider()).tcpConcurrent; }
void EngineSettings::setTcpConcurrent(bool on) {
  patch(container_, [&](TravineConfig& c) { c.tcpConcurrent = on; });
}
bool EngineSettings::geodataLowMemory() const {
  return container_.read(patchTravineConfigProvider()).geodataLoader == GeodataLoader::memconservative;
}
void EngineSettings::setGeodataLowMemory(bool on) {
  patch(container_,
        [&](TravineConfig& c) { c.geodataLoader = on ? GeodataLoader::memconservative : GeodataLoader::standard; });
}
bool EngineSettings::externalController() const {
  return container_.read(patchTravineConfigProvider()).externalController == ExternalControllerStatus::open;
}
void EngineSettings::setExternalController(bool on) {
  patch(container_, [&](TravineConfig& c) {
    c.externalController = on ? ExternalControllerStatus::open : ExternalControllerStatus::close;
  });
}

QString EngineSettings::intervalError(const QString& text) const {
  const FieldFault fault = checkInterval(text);
  if (fault == FieldFault::range) {
    return texts()->rangeTip(texts()->interval(), QString::number(kIntervalMin), QString::number(kIntervalMax));
  }
  return faultText(fault, texts()->interval());
}
QString EngineSettings::testUrlError(const QString& text) const {
  return faultText(checkTestUrl(text), texts()->testUrl());
}

QString EngineSettings::portError(const QStringList& list, int index) const {
  // Also guards the labels array below: an index of -1 gives an empty message instead of a read
  // outside it.
  if (index < 0 || index >= kPortFields) return {};
  const auto l10n = texts();
  const QString labels[kPortFields] = {l10n->mixedPort(), l10n->port(), l10n->socksPort(), l10n->redirPort(),
                                       l10n->tproxyPort()};
  return faultText(checkPortField(portTexts(list), index), labels[index]);
}

bool EngineSettings::writeKeepAliveInterval(const QString& text) {
  if (checkInterval(text) != FieldFault::none) return false;
  // The dereference relies on checkInterval having refused every text that parseWhole cannot read.
  // If that check is loosened, test the result here first.
  const std::int64_t seconds = *parseWhole(text);
  patch(container_, [&](TravineConfig& c) { c.keepAliveInterval = seconds; });
  return true;
}

bool EngineSettings::writeTestUrl(const QString& text) {
  if (checkTestUrl(text) != FieldFault::none) return false;
  container_.update(appSettingProvider(), [&](AppSettingProps p) {
    p.testUrl = text.toStdString();
    return p;
  });
  return true;
}

bool EngineSettings::writePorts(const QStringList& list, bool more) {
  const auto ports = portsToWrite(portTexts(list), more);
  // A refusal leaves all five ports untouched. Otherwise they change in one update, so swapping
  // two ports never passes through a state where both fields hold the same number.
  if (!ports) return false;
  patch(container_, [&](TravineConfig& c) {
    c.mixedPort = (*ports)[0];
    c.port = (*ports)[1];
    c.socksPort = (*ports)[2];
    c.redirPort = (*ports)[3];
    c.tproxyPort = (*ports)[4];
  });
  return true;
}

void EngineSettings::resetPorts() {
  patch(container_, [](TravineConfig& c) {
    c.mixedPort = kDefaultMixedPort;
    c.port = 0;
    c.socksPort = 0;
    c.redirPort = 0;
    c.tproxyPort = 0;
  });
}

void EngineSettings::writeHosts(const QVariantList& entries) {
  std::map<std::string, std::string> hosts;
  for (const QVariant& entry : entries) {
    const QVariantMap map = entry.toMap();
    // Assigning by key means a repeated key keeps its last value: a=1 followed by a=2 stores a=2.
    hosts[map.value(QStringLiteral("key")).toString().toStdString()] =
        map.value(QStringLiteral("value")).toString().toStdString();
  }
  // Replaces the whole table, so hosts absent from entries are removed and an empty list clears
  // it.
  patch(container_, [&](TravineConfig& c) { c.hosts = std::move(hosts); });
}

}  // namespace norvane::config
