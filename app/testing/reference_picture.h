// Compares a screenshot with its reference picture (per channel within 8,
// at most 0.5 % of the pixels further off), or, with the update variable
// set to 1, writes it as the new reference (to be looked at before it is
// committed). `why` tells the difference, or which file was written.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QString>
#include <QtGlobal>
#include <cstdlib>
#include <string>
#include <tuple>

namespace norvane::testing {

// `missing`: no reference yet (written with the update variable, then looked at).
enum class PictureCheck { matches, differs, written, missing };

inline PictureCheck checkReferencePicture(const QImage& shot, const QString& path, const char* updateVariable,
                                          QString* why) {
  if (qEnvironmentVariableIntValue(updateVariable) == 1) {
    QDir().mkpath(QFileInfo(path).path());
    *why = shot.save(path) ? QStringLiteral("wrote ") + path : QStringLiteral("cannot write ") + path;
    return PictureCheck::written;
  }
  const QImage reference = QImage(path).convertToFormat(QImage::Format_RGB32);
  const QImage a = shot.convertToFormat(QImage::Format_RGB32);
  if (reference.isNull()) {
    *why = QStringLiteral("no reference picture ") + path;
    return PictureCheck::missing;
  }
  if (a.size() != reference.size()) {
    *why = QStringLiteral("size %1x%2 against %3x%4")
               .arg(a.width())
               .arg(a.height())
               .arg(reference.width())
               .arg(reference.height());
    return PictureCheck::differs;
  }
  qint64 off = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = reference.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) > 8 || std::abs(qGreen(p) - qGreen(q)) > 8 || std::abs(qBlue(p) - qBlue(q)) > 8)
        ++off;
    }
  }
  *why = QStringLiteral("%1 pixels differ").arg(off);
  return off * 200 <= qint64(a.width()) * a.height() ? PictureCheck::matches : PictureCheck::differs;
}

// The screens' pictures are taken in both themes, in English and Korean, at
// the mobile and the desktop width: the parameters of their tests.
using ScreenVariant = std::tuple<const char*, const char*, int>;  // mode, language, width

inline auto screenVariants() {
  return ::testing::Combine(::testing::Values("light", "dark"), ::testing::Values("en", "ko"),
                            ::testing::Values(400, 1000));
}

// "light_en_400": a test name for one variant.
inline std::string screenVariantName(const ::testing::TestParamInfo<ScreenVariant>& info) {
  return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param) + "_" +
         std::to_string(std::get<2>(info.param));
}

}  // namespace norvane::testing

// Checks `shot` against the reference `path` in a test body: a missing
// reference skips the test (the update variable writes it), a difference
// fails it.
#define NORVANE_EXPECT_REFERENCE_PICTURE(shot, path, updateVariable)                                        \
  do {                                                                                                      \
    QString why_;                                                                                           \
    const auto check_ = ::norvane::testing::checkReferencePicture((shot), (path), (updateVariable), &why_); \
    if (check_ == ::norvane::testing::PictureCheck::missing)                                                \
      GTEST_SKIP() << why_.toStdString() << " (write it with " << (updateVariable) << "=1)";                \
    EXPECT_NE(check_, ::norvane::testing::PictureCheck::differs)                                            \
        << QString(path).toStdString() << ": " << why_.toStdString();                                       \
  } while (false)
