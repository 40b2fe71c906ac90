/*
 * Adds the app's own resolver address to the system's DNS settings and later puts the earlier
 * settings back. makeDnsOverride() picks one of three ways: networksetup on macOS, resolvectl
 * where systemd-resolved runs, or editing resolv.conf. In each, updateDns(false) reads the present
 * servers, saves them in the backup file and only then changes them, so that updateDns(true) can
 * undo the change even after a restart of the app. The backup is removed when the restore is done.
 */
#include "app/platform/dns_override.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <cstdio>

namespace norvane {

namespace {

// The exit code counts only for a command that could be started, so both are tested.
bool succeeded(const CommandResult& result) { return result.started && result.exitCode == 0; }

// A missing or non-array value gives an empty list, which the restore paths treat as "no servers
// set".
QStringList stringList(const QJsonValue& value) {
  QStringList list;
  for (const auto& item : value.toArray()) list.append(item.toString());
  return list;
}

}  // namespace

// ---- macOS ----------------------------------------------------------------

MacOS::MacOS(CommandRunner& runner, QString backupPath, QString address)
    : runner_(runner), backup_(std::move(backupPath)), address_(std::move(address)) {}

// Takes the first line with "interface:", as in "  interface: en0", which trims and splits into
// two parts, the second being en0. Any other number of parts gives none.
std::optional<QString> MacOS::parseRouteInterface(const QByteArray& output) {
  QString line;
  for (const auto& candidate : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
    if (candidate.contains(QLatin1String("interface:"))) {
      line = candidate;
      break;
    }
  }
  auto parts = line.trimmed().split(QLatin1Char(' '));
  if (parts.size() != 2) return std::nullopt;
  return parts[1];
}

std::optional<QString> MacOS::parseServiceName(const QByteArray& output, const QString& interface) {
  // "(Hardware Port: Wi-Fi, Device: en0)": the device name is matched whole,
  // so en1 does not take the block of en10.
  const QRegularExpression device(QStringLiteral("Device: ") + QRegularExpression::escape(interface) +
                                  QStringLiteral("\\)"));
  // Matches a line such as "(1) Wi-Fi", whose second group is the service name. Lines without a
  // number in the parentheses are skipped.
  const QRegularExpression serviceLine(QStringLiteral("^\\((\\d+)\\) (.*)$"));
  for (const auto& block : QString::fromUtf8(output).split(QStringLiteral("\n\n"))) {
    if (!device.match(block).hasMatch()) continue;
    for (const auto& line : block.split(QLatin1Char('\n'))) {
      auto match = serviceLine.match(line.trimmed());
      if (!match.hasMatch()) continue;
      auto name = match.captured(2).trimmed();
      if (name.isEmpty()) return std::nullopt;
      return name;
    }
    // The block of the device has been found, so no later block is searched.
    return std::nullopt;
  }
  return std::nullopt;
}

QStringList MacOS::parseDnsServers(const QByteArray& output) {
  auto text = QString::fromUtf8(output).trimmed();
  // This sentence is networksetup's answer when no servers are set by hand. It must become an
  // empty list, or its text would be saved and set as a server.
  if (text.startsWith(QLatin1String("There aren't any DNS Servers set on"))) return {};
  return text.split(QLatin1Char('\n'));
}

// The route gives a device name such as en0, but networksetup wants the service name, so the
// second command maps one to the other.
QCoro::Task<std::optional<QString>> MacOS::defaultServiceName() {
  const QStringList routeArguments{QStringLiteral("-n"), QStringLiteral("get"), QStringLiteral("default")};
  auto route = co_await runner_.run(QStringLiteral("route"), routeArguments);
  auto interface = parseRouteInterface(route.standardOutput);
  if (!interface) co_return std::nullopt;
  const QStringList orderArguments{QStringLiteral("-listnetworkserviceorder")};
  auto order = co_await runner_.run(QStringLiteral("networksetup"), orderArguments);
  co_return parseServiceName(order.standardOutput, *interface);
}

QCoro::Task<std::optional<QStringList>> MacOS::systemDns() {
  auto service = co_await defaultServiceName();
  if (!service) co_return std::nullopt;
  const QStringList arguments{QStringLiteral("-getdnsservers"), *service};
  auto result = co_await runner_.run(QStringLiteral("networksetup"), arguments);
  // Kept in memory too, for a restore that finds no backup to read.
  saved_ = parseDnsServers(result.standardOutput);
  co_return std::optional<QStringList>(saved_);  // a copy: the restore needs the member
}

QCoro::Task<> MacOS::setServers(const QString& service, const QStringList& servers) {
  QStringList arguments{QStringLiteral("-setdnsservers"), service};
  if (servers.isEmpty()) {
    // networksetup clears the list on the word Empty; this is the counterpart of the empty list
    // from parseDnsServers().
    arguments.append(QStringLiteral("Empty"));
  } else {
    arguments.append(servers);
  }
  co_await runner_.run(QStringLiteral("networksetup"), arguments);
}

QCoro::Task<> MacOS::updateDns(bool restore) {
  if (restore) {
    // The resolvers saved before the first change go back to the service
    // they were taken from.
    if (auto saved = backup_.read()) {
      const auto service = (*saved)[QStringLiteral("service")].toString();
      const auto servers = stringList((*saved)[QStringLiteral("servers")]);
      co_await setServers(service, servers);
      backup_.remove();
      co_return;
    }
    auto service = co_await defaultServiceName();
    // Without a backup and without a list read earlier there is nothing to go back to, so the
    // settings stay as they are.
    if (!service || !saved_) co_return;
    co_await setServers(*service, *saved_);
    co_return;
  }
  auto service = co_await defaultServiceName();
  if (!service) co_return;
  auto list = co_await systemDns();
  // An address already in the list is not added twice, and no backup is written for it.
  if (!list || list->contains(address_)) co_return;
  // An existing backup is kept, because it holds the servers from before the first change; writing
  // the present list over it could lose them.
  if (!backup_.exists() &&
      !backup_.write(QJsonObject{{"service", *service}, {"servers", QJsonArray::fromStringList(*list)}})) {
    co_return;  // never change what could not be saved
  }
  auto servers = *list;
  // The command replaces the whole list, so the present servers are passed again, with the new
  // address last.
  servers.append(address_);
  co_await setServers(*service, servers);
}

// ---- systemd-resolved -------------------------------------------------------

ResolvedDns::ResolvedDns(CommandRunner& runner, QString backupPath, QString address)
    : runner_(runner), backup_(std::move(backupPath)), address_(std::move(address)) {}

std::optional<QString> ResolvedDns::parseDefaultLink(const QByteArray& output) {
  auto words = QString::fromUtf8(output).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  // Returns the word after the first "dev": "default dev wlan0 scope link" gives wlan0. The bound
  // i + 1 keeps a trailing "dev" from reading past the end.
  for (qsizetype i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == QLatin1String("dev")) return words[i + 1];
  }
  return std::nullopt;
}

