// Removal of orphaned profile files at start-up: every profile file and
// provider folder whose name (without extension) is not the id of a stored
// profile is deleted through the core. The providers root itself stays.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvane {

// The entries to delete: from `profilesDir` every entry whose path does not
// contain "providers", from `providersRoot` every entry, each unless its
// name without extension is one of `profileIds`. A missing folder gives
// nothing.
QStringList orphanedEntries(const std::vector<std::string>& profileIds, const QString& profilesDir,
                            const QString& providersRoot);

// Lists on a worker thread, then deletes every orphan concurrently through
// `deleteFile` (its non-empty answer is an error text). None when all went
// well, else the first error.
QCoro::Task<std::optional<QString>> shakingStore(std::vector<std::string> profileIds, QString profilesDir,
                                                 QString providersRoot,
                                                 std::function<QCoro::Task<std::string>(std::string path)> deleteFile);

}  // namespace norvane
