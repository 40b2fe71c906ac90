// The external web UI updater: downloads the UI's archive, unpacks it into a
// temporary folder of the home folder, empties the UI folder and moves the
// unpacked tree in. The UI folder must lie below the engine's home folder:
// it is emptied before every install.
//
// Blocking: call it from the blocking pool, never from a worker.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Harlix/common/errors/error.h"

namespace harlix::component::updater {

class UIUpdater {
 public:
  // NewUiUpdater, from the controller settings `external-ui` (the folder,
  // resolved in the home folder), `external-ui-url` and `external-ui-name`
  // (a folder below it). Without a folder the UI goes to "ui" in the home
  // folder and only an explicit DownloadUI installs it.
  static std::shared_ptr<UIUpdater> New(const std::string& external_ui, const std::string& url,
                                        const std::string& name);

  UIUpdater(std::string url, std::string path, bool auto_download)
      : externalUIURL_(std::move(url)), externalUIPath_(std::move(path)), autoDownloadUI_(auto_download) {}

  // Downloads when automatic download is on and the UI folder is empty or
  // missing; failures are only logged.
  void AutoDownloadUI();
  // Downloads and installs unconditionally.
  Error DownloadUI();

  const std::string& URL() const { return externalUIURL_; }
  const std::string& Path() const { return externalUIPath_; }
  bool AutoDownload() const { return autoDownloadUI_; }

 private:
  Error downloadUI();

  const std::string externalUIURL_;
  const std::string externalUIPath_;
  const bool autoDownloadUI_;
  std::mutex mutex_;
};

// Moves the entries of `source` (or of its only entry, when that is a
// folder) into `target`; across file systems by copying. For tests.
Error MoveDir(const std::string& source, const std::string& target);

}  // namespace harlix::component::updater
