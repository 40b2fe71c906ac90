// QR decoding lives apart from the app's model headers: ZXing's headers
// define macros (such as FormatError) that would clash with their names.
#define ZX_USE_UTF8 1
#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>

#include "app/tools/picker.h"

namespace norvane {

std::optional<QString> decodeQrCode(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
  const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                              static_cast<int>(gray.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  for (const auto& result : ZXing::ReadBarcodes(view, hints)) {
    if (result.isValid()) return QString::fromStdString(result.text());
  }
  return std::nullopt;
}

}  // namespace norvane
