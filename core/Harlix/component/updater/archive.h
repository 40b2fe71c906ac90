// Unpacking a web UI archive (zip, or tar compressed with gzip) into a
// folder. Only folders and regular files are unpacked: links and every other
// kind of entry are skipped. An entry whose name is absolute or climbs out
// of the folder stops the unpacking ("invalid file path: %s").
#pragma once

#include <cstdint>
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

// What one archive may unpack to. The download is bounded, but a small
// archive can inflate to any size or hold any number of entries; beyond
// these the unpacking stops with an error (what it wrote stays in `folder`
// for the caller to remove).
struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t{256} << 20;
  std::uint64_t max_entries = 10000;
};

// Unpacks `bytes` into `folder` (which must exist), within `limits`.
Error Extract(std::string_view bytes, const std::string& folder, const UnpackLimits& limits = {});

// Whether `target` lies in `folder` (lexically, after cleaning): the folder
// itself or below it, never outside.
bool InDest(const std::string& target, const std::string& folder);

}  // namespace harlix::component::updater
