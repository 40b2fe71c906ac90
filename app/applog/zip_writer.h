// A zip archive built in memory from named UTF-8 texts.
#pragma once

#include <QByteArray>
#include <QString>
#include <expected>
#include <utility>
#include <vector>

#include "app/common/app_error.h"

namespace norvane {

// Entries in the given order, names stored as UTF-8, contents deflated.
Outcome<QByteArray> buildZip(const std::vector<std::pair<QString, QByteArray>>& entries);

}  // namespace norvane
