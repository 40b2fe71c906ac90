#include "app/panel/secret_store.h"

#include <qt6keychain/keychain.h>

#include <QCoroSignal>
#include <memory>

namespace norvane::panel {
namespace {

// Runs a keychain job to its end; its error text, or none when it succeeded
// (a missing entry counts as success: the callers read it as "none").
template <class JobT>
QCoro::Task<std::optional<QString>> runJob(JobT& job) {
  job.setAutoDelete(false);
  // Connected before the start, so a job that finishes at once is not missed.
  auto finished = qCoro(&job, &QKeychain::Job::finished);
  job.start();
  co_await std::move(finished);
  if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound) co_return std::nullopt;
  co_return job.errorString().isEmpty() ? QStringLiteral("keychain error %1").arg(int(job.error())) : job.errorString();
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(QString service) : service_(std::move(service)) {}

QCoro::Task<std::expected<std::optional<QString>, QString>> KeychainSecretStore::read(QString key) {
  QKeychain::ReadPasswordJob job(service_);
  job.setKey(key);
  if (auto error = co_await runJob(job)) co_return std::unexpected(*error);
  if (job.error() == QKeychain::EntryNotFound) co_return std::optional<QString>();
  co_return std::optional<QString>(job.textData());
}

QCoro::Task<std::expected<void, QString>> KeychainSecretStore::write(QString key, QString value) {
  QKeychain::WritePasswordJob job(service_);
  job.setKey(key);
  job.setTextData(value);
  if (auto error = co_await runJob(job)) co_return std::unexpected(*error);
  co_return std::expected<void, QString>();
}

QCoro::Task<std::expected<void, QString>> KeychainSecretStore::remove(QString key) {
  QKeychain::DeletePasswordJob job(service_);
  job.setKey(key);
  if (auto error = co_await runJob(job)) co_return std::unexpected(*error);
  co_return std::expected<void, QString>();
}

QCoro::Task<std::expected<std::optional<QString>, QString>> MemorySecretStore::read(QString key) {
  auto it = values_.find(key);
  co_return it == values_.end() ? std::optional<QString>() : std::optional<QString>(it->second);
}

QCoro::Task<std::expected<void, QString>> MemorySecretStore::write(QString key, QString value) {
  values_[key] = std::move(value);
  co_return std::expected<void, QString>();
}

QCoro::Task<std::expected<void, QString>> MemorySecretStore::remove(QString key) {
  values_.erase(key);
  co_return std::expected<void, QString>();
}

}  // namespace norvane::panel
