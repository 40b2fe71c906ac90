/*
 * Replaces files by writing a hidden temporary file in the target's folder, setting its mode,
 * flushing it and renaming it over the target. The new contents come either from memory or from
 * another file, and both ways end in RenameOver. Failures in these steps remove the temporary file
 * and come back as an error naming the step.
 */
#include "Harlix/component/updater/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Harlix/common/errors/format.h"

namespace harlix::component::updater {
namespace {

std::string FolderOf(const std::string& path) {
  // A bare name such as "core" has no parent, so "." keeps the temporary file in the current
  // folder rather than in "/".
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked; the loop drops what was taken and goes on with the
    // rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error CopyFd(int in, int out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno);
    if (n == 0) return {};
    if (Error err = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) return err;
  }
}

Result<std::string> WriteTemporaryBeside(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string name = std::filesystem::path(path).filename().string();
  // For "/opt/core" the pattern is "/opt/.core.XXXXXX". Sharing the target's folder keeps both on
  // one file system, which rename needs.
  std::string temporary = FolderOf(path) + "/." + name + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return Fail(Errorf("create (%s): %w", temporary, Error::FromErrno(errno)));
  Error err = WriteAll(fd, bytes);
  // mkstemp creates the file with mode 0600; fchmod sets the wanted mode exactly, whatever the
  // umask.
  if (!err && ::fchmod(fd, mode) != 0) err = Error::FromErrno(errno);
  if (!err && ::fsync(fd) != 0) err = Error::FromErrno(errno);
  // The descriptor is closed even after a failure, but the earliest error is the one kept.
  if (::close(fd) != 0 && !err) err = Error::FromErrno(errno);
  if (err) {
    ::unlink(temporary.c_str());
    return Fail(Errorf("write (%s): %w", temporary, err));
  }
  return temporary;
}

Error RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // The error is built before unlink runs, since unlink may change errno.
    Error err = Errorf("rename (%s): %w", to, Error::FromErrno(errno));
    ::unlink(from.c_str());
    return err;
  }
  return {};
}

Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  auto temporary = WriteTemporaryBeside(path, bytes, mode);
  if (!temporary) return temporary.error();
  return RenameOver(*temporary, path);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open (%s): %w", path, Error::FromErrno(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read (%s): I/O error", path));
  return std::move(out).str();
}

Error ReplaceFileFrom(const std::string& source, const std::string& path, mode_t mode,
                      const std::function<void(const std::string&)>& prepare) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errorf("open (%s): %w", source, Error::FromErrno(errno));
  const std::string name = std::filesystem::path(path).filename().string();
  std::string temporary = FolderOf(path) + "/." + name + ".XXXXXX";
  const int out = ::mkstemp(temporary.data());
  if (out < 0) {
    Error err = Errorf("create (%s): %w", temporary, Error::FromErrno(errno));
    ::close(in);
    return err;
  }
  Error err = CopyFd(in, out);
  if (!err && ::fchmod(out, mode) != 0) err = Error::FromErrno(errno);
  if (!err && ::fsync(out) != 0) err = Error::FromErrno(errno);
  if (::close(out) != 0 && !err) err = Error::FromErrno(errno);
  ::close(in);
  if (err) {
    ::unlink(temporary.c_str());
    return Errorf("copy (%s): %w", temporary, err);
  }
  // Runs after the descriptor is closed and before the rename, so changes made through the path
  // never touch the file in use.
  if (prepare) prepare(temporary);
  return RenameOver(temporary, path);
}

}  // namespace harlix::component::updater
