// The app's gateway to the native open and save dialogs: saving bytes under a
// chosen name, loading a chosen file, and reading a subscription URL from the
// QR code in a chosen image. Both dialogs start in the downloads folder.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <expected>
#include <optional>

#include "app/common/app_error.h"

namespace norvane {

// The platform's dialogs; each answers the chosen path, or none on cancel.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual std::optional<QString> saveFileName(const QString& suggestedName, const QString& startDir) = 0;
  // `filter` is a name filter such as "Images (*.png *.jpg)"; empty for any file.
  virtual std::optional<QString> openFileName(const QString& startDir, const QString& filter) = 0;
};

struct PickedFile {
  QString name;
  QByteArray bytes;
};

class Picker {
 public:
  Picker(FileDialogs& dialogs, QString downloadsDir);

  // Writes the bytes where the user chose (folders created); none on cancel.
  Outcome<std::optional<QString>> saveFile(const QString& fileName, const QByteArray& bytes);
  // The chosen file with its contents; none on cancel.
  Outcome<std::optional<PickedFile>> pickerFile();
  // The URL held by the first QR code of a chosen image; none when no image
  // is picked; fails with "Please upload a valid QR code" otherwise.
  Outcome<std::optional<QString>> pickerConfigQRCode();

 private:
  FileDialogs& dialogs_;
  QString downloadsDir_;
};

// The text of the first QR code in the image, if any.
std::optional<QString> decodeQrCode(const QImage& image);

}  // namespace norvane
