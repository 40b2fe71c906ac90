/*
 * Installs a web UI tree in one pass under a lock. DownloadUI and AutoDownloadUI take the mutex
 * and hand over to downloadUI, which checks the target folder, fetches the archive into memory,
 * unpacks it under the home folder, and only then empties the target and moves the new tree in.
 * That order matters: a failed check, download or extraction leaves the installed UI as it was.
 * MoveDir does the final step by renaming, with the copy helpers as the fallback between file
 * systems.
 */
#include "Harlix/component/updater/ui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/updater/archive.h"
#include "Harlix/component/updater/download.h"
#include "Harlix/component/updater/files.h"
#include "Harlix/constant/path.h"
#include "Harlix/log/log.h"

namespace harlix::component::updater {
namespace {

namespace fs = std::filesystem;

Error FsError(const char* op, const fs::path& path, const std::error_code& ec) {
  return Errorf("%s %s: %s", op, path.string(), ec.message());
}

// The UI folder is emptied before each install: it must lie strictly below
// the home folder (links resolved), so no setting can point the emptying at
// the home folder itself or anywhere outside it.
Error CheckConfined(const std::string& folder) {
  const std::string home = constant::Paths().HomeDir();
  std::error_code ec;
  const fs::path real_home = fs::weakly_canonical(home, ec);
  if (ec) return FsError("stat", home, ec);
  // weakly_canonical resolves the part of the path that exists and normalises the rest, so a
  // folder that has not been created yet can be checked too.
  const fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) return FsError("stat", folder, ec);
  const std::string rel = real.lexically_relative(real_home).string();
  // With the home folder /h, "/h/ui" gives "ui" and passes; "/h" gives "." and "/srv" gives
  // "../srv", both refused. Matching "../" with its slash lets a folder named "..ui" through.
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) {
    return Errorf("external UI folder %s is not inside the home folder %s", folder, home);
  }
  return {};
}

// Removes the entries but keeps the folder itself. It goes on after a failed removal and returns
// the first error. A missing folder is reported as kNotFound so that downloadUI can treat it as
// already empty.
Error cleanup(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    const ErrorKind kind = ec == std::errc::no_such_file_or_directory ? ErrorKind::kNotFound : ErrorKind::kOther;
    return Error::New(FsError("open", folder, ec).Text(), kind);
  }
  Error first;
  for (const auto& entry : it) {
    fs::remove_all(entry.path(), ec);
    if (ec && !first) first = FsError("remove", entry.path(), ec);
  }
  return first;
}

// A failure is only logged here; it comes back as an error when MoveDir renames into the missing
// folder.
void prepareUIPath(const std::string& folder) {
  std::error_code ec;
  if (fs::exists(folder, ec)) return;
  log::Infoln("dir %s does not exist, creating", folder);
  fs::create_directories(folder, ec);
  if (ec) log::Warnln("create dir %s error: %s", folder, ec.message());
}

Error CopyRegular(const fs::path& from, const fs::path& to, fs::perms perms) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errorf("Copy %s: %w", to.string(), Error::FromErrno(errno));
  // O_EXCL refuses a destination that already exists, a link included, instead of writing through
  // it. The mask keeps the nine permission bits and drops set-user-ID and the like.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perms) & 0777);
  if (out < 0) {
    ::close(in);
    return Errorf("Copy %s: %w", to.string(), Error::FromErrno(errno));
  }
  Error err;
  if (Error e = CopyFd(in, out)) err = Errorf("Copy %s: %w", to.string(), e);
  ::close(in);
  // Closing the written file can report a late write error, so its result counts, unless the copy
  // already failed with an earlier one.
  if (::close(out) != 0 && !err) err = Errorf("Copy %s: %w", to.string(), Error::FromErrno(errno));
  return err;
}

// One path of a tree copy: a link as a link, a folder with its permission
// bits, a regular file into a new file.
Error CopyOne(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // symlink_status looks at the link itself; following it would copy the target's contents in
  // place of the link.
  const fs::file_status st = fs::symlink_status(from, ec);
  if (ec) return FsError("lstat", from, ec);
  switch (st.type()) {
    case fs::file_type::symlink: {
      const fs::path link = fs::read_symlink(from, ec);
      if (!ec) fs::create_symlink(link, to, ec);
      return ec ? FsError("symlink", to, ec) : Error();
    }
    case fs::file_type::directory:
      fs::create_directories(to, ec);
      if (!ec) fs::permissions(to, st.permissions(), ec);
      return ec ? FsError("mkdir", to, ec) : Error();
    case fs::file_type::regular:
      return CopyRegular(from, to, st.permissions());
    default:
      return Errorf("CopyFS %s: invalid argument", from.string());
  }
}

