// File steps the updaters share: a file is replaced whole by a temporary
// file in its own folder that is renamed over it, so a reader never sees it
// half written and a memory-mapped or running copy keeps its old contents.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"

namespace harlix::component::updater {

// Writes `bytes` to a new temporary file beside `path` with permissions
// `mode`, flushes it to the disk and renames it over `path`. The temporary
// file is removed when any step fails; `path` is then left as it was.
Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// The same with the contents of the file `source`; `prepare`, when given,
// sees the complete temporary file just before the rename.
Error ReplaceFileFrom(const std::string& source, const std::string& path, mode_t mode,
                      const std::function<void(const std::string&)>& prepare = nullptr);

// A new temporary file beside `path` holding `bytes` (mode `mode`, flushed);
// its path. The caller renames or removes it.
Result<std::string> WriteTemporaryBeside(const std::string& path, std::string_view bytes, mode_t mode);

// Renames `from` over `to`; `from` is removed when that fails.
Error RenameOver(const std::string& from, const std::string& to);

// Writes all of `bytes` to the descriptor.
Error WriteAll(int fd, std::string_view bytes);

// Copies the rest of what `in` holds into `out`.
Error CopyFd(int in, int out);

// The whole contents of a file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace harlix::component::updater
