/*
 * Checks how a program path becomes a quoted Exec value, and how switching autostart on and off
 * creates and removes a desktop entry file. The tests work on real files in temporary folders, so
 * the state an item reports is compared with what is on disk.
 */
#include "host/xdg_autostart.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace norvane {
namespace {

QByteArray read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed ASSERT here returns from this helper only, and the calling test goes on. The file is
// closed on return, so the content can be read back at once.
void write(const QString& path, const QByteArray& content) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
}

TEST(XdgAutostart, ExecValueQuotesThePath) {
  // Two layers of escaping add up: quoting turns a backslash into two, and the entry's string
  // escaping doubles each again, giving four. A quote, dollar or backtick gets two backslashes,
  // and a percent sign is doubled because a single one starts a field code.
  const std::pair<QString, QString> cases[] = {
      {"/opt/norvane/bin/Norvane", R"("/opt/norvane/bin/Norvane")"},
      {"/home/a b/Norvane", R"("/home/a b/Norvane")"},
      {R"(/x/"q"/N)", R"("/x/\\"q\\"/N")"},
      {"/x/$HOME/`id`/N", R"("/x/\\$HOME/\\`id\\`/N")"},
      {R"(/x/back\slash)", R"("/x/back\\\\slash")"},
      {"/x/100%/N", R"("/x/100%%/N")"},
  };
  for (const auto& [path, expected] : cases) {
    const auto value = XdgAutostart::execValue(path);
    ASSERT_TRUE(value.has_value()) << path.toStdString();
    EXPECT_EQ(*value, expected) << path.toStdString();
  }
  // A line break would start a new key of the entry.
  EXPECT_FALSE(XdgAutostart::execValue("/x/N\nHidden=true").has_value());
  EXPECT_FALSE(XdgAutostart::execValue("").has_value());
}

TEST(XdgAutostart, EntryAppearsAndDisappears) {
  QTemporaryDir dir;
  // Neither parent folder exists yet, so switching on has to create both.
  const QString path = dir.path() + "/config/autostart/norvane.desktop";
  XdgAutostart item(path, "/opt/Norvane");
  EXPECT_FALSE(item.isEnabled());
  ASSERT_TRUE(item.setEnabled(false).has_value());  // switching off what is off changes nothing
  EXPECT_FALSE(QFileInfo::exists(path));
  ASSERT_TRUE(item.setEnabled(true).has_value());
  EXPECT_TRUE(item.isEnabled());
  const QByteArray entry = read(path);
  EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));
  EXPECT_TRUE(entry.contains("\nExec=\"/opt/Norvane\"\n"));
  EXPECT_TRUE(entry.contains("\nType=Application\n"));
  ASSERT_TRUE(item.setEnabled(true).has_value());
  ASSERT_TRUE(item.setEnabled(false).has_value());
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_FALSE(item.isEnabled());
}

TEST(XdgAutostart, DesktopSwitchedOffEntryIsNotEnabled) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/norvane.desktop";
  XdgAutostart item(path, "/opt/Norvane");
  const std::pair<QByteArray, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\n", true},         {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false}, {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const auto& [content, enabled] : cases) {
    // Each pass replaces the whole file under the same item, so isEnabled must read it afresh. In
    // the last case Hidden belongs to another group and must not count.
    write(path, content);
    EXPECT_EQ(item.isEnabled(), enabled) << content.toStdString();
  }
}

TEST(XdgAutostart, FailedWriteIsReported) {
  QTemporaryDir dir;
  // A regular file in the folder's place makes the write fail even for root, which permission bits
  // would not.
  write(dir.path() + "/autostart", "a file where the folder should be");
  XdgAutostart item(dir.path() + "/autostart/norvane.desktop", "/opt/Norvane");
  EXPECT_FALSE(item.setEnabled(true).has_value());
  EXPECT_FALSE(item.isEnabled());
}

}  // namespace
}  // namespace norvane
