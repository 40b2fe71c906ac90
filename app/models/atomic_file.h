// Writing a whole file so that a crash never leaves it torn: the bytes go to a
// temporary file beside it, are synced, and replace the file by a rename.
#pragma once

#include <QByteArray>
#include <QString>

namespace norvane {

// The file is readable and writable by its owner only (0600). Creates
// missing parent folders. On failure the old file is left as it was
// and `error` (when given) receives the reason.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);

}  // namespace norvane
