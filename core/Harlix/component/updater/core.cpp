/*
 * Replaces the running executable with the newest published build of its channel.
 * CoreUpdater::Update drives the work under a mutex: it reads the channel's version text,
 * downloads the matching package into a work folder beside the executable, unpacks it, backs up
 * the current executable and puts the new one in its place. The steps hand over to each other
 * through file paths, and the first error skips the rest. The work folder is removed whatever the
 * outcome, while the backup folder stays.
 */
#include "Harlix/component/updater/core.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

// Declared at global scope because it names the C library's variable; inside the namespace it
// would be a different one. SystemCommandRunner passes it on so that the child inherits this
// process's environment.
extern char** environ;

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/http/client.h"
#include "Harlix/component/updater/download.h"
#include "Harlix/component/updater/files.h"
#include "Harlix/constant/features/features.h"
#include "Harlix/constant/version.h"
#include "Harlix/log/log.h"

namespace harlix::component::updater {
namespace {

namespace fs = std::filesystem;

// The engine maker's published release downloads.
constexpr const char* kAlphaBase = "https://github.com/norvane/harlix/releases/download/Prerelease-Alpha/";
constexpr const char* kReleaseBase = "https://github.com/norvane/harlix/releases/latest/download/";

#if defined(__APPLE__)
// The platform and architecture are fixed at compile time and become part of the package name, so
// an update asks for the kind of build that is running.
constexpr const char* kOS = "darwin";
#else
constexpr const char* kOS = "linux";
#endif
#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "amd64";
#endif

// The last element of a slash-separated name ("a/b/" gives "b").
std::string Base(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // A lone "/" survives the loop above and gives an empty string here, which OutputIn refuses.
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// An unpacked file's name must stay inside the work folder.
Result<std::string> OutputIn(const std::string& folder, std::string_view name) {
  // Only the last element of the name is used, so "../../bin/app" becomes "app" inside the folder;
  // names that leave nothing usable, such as "..", are refused.
  const std::string base = Base(name);
  if (base.empty() || base == "." || base == ".." || base == "/") {
    return Fail(Errorf("invalid file name %q", std::string(name)));
  }
  return folder + "/" + base;
}

// Closes `fd`; its error becomes the result when nothing failed before.
Error CloseInto(int fd, Error err) {
  if (fd >= 0 && ::close(fd) != 0 && !err) return Errorf("close: %w", Error::FromErrno(errno));
  return err;
}

// The mode applies only when the file is created, and then less the umask; an existing file is
// emptied and keeps its own. A symbolic link at `path` makes the call fail instead of being
// followed.
int CreateTruncated(const std::string& path, mode_t mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
}

std::string Sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two lower-case digits, high half first: 0xAF has the halves 10 and 15 and
  // becomes "af".
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

ca::Option ZeroTrust() {
  ca::Option o;
  o.zero_trust = true;
  return o;
}

// Only trailing line feeds are removed: "v1.2\n" becomes "v1.2", while a text ending in "\r\n"
// keeps its carriage return and is refused by ValidVersionText.
Result<std::string> getLatestVersion(const std::string& url) {
  auto response = Get(url, std::chrono::seconds(5), {http::WithCAOption(ZeroTrust())});
  if (!response) return Fail(response.error());
  std::string text = std::move(response->body);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The text becomes part of a file name and a URL: nothing else may pass.
  if (!ValidVersionText(text)) return Fail(Errorf("invalid version text %q", text.substr(0, 64)));
  return text;
}

// The package's SHA-256 when the release offers one ("<package>.sha256",
// the digest as the first word): a missing file (404) offers none.
Error VerifyChecksum(const std::string& package_url, std::string_view body) {
  auto response = Get(package_url + ".sha256", std::chrono::seconds(30), {http::WithCAOption(ZeroTrust())});
  if (!response) return Errorf("checksum: %w", response.error());
  if (response->status_code == 404) {
    log::Infoln("updater: the release offers no checksum for %s", package_url);
    return {};
  }
  // Only a 404 means that no checksum is offered; other statuses outside 200 to 299 fail the
  // update, so a server error doesn't silently skip the comparison.
  if (response->status_code < 200 || response->status_code > 299) {
    return Errorf("checksum: unexpected status %s", response->status);
  }
  // Without a blank or line end, find_first_of gives npos and the whole body is taken. The word is
  // lowered afterwards because Sha256Hex writes lower-case digits and the comparison is exact.
  std::string want = response->body.substr(0, response->body.find_first_of(" \t\r\n"));
  want = common::utils::AsciiLower(want);
  const std::string got = Sha256Hex(body);
  if (want != got) return Errorf("checksum mismatch: want %s, got %s", want.substr(0, 64), got);
  return {};
}

// The whole body is held in memory and compared with its checksum before a byte of it reaches the
// package file. On failure the folder and perhaps an empty or partial file remain, which Update
// removes.
Error download(const std::string& work_dir, const std::string& package_file, const std::string& package_url) {
  auto response = Get(package_url, std::chrono::seconds(90),
                      {http::WithCAOption(ZeroTrust()), http::WithMaxBodyBytes(kMaxPackageBytes)});
  // Two outcomes count as too large: the client giving up with ErrBodyTooLarge, and a body that
  // reaches the limit, so a package of exactly kMaxPackageBytes is refused too.
  bool too_large = false;
  if (!response) {
    if (!response.error().Is(http::ErrBodyTooLarge())) return Errorf("http request failed: %w", response.error());
    too_large = true;
  } else {
    too_large = static_cast<std::int64_t>(response->body.size()) >= kMaxPackageBytes;
  }
  log::Debugln("updateDir %s", work_dir);
  // An existing folder is an error here, so the package never mixes with leftovers of an earlier
  // run. Update removes the folder after this failure as well, so the next attempt can start
  // afresh.
  if (::mkdir(work_dir.c_str(), 0755) != 0) return Errorf("mkdir error: %w", Error::FromErrno(errno));
  log::Debugln("updater: saving package to file %s", package_file);
  const int fd = CreateTruncated(package_file, 0755);
  if (fd < 0) return Errorf("create (%s): %w", package_file, Error::FromErrno(errno));
  log::Debugln("updater: reading http body");
  Error err;
  if (too_large) {
    err = Errorf("attempted to read more than %d bytes", kMaxPackageBytes);
  } else if (Error sum = VerifyChecksum(package_url, response->body)) {
    err = sum;
  } else if (Error w = WriteAll(fd, response->body)) {
    err = Errorf("copy (): %w", w);
  }
  err = CloseInto(fd, err);
  if (!err) log::Debugln("updater: downloaded package to file %s", package_file);
  return err;
}

// The extension picks the unpacker; Update builds names that end in ".gz". The output's path is
// dropped here, so the caller has to know which name the package gives its file.
Error unpack(const std::string& work_dir, const std::string& package_file, mode_t mode) {
  log::Infoln("updater: unpacking package");
  if (package_file.ends_with(".zip")) {
    auto out = ZipFileUnpack(package_file, work_dir, mode);
    return out ? Error() : Errorf(".zip unpack failed: %w", out.error());
  }
  if (package_file.ends_with(".gz")) {
    auto out = GzFileUnpack(package_file, work_dir, mode);
    return out ? Error() : Errorf(".gz unpack failed: %w", out.error());
  }
  return Error::New("unknown package extension");
}

// Copies the contents and the permission bits, and signs only after both descriptors are closed,
// since the signer works on the finished file by its path.
Error copyFile(const std::string& source, const std::string& target, const Signer& sign) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errorf("open (%s): %w", source, Error::FromErrno(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) return CloseInto(in, Errorf("stat (%s): %w", source, Error::FromErrno(errno)));
  int out = CreateTruncated(target, st.st_mode & 07777);
  // A target that can't be opened for writing, for example a symbolic link or a program being
  // executed, is removed and created anew. Removing takes away only the name, so a process running
  // the old file keeps it.
  if (out < 0) {
    if (::unlink(target.c_str()) != 0) {
      return CloseInto(in, Errorf("remove (%s): %w", target, Error::FromErrno(errno)));
    }
    out = CreateTruncated(target, st.st_mode & 07777);
    if (out < 0) return CloseInto(in, Errorf("create (%s): %w", target, Error::FromErrno(errno)));
  }
  Error err;
  if (Error e = CopyFd(in, out)) err = Errorf("copy (): %w", e);
  // The inner call runs first: the source is closed, then the target, and the earliest error is
  // the one returned. Closing the target can report a failed write, so its result counts.
  err = CloseInto(out, CloseInto(in, err));
  if (err) return err;
  sign(target);
  log::Infoln("updater: copy: %s to %s", source, target);
  return {};
}

// The mkdir result is ignored because the folder usually exists from an earlier update; if it
// can't be made, opening the copy fails and reports it. The backup has a fixed name, so each
// update overwrites the one before.
Error backup(const std::string& current, const std::string& backup_exe, const std::string& backup_dir,
             const Signer& sign) {
  log::Infoln("updater: backing up current ExecFile:%s to %s", current, backup_exe);
  ::mkdir(backup_dir.c_str(), 0755);
  return copyFile(current, backup_exe, sign);
}

// Renames a complete, signed copy of the new executable over the running
// one: the running file itself is never written.
Error replace(const std::string& unpacked, const std::string& current, mode_t mode, const Signer& sign) {
  return ReplaceFileFrom(unpacked, current, mode, sign);
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

// The program needs its full path, as posix_spawn doesn't search PATH. The runner waits for the
// child to end, and only exit status 0 counts as success.
CommandRunner SystemCommandRunner() {
  return [](const std::string& program, const std::vector<std::string>& args) -> Error {
    // The argument list must end with a null pointer. The pointers refer to the caller's strings,
    // which outlive the call; the casts only satisfy the C signature.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so `rc` is used here and not errno.
    if (int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
      return Error::FromErrno(rc);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; the loop then waits again, as
    // leaving early would lose the exit status.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Error::FromErrno(errno);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // A child killed by a signal has no exit status and is reported as -1.
      return Errorf("exit status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return {};
  };
}

// The runner is passed in so that the command can be replaced, and `darwin` is a parameter so that
// both branches can be reached on either platform. The identity "-" asks codesign for an ad hoc
// signature. A failure is only logged, so the copy or replacement goes on without it.
Signer AdHocSigner(bool darwin, CommandRunner runner) {
  if (!darwin) return [](const std::string&) {};
  return [runner = std::move(runner)](const std::string& path) {
    if (Error err = runner("/usr/bin/codesign", {"--sign", "-", path})) log::Warnln("codesign failed: %v", err.Text());
  };
}

Signer PlatformSigner() {
#if defined(__APPLE__)
  return AdHocSigner(true, SystemCommandRunner());
#else
  return AdHocSigner(false, SystemCommandRunner());
#endif
}

// Expects the lower-case names that ChooseChannel returns; whatever isn't exactly "alpha" gets the
// release address. An environment variable that is set but empty counts as unset. The result ends
// with a slash, because Update appends file names to it directly.
std::string ChannelBaseURL(std::string_view channel) {
  const bool alpha = channel == "alpha";
  const char* env = std::getenv(alpha ? "HARLIX_UPDATE_ALPHA_URL" : "HARLIX_UPDATE_RELEASE_URL");
  std::string base = env != nullptr && *env != '\0' ? env : (alpha ? kAlphaBase : kReleaseBase);
  if (!base.ends_with('/')) base += '/';
  return base;
}

// An explicit request wins in any letter case, so "Alpha" gives "alpha". Anything else, including
// an empty request, follows the running version: one that starts with "alpha" stays on that
// channel, and others get "release".
std::string ChooseChannel(std::string_view requested, std::string_view running_version) {
  const std::string lower = common::utils::AsciiLower(requested);
  if (lower == "alpha" || lower == "release") return lower;
  return running_version.starts_with("alpha") ? "alpha" : "release";
}

// Accepts 1 to 64 characters that start with an ASCII letter or digit. No slash can pass, and
// "../x" already fails at its first character, so the text stays a single part of a path or URL.
// The ranges are spelled out so that the locale has no say.
bool ValidVersionText(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alnum(v.front())) return false;
  for (char c : v) {
    if (!alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

std::string ExecutableName() {
  return Sprintf("Harlix-%s-%s-%s", kOS, kArch, constant::features::Build().x86_64_level);
}

namespace {
// Shared by both unpackers, so that passing the bound reads the same for gzip and zip.
Error UnpackedTooLarge(std::uint64_t max_bytes) {
  return Errorf("copy (): package unpacks to more than %d bytes", max_bytes);
}
}  // namespace

// Unpacks one gzip stream into `folder` and returns the file's path. The output's name comes from
// the gzip header, so the file can be created only after the first inflate call. From then on
// errors leave the loop by break, so that the descriptor is closed and the partial file removed at
// the end.
Result<std::string> GzFileUnpack(const std::string& package, const std::string& folder, mode_t mode,
                                 std::uint64_t max_bytes) {
  auto bytes = ReadFile(package);
  if (!bytes) return Fail(bytes.error());
  z_stream zs{};
  // 15 selects the largest window, 32 KiB, and adding 16 makes zlib accept only the gzip format.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail(Errorf("gzip reader (%s): %s", package, "zlib init failed"));
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* s) { inflateEnd(s); });
  std::array<char, 1024> name{};
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(name.data());
  // One byte is held back: zlib doesn't terminate a name that fills the buffer, and the last zero
  // of the array then ends the string. The header has to be registered before the first inflate
  // call, which reads it.
  header.name_max = static_cast<uInt>(name.size() - 1);
  inflateGetHeader(&zs, &header);
  zs.next_in = reinterpret_cast<Bytef*>(bytes->data());
  zs.avail_in = static_cast<uInt>(bytes->size());

  std::vector<char> out(1 << 16);
  int fd = -1;
  std::string path;
  std::uint64_t written = 0;
  Error err;
  for (bool first = true;; first = false) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // The whole package is available as input, so one call is enough to read a complete header; if
    // it isn't done by now, the data is cut short or not gzip. Returning here leaves no output
    // file behind.
    if (first && (rc == Z_DATA_ERROR || header.done != 1)) {
      return Fail(Errorf("gzip reader (%s): %s", package, zs.msg ? zs.msg : "invalid header"));
    }
    if (fd < 0) {
      // The header is read: the output's name is known.
      const std::string stored = header.name != Z_NULL && name[0] != '\0' ? std::string(name.data()) : "";
      // Without a stored name the package's own name is used less its last three characters, so
      // "app.gz" gives "app". Either name goes through OutputIn.
      auto target = OutputIn(folder, stored.empty() ? fs::path(package).filename().string().substr(
                                                          0, fs::path(package).filename().string().size() - 3)
                                                    : stored);
      if (!target) return Fail(target.error());
      path = *target;
      fd = CreateTruncated(path, mode);
      if (fd < 0) return Fail(Errorf("create (%s): %w", path, Error::FromErrno(errno)));
    }
    // Z_BUF_ERROR is let through, because it means that no progress was possible, not that the
    // data is damaged; the check further down reports it as an unexpected end.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      err = Errorf("copy (): %s", zs.msg ? zs.msg : "gzip: invalid data");
      break;
    }
    const size_t produced = out.size() - zs.avail_out;
    // Written as a subtraction so that nothing can overflow: `written` never exceeds max_bytes.
    // With a bound of 100 and 90 written, a block of 20 exceeds the 10 left and is refused before
    // it is written.
    if (produced > max_bytes - written) {
      err = UnpackedTooLarge(max_bytes);
      break;
    }
    written += produced;
    if (Error w = WriteAll(fd, std::string_view(out.data(), produced))) {
      err = Errorf("copy (): %w", w);
      break;
    }
    // This must come before the next check: the stream's last call may leave no input and produce
    // nothing, as for an empty file, and that is success.
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR || (zs.avail_in == 0 && produced == 0)) {
      err = Errorf("copy (): %w", errors::UnexpectedEOF());
      break;
    }
  }
  err = CloseInto(fd, err);
  if (err) {
    ::unlink(path.c_str());  // a partial executable is of no use
    return Fail(err);
  }
  return path;
}

// Takes only the archive's first entry and looks at no later one. The entry's folders are dropped
// by OutputIn, so "dir/app" is written as "app" in `folder`. Errors before the file is created
// return at once; later ones go through the cleanup at the end.
Result<std::string> ZipFileUnpack(const std::string& package, const std::string& folder, mode_t mode,
                                  std::uint64_t max_bytes) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Fail(Errorf("zip reader (%s): %s", package, archive_error_string(a.get())));
  }
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(a.get(), &entry);
  if (rc == ARCHIVE_EOF) return Fail(Error::New("no files in the zip archive"));
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    return Fail(Errorf("zip entry (%s): %s", package, archive_error_string(a.get())));
  }
  const char* entry_name = archive_entry_pathname(entry);
  if (archive_entry_filetype(entry) == AE_IFDIR) return Fail(Error::New("the target file is a directory"));
  auto target = OutputIn(folder, entry_name ? entry_name : "");
  if (!target) return Fail(target.error());
  const int fd = CreateTruncated(*target, mode);
  if (fd < 0) return Fail(Errorf("create (): %w", Error::FromErrno(errno)));
  Error err;
  std::vector<char> buf(1 << 16);
  std::uint64_t written = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
    if (n < 0) {
      err = Errorf("copy (): %s", archive_error_string(a.get()));
      break;
    }
    if (n == 0) break;
    // The bytes actually unpacked are counted, whatever size the entry declares, and a block that
    // would pass the bound isn't written.
    if (static_cast<std::uint64_t>(n) > max_bytes - written) {
      err = UnpackedTooLarge(max_bytes);
      break;
    }
    written += static_cast<std::uint64_t>(n);
    if (Error w = WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      err = Errorf("copy (): %w", w);
      break;
    }
  }
  err = CloseInto(fd, err);
  if (err) {
    ::unlink(target->c_str());  // a partial executable is of no use
    return Fail(err);
  }
  return *target;
}

