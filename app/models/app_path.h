// Where the app keeps its files: the data folder "Norvane" in the
// application-support folder, and the paths of everything inside it.
#pragma once

#include <QString>

namespace norvane {

class AppPath {
 public:
  // The process-wide instance, rooted at the platform's standard folders.
  static AppPath& instance();
  // Paths from the platform's standard folders as they are now.
  static AppPath fromStandardLocations();
  // Explicit folders; an empty downloads folder falls back to the temporary one.
  AppPath(QString applicationSupportDir, QString tempDir, QString downloadsDir);

  // Created (with parents) when missing.
  QString homeDirPath() const;
  QString profilesPath() const;
  QString sharedPreferencesPath() const;  // creates the data folder only

  QString configFilePath() const;
  QString getProfilePath(const QString& id) const;
  QString getProvidersRootPath() const;
  QString getProvidersDirPath(const QString& id) const;
  // A new file name in the "temp" folder of the data folder on every call.
  QString validateFilePath() const;
  QString lockFilePath() const;
  QString downloadDirPath() const;
  QString tempDirPath() const { return temp_; }

  static QString executableDirPath();
  static QString executableExtension() { return {}; }
  static QString corePath();

 private:
  QString dataDir() const;

  QString support_;
  QString temp_;
  QString downloads_;
};

}  // namespace norvane
