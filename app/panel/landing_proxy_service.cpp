/*
 * Keeps a list of proxies in a JSON file, with their passwords in a separate secret store, and
 * caches the joined result. Each change goes one way: load the list, alter a copy, hand it to
 * saveStore, which stores the passwords, then writes the file, then replaces the cache. Errors
 * travel back as text in the result, and a failed step leaves the cache as it was. The coroutines
 * take their arguments by value, because a reference could dangle once they suspend.
 */
#include "app/panel/landing_proxy_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "app/models/app_path.h"

namespace norvane::panel {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Anything that is not a JSON object, such as "[1,2]", gives an empty store rather than an error.
LandingProxyStore readStore(const QByteArray& bytes) {
  const Json json = parseJsonBounded(std::string_view(bytes.constData(), std::size_t(bytes.size())));
  if (!json.is_object()) return {};
  return LandingProxyStore::fromJson(json).normalized();
}

// QSaveFile writes to a temporary file and puts it in place at commit, so a failure on the way
// leaves the old file whole.
std::expected<void, QString> writeWhole(const QString& path, const QByteArray& bytes) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    return std::unexpected(QStringLiteral("cannot create the folder of ") + path);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return std::unexpected(file.errorString());
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return std::unexpected(file.errorString());
  }
  if (!file.commit()) return std::unexpected(file.errorString());
  return {};
}

}  // namespace

// The secret store is held by reference and must outlive the service.
LandingProxyService::LandingProxyService(PathSource path, SecretStore& secrets)
    : path_(std::move(path)), secrets_(secrets) {}

LandingProxyService& LandingProxyService::instance() {
  // Without a Secret Service a password lasts for the run, never in a file.
  static KeychainSecretStore keychain;
  // Declared after the keychain and before the service: each holds a reference to the one above
  // it, and statics are destroyed in reverse order.
  static RunFallbackSecretStore secrets(keychain);
  static LandingProxyService service(
      [] { return Outcome<QString>(AppPath::instance().homeDirPath() + QLatin1Char('/') + QLatin1String(kFileName)); },
      secrets);
  return service;
}

QString LandingProxyService::secretKey(const std::string& id) { return QStringLiteral("landing_proxy.") + q(id); }

QCoro::Task<LandingProxyService::Outcome<LandingProxyStore>> LandingProxyService::loadStore(bool force) {
  if (loaded_ && !force) co_return cachedCopy();
  const auto path = path_();
  if (!path) co_return std::unexpected(path.error());
  LandingProxyStore store;
  if (QFileInfo::exists(*path)) {
    QFile file(*path);
    if (file.open(QIODevice::ReadOnly)) store = readStore(file.readAll());
  }
  // A password the file still carries is used as it stands (and moves to
  // the secret store at the next save); the others come from there.
  for (LandingProxyItem& item : store.items) {
    if (!item.password.empty()) continue;
    const auto secret = co_await secrets_.read(secretKey(item.id));
    // One failed read ends the whole load with the cache untouched. Going on would show the item
    // without its password, and the next save would then remove the stored one.
    if (!secret) co_return std::unexpected(secret.error());
    // Two layers: the outer one is an error, the inner one says whether there is an entry. No
    // entry leaves the password empty.
    if (*secret) item.password = secret->value().toStdString();
  }
  store_ = std::move(store);
  loaded_ = true;
  co_return cachedCopy();
}