QStringList ResolvedDns::parseLinkServers(const QByteArray& output) {
  auto text = QString::fromUtf8(output).trimmed();
  // In "Link 2 (eth0): A B" the servers follow "): ". With no servers the trim above has removed
  // the final blank, so the mark is not found and the list is empty.
  auto colon = text.indexOf(QLatin1String("): "));
  if (colon < 0) return {};
  return text.mid(colon + 3).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

QCoro::Task<> ResolvedDns::updateDns(bool restore) {
  if (restore) {
    auto saved = backup_.read();
    if (!saved) co_return;
    QStringList arguments{QStringLiteral("dns"), (*saved)[QStringLiteral("link")].toString()};
    auto servers = stringList((*saved)[QStringLiteral("servers")]);
    // An empty argument clears the link's list.
    arguments.append(servers.isEmpty() ? QStringList{QString()} : servers);
    auto result = co_await runner_.run(QStringLiteral("resolvectl"), arguments);
    // The backup outlives a failed command, so a later restore can still use it.
    if (succeeded(result)) backup_.remove();
    co_return;
  }
  const QStringList routeArguments{QStringLiteral("-o"), QStringLiteral("route"), QStringLiteral("show"),
                                   QStringLiteral("default")};
  auto route = co_await runner_.run(QStringLiteral("ip"), routeArguments);
  auto link = parseDefaultLink(route.standardOutput);
  // A failed command or a missing default route ends here, before anything is saved or changed.
  if (!succeeded(route) || !link) co_return;
  const QStringList readArguments{QStringLiteral("dns"), *link};
  auto read = co_await runner_.run(QStringLiteral("resolvectl"), readArguments);
  if (!succeeded(read)) co_return;
  auto servers = parseLinkServers(read.standardOutput);
  if (servers.contains(address_)) co_return;
  if (!backup_.exists() &&
      !backup_.write(QJsonObject{{"link", *link}, {"servers", QJsonArray::fromStringList(servers)}})) {
    co_return;
  }
  QStringList arguments{QStringLiteral("dns"), *link};
  // resolvectl replaces the link's list as well, so the servers read above have to be passed
  // along.
  arguments.append(servers);
  arguments.append(address_);
  co_await runner_.run(QStringLiteral("resolvectl"), arguments);
}

// ---- resolv.conf --------------------------------------------------------------

ResolvConfDns::ResolvConfDns(QString path, QString backupPath, QString address)
    : path_(std::move(path)), backup_(std::move(backupPath)), address_(std::move(address)) {}

QByteArray ResolvConfDns::managedText(const QByteArray& original, const QString& address) {
  // The marker must be the very first bytes, since set() and restore() recognise the app's own
  // file by its start.
  QByteArray text = QByteArray(kMarker) + '\n' + original;
  // Otherwise the added nameserver would run on from an unfinished last line.
  if (!text.endsWith('\n')) text += '\n';
  // The address is escaped and must fill the rest of its line, so a longer address starting with
  // the same digits does not count, nor does a commented-out entry.
  const QRegularExpression listed(
      QStringLiteral("^\\s*nameserver\\s+") + QRegularExpression::escape(address) + QStringLiteral("\\s*$"),
      QRegularExpression::MultilineOption);
  if (!listed.match(QString::fromUtf8(original)).hasMatch()) text += "nameserver " + address.toUtf8() + '\n';
  return text;
}

namespace {

// In place, so that a file bind-mounted over the path is written too.
bool writeInPlace(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // The flush brings out write errors that buffering would hide until the file closes.
  return file.write(bytes) == bytes.size() && file.flush();
}

// A new file renamed over the path: a symbolic link there is replaced, not
// followed.
bool replaceWithFile(const QString& path, const QByteArray& bytes) {
  // The temporary file lies beside the target, so the rename stays within one file system and
  // swaps the file in one step.
  const auto temporary = path + QStringLiteral(".norvane-new");
  if (!writeInPlace(temporary, bytes)) return false;
  if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
    QFile::remove(temporary);
    return false;
  }
  return true;
}

QString readLink(const QString& path) {
  QByteArray target(4096, '\0');
  auto length = ::readlink(QFile::encodeName(path).constData(), target.data(), target.size());
  if (length <= 0) return {};
  // readlink() adds no terminator, so the returned length marks the end. The target is kept as
  // stored, and a relative link can be recreated as it was.
  return QFile::decodeName(target.left(length));
}

}  // namespace

