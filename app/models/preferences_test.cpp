/*
 * Tests the preference store, the data folder paths and the atomic file write on real files in a
 * temporary home. The fixture redirects the environment before each test body, so paths have to be
 * worked out inside the test, not earlier. Several tests open a second store on the same path to
 * see what reached the disk, which is meaningful only after the first was flushed or destroyed.
 */
#include "app/models/preferences.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/models/app_path.h"
#include "app/models/atomic_file.h"

namespace norvane {
namespace {

// A path that cannot be opened, such as a folder, gives empty bytes and no test failure.
QByteArray readAll(const QString& path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

void writeRaw(const QString& path, const QByteArray& bytes) {
  // QFile does not create missing parent folders, so they are made first.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

// Runs with HOME pointing at a fresh temporary folder.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    oldHome_ = qgetenv("HOME");
    oldData_ = qgetenv("XDG_DATA_HOME");
    qputenv("HOME", home_.path().toUtf8());
    // XDG_DATA_HOME takes precedence over HOME for the data folder, so a value from outside would
    // lead the tests away from the temporary home.
    qunsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    qputenv("HOME", oldHome_);
    // qgetenv gives empty bytes for an unset variable, so one that was unset stays unset.
    if (!oldData_.isEmpty()) qputenv("XDG_DATA_HOME", oldData_);
  }
  QString dataDir() const { return home_.path() + "/.local/share/Norvane"; }

  // Deletes its folder when destroyed; since GoogleTest builds a new fixture for each test, no
  // files carry over.
  QTemporaryDir home_;
  QByteArray oldHome_;
  QByteArray oldData_;
};

TEST_F(TempHome, DataFolderLayout) {
  const AppPath paths = AppPath::fromStandardLocations();
  EXPECT_FALSE(QDir(dataDir()).exists());  // nothing is made before it is asked for
  EXPECT_EQ(paths.homeDirPath(), dataDir());
  EXPECT_TRUE(QDir(dataDir()).exists());
  EXPECT_EQ(paths.profilesPath(), dataDir() + "/profiles");
  EXPECT_TRUE(QDir(dataDir() + "/profiles").exists());
  EXPECT_EQ(paths.getProfilePath("abc"), dataDir() + "/profiles/abc.yaml");
  EXPECT_EQ(paths.getProvidersDirPath("abc"), dataDir() + "/profiles/providers/abc");
  EXPECT_EQ(paths.configFilePath(), dataDir() + "/config.yaml");
  EXPECT_EQ(paths.lockFilePath(), dataDir() + "/Vantrel.lock");
  EXPECT_EQ(paths.sharedPreferencesPath(), dataDir() + "/shared_preferences.json");
  const QString a = paths.validateFilePath();
  const QString b = paths.validateFilePath();
  // Each call gives a new name, so two validations do not share a file.
  EXPECT_NE(a, b);
  EXPECT_EQ(QFileInfo(a).absolutePath(), dataDir() + "/temp");
  EXPECT_EQ(QFileInfo(b).absolutePath(), dataDir() + "/temp");
  EXPECT_TRUE(QFileInfo(a).fileName().startsWith("validate"));
  EXPECT_TRUE(a.endsWith(".yaml"));
  EXPECT_EQ(QFileInfo(AppPath::corePath()).fileName(), "NorvaneCore");
  EXPECT_EQ(QFileInfo(AppPath::corePath()).absolutePath(), AppPath::executableDirPath());
  EXPECT_FALSE(paths.downloadDirPath().isEmpty());
}

TEST_F(TempHome, StoreThatCannotOpenKeepsEverything) {
  const AppPath paths = AppPath::fromStandardLocations();
  const QString profile = paths.getProfilePath("1700000000000");
  writeRaw(profile, "proxies: []\n");
  struct Case {
    const char* name;
    std::function<void(const QString&)> corrupt;
  };
  // Each case makes opening fail at another point: text cut off in the middle, valid JSON of the
  // wrong kind, a folder that exists but cannot be opened as a file, and well-formed JSON nested
  // 20000 levels deep.
  const std::vector<Case> cases = {
      {"not JSON", [](const QString& p) { writeRaw(p, "{\"config\": \"{"); }},
      {"not an object", [](const QString& p) { writeRaw(p, "[1, 2]"); }},
      {"unreadable", [](const QString& p) { QDir().mkpath(p); }},
      {"nested too deep",
       [](const QString& p) {
         writeRaw(p, QByteArray::fromStdString("{\"config\": \"{}\", \"x\": " + std::string(20000, '[') +
                                               std::string(20000, ']') + "}"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = paths.sharedPreferencesPath();
    // The case before may have left a file or a folder at this path, and each of these two calls
    // removes one kind.
    QFile::remove(path);
    QDir(path).removeRecursively();
    c.corrupt(path);
    const QByteArray before = readAll(path);

    Preferences store(path);
    EXPECT_FALSE(store.isInit());
    // A store that did not open answers "nothing stored" and not an error, because value() returns
    // none before any decoding is tried.
    ASSERT_TRUE(store.getConfig().has_value());
    EXPECT_EQ(*store.getConfig(), std::nullopt);
    EXPECT_FALSE(store.saveConfig(Config{}));
    EXPECT_FALSE(store.clearPreferences());
    EXPECT_EQ(readAll(path), before);
    EXPECT_TRUE(QFile::exists(profile));
    EXPECT_EQ(readAll(profile), "proxies: []\n");
  }
}

TEST_F(TempHome, SettingsSaveAndLoad) {
  const QString path = AppPath::fromStandardLocations().sharedPreferencesPath();
  Preferences store(path);
  ASSERT_TRUE(store.isInit());
  EXPECT_EQ(*store.getConfig(), std::nullopt);
  const Config config = copyWith(Config{}, [](Config& c) {
    c.currentProfileId = "7";
    c.patchTravineConfig.mixedPort = 7777;
  });
  ASSERT_TRUE(store.saveConfig(config));
  ASSERT_TRUE(store.setValue("v2board_token", "t"));
  ASSERT_TRUE(store.flush());

  // `store` is still alive here, but flush() left its writer with nothing pending, so it cannot
  // overwrite what `reopened` saves later.
  Preferences reopened(path);
  ASSERT_TRUE(reopened.isInit());
  EXPECT_EQ(*reopened.getConfig(), config);
  // The only file in the folder is the store itself, so the temporary file of the atomic write did
  // not stay behind.
  EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), QStringList{"shared_preferences.json"});

  ASSERT_TRUE(reopened.clearPreferences());
  ASSERT_TRUE(reopened.flush());
  EXPECT_EQ(Preferences(path).value("v2board_token"), std::nullopt);
  EXPECT_EQ(*Preferences(path).getConfig(), std::nullopt);

  // Stored settings the reader rejects are an error for the caller, not a default.
  ASSERT_TRUE(reopened.setValue("config", R"({"overrideDns": "yes"})"));
  // This text is valid JSON with a string where the reader refuses one; the next case fails
  // earlier, in the parser.
  EXPECT_FALSE(reopened.getConfig().has_value());
  ASSERT_TRUE(reopened.setValue("config", "{not json"));
  EXPECT_FALSE(reopened.getConfig().has_value());
}

TEST_F(TempHome, OlderEngineOverridesMoveOnce) {
  const QString path = AppPath::fromStandardLocations().sharedPreferencesPath();
  {
    // The block ends the store's life, and its destructor waits for the write, so the file is
    // complete when `first` opens it.
    Preferences store(path);
    ASSERT_TRUE(store.setValue("travine_config", R"({"mixed-port": 7891, "mode": "global"})"));
  }
  Preferences first(path);
  auto config = loadStartupConfig(first);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->patchTravineConfig.mixedPort, 7891);
  EXPECT_EQ(config->patchTravineConfig.mode, Mode::global);
  // The old key leaves the memory at once; the flush below is needed only for the file.
  EXPECT_EQ(first.value("travine_config"), std::nullopt);
  ASSERT_TRUE(first.flush());
  const QByteArray saved = readAll(path);
  const QDateTime savedAt = QFileInfo(path).lastModified();

  Preferences second(path);
  auto again = loadStartupConfig(second);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *config);
  EXPECT_EQ(readAll(path), saved);
  // Equal bytes could also come from writing the same content again; the unchanged time shows that
  // the second start did not write.
  EXPECT_EQ(QFileInfo(path).lastModified(), savedAt);
}

TEST_F(TempHome, WritesCoalesceAndAreOnDiskAfterFlushOrDestruction) {
  const QString path = AppPath::fromStandardLocations().sharedPreferencesPath();
  {
    Preferences store(path);
    // Counts from 0 to 499, so 499 must be the value on disk however many of the states in between
    // were skipped.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(store.setValue("counter", i));
  }  // the destructor waits for the pending write
  EXPECT_EQ(Preferences(path).value("counter"), Json(499));

  // A stored value nested deeper than the bound is refused by the readers too.
  Preferences store(path);
  // The brackets sit inside a string, so the file itself stays shallow and would open again; the
  // depth bound applies when getConfig() decodes that string.
  ASSERT_TRUE(store.setValue("config", std::string(1000, '[') + std::string(1000, ']')));
  EXPECT_FALSE(store.getConfig().has_value());

  // A write that cannot land is reported by flush; the store keeps its state.
  const QString folder = home_.path() + "/gone";
  // The folder does not exist yet, so the store opens as an empty one. The file then created under
  // the folder's name makes the later write fail.
  Preferences failing(folder + "/shared_preferences.json");
  ASSERT_TRUE(failing.isInit());
  writeRaw(folder, "a file where the folder should be");
  ASSERT_TRUE(failing.setValue("k", "v"));
  EXPECT_FALSE(failing.flush());
  // setValue() changes the memory before the write is tried, so the failure does not undo it.
  EXPECT_EQ(failing.value("k"), Json("v"));
}

TEST_F(TempHome, AtomicWriteReplacesTheFileWhole) {
  const QString path = home_.path() + "/deep/er/file.json";
  ASSERT_TRUE(writeFileAtomically(path, "old"));
  // A second name for the old file keeps the old bytes: the new ones went to
  // a new file renamed into place, never into the old one.
  const QString link = home_.path() + "/link.json";
  // A hard link is a second name for the same file data. Writing in place would change what both
  // names show, while a rename only repoints `path`.
  ASSERT_EQ(::link(path.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
  ASSERT_TRUE(writeFileAtomically(path, "new content"));
  EXPECT_EQ(readAll(path), "new content");
  EXPECT_EQ(readAll(link), "old");

  QString error;
  // The parent of this path is a regular file, so no folder can be made there; the write must
  // fail, fill in the error and leave that file alone.
  EXPECT_FALSE(writeFileAtomically(path + "/below-a-file", "x", &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(readAll(path), "new content");
}

}  // namespace
}  // namespace norvane
