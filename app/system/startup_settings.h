// A settings file that cannot be read (no JSON, or a record the readers
// refuse) is moved aside as "<file>.bad-<time>" before the store opens it,
// so the app starts with the defaults instead of failing on every start.
#pragma once

#include <QString>
#include <optional>

namespace norvane {

// Where the unreadable file now lies; none when the file was fine or missing.
std::optional<QString> setAsideUnreadableSettings(const QString& path);

}  // namespace norvane