QCoro::Task<LandingProxyService::Outcome<LandingProxyStore>> LandingProxyService::saveStore(LandingProxyStore store) {
  LandingProxyStore clean = store.normalized();
  const auto path = path_();
  if (!path) co_return std::unexpected(path.error());

  // Secrets first: a store that cannot take a password fails the save
  // before the file changes. An item without a password has no entry, so
  // an old one never fills a cleared password back in.
  LandingProxyStore onDisk = clean;
  for (std::size_t i = 0; i < onDisk.items.size(); ++i) {
    const QString key = secretKey(onDisk.items[i].id);
    const QString secret = q(onDisk.items[i].password);
    auto keep = secret.isEmpty() ? secrets_.remove(key) : secrets_.write(key, secret);
    const auto stored = co_await std::move(keep);
    if (!stored) co_return std::unexpected(stored.error());
    // Cleared only in the copy meant for the file; clean keeps the passwords and becomes the
    // cache.
    onDisk.items[i].password.clear();
  }
  const QByteArray bytes = QByteArray::fromStdString(onDisk.toJson().dump());
  if (auto written = writeWhole(*path, bytes); !written) co_return std::unexpected(written.error());

  // Entries of items that are gone.
  std::vector<std::string> gone;
  // Must run before store_ is replaced, as the old list is the only record of which ids had
  // entries.
  for (const LandingProxyItem& old : store_.items) {
    const bool kept = std::any_of(clean.items.begin(), clean.items.end(),
                                  [&](const LandingProxyItem& now) { return now.id == old.id; });
    if (!kept) gone.push_back(old.id);
  }
  store_ = std::move(clean);
  loaded_ = true;
  // The results are ignored: the file is already written, so a removal that fails does not turn
  // the save into an error.
  for (std::size_t i = 0; i < gone.size(); ++i) co_await secrets_.remove(secretKey(gone[i]));
  co_return cachedCopy();
}

QCoro::Task<LandingProxyService::Outcome<LandingProxyStore>> LandingProxyService::setActiveId(
    std::optional<std::string> id) {
  auto current = co_await loadStore();
  if (!current) co_return current;
  const std::string wanted = landing::trimmed(id.value_or(std::string()));
  const bool known = !wanted.empty() && std::any_of(current->items.begin(), current->items.end(),
                                                    [&](const LandingProxyItem& item) { return item.id == wanted; });
  // " b " is trimmed to "b" and enabled if an item has that id. No id, a blank one or an unknown
  // one takes the other branch, where the last argument clears the active id.
  LandingProxyStore next = known ? current->copyWith(std::nullopt, wanted) : current->copyWith(std::nullopt, {}, true);
  auto saved = co_await saveStore(std::move(next));
  co_return saved;
}

QCoro::Task<LandingProxyService::Outcome<LandingProxyStore>> LandingProxyService::upsertItem(LandingProxyItem item) {
  auto current = co_await loadStore();
  if (!current) co_return current;
  // The password is left as typed, since blanks can be part of it.
  item.name = landing::trimmed(item.name);
  item.host = landing::trimmed(item.host);
  item.username = landing::trimmed(item.username);
  item.scheme = landing::lowered(landing::trimmed(item.scheme));
  std::vector<LandingProxyItem> items = current->items;
  const auto same =
      std::find_if(items.begin(), items.end(), [&](const LandingProxyItem& other) { return other.id == item.id; });
  // Replacing in place keeps the item's position in the list; an unknown id goes to the end.
  if (same != items.end()) {
    *same = std::move(item);
  } else {
    items.push_back(std::move(item));
  }
  LandingProxyStore next = current->copyWith(std::move(items));
  auto saved = co_await saveStore(std::move(next));
  co_return saved;
}

QCoro::Task<LandingProxyService::Outcome<LandingProxyStore>> LandingProxyService::deleteItem(std::string id) {
  auto current = co_await loadStore();
  if (!current) co_return current;
  std::vector<LandingProxyItem> items;
  for (const LandingProxyItem& item : current->items)
    if (item.id != id) items.push_back(item);
  // Deleting the active item also clears the active id, so it never points at an item that is
  // gone. The password entry is removed by saveStore.
  const bool wasActive = current->activeId == id;
  LandingProxyStore next = current->copyWith(std::move(items), std::nullopt, wasActive);
  auto saved = co_await saveStore(std::move(next));
  co_return saved;
}

}  // namespace norvane::panel
