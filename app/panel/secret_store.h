// Where the panel session keeps its secrets (the authorisation value, the
// token, the remembered password): the system keychain through qtkeychain
// (the Secret Service on Linux, the Keychain on macOS), or a store in memory
// for tests where no keychain runs. Secrets never go to the preference file.
#pragma once

#include <QCoroTask>
#include <QString>
#include <expected>
#include <map>
#include <optional>

namespace norvane::panel {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The value under `key`; none when there is none; the store's error text
  // when it cannot answer.
  virtual QCoro::Task<std::expected<std::optional<QString>, QString>> read(QString key) = 0;
  virtual QCoro::Task<std::expected<void, QString>> write(QString key, QString value) = 0;
  // Removing a key that is not there succeeds.
  virtual QCoro::Task<std::expected<void, QString>> remove(QString key) = 0;
};

// The system keychain, entries under one service name.
class KeychainSecretStore final : public SecretStore {
 public:
  explicit KeychainSecretStore(QString service = QStringLiteral("Norvane"));
  QCoro::Task<std::expected<std::optional<QString>, QString>> read(QString key) override;
  QCoro::Task<std::expected<void, QString>> write(QString key, QString value) override;
  QCoro::Task<std::expected<void, QString>> remove(QString key) override;

 private:
  QString service_;
};

// Secrets in memory, gone with the object.
class MemorySecretStore final : public SecretStore {
 public:
  QCoro::Task<std::expected<std::optional<QString>, QString>> read(QString key) override;
  QCoro::Task<std::expected<void, QString>> write(QString key, QString value) override;
  QCoro::Task<std::expected<void, QString>> remove(QString key) override;

  const std::map<QString, QString>& values() const { return values_; }

 private:
  std::map<QString, QString> values_;
};

// A store that keeps a secret in memory for the run when `primary` (the
// system keychain) cannot take it, as with no Secret Service running: the
// secret is then written nowhere and is gone when the program ends, and
// the rest of the app goes on using it meanwhile.
class RunFallbackSecretStore final : public SecretStore {
 public:
  explicit RunFallbackSecretStore(SecretStore& primary) : primary_(primary) {}
  QCoro::Task<std::expected<std::optional<QString>, QString>> read(QString key) override;
  QCoro::Task<std::expected<void, QString>> write(QString key, QString value) override;
  QCoro::Task<std::expected<void, QString>> remove(QString key) override;

  // Some secret is held only for this run.
  bool holdsForTheRunOnly() const { return !run_.values().empty(); }

 private:
  void warnOnce(const QString& why);

  SecretStore& primary_;
  MemorySecretStore run_;
  bool warned_ = false;
};

}  // namespace norvane::panel