// copyAll: the tree at `from` recreated at `to`.
Error copyAll(const fs::path& from, const fs::path& to) {
  // The root goes first so that its children have a folder to land in. For a file or a link this
  // is the whole job.
  if (Error err = CopyOne(from, to)) return err;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) return {};
  fs::recursive_directory_iterator it(from, ec), end;
  if (ec) return FsError("walk", from, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return FsError("walk", from, ec);
    if (Error err = CopyOne(it->path(), to / it->path().lexically_relative(from))) return err;
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // own check runs; this check catches that error.
  if (ec) return FsError("walk", from, ec);
  return {};
}

}  // namespace

Error MoveDir(const std::string& source, const std::string& target) {
  std::error_code ec;
  // The entries are collected before the first rename, so no folder is changed while it is being
  // listed.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(source, ec)) entries.push_back(e.path());
  if (ec) return FsError("open", source, ec);
  // An archive that wraps its files in one folder is unwrapped by one level. A link to a folder
  // does not count, since its own type is tested.
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec))) {
    const fs::path root = entries[0];
    log::Debugln("match the singleRoot: %s", root.string());
    entries.clear();
    for (const auto& e : fs::directory_iterator(root, ec)) entries.push_back(e.path());
    if (ec) return FsError("open", root.string(), ec);
  }
  for (const fs::path& from : entries) {
    const fs::path to = fs::path(target) / from.filename();
    // Within one file system a rename moves a whole subtree without copying its files. Only EXDEV
    // leads to the copy below; other errors end the move, with the entries moved so far left in
    // the target.
    if (::rename(from.c_str(), to.c_str()) == 0) continue;
    if (errno != EXDEV) return Errorf("rename %s %s: %w", from.string(), to.string(), Error::FromErrno(errno));
    // Another file system: copy, then remove the source.
    if (Error err = copyAll(from, to)) return err;
    fs::remove_all(from, ec);
  }
  return {};
}

std::shared_ptr<UIUpdater> UIUpdater::New(const std::string& external_ui, const std::string& url,
                                          const std::string& name) {
  bool auto_download = false;
  std::string path;
  if (!external_ui.empty()) {
    auto_download = true;
    path = constant::Paths().Resolve(external_ui);
  } else {
    path = constant::JoinPath({constant::Paths().HomeDir(), "ui"});
  }
  // The name is appended to whichever folder was chosen above, so "panel" without a folder gives
  // "ui/panel" in the home folder and also turns automatic download on.
  if (!name.empty()) {
    auto_download = true;
    path = constant::JoinPath({path, name});
  }
  return std::make_shared<UIUpdater>(url, path, auto_download);
}

void UIUpdater::AutoDownloadUI() {
  std::lock_guard lk(mutex_);
  if (!autoDownloadUI_) return;
  std::error_code ec;
  fs::directory_iterator it(externalUIPath_, ec);
  // A folder that cannot be opened sets `ec` and counts as having no UI, so the download goes
  // ahead.
  if (!ec && it != fs::directory_iterator()) {
    log::Infoln("UI already exists, skip downloading");
    return;
  }
  log::Infoln("External UI downloading ...");
  if (Error err = downloadUI()) log::Errorln("Error downloading UI: %s", err.Text());
}

Error UIUpdater::DownloadUI() {
  std::lock_guard lk(mutex_);
  return downloadUI();
}

// The caller must hold mutex_: the temporary folder has a fixed name, and two runs at once would
// delete each other's files.
Error UIUpdater::downloadUI() {
  if (Error err = CheckConfined(externalUIPath_)) return err;
  auto bytes = DownloadForBytes(externalUIURL_);
  if (!bytes) return Errorf("can't download file: %w", bytes.error());

  const std::string temporary = constant::JoinPath({constant::Paths().HomeDir(), "downloadUI.tmp"});
  std::error_code ec;
  // Leftovers of an interrupted run would otherwise be moved in along with the new tree.
  fs::remove_all(temporary, ec);
  // Removes the temporary folder on each return below, failures included. It holds a reference, so
  // `temporary` must be declared before it and thereby outlive it.
  struct RemoveAfter {
    const std::string& path;
    ~RemoveAfter() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } remove_after{temporary};
  log::Debugln("extractedFolder: %s", temporary);
  fs::create_directories(temporary, ec);
  if (ec) return Errorf("can't extract compressed file: %w", FsError("mkdir", temporary, ec));
  if (Error err = Extract(*bytes, temporary)) return Errorf("can't extract compressed file: %w", err);

  log::Debugln("cleanupFolder: %s", externalUIPath_);
  // From here on the old UI is being deleted, and a later failure does not bring it back.
  if (Error err = cleanup(externalUIPath_); err && !err.Is(ErrorKind::kNotFound)) {
    return Errorf("cleanup exist file error: %w", err);
  }
  prepareUIPath(externalUIPath_);
  log::Debugln("moveFolder from %s to %s", temporary, externalUIPath_);
  if (Error err = MoveDir(temporary, externalUIPath_)) return Errorf("move UI folder failed: %w", err);
  return {};
}

}  // namespace harlix::component::updater
