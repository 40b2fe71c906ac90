#include "app/applog/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <memory>

#include "app/common/app_error.h"

namespace norvane {
namespace {

la_ssize_t appendToBuffer(struct archive*, void* buffer, const void* data, size_t size) {
  static_cast<QByteArray*>(buffer)->append(static_cast<const char*>(data), static_cast<qsizetype>(size));
  return static_cast<la_ssize_t>(size);
}

}  // namespace

Outcome<QByteArray> buildZip(const std::vector<std::pair<QString, QByteArray>>& entries) {
  QByteArray out;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> zip(archive_write_new(), archive_write_free);
  auto fail = [&](const char* step) {
    return std::unexpected(
        QStringLiteral("zip %1: %2").arg(QLatin1String(step), QString::fromUtf8(archive_error_string(zip.get()))));
  };
  if (archive_write_set_format_zip(zip.get()) != ARCHIVE_OK) return fail("format");
  if (archive_write_set_options(zip.get(), "zip:hdrcharset=UTF-8,zip:compression=deflate") != ARCHIVE_OK) {
    return fail("options");
  }
  if (archive_write_open(zip.get(), &out, nullptr, appendToBuffer, nullptr) != ARCHIVE_OK) return fail("open");
  const std::time_t now = std::time(nullptr);
  for (const auto& [name, bytes] : entries) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname_utf8(entry.get(), name.toUtf8().constData());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), bytes.size());
    archive_entry_set_mtime(entry.get(), now, 0);
    if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK) return fail("entry");
    if (archive_write_data(zip.get(), bytes.constData(), static_cast<size_t>(bytes.size())) != bytes.size()) {
      return fail("data");
    }
  }
  if (archive_write_close(zip.get()) != ARCHIVE_OK) return fail("close");
  return out;
}

}  // namespace norvane
