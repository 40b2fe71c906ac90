/*
 * Connects the native dialogs with file access and QR decoding. Each operation asks for a path
 * first and ends in one of three ways: a value, an empty optional when the user cancels, or an
 * error text. Callers therefore have to check the outcome before they look at the optional inside
 * it.
 */
#include "app/tools/picker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/common/app_error.h"
#include "app/l10n/app_localizations.h"
#include "app/models/format.h"

namespace norvane {
namespace {
QString invalidQrCode() { return AppLocalizations::current()->pleaseUploadValidQrcode(); }
}  // namespace

Picker::Picker(FileDialogs& dialogs, QString downloadsDir)
    : dialogs_(dialogs), downloadsDir_(std::move(downloadsDir)) {}

Outcome<std::optional<QString>> Picker::saveFile(const QString& fileName, const QByteArray& bytes) {
  // The system's dialog opens in the working directory when given a folder
  // that does not exist, as the downloads folder of a fresh home.
  QDir().mkpath(downloadsDir_);
  const auto path = dialogs_.saveFileName(fileName, downloadsDir_);
  if (!path) return std::optional<QString>();
  // The chosen path may lie in a folder that does not exist yet, and opening a file for writing
  // does not create folders.
  QDir().mkpath(QFileInfo(*path).absolutePath());
  QFile file(*path);
  // Truncating drops the old contents, so a shorter file leaves no tail of a longer one. A write
  // that takes fewer bytes than given counts as failed.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
    return std::unexpected(QStringLiteral("cannot write %1: %2").arg(*path, file.errorString()));
  }
  return std::optional<QString>(*path);
}

Outcome<std::optional<PickedFile>> Picker::pickerFile() {
  QDir().mkpath(downloadsDir_);
  const auto path = dialogs_.openFileName(downloadsDir_, {});
  if (!path) return std::optional<PickedFile>();
  QFile file(*path);
  if (!file.open(QIODevice::ReadOnly)) {
    return std::unexpected(QStringLiteral("cannot read %1: %2").arg(*path, file.errorString()));
  }
  return std::optional<PickedFile>(PickedFile{QFileInfo(*path).fileName(), file.readAll()});
}

Outcome<std::optional<QString>> Picker::pickerConfigQRCode() {
  const auto path =
      dialogs_.openFileName(downloadsDir_, QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.gif *.webp)"));
  if (!path) return std::optional<QString>();
  // An unreadable file loads as a null image, which decodes to nothing; it ends in the same error
  // as an image without a code or a code whose text is no URL.
  const auto text = decodeQrCode(QImage(*path));
  if (!text || !isUrl(text->toStdString())) return std::unexpected(invalidQrCode());
  return std::optional<QString>(*text);
}

}  // namespace norvane
