/*
 * Presents the network, TUN and DNS settings to the page as maps of named values and writes single
 * values back by name. Tables of `Field` entries tie each name to a reader and a writer for one
 * record member, so `values` and `write` work from the same list. A write copies the stored
 * record, sets the one field on the copy and stores the result if the field took the value. DNS
 * changes also pass a check of the listen address and, where a core is available, the engine's own
 * validation. Both classes listen to the providers they read and emit `changed` when one of them
 * changes.
 */
#include "app/views/config/network_settings.h"

#include <QPointer>
#include <algorithm>
#include <functional>

#include "app/builder/assembly.h"
#include "app/controller/app_controller.h"
#include "app/core/core_controller.h"
#include "app/enum/enum_words.h"
#include "app/l10n/app_localizations.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/views/config/setting_checks.h"

namespace norvane::config {
namespace {

QString word(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QStringList texts(const std::vector<std::string>& list) {
  QStringList out;
  for (const auto& entry : list) out << QString::fromStdString(entry);
  return out;
}
// A lone string becomes a list of one, and a value that cannot be converted gives an empty list,
// so list fields refuse nothing.
std::vector<std::string> strings(const QVariant& value) {
  std::vector<std::string> out;
  for (const QString& entry : value.toStringList()) out.push_back(entry.toStdString());
  return out;
}

// Gives the names in the enum's order. They are the same names `choice` shows and accepts.
template <class E>
QStringList names() {
  QStringList out;
  for (const E value : enumValues<E>()) out << word(enumName(value));
  return out;
}

// One field of a record `R`: read into a QVariant, written from one.
template <class R>
struct Field {
  // Serves as the key in the map from `read` and as the name `withField` looks for, so it must be
  // unique within a table. The pointer is kept, not the text, which therefore has to be a literal
  // or live as long.
  const char* name;
  std::function<QVariant(const R&)> get;
  std::function<bool(R&, const QVariant&)> set;  // false: a value that is not one of the field's
};

// The lambdas capture only the member pointer, so one field works on whichever record it is given.
// Conversion follows `QVariant::toBool`, where the strings "false", "0" and "" are false.
template <class R>
Field<R> flag(const char* name, bool R::*member) {
  return {name, [member](const R& r) { return QVariant(r.*member); },
          [member](R& r, const QVariant& v) {
            r.*member = v.toBool();
            return true;
          }};
}
template <class R>
Field<R> text(const char* name, std::string R::*member) {
  return {name, [member](const R& r) { return QVariant(QString::fromStdString(r.*member)); },
          [member](R& r, const QVariant& v) {
            r.*member = v.toString().toStdString();
            return true;
          }};
}
template <class R>
Field<R> list(const char* name, std::vector<std::string> R::*member) {
  return {name, [member](const R& r) { return QVariant(texts(r.*member)); },
          [member](R& r, const QVariant& v) {
            r.*member = strings(v);
            return true;
          }};
}
// Stores an enum by its name. A name the enum does not have leaves the member unchanged and
// returns false, which makes `withField` give nothing.
template <class R, class E>
Field<R> choice(const char* name, E R::*member) {
  return {name, [member](const R& r) { return QVariant(word(enumName(r.*member))); },
          [member](R& r, const QVariant& v) {
            const auto value = enumFromName<E>(v.toString().toStdString());
            if (value) r.*member = *value;
            return value.has_value();
          }};
}
// A field of a record nested in `R` at `outer`.
template <class R, class Inner>
Field<R> inside(Inner R::*outer, Field<Inner> field) {
  // The inner field keeps its name, so a nested member appears flat beside the outer ones: `geoip`
  // of the fallback filter sits next to `enable`. The inner functions are copied into the lambdas
  // because `field` ends with this call.
  return {field.name, [outer, get = field.get](const R& r) { return get(r.*outer); },
          [outer, set = field.set](R& r, const QVariant& v) { return set(r.*outer, v); }};
}

// `into` lets the fields of several records be gathered in one map. A name already in it is
// overwritten.
template <class R>
QVariantMap read(const std::vector<Field<R>>& fields, const R& record, QVariantMap into = {}) {
  for (const auto& field : fields) into.insert(QString::fromLatin1(field.name), field.get(record));
  return into;
}
// The record with the named field set, or nothing for another name or a bad value.
template <class R>
std::optional<R> withField(const std::vector<Field<R>>& fields, R record, const QString& name, const QVariant& value) {
  // `record` is the function's own copy, so a refused value leaves the stored record untouched.
  // The search stops at the first field with that name.
  for (const auto& field : fields)
    if (name == QLatin1String(field.name)) return field.set(record, value) ? std::optional<R>(record) : std::nullopt;
  return std::nullopt;
}

// Tells no answer at all from a real value such as false or an empty list.
bool absent(const QVariant& value) { return !value.isValid() || value.isNull(); }

const std::vector<Field<NetworkProps>>& networkFields() {
  static const std::vector<Field<NetworkProps>> fields{
      flag("systemProxy", &NetworkProps::systemProxy),
      list("bypassDomain", &NetworkProps::bypassDomain),
      flag("autoSetSystemDns", &NetworkProps::autoSetSystemDns),
  };
  return fields;
}
// The name `tun` stands for the record's `enable` member here.
const std::vector<Field<Tun>>& tunFields() {
  static const std::vector<Field<Tun>> fields{
      flag("tun", &Tun::enable),
      choice("stack", &Tun::stack),
  };
  return fields;
}

// The policy map as the map editor's entries, and back.
Field<Dns> policy() {
  // The stored policy is an ordered sequence of pairs, so the editor gets its entries back in the
  // order they were saved.
  return {"nameserverPolicy",
          [](const Dns& d) {
            QVariantList entries;
            for (const auto& [key, value] : d.nameserverPolicy)
              entries << QVariantMap{{QStringLiteral("key"), QString::fromStdString(key)},
                                     {QStringLiteral("value"), QString::fromStdString(value)}};
            return QVariant(entries);
          },
          [](Dns& d, const QVariant& v) {
            // In the editor's order; a key given twice keeps its first place and the last value.
            d.nameserverPolicy.clear();
            // The entries a=1, b=2, a=3 end up as a=3, b=2.
            for (const QVariant& entry : v.toList()) {
              const QVariantMap pair = entry.toMap();
              const std::string key = pair.value(QStringLiteral("key")).toString().toStdString();
              std::string value = pair.value(QStringLiteral("value")).toString().toStdString();
              auto same = std::find_if(d.nameserverPolicy.begin(), d.nameserverPolicy.end(),
                                       [&](const auto& kept) { return kept.first == key; });
              if (same != d.nameserverPolicy.end()) {
                same->second = std::move(value);
              } else {
                d.nameserverPolicy.emplace_back(key, std::move(value));
              }
            }
            return true;
          }};
}

// The entries wrapped in `inside` belong to the fallback filter. Their names share one space with
// those of `Dns` itself, so a new field must not reuse any of them.
const std::vector<Field<Dns>>& dnsFields() {
  static const std::vector<Field<Dns>> fields{
      flag("enable", &Dns::enable),
      text("listen", &Dns::listen),
      flag("useHosts", &Dns::useHosts),
      flag("useSystemHosts", &Dns::useSystemHosts),
      flag("ipv6", &Dns::ipv6),
      flag("respectRules", &Dns::respectRules),
      flag("preferH3", &Dns::preferH3),
      choice("enhancedMode", &Dns::enhancedMode),
      text("fakeIpRange", &Dns::fakeIpRange),
      list("fakeIpFilter", &Dns::fakeIpFilter),
      list("defaultNameserver", &Dns::defaultNameserver),
      policy(),
      list("nameserver", &Dns::nameserver),
      list("fallback", &Dns::fallback),
      list("proxyServerNameserver", &Dns::proxyServerNameserver),
      inside(&Dns::fallbackFilter, flag("geoip", &FallbackFilter::geoip)),
      inside(&Dns::fallbackFilter, text("geoipCode", &FallbackFilter::geoipCode)),
      inside(&Dns::fallbackFilter, list("geosite", &FallbackFilter::geosite)),
      inside(&Dns::fallbackFilter, list("ipcidr", &FallbackFilter::ipcidr)),
      inside(&Dns::fallbackFilter, list("domain", &FallbackFilter::domain)),
  };
  return fields;
}

}  // namespace

NetworkSettings::NetworkSettings(QObject* parent) : NetworkSettings(appContainer(), parent) {}

NetworkSettings::NetworkSettings(ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(container) {
  // Both providers are watched because `values` merges the engine config's TUN section with the
  // separate network settings.
  const auto tell = [this](const auto&, const auto&) { emit changed(); };
  subscriptions_.push_back(container_.listen(patchTravineConfigProvider(), tell));
  subscriptions_.push_back(container_.listen(networkSettingProvider(), tell));
}

QVariantMap NetworkSettings::values() const {
  // The inner call runs first and its map is then extended with the TUN fields.
  return read(tunFields(), container_.read(patchTravineConfigProvider()).tun,
              read(networkFields(), container_.read(networkSettingProvider())));
}
QStringList NetworkSettings::stacks() const { return names<TunStack>(); }

void NetworkSettings::write(const QString& name, const QVariant& value) {
  if (absent(value)) return;
  // The network fields are tried first. A name they do not know falls through to the TUN fields,
  // and one unknown there as well changes nothing.
  if (auto props = withField(networkFields(), container_.read(networkSettingProvider()), name, value)) {
    container_.set(networkSettingProvider(), *props);
    return;
  }
  auto tun = withField(tunFields(), container_.read(patchTravineConfigProvider()).tun, name, value);
  if (!tun) return;
  updatePatchTravineConfig(container_, [&](TravineConfig config) -> std::optional<TravineConfig> {
    // Just the TUN section is replaced, so the rest of the config stays as the container holds it.
    config.tun = *tun;
    return config;
  });
}

DnsSettings::DnsSettings(QObject* parent) : DnsSettings(appContainer(), parent) {}

DnsSettings::DnsSettings(ProviderContainer& container, QObject* parent) : QObject(parent), container_(container) {
  const auto tell = [this](const auto&, const auto&) { emit changed(); };
  subscriptions_.push_back(container_.listen(patchTravineConfigProvider(), tell));
  subscriptions_.push_back(container_.listen(overrideDnsProvider(), tell));
}

QVariantMap DnsSettings::values() const {
  // One copy of the config serves both the DNS fields and the bound address, so the two cannot
  // come from different states.
  const TravineConfig config = container_.read(patchTravineConfigProvider());
  QVariantMap values = read(dnsFields(), config.dns);
  // The address the engine binds, which for the default one depends on LAN access.
  values.insert(QStringLiteral("listen"), QString::fromStdString(boundDnsListen(config)));
  // This switch has its own provider and is no field of `Dns`, so it is added by hand here and
  // handled apart in `write`.
  values.insert(QStringLiteral("overrideDns"), container_.read(overrideDnsProvider()));
  return values;
}
QStringList DnsSettings::modes() const { return names<DnsMode>(); }
// These titles are literals instead of localized messages, so they read the same in every
// language.
QVariant DnsSettings::fixedTitles() const {
  return QVariantMap{{QStringLiteral("dns"), QStringLiteral("DNS")},
                     {QStringLiteral("ipv6"), QStringLiteral("IPv6")},
                     {QStringLiteral("preferH3"), QStringLiteral("PreferH3")},
                     {QStringLiteral("geoip"), QStringLiteral("Geoip")},
                     {QStringLiteral("geosite"), QStringLiteral("Geosite")}};
}

// An empty result means no objection. Only the listen address is checked here, and the other
// fields are left to the engine's validation.
QString DnsSettings::fieldError(const QString& name, const QString& text) const {
  if (name != QLatin1String("listen")) return {};
  const auto l10n = AppLocalizations::current();
  switch (checkListenAddress(text)) {
    case FieldFault::none:
      return {};
    case FieldFault::empty:
      return l10n->emptyTip(l10n->listen());
    case FieldFault::range:
      return l10n->rangeTip(l10n->port(), QStringLiteral("1"), QStringLiteral("65535"));
    // Any other fault of the address is reported as a port that is not a number.
    default:
      return l10n->numberTip(l10n->port());
  }
}

// Handles the value in stages, each of which can end the write: the override switch, the address
// check, the unchanged address, the field lookup and at last the engine's check. The unchanged
// address is compared with the bound one, because that is what `values` shows. Without this,
// submitting the field untouched could put the derived address in place of the stored one.
void DnsSettings::write(const QString& name, const QVariant& value) {
  if (absent(value)) return;
  if (name == QLatin1String("overrideDns")) {
    container_.set(overrideDnsProvider(), value.toBool());
    return;
  }
  // A refused value is reported through the signal and never reaches the config.
  if (const QString error = fieldError(name, value.toString()); !error.isEmpty()) {
    emit refused(error);
    return;
  }
  // The address shown submitted again changes nothing.
  if (name == QLatin1String("listen") &&
      value.toString().toStdString() == boundDnsListen(container_.read(patchTravineConfigProvider())))
    return;
  auto dns = withField(dnsFields(), container_.read(patchTravineConfigProvider()).dns, name, value);
  if (!dns) return;
  // The returned task is not awaited, so `write` may return before the value is stored.
  checkThenStore(std::move(*dns));
}

// Takes the section by value, because it must outlive the caller while the engine is working.
QCoro::Task<> DnsSettings::checkThenStore(Dns dns) {
  const AppController* controller = AppController::installed();
  CoreController* core = controller ? controller->env().core : nullptr;
  // With no controller or no core there is nothing to ask, so the value is stored at once.
  if (!core) {
    store(dns);
    co_return;
  }
  // Guards the steps after the await, since the page may close while the engine checks.
  QPointer<DnsSettings> self(this);
  // The section alone, as the engine reads it (JSON is YAML).
  auto checking = core->validateConfig("dns: " + dns.toJson().dump() + "\n");
  const auto answer = co_await checking;
  // If the object is gone, the value is dropped along with it.
  if (!self) co_return;
  // No answer (no engine to ask): the value is stored unchecked, as without one.
  if (answer && !answer->empty()) {
    // A non-empty answer is the engine's own error text, passed on as it is.
    emit refused(QString::fromStdString(*answer));
    co_return;
  }
  // Reached when the engine found no error, with an empty text, or gave no answer.
  store(dns);
}

// Takes the defaults from a freshly built config and stores them without asking the engine. The
// override switch is kept, as it is not part of this section.
void DnsSettings::reset() { store(TravineConfig{}.dns); }

void DnsSettings::store(const Dns& dns) {
  // Replaces the DNS section alone within the config that is current at this point, so changes
  // made to other sections during the engine's check are kept.
  updatePatchTravineConfig(container_, [&](TravineConfig config) -> std::optional<TravineConfig> {
    config.dns = dns;
    return config;
  });
}

}  // namespace norvane::config
