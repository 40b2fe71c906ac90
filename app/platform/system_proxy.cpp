#include "app/platform/system_proxy.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <vector>

#include "app/models/atomic_file.h"

namespace norvane {

namespace {

const QString kNetworksetup = QStringLiteral("/usr/sbin/networksetup");
const QString kLoopback = QStringLiteral("127.0.0.1");

// The exit code counts only for a process that did start.
bool succeeded(const CommandResult& result) { return result.started && result.exitCode == 0; }

// The three proxy kinds of a network service: the key of the saved state,
// the read, set and state commands.
struct MacKind {
  const char* name;
  const char* get;
  const char* set;
  const char* state;
};
constexpr MacKind kMacKinds[] = {
    {"web", "-getwebproxy", "-setwebproxy", "-setwebproxystate"},
    {"secure", "-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate"},
    {"socks", "-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
};

struct GnomeKey {
  const char* schema;
  const char* key;
};
// Every key a start changes; mode last, so that a desktop never sees the
// manual mode with half-written hosts.
constexpr GnomeKey kGnomeKeys[] = {
    {"org.gnome.system.proxy.http", "host"},    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},   {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},   {"org.gnome.system.proxy.socks", "port"},
    {"org.gnome.system.proxy", "ignore-hosts"}, {"org.gnome.system.proxy", "mode"},
};

// Names a setting in the backup, such as "org.gnome.system.proxy.http host". startProxy and
// stopProxy must build it alike, since a restore skips a slot it does not find.
QString gnomeSlot(const GnomeKey& key) {
  return QString::fromLatin1(key.schema) + QLatin1Char(' ') + QString::fromLatin1(key.key);
}

}  // namespace

bool ProxyBackup::exists() const { return QFile::exists(path_); }

// None stands for a file that cannot be opened as well as for content that is not a JSON object.
// GnomeProxy then drops the backup, while MacProxy goes on as if no service had been saved.
std::optional<QJsonObject> ProxyBackup::read() const {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  auto document = QJsonDocument::fromJson(file.readAll());
  if (!document.isObject()) return std::nullopt;
  return document.object();
}

bool ProxyBackup::write(const QJsonObject& saved) const {
  return writeFileAtomically(path_, QJsonDocument(saved).toJson(QJsonDocument::Indented));
}

// A file that is already gone counts as removed, so false means that a backup is still there.
bool ProxyBackup::remove() const { return !QFile::exists(path_) || QFile::remove(path_); }

// ---- macOS ----------------------------------------------------------------

MacProxy::MacProxy(CommandRunner& runner, QString backupPath) : runner_(runner), backup_(std::move(backupPath)) {}

QStringList MacProxy::parseServices(const QByteArray& output) {
  QStringList services;
  for (const auto& line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
    // The answer ends with a line break: its empty last line is no service.
    if (line.contains(QLatin1Char('*')) || line.trimmed().isEmpty()) continue;
    // The name is kept exactly as printed, because it goes back to networksetup as an argument and
    // is the service's key in the backup.
    services.append(line);
  }
  return services;
}

QJsonObject MacProxy::parseProxyState(const QByteArray& output) {
  // A line missing from the answer leaves its default, so an empty answer reads as a disabled
  // proxy without a server.
  QJsonObject state{{"enabled", false}, {"server", QString()}, {"port", 0}};
  for (const auto& raw : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
    // Only the first colon splits the line, so a server such as "::1" keeps its own colons:
    // "Server: ::1" gives the name "Server" and the value "::1".
    auto colon = raw.indexOf(QLatin1Char(':'));
    if (colon < 0) continue;
    auto name = raw.left(colon).trimmed();
    auto value = raw.mid(colon + 1).trimmed();
    // The whole name is compared, so a line such as "Authenticated Proxy Enabled: 0" does not
    // overwrite the enabled flag.
    if (name == QLatin1String("Enabled")) {
      state[QStringLiteral("enabled")] = value == QLatin1String("Yes");
    } else if (name == QLatin1String("Server")) {
      state[QStringLiteral("server")] = value;
    } else if (name == QLatin1String("Port")) {
      state[QStringLiteral("port")] = value.toInt();
    }
  }
  return state;
}

QStringList MacProxy::parseBypassDomains(const QByteArray& output) {
  auto text = QString::fromUtf8(output).trimmed();
  // With no domains set, networksetup answers with a sentence instead of an empty list. Without
  // this test the sentence would be saved as a domain and written back on stop.
  if (text.isEmpty() || text.startsWith(QLatin1String("There aren't any bypass domains set on"))) return {};
  QStringList domains;
  for (const auto& line : text.split(QLatin1Char('\n'))) {
    auto domain = line.trimmed();
    if (!domain.isEmpty()) domains.append(domain);
  }
  return domains;
}

bool MacProxy::proxyAppliedIn(const QString& scutilOutput, int port) {
  // A kind matches when its enable flag, host and port all fit, each on a line of its own in any
  // order. The anchors make the whole line count: for port 789 the line "HTTPPort : 7890" is no
  // match, and "HTTPSPort" is never taken for "HTTPPort".
  auto kindMatches = [&](const QString& kind) {
    auto k = QRegularExpression::escape(kind);
    const QString patterns[] = {
        QStringLiteral("^\\s*") + k + QStringLiteral("Enable\\s*:\\s*1\\s*$"),
        QStringLiteral("^\\s*") + k + QStringLiteral("Proxy\\s*:\\s*") + QRegularExpression::escape(kLoopback) +
            QStringLiteral("\\s*$"),
        QStringLiteral("^\\s*") + k + QStringLiteral("Port\\s*:\\s*") + QString::number(port) + QStringLiteral("\\s*$"),
    };
    for (const auto& pattern : patterns) {
      // With this option ^ and $ match at each line instead of only at the ends of the whole
      // answer.
      QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
      if (!expression.match(scutilOutput).hasMatch()) return false;
    }
    return true;
  };
  // HTTP alone is not enough: with HTTP on the port and HTTPS elsewhere, the answer depends on
  // SOCKS.
  if (kindMatches(QStringLiteral("HTTP")) && kindMatches(QStringLiteral("HTTPS"))) return true;
  return kindMatches(QStringLiteral("SOCKS"));
}

QCoro::Task<std::optional<QStringList>> MacProxy::services() {
  const QStringList resultArguments{QStringLiteral("-listallnetworkservices")};
  auto result = co_await runner_.run(kNetworksetup, resultArguments);
  if (!succeeded(result)) co_return std::nullopt;
  co_return parseServices(result.standardOutput);
}

// The runs start together and are awaited together; any failed run fails
// the whole set.
QCoro::Task<bool> MacProxy::runAll(const QList<QStringList>& argumentLists) {
  std::vector<QCoro::Task<CommandResult>> runs;
  runs.reserve(argumentLists.size());
  for (const auto& arguments : argumentLists) runs.push_back(runner_.run(kNetworksetup, arguments));
  bool ok = true;
  for (auto& run : runs) {
    // The loop goes on after a failure so that every started run is awaited before the vector is
    // destroyed.
    auto result = co_await run;
    ok = ok && succeeded(result);
  }
  co_return ok;
}

// Builds one service's entry in the backup: an object each for "web", "secure" and "socks", the
// "bypass" array and the "auto" flag. restoreService reads the same keys, so the two must change
// together. One failed command gives none, and startProxy then ends before it has changed a
// setting.
QCoro::Task<std::optional<QJsonObject>> MacProxy::readService(const QString& service) {
  QJsonObject saved;
  for (const auto& kind : kMacKinds) {
    const QStringList resultArguments{QString::fromLatin1(kind.get), service};
    auto result = co_await runner_.run(kNetworksetup, resultArguments);
    if (!succeeded(result)) co_return std::nullopt;
    saved[QString::fromLatin1(kind.name)] = parseProxyState(result.standardOutput);
  }
  const QStringList bypassArguments{QStringLiteral("-getproxybypassdomains"), service};
  auto bypass = co_await runner_.run(kNetworksetup, bypassArguments);
  if (!succeeded(bypass)) co_return std::nullopt;
  saved[QStringLiteral("bypass")] = QJsonArray::fromStringList(parseBypassDomains(bypass.standardOutput));
  const QStringList autoProxyArguments{QStringLiteral("-getautoproxyurl"), service};
  auto autoProxy = co_await runner_.run(kNetworksetup, autoProxyArguments);
  if (!succeeded(autoProxy)) co_return std::nullopt;
  // This answer has an "Enabled" line like the others, so the same parser serves; only that flag
  // is kept.
  saved[QStringLiteral("auto")] = parseProxyState(autoProxy.standardOutput)[QStringLiteral("enabled")].toBool();
  co_return saved;
}

// One after another: setting a server turns its state on, so the state
// command must come after it.
QCoro::Task<bool> MacProxy::restoreService(const QString& service, const QJsonObject& saved) {
  QList<QStringList> steps;
  for (const auto& kind : kMacKinds) {
    // A kind missing from the backup becomes an empty object, which means no server command and
    // the state "off".
    auto state = saved[QString::fromLatin1(kind.name)].toObject();
    auto server = state[QStringLiteral("server")].toString();
    // A service that never had a server has nothing to set; its state command alone turns the
    // proxy off again.
    if (!server.isEmpty()) {
      steps.append(
          {QString::fromLatin1(kind.set), service, server, QString::number(state[QStringLiteral("port")].toInt())});
    }
    steps.append({QString::fromLatin1(kind.state), service,
                  state[QStringLiteral("enabled")].toBool() ? QStringLiteral("on") : QStringLiteral("off")});
  }
  QStringList bypass{QStringLiteral("-setproxybypassdomains"), service};
  auto domains = saved[QStringLiteral("bypass")].toArray();
  // networksetup takes the word "Empty" in place of a domain to clear the list.
  if (domains.isEmpty()) bypass.append(QStringLiteral("Empty"));
  for (const auto& domain : domains) bypass.append(domain.toString());
  steps.append(bypass);
  steps.append({QStringLiteral("-setautoproxystate"), service,
                saved[QStringLiteral("auto")].toBool() ? QStringLiteral("on") : QStringLiteral("off")});
  for (const auto& arguments : steps) {
    auto result = co_await runner_.run(kNetworksetup, arguments);
    // The remaining steps are skipped, but the backup stays, so the next stop runs this service
    // again from its first step.
    if (!succeeded(result)) co_return false;
  }
  co_return true;
}

QCoro::Task<bool> MacProxy::startProxy(int port, QStringList bypass) {
  auto list = co_await services();
  if (!list) co_return false;
  // The user's settings are saved once, before the first change; a start
  // that re-applies keeps the backup of the original settings.
  if (!backup_.exists()) {
    QJsonObject saved;
    for (const auto& service : *list) {
      auto state = co_await readService(service);
      // Nothing is written until every service has been read, so a backup on disk covers all
      // services listed at that moment.
      if (!state) co_return false;
      saved[service] = *state;
    }
    if (!backup_.write(QJsonObject{{"services", saved}})) co_return false;
  }
  auto p = QString::number(port);
  bool ok = true;
  // Services are handled one after another, with the seven commands of each running together: two
  // services take two batches, fourteen commands in all. A failure is remembered but does not keep
  // the other services from being set.
  for (const auto& service : *list) {
    const QList<QStringList> runs{
        {QStringLiteral("-setwebproxystate"), service, QStringLiteral("on")},
        {QStringLiteral("-setwebproxy"), service, kLoopback, p},
        {QStringLiteral("-setsecurewebproxystate"), service, QStringLiteral("on")},
        {QStringLiteral("-setsecurewebproxy"), service, kLoopback, p},
        {QStringLiteral("-setsocksfirewallproxystate"), service, QStringLiteral("on")},
        {QStringLiteral("-setsocksfirewallproxy"), service, kLoopback, p},
        {QStringLiteral("-setproxybypassdomains"), service, bypass.join(QLatin1Char(','))},
    };
    auto done = co_await runAll(runs);
    ok = ok && done;
  }
  co_return ok;
}

QCoro::Task<bool> MacProxy::stopProxy() {
  // No backup: this app changed nothing since its last clean stop, and the
  // settings there are the user's own.
  if (!backup_.exists()) co_return true;
  auto list = co_await services();
  if (!list) co_return false;
  auto backup = backup_.read();
  // An unreadable backup ends up as an empty object here, so each listed service takes the path
  // below that turns its proxies off.
  auto saved = backup ? (*backup)[QStringLiteral("services")].toObject() : QJsonObject();
  bool ok = true;
  for (const auto& service : *list) {
    if (saved.contains(service)) {
      auto done = co_await restoreService(service, saved[service].toObject());
      ok = ok && done;
      continue;
    }
    // A service that appeared after the backup was pointed at the port by a
    // start: its proxies go off.
    const QList<QStringList> runs{
        {QStringLiteral("-setautoproxystate"), service, QStringLiteral("off")},
        {QStringLiteral("-setwebproxystate"), service, QStringLiteral("off")},
        {QStringLiteral("-setsecurewebproxystate"), service, QStringLiteral("off")},
        {QStringLiteral("-setsocksfirewallproxystate"), service, QStringLiteral("off")},
        {QStringLiteral("-setproxybypassdomains"), service, QString()},
    };
    auto done = co_await runAll(runs);
    ok = ok && done;
  }
  // The backup stays until the settings are back, so a failed restore can be
  // tried again.
  if (ok) ok = backup_.remove();
  co_return ok;
}

// None when scutil fails, which ProxyManager::check takes as no news; false would make it reapply
// the proxy.
QCoro::Task<std::optional<bool>> MacProxy::isProxyApplied(int port) {
  const QStringList resultArguments{QStringLiteral("--proxy")};
  auto result = co_await runner_.run(QStringLiteral("/usr/sbin/scutil"), resultArguments);
  if (!succeeded(result)) co_return std::nullopt;
  co_return proxyAppliedIn(QString::fromUtf8(result.standardOutput), port);
}

// ---- GSettings ------------------------------------------------------------

GnomeProxy::GnomeProxy(CommandRunner& runner, QString backupPath, QString gsettings)
    : runner_(runner), backup_(std::move(backupPath)), gsettings_(std::move(gsettings)) {}

QString GnomeProxy::quoteString(const QString& text) {
  QString quoted = text;
  // Backslashes go first, or those added for the quotes would be doubled in turn. For example it's
  // becomes 'it\'s', and a\b becomes 'a\\b'.
  quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  quoted.replace(QLatin1Char('\''), QStringLiteral("\\'"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString GnomeProxy::stringArray(const QStringList& items) {
  QStringList quoted;
  for (const auto& item : items) quoted.append(quoteString(item));
  return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QCoro::Task<std::optional<QString>> GnomeProxy::get(const QString& schema, const QString& key) {
  const QStringList resultArguments{QStringLiteral("get"), schema, key};
  auto result = co_await runner_.run(gsettings_, resultArguments);
  if (!succeeded(result)) co_return std::nullopt;
  // Only the line break is cut off; the quotes of a string stay, as in 'manual'. The backup
  // therefore holds text that set can pass back unchanged, and comparisons must use quoteString.
  co_return QString::fromUtf8(result.standardOutput).trimmed();
}

QCoro::Task<bool> GnomeProxy::set(const QString& schema, const QString& key, const QString& value) {
  const QStringList resultArguments{QStringLiteral("set"), schema, key, value};
  auto result = co_await runner_.run(gsettings_, resultArguments);
  co_return succeeded(result);
}

QCoro::Task<bool> GnomeProxy::startProxy(int port, QStringList bypass) {
  if (!backup_.exists()) {
    QJsonObject saved;
    for (const auto& key : kGnomeKeys) {
      auto value = co_await get(QString::fromLatin1(key.schema), QString::fromLatin1(key.key));
      // One unreadable key ends the start before the backup is written and before any setting is
      // changed.
      if (!value) co_return false;
      saved[gnomeSlot(key)] = *value;
    }
    if (!backup_.write(saved)) co_return false;
  }
  // Matched to kGnomeKeys by position: host and port for HTTP, HTTPS and SOCKS, then the ignored
  // hosts, then the mode. A key added or moved there needs the same change here, or values land in
  // the wrong settings.
  const QString values[] = {
      quoteString(kLoopback), QString::number(port), quoteString(kLoopback), QString::number(port),
      quoteString(kLoopback), QString::number(port), stringArray(bypass),    quoteString(QStringLiteral("manual")),
  };
  int i = 0;
  for (const auto& key : kGnomeKeys) {
    auto done = co_await set(QString::fromLatin1(key.schema), QString::fromLatin1(key.key), values[i++]);
    // Stopping here leaves the mode as it was, since it is the last key. The backup is already
    // written, so a stop can undo the keys that were set.
    if (!done) co_return false;
  }
  co_return true;
}

QCoro::Task<bool> GnomeProxy::stopProxy() {
  if (!backup_.exists()) co_return true;
  auto saved = backup_.read();
  // An unreadable backup cannot give anything back; it is dropped so that
  // it does not block the next start from saving the settings afresh.
  if (!saved) {
    backup_.remove();
    co_return false;
  }
  // Mode first: the desktop stops using the proxies before their hosts change.
  bool ok = true;
  for (auto it = std::rbegin(kGnomeKeys); it != std::rend(kGnomeKeys); ++it) {
    auto slot = gnomeSlot(*it);
    // A slot the backup lacks has no known earlier value, so its setting is left alone.
    if (!saved->contains(slot)) continue;
    auto done = co_await set(QString::fromLatin1(it->schema), QString::fromLatin1(it->key), (*saved)[slot].toString());
    // Unlike in startProxy, a failure does not end the loop: as many settings as possible go back
    // now, and the backup stays for another try.
    ok = ok && done;
  }
  if (ok) ok = backup_.remove();
  co_return ok;
}

// A leftover backup is all the evidence needed of a run that did not stop, so a plain stop does
// the repair.
QCoro::Task<bool> GnomeProxy::repair() { co_return co_await stopProxy(); }

QCoro::Task<std::optional<bool>> GnomeProxy::isProxyApplied(int port) {
  auto mode = co_await get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"));
  if (!mode) co_return std::nullopt;
  bool manual = *mode == quoteString(QStringLiteral("manual"));
  // This lambda is a coroutine that uses its captures after it has been suspended, so the closure
  // must outlive each call. It does, because the calls are awaited right here.
  auto kindMatches = [&](QString schema) -> QCoro::Task<std::optional<bool>> {
    auto host = co_await get(schema, QStringLiteral("host"));
    auto p = co_await get(schema, QStringLiteral("port"));
    if (!host || !p) co_return std::nullopt;
    co_return *host == quoteString(kLoopback) && *p == QString::number(port);
  };
  auto http = co_await kindMatches(QStringLiteral("org.gnome.system.proxy.http"));
  auto https = co_await kindMatches(QStringLiteral("org.gnome.system.proxy.https"));
  auto socks = co_await kindMatches(QStringLiteral("org.gnome.system.proxy.socks"));
  // An unreadable key gives none even when the mode alone would already settle the answer as
  // false.
  if (!http || !https || !socks) co_return std::nullopt;
  if (!manual) co_return false;
  // The same rule as on macOS: HTTP and HTTPS together, or SOCKS alone.
  co_return (*http && *https) || *socks;
}

}  // namespace norvane
