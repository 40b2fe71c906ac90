/*
 * Reads, writes and removes secrets as coroutines, against the system keychain, a map in memory,
 * or the two combined. Each keychain call builds a job in its own coroutine frame and hands it to
 * one helper that starts it and waits for its end, so the caller is suspended and not blocked. The
 * combined store looks in its memory first and then in the primary store; a failed keychain call
 * there turns into one warning for the run, and the caller gets no error from it.
 */
#include "app/panel/secret_store.h"

#include <qt6keychain/keychain.h>

#include <QCoroSignal>
#include <QDebug>
#include <memory>
#include <utility>

namespace norvane::panel {
namespace {

// Runs a keychain job to its end; its error text, or none when it succeeded
// (a missing entry counts as success: the callers read it as "none").
template <class JobT>
QCoro::Task<std::optional<QString>> runJob(JobT& job) {
  // The job lives in the caller's coroutine frame and its error and data are read after it
  // finishes, so it must not delete itself.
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
  // runJob lets a missing entry through as success, so it has to be told apart here, before the
  // job's text is taken as a secret.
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

QCoro::Task<std::expected<std::optional<QString>, QString>> RunFallbackSecretStore::read(QString key) {
  // A secret held for the run was written while the keychain could not
  // take it: it is the newer one.
  auto held = co_await run_.read(key);
  // Two layers: the outer one says the store answered, the inner one that a value is there. An
  // empty answer goes on to the primary store.
  if (held && *held) co_return held;
  auto stored = co_await primary_.read(key);
  if (stored) co_return stored;
  warnOnce(stored.error());
  co_return std::optional<QString>();
}

QCoro::Task<std::expected<void, QString>> RunFallbackSecretStore::write(QString key, QString value) {
  auto stored = co_await primary_.write(key, value);
  if (stored) {
    // Without this an older copy held in memory would win over the value just stored, since read
    // looks there first.
    co_await run_.remove(key);
    co_return stored;
  }
  warnOnce(stored.error());
  co_return co_await run_.write(key, std::move(value));
}

QCoro::Task<std::expected<void, QString>> RunFallbackSecretStore::remove(QString key) {
  co_await run_.remove(key);
  auto removed = co_await primary_.remove(key);
  if (!removed) warnOnce(removed.error());
  co_return std::expected<void, QString>();
}

void RunFallbackSecretStore::warnOnce(const QString& why) {
  // The flag is shared by read, write and remove: exchange returns its old value, so the first
  // failure logs and later ones return here.
  if (std::exchange(warned_, true)) return;
  qWarning().noquote() << QStringLiteral("[Secrets] The system keychain cannot be used (") + why +
                              QStringLiteral("): secrets are kept in memory for this run only");
}

}  // namespace norvane::panel
