// Drives Picker through fake dialogs and real files in a temporary folder, so that saving, loading
// and QR decoding run for real while no window opens. A test sets the path the dialogs will
// answer, calls the picker, then checks both the result and what the dialogs were given. The macro
// has to stand before the ZXing headers, which read it when they are included.
#define ZX_USE_UTF8 1
#include "app/tools/picker.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace norvane {
namespace {

// Dialogs that answer a fixed path (or cancel) and record where they started.
class FakeDialogs : public FileDialogs {
 public:
  // Starts out empty, so a new fake cancels until a test gives it a path.
  std::optional<QString> answer;
  QString startDir;
  QString suggested;
  QString filter;
  // Taken during the call itself, because the tests remove the folder afterwards.
  bool startDirExisted = false;
  std::optional<QString> saveFileName(const QString& name, const QString& dir) override {
    suggested = name;
    startDir = dir;
    startDirExisted = QFileInfo(dir).isDir();
    return answer;
  }
  std::optional<QString> openFileName(const QString& dir, const QString& f) override {
    startDir = dir;
    startDirExisted = QFileInfo(dir).isDir();
    filter = f;
    return answer;
  }
};

// A QR code of `text`, drawn with a quiet zone, as a PNG file.
QString writeQrImage(const QString& dir, const std::string& text) {
  // The margin counts in modules of the code, not pixels; 200 is the requested image size.
  const ZXing::BitMatrix matrix =
      ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(4).encode(text, 200, 200);
  QImage image(matrix.width(), matrix.height(), QImage::Format_Grayscale8);
  // Set cells of the matrix are the dark modules and become black pixels.
  for (int y = 0; y < matrix.height(); ++y)
    for (int x = 0; x < matrix.width(); ++x)
      image.setPixel(x, y, matrix.get(x, y) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
  // The name is fixed, so each call overwrites the image drawn before it in the same folder.
  const QString path = dir + "/qr.png";
  image.save(path);
  return path;
}

TEST(FilePicker, SaveAndPickFiles) {
  QTemporaryDir dir;
  FakeDialogs dialogs;
  Picker picker(dialogs, dir.path() + "/Downloads");

  EXPECT_EQ(picker.saveFile("a.zip", "bytes").value(), std::nullopt);  // cancelled
  EXPECT_EQ(dialogs.suggested, "a.zip");
  EXPECT_EQ(dialogs.startDir, dir.path() + "/Downloads");

  // Neither "new" nor "folder" exists yet, so the save succeeds only if the missing folders are
  // created on the way.
  dialogs.answer = dir.path() + "/new/folder/a.zip";
  ASSERT_EQ(picker.saveFile("a.zip", "bytes").value(), dialogs.answer);
  QFile saved(*dialogs.answer);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), "bytes");

  // The dialogs still answer the file just saved, so this reads back the name and bytes written
  // above.
  const auto picked = picker.pickerFile().value();
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->name, "a.zip");
  EXPECT_EQ(picked->bytes, "bytes");

  // A file that cannot be read is an error, so the outcome itself is false; the cancel below is a
  // success that holds an empty optional.
  dialogs.answer = dir.path() + "/missing.yaml";
  EXPECT_FALSE(picker.pickerFile().has_value());
  dialogs.answer = std::nullopt;
  EXPECT_EQ(picker.pickerFile().value(), std::nullopt);
}

// A fresh home has no downloads folder yet: the dialogs are given one that
// exists (the system's dialog opens in the working directory otherwise).
TEST(FilePicker, TheDialogsStartInADownloadsFolderThatExists) {
  QTemporaryDir dir;
  FakeDialogs dialogs;
  for (const char* folder : {"/Downloads", "/Other"}) {
    Picker picker(dialogs, dir.path() + folder);
    dialogs.startDirExisted = false;
    (void)picker.saveFile("a.zip", "bytes");
    EXPECT_TRUE(dialogs.startDirExisted) << folder;
    // Even the cancelled save created the folder. Removing it makes pickerFile prove that it
    // creates the folder itself.
    QDir(dir.path() + folder).removeRecursively();
    dialogs.startDirExisted = false;
    (void)picker.pickerFile();
    EXPECT_TRUE(dialogs.startDirExisted) << folder;
  }
}

TEST(FilePicker, QrCodeMustHoldAUrl) {
  QTemporaryDir dir;
  FakeDialogs dialogs;
  Picker picker(dialogs, dir.path());
  EXPECT_EQ(picker.pickerConfigQRCode().value(), std::nullopt);

  dialogs.answer = writeQrImage(dir.path(), "https://sub.example.com/link?token=1");
  EXPECT_EQ(picker.pickerConfigQRCode().value(), QString("https://sub.example.com/link?token=1"));
  EXPECT_TRUE(dialogs.filter.contains("*.png"));

  struct Case {
    const char* name;
    // A function rather than a path, so that each image is drawn just before it is picked; drawn
    // up front, the two QR cases would share one file and both would read the last text.
    std::function<QString()> image;
  };
  const std::vector<Case> invalid = {
      {"not a URL", [&] { return writeQrImage(dir.path(), "just some text"); }},
      {"upper-case scheme", [&] { return writeQrImage(dir.path(), "HTTP://example.com"); }},
      {"no code",
       [&] {
         // A valid image that holds no code, unlike the last case, where no image can be loaded at
         // all.
         QImage blank(100, 100, QImage::Format_Grayscale8);
         blank.fill(Qt::white);
         blank.save(dir.path() + "/blank.png");
         return dir.path() + "/blank.png";
       }},
      {"not an image", [&] { return dir.path() + "/missing.png"; }},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    dialogs.answer = c.image();
    auto result = picker.pickerConfigQRCode();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), QStringLiteral("Please upload a valid QR code"));
  }
}

}  // namespace
}  // namespace norvane
