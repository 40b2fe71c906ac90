/*
 * Checks the two parsers on literal lines, then runs the watcher against shell scripts that take
 * the tool's place. The watcher waits for the script's `get` answer inside start(), while
 * `monitor` lines arrive through the event loop, so later values need a wait that processes
 * events.
 */
#include "app/widgets/desktop_settings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace norvane::widgets {
namespace {

// A line with a colon must carry the right key; one without is taken whole as the value, so the
// error message simply matches neither word. Quotes are not stripped, hence none for 'true'.
TEST(DesktopMotion, ReadsTheSettingInBothOutputForms) {
  const struct {
    const char* line;
    std::optional<bool> enabled;
  } cases[] = {
      {"true\n", true},
      {"false", false},
      {"enable-animations: false", false},
      {"  enable-animations: true  ", true},
      {"other-key: false", std::nullopt},
      {"", std::nullopt},
      {"'true'", std::nullopt},
      {"No such schema “org.gnome.desktop.interface”", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEnableAnimations(QString::fromUtf8(c.line)), c.enabled) << c.line;
}

// Here the single quotes belong to the value, so a bare prefer-dark gives none.
TEST(DesktopColorScheme, ReadsThePreferenceInBothOutputForms) {
  const struct {
    const char* line;
    std::optional<bool> dark;
  } cases[] = {
      {"'prefer-dark'\n", true},
      {"color-scheme: 'prefer-dark'", true},
      {"'default'", false},
      {"  color-scheme: 'prefer-light'  ", false},
      {"enable-animations: 'prefer-dark'", std::nullopt},
      {"prefer-dark", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePrefersDark(QString::fromUtf8(c.line)), c.dark) << c.line;
}

// A stand-in for the settings tool: `get` answers the value, `monitor`
// reports two changes and stays, as the real one does.
class DesktopSettingWatcherTest : public ::testing::Test {
 protected:
  QString tool(const QByteArray& script) {
    const QString path = dir_.filePath(QStringLiteral("gsettings"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + script);
    // Closed before it is run: the text must be on disk, and Linux refuses to execute a file still
    // open for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }
  QTemporaryDir dir_;
};

TEST_F(DesktopSettingWatcherTest, ReportsTheValueNowAndEachChange) {
  // Declared before the watcher, whose callback refers to it, so it outlives the watcher.
  QList<bool> seen;
  DesktopSettingWatcher watcher(QStringLiteral("enable-animations"), parseEnableAnimations,
                                [&](bool enabled) { seen.append(enabled); });
  // `exec` puts sleep in the shell's place, so killing the watcher's process ends the sleep too.
  watcher.start(tool(R"(
case "$1" in
  get) echo true ;;
  monitor) echo 'enable-animations: false'; sleep 0.1; echo 'enable-animations: true'; exec sleep 30 ;;
esac
)"));
  ASSERT_FALSE(seen.isEmpty());
  EXPECT_TRUE(seen.first());
  // One value from `get` and two from `monitor` make three.
  EXPECT_TRUE(QTest::qWaitFor([&] { return seen.size() == 3; }, 3000));
  EXPECT_EQ(seen, (QList<bool>{true, false, true}));
}

TEST_F(DesktopSettingWatcherTest, AFailingToolReportsNothingAndWatchesNothing) {
  QList<bool> seen;
  DesktopSettingWatcher watcher(QStringLiteral("enable-animations"), parseEnableAnimations,
                                [&](bool enabled) { seen.append(enabled); });
  // Exit code 1 makes start() return before any monitor is launched.
  watcher.start(tool("echo 'No such schema' >&2; exit 1\n"));
  QTest::qWait(50);
  EXPECT_TRUE(seen.isEmpty());
  DesktopSettingWatcher none(QStringLiteral("enable-animations"), parseEnableAnimations,
                             [&](bool enabled) { seen.append(enabled); });
  // An empty program returns at once with no process started, so no wait is needed.
  none.start(QString());
  EXPECT_TRUE(seen.isEmpty());
}

}  // namespace
}  // namespace norvane::widgets
