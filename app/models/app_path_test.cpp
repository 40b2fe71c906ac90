// The data folder is the user's alone: made so, and closed when an older
// version left it open to others.
#include "app/models/app_path.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace norvane {
namespace {

constexpr QFileDevice::Permissions kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                             QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

TEST(AppPathTest, TheDataFolderIsTheUsersAlone) {
  QTemporaryDir support;
  const AppPath fresh(support.path(), support.path(), QString());
  const QString made = fresh.homeDirPath();
  EXPECT_TRUE(QFileInfo(made).isDir());
  EXPECT_EQ(QFile::permissions(made) & kOthers, QFileDevice::Permissions());
  // Everything below it (profiles/ among them) is out of others' reach.
  EXPECT_TRUE(QFileInfo(fresh.profilesPath()).isDir());

  QTemporaryDir older;
  const QString open = QDir(older.path()).filePath(QStringLiteral("Norvane"));
  ASSERT_TRUE(QDir().mkpath(open));
  ASSERT_TRUE(QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                              QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther));
  const AppPath kept(older.path(), older.path(), QString());
  EXPECT_EQ(kept.homeDirPath(), open);
  EXPECT_EQ(QFile::permissions(open) & kOthers, QFileDevice::Permissions());
  EXPECT_TRUE(QFile::permissions(open) & QFileDevice::WriteOwner);
}

}  // namespace
}  // namespace norvane
