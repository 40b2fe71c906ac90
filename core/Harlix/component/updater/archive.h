// Unpacking a web UI archive (zip, or tar compressed with gzip) into a
// folder. Only folders and regular files are unpacked: links and every other
// kind of entry are skipped. An entry whose name is absolute or climbs out
// of the folder stops the unpacking ("invalid file path: %s").
#pragma once

#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"

namespace harlix::component::updater {

enum class CompressionType { kUnknown = 0, kZip = 1, kTarGz = 2 };

// "unknown", "zip" or "tar.gz".
const char* CompressionName(CompressionType t);

// By the first bytes: "PK\3\4" is zip, 1F 8B is tar.gz; anything else
// (three bytes or fewer too) is unknown.
CompressionType DetectFileType(std::string_view bytes);

// Unpacks `bytes` into `folder` (which must exist).
Error Extract(std::string_view bytes, const std::string& folder);

// Whether `target` lies in `folder` (lexically, after cleaning): the folder
// itself or below it, never outside.
bool InDest(const std::string& target, const std::string& folder);

}  // namespace harlix::component::updater
