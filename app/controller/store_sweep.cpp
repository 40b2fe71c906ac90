/*
 * Finds entries in the profile and provider folders that belong to no stored profile and deletes
 * them through a callback. The listing runs on a pool thread; the coroutine then starts one
 * deletion per orphan before it awaits the first. The deletions share one error slot, which
 * becomes the result.
 */
#include "app/controller/store_sweep.h"

#include <qcoro/qcorofuture.h>

#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

namespace norvane {
namespace {

// The name without its last extension ("<id>.yaml" and the folder "<id>").
QString stem(const QFileInfo& info) {
  const QString name = info.fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // A dot at index 0 does not count: ".yaml" stays whole, while "a.b.yaml" gives "a.b".
  return dot > 0 ? name.left(dot) : name;
}

QFileInfoList entriesOf(const QString& dir) {
  // An empty path must not reach QDir, which would take it for the working directory.
  if (dir.isEmpty() || !QFileInfo(dir).isDir()) return {};
  return QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// Takes its arguments by value: a callback's captures live in the callable, not in the coroutine
// it starts, so this copy keeps them alive across the await.
QCoro::Task<> deleteOne(std::function<QCoro::Task<std::string>(std::string)> deleteFile, QString path,
                        std::shared_ptr<std::optional<QString>> failure) {
  auto deleting = deleteFile(path.toStdString());
  const std::string answer = co_await deleting;
  // Tested after the await, so the first error to arrive wins, whatever the list order.
  if (!answer.empty() && !*failure) *failure = QString::fromStdString(answer);
}

}  // namespace

QStringList orphanedEntries(const std::vector<std::string>& profileIds, const QString& profilesDir,
                            const QString& providersRoot) {
  auto known = [&profileIds](const QFileInfo& info) {
    const std::string name = stem(info).toStdString();
    return std::find(profileIds.begin(), profileIds.end(), name) != profileIds.end();
  };
  QStringList orphans;
  for (const QFileInfo& info : entriesOf(profilesDir)) {
    // Passes over a providers root that lies inside profilesDir; its children are judged in the
    // next loop.
    if (info.absoluteFilePath().contains(QStringLiteral("providers"))) continue;
    if (!known(info)) orphans << info.absoluteFilePath();
  }
  for (const QFileInfo& info : entriesOf(providersRoot)) {
    if (!known(info)) orphans << info.absoluteFilePath();
  }
  return orphans;
}

QCoro::Task<std::optional<QString>> shakingStore(std::vector<std::string> profileIds, QString profilesDir,
                                                 QString providersRoot,
                                                 std::function<QCoro::Task<std::string>(std::string path)> deleteFile) {
  auto listing = QtConcurrent::run([ids = std::move(profileIds), profilesDir, providersRoot] {
    return orphanedEntries(ids, profilesDir, providersRoot);
  });
  const QStringList orphans = co_await listing;
  auto failure = std::make_shared<std::optional<QString>>();
  std::vector<QCoro::Task<>> deletions;
  // QCoro tasks start when called, so this loop launches the deletions and the next one only waits
  // for them.
  for (const QString& path : orphans) deletions.push_back(deleteOne(deleteFile, path, failure));
  for (auto& deletion : deletions) co_await deletion;
  co_return std::move(*failure);
}

}  // namespace norvane
