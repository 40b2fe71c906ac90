#include "Harlix/component/updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/updater/files.h"
#include "Harlix/constant/path.h"
#include "Harlix/log/log.h"

namespace harlix::component::updater {
namespace {

namespace fs = std::filesystem;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error::New(text != nullptr ? text : "archive: damaged data", ErrorKind::kInvalid);
}

Error MakeFolders(const std::string& path, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Errorf("mkdir %s: %s", path, ec.message());
  if (mode != 0) fs::permissions(path, fs::perms(mode & 0777), ec);
  return {};
}

Error TooLarge(const UnpackLimits& limits) { return Errorf("archive unpacks to more than %d bytes", limits.max_bytes); }

// Writes the current entry's data into a new or truncated file; a link
// already at `target` is never followed. `left` is what the archive may
// still unpack, counted down by what is written.
Error WriteEntry(archive* a, const std::string& target, mode_t mode, std::uint64_t& left, const UnpackLimits& limits) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
  if (fd < 0) return Errorf("open %s: %w", target, Error::FromErrno(errno));
  Error err;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) {
      err = ArchiveError(a);
      break;
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > left) {
      err = TooLarge(limits);
      break;
    }
    left -= static_cast<std::uint64_t>(n);
    if (Error w = WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      err = Errorf("write %s: %w", target, w);
      break;
    }
  }
  if (::close(fd) != 0 && !err) err = Errorf("close %s: %w", target, Error::FromErrno(errno));
  return err;
}

// One loop for both kinds: `tar` says how folders are made (with the
// entry's mode) and which entries count as regular files.
Error Unpack(archive* a, std::string_view bytes, const std::string& folder, bool tar, const UnpackLimits& limits) {
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return ArchiveError(a);
  std::uint64_t left = limits.max_bytes;
  for (std::uint64_t entries = 0;; ++entries) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return ArchiveError(a);
    if (entries == limits.max_entries) return Errorf("archive has more than %d entries", limits.max_entries);
    // A size the entry declares is refused before anything is written; the
    // bytes written are counted all the same, as a declared size can lie.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > left) {
      return TooLarge(limits);
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    const std::string target = constant::JoinPath({folder, name});
    // An absolute name is refused as well as one that climbs out: either
    // says the archive was made to write elsewhere.
    if (name.starts_with('/') || !InDest(target, folder)) return Errorf("invalid file path: %s", target);
    const mode_t perm = archive_entry_perm(entry) & 0777;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        if (tar) {
          if (Error err = MakeFolders(target, perm)) return err;
        } else {
          MakeFolders(target, 0);
        }
        break;
      case AE_IFREG:
        // A tar hard link reads as a regular file that names another.
        if (archive_entry_hardlink(entry) != nullptr) break;
        if (Error err = MakeFolders(fs::path(target).parent_path().string(), 0)) return err;
        if (Error err = WriteEntry(a, target, perm, left, limits)) return err;
        break;
      default:
        break;  // symbolic links and every other kind are skipped
    }
  }
}

}  // namespace

const char* CompressionName(CompressionType t) {
  switch (t) {
    case CompressionType::kZip:
      return "zip";
    case CompressionType::kTarGz:
      return "tar.gz";
    case CompressionType::kUnknown:
      break;
  }
  return "unknown";
}

CompressionType DetectFileType(std::string_view b) {
  if (b.size() < 4) return CompressionType::kUnknown;
  if (b.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return CompressionType::kZip;
  if (static_cast<unsigned char>(b[0]) == 0x1f && static_cast<unsigned char>(b[1]) == 0x8b) {
    return CompressionType::kTarGz;
  }
  return CompressionType::kUnknown;
}

bool InDest(const std::string& target, const std::string& folder) {
  const std::string rel =
      fs::path(constant::CleanPath(target)).lexically_relative(constant::CleanPath(folder)).string();
  if (rel.empty() || rel.starts_with('/')) return false;
  const std::string clean = constant::CleanPath(rel);
  return clean != ".." && !clean.starts_with("../");
}

Error Extract(std::string_view bytes, const std::string& folder, const UnpackLimits& limits) {
  const CompressionType kind = DetectFileType(bytes);
  log::Debugln("compression Type: %s", CompressionName(kind));
  ArchivePtr a(archive_read_new());
  switch (kind) {
    case CompressionType::kZip:
      archive_read_support_format_zip(a.get());
      return Unpack(a.get(), bytes, folder, false, limits);
    case CompressionType::kTarGz:
      archive_read_support_filter_gzip(a.get());
      archive_read_support_format_tar(a.get());
      return Unpack(a.get(), bytes, folder, true, limits);
    case CompressionType::kUnknown:
      break;
  }
  return Error::New("unknown or unsupported file type");
}

}  // namespace harlix::component::updater
