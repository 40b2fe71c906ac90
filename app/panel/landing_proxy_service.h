// The user's landing proxies: the list in "landing_proxies.json" in the data
// folder, cached for the process once loaded. Passwords never go to that
// file: each non-empty one is kept in the secret store under the item's id
// and filled back in when the list is read.
#pragma once

#include <QCoroTask>
#include <QString>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/models/landing_proxy.h"
#include "app/panel/secret_store.h"

namespace norvane::panel {

class LandingProxyService {
 public:
  template <class T>
  using Outcome = std::expected<T, QString>;
  // The file's path, or why it cannot be had.
  using PathSource = std::function<Outcome<QString>()>;

  static constexpr const char* kFileName = "landing_proxies.json";

  LandingProxyService(PathSource path, SecretStore& secrets);

  // The app's list: the data folder and the system keychain (memory for
  // the run when no keychain can be used).
  static LandingProxyService& instance();

  // The cached list once loaded, unless `force`; otherwise the file read
  // anew (missing or unreadable: the empty list).
  QCoro::Task<Outcome<LandingProxyStore>> loadStore(bool force = false);
  // Normalises, keeps the passwords in the secret store, writes the file;
  // the cache changes only when all of that succeeded.
  QCoro::Task<Outcome<LandingProxyStore>> saveStore(LandingProxyStore store);
  // Enables the item with `id`; an empty id or one no item has disables.
  QCoro::Task<Outcome<LandingProxyStore>> setActiveId(std::optional<std::string> id);
  // Replaces the item with the same id, or appends it.
  QCoro::Task<Outcome<LandingProxyStore>> upsertItem(LandingProxyItem item);
  QCoro::Task<Outcome<LandingProxyStore>> deleteItem(std::string id);

  // The enabled item of the cached list (run loadStore first).
  std::optional<LandingProxyItem> getActiveItem() const { return store_.activeItem(); }
  const LandingProxyStore& cached() const { return store_; }
  bool loaded() const { return loaded_; }

  // The secret store's key of an item's password.
  static QString secretKey(const std::string& id);

 private:
  // A copy for a caller: QCoro's promise moves from a member named in
  // `co_return`, which would empty the cache.
  LandingProxyStore cachedCopy() const { return store_; }

  PathSource path_;
  SecretStore& secrets_;
  LandingProxyStore store_;
  bool loaded_ = false;
};

}  // namespace norvane::panel
