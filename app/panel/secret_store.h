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

}  // namespace norvane::panel