// The mutex is held from the first check to the cleanup, because concurrent runs would share the
// same work folder. Already having the latest version is returned as an error unless `force` is
// set.
Error CoreUpdater::Update(const std::string& current_exe_path, std::string_view channel, bool force) {
  std::lock_guard lk(mu_);
  // The current file's permission bits are read before anything changes, as the new executable is
  // to carry them; a path that can't be read ends the update before any request is sent.
  struct stat st {};
  if (::stat(current_exe_path.c_str(), &st) != 0) {
    return Errorf("check currentExePath %q: %w", current_exe_path, Error::FromErrno(errno));
  }
  const std::string chosen = ChooseChannel(channel, constant::kVersion);
  auto latest = getLatestVersion(ChannelBaseURL(chosen) + "version.txt");
  if (!latest) return Errorf("get latest version: %w", latest.error());
  log::Infoln("current version %s, latest version %s", constant::kVersion, *latest);
  if (*latest == constant::kVersion && !force) {
    return Errorf("update error: already using latest version %s", constant::kVersion);
  }

  const std::string exe_name = ExecutableName();
  const std::string package_name = exe_name + "-" + *latest + ".gz";
  const std::string package_url = ChannelBaseURL(chosen) + package_name;
  // Both folders lie beside the executable, so its folder must be writable.
  const std::string exe_dir = fs::path(current_exe_path).parent_path().string();
  const std::string work_dir = exe_dir + "/harlix-update";
  const std::string backup_dir = exe_dir + "/harlix-backup";
  const std::string package_file = work_dir + "/" + package_name;
  // The replacement is looked up under this name, so the gzip header must store exactly
  // ExecutableName(). The fallback name in GzFileUnpack would still contain the version and
  // wouldn't be found.
  const std::string unpacked = work_dir + "/" + exe_name;
  const std::string backup_exe = backup_dir + "/" + fs::path(current_exe_path).filename().string();
  log::Infoln("updater: updating using url: %s", package_url);
  log::Infoln("updateExeName: %s", exe_name);

  // The order protects the installed program: it is touched only in the last step, after the
  // package has been unpacked and a backup made. Each branch runs only when the ones before it
  // returned no error.
  Error err;
  if (Error e = download(work_dir, package_file, package_url)) {
    err = Errorf("downloading: %w", e);
  } else if (Error e = unpack(work_dir, package_file, st.st_mode & 07777)) {
    err = Errorf("unpacking: %w", e);
  } else if (Error e = backup(current_exe_path, backup_exe, backup_dir, sign_)) {
    err = Errorf("backuping: %w", e);
  } else if (Error e = replace(unpacked, current_exe_path, st.st_mode & 07777, sign_)) {
    err = Errorf("replacing: %w", e);
  }
  std::error_code ec;
  // Runs after success and failure alike, because download refuses to start while the folder
  // exists. Its own error is ignored so that it can't hide the update's result.
  fs::remove_all(work_dir, ec);
  if (err) {
    log::Errorln("updater: failed: %v", err.Text());
  } else {
    log::Infoln("updater: finished");
  }
  return err;
}

// One instance, made on first use, so that all callers going through here share its mutex and
// their updates run one after another.
CoreUpdater& DefaultCoreUpdater() {
  static CoreUpdater updater;
  return updater;
}

}  // namespace harlix::component::updater