bool ResolvConfDns::set() {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const auto current = file.readAll();
  file.close();
  if (current.startsWith(kMarker)) return true;  // already ours
  const QRegularExpression listed(
      QStringLiteral("^\\s*nameserver\\s+") + QRegularExpression::escape(address_) + QStringLiteral("\\s*$"),
      QRegularExpression::MultilineOption);
  // The address is already in use, so the file stays as it is and restore() has nothing to undo.
  if (listed.match(QString::fromUtf8(current)).hasMatch()) return true;
  const QFileInfo info(path_);
  const auto link = info.isSymLink() ? readLink(path_) : QString();
  // The backup comes before the write, and a failure here leaves the file untouched. Base64
  // carries bytes through JSON that may not be valid text. An older backup is replaced, because a
  // file without the marker is the state to return to.
  if (!backup_.write(QJsonObject{{"symlink", link}, {"content", QString::fromLatin1(current.toBase64())}})) {
    return false;
  }
  const auto managed = managedText(current, address_);
  // A symbolic link (to resolved's or a network manager's file) is replaced
  // by a file of our own; the file it points at stays untouched.
  return link.isEmpty() ? writeInPlace(path_, managed) : replaceWithFile(path_, managed);
}

bool ResolvConfDns::restore() {
  auto saved = backup_.read();
  // No backup means nothing to restore, which counts as success; one that yields no content is
  // deleted.
  if (!saved) return !backup_.exists() || backup_.remove();
  QFile file(path_);
  QByteArray current;
  if (file.open(QIODevice::ReadOnly)) current = file.readAll();
  file.close();
  // Another program has written the file since: its version stays.
  if (!current.startsWith(kMarker)) return backup_.remove();
  const auto link = (*saved)[QStringLiteral("symlink")].toString();
  const auto content = QByteArray::fromBase64((*saved)[QStringLiteral("content")].toString().toLatin1());
  bool ok = false;
  if (!link.isEmpty()) {
    // symlink() fails when the path exists, so the app's own file has to go first.
    QFile::remove(path_);
    ok = ::symlink(QFile::encodeName(link).constData(), QFile::encodeName(path_).constData()) == 0;
  } else {
    ok = writeInPlace(path_, content);
  }
  // The backup is removed only once the link or the content is back.
  return ok && backup_.remove();
}

QCoro::Task<> ResolvConfDns::updateDns(bool restoreFlag) {
  if (restoreFlag) {
    restore();
  } else {
    set();
  }
  // Nothing above suspends; the coroutine form matches the updateDns() of the other two classes.
  co_return;
}

std::unique_ptr<DnsOverride> makeDnsOverride(CommandRunner& runner, const QString& backupPath) {
#if defined(Q_OS_MACOS)
  return std::make_unique<MacOS>(runner, backupPath);
#else
  // This socket exists where systemd-resolved runs. There the servers belong to a link and are set
  // through resolvectl; elsewhere the resolver file itself is edited.
  if (QFile::exists(QStringLiteral("/run/systemd/resolve/io.systemd.Resolve"))) {
    return std::make_unique<ResolvedDns>(runner, backupPath);
  }
  return std::make_unique<ResolvConfDns>(QStringLiteral("/etc/resolv.conf"), backupPath);
#endif
}

}  // namespace norvane
