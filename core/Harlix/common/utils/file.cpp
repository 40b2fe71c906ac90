#include "Harlix/common/utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Harlix/common/errors/format.h"

namespace harlix::common::utils {

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a pipe with no writer does not wait; the
  // flag has no effect on reading a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(Errorf("open %s: %w", path, Error::FromErrno(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Errorf("stat %s: %w", path, Error::FromErrno(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("%s is not a regular file", path));
  const auto too_large = [&] { return Fail(Errorf("%s is larger than %d bytes", path, max_bytes)); };
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return too_large();
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  for (;;) {
    // One byte more than the bound shows a file that grew beyond it.
    if (data.size() - got < 4096 && data.size() <= max_bytes) data.resize(std::min(max_bytes + 1, got + 65536));
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read %s: %w", path, Error::FromErrno(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > max_bytes) return too_large();
  }
  data.resize(got);
  return data;
}

}  // namespace harlix::common::utils
