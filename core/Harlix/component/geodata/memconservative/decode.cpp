#include "Harlix/component/geodata/memconservative/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/geodata/strmatcher/matchers.h"

namespace harlix::component::geodata::memconservative {
namespace {

constexpr int kMaxVarintBytes = 10;

Error Sentinel(const char* text) { return Error::New(text, ErrorKind::kInvalid); }

// Exactly `n` bytes, or the scanner's error for the end, a failed read or a
// short read. A length beyond the end of the stream is a short read, found
// before any buffer of that size is made.
Result<std::string> ReadExact(Stream& s, std::uint64_t n) {
  if (n == 0) return std::string();
  const std::uint64_t left = s.Remaining();
  if (left == 0) return Fail(ErrCodeNotFound());
  if (n > left) return Fail(ErrFailedToReadExpected());
  std::string buf(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const long r = s.Read(buf.data() + got, n - got);
    if (r < 0) return Fail(ErrFailedToReadBytes());
    if (r == 0) return Fail(got == 0 ? ErrCodeNotFound() : ErrFailedToReadExpected());
    got += static_cast<std::size_t>(r);
  }
  return buf;
}

// A base-128 varint read one byte at a time: its value and byte count.
Result<std::pair<std::uint64_t, int>> ReadVarint(Stream& s) {
  std::uint64_t v = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    auto b = ReadExact(s, 1);
    if (!b) return Fail(b.error());
    const auto byte = static_cast<std::uint8_t>((*b)[0]);
    if (i == kMaxVarintBytes - 1 && byte > 1) return Fail(ErrInvalidVarint());
    v |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return std::pair<std::uint64_t, int>{v, i + 1};
  }
  return Fail(ErrInvalidVarint());
}

Error ExpectTag(Stream& s) {
  auto tag = ReadExact(s, 1);
  if (!tag) return tag.error();
  return (*tag)[0] == '\x0a' ? Error() : ErrInvalidGeodataFile();
}

class FileStream final : public Stream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  ~FileStream() override { ::close(fd_); }
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  long Read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      if (r >= 0 || errno != EINTR) return r;
    }
  }
  bool Seek(std::int64_t offset) override { return ::lseek(fd_, offset, SEEK_CUR) >= 0; }
  std::uint64_t Remaining() const override {
    struct stat st {};
    const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (::fstat(fd_, &st) != 0 || pos < 0) return 0;
    return st.st_size > pos ? static_cast<std::uint64_t>(st.st_size - pos) : 0;
  }

 private:
  const int fd_;
};

}  // namespace

const Error& ErrCodeNotFound() {
  static const Error e = Error::New("code not found", ErrorKind::kNotFound);
  return e;
}
const Error& ErrFailedToReadBytes() {
  static const Error e = Sentinel("failed to read bytes");
  return e;
}
const Error& ErrFailedToReadExpected() {
  static const Error e = Sentinel("failed to read expected length of bytes");
  return e;
}
const Error& ErrInvalidGeodataFile() {
  static const Error e = Sentinel("invalid geodata file");
  return e;
}
const Error& ErrInvalidVarint() {
  static const Error e = Sentinel("invalid geodata varint length");
  return e;
}

Result<std::string> EmitBytes(Stream& s, std::string_view code) {
  for (;;) {
    if (Error err = ExpectTag(s)) return Fail(err);
    auto entry_len = ReadVarint(s);
    if (!entry_len) return Fail(entry_len.error());
    if (Error err = ExpectTag(s)) return Fail(err);
    auto code_len = ReadVarint(s);
    if (!code_len) return Fail(code_len.error());
    const auto [l, unused] = *entry_len;
    const auto [n, k] = *code_len;
    // The code field lies inside the entry; a code that claims more than the
    // entry holds would make the next seek go backwards and loop for ever.
    if (n + k + 1 > l || n > l) return Fail(ErrInvalidGeodataFile());
    auto got = ReadExact(s, n);
    if (!got) return Fail(got.error());
    if (common::utils::EqualFoldAscii(*got, code)) {
      if (!s.Seek(-static_cast<std::int64_t>(n + k + 1))) return Fail(ErrFailedToReadBytes());
      return ReadExact(s, l);
    }
    // Skipping past the end leaves nothing to read: the next read would end
    // the walk as "code not found".
    const std::uint64_t skip = l - n - k - 1;
    if (skip > s.Remaining()) return Fail(ErrCodeNotFound());
    if (!s.Seek(static_cast<std::int64_t>(skip))) return Fail(ErrFailedToReadBytes());
  }
}

Result<std::string> Decode(const std::string& path, std::string_view code) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const Error cause = Errorf("open %s: %w", path, Error::FromErrno(errno));
    return Fail(Errorf("failed to open file: %s, base error: %s", path, cause.Text()));
  }
  FileStream s(fd);
  return EmitBytes(s, code);
}

long MemoryStream::Read(char* buf, std::size_t n) {
  const std::uint64_t left = Remaining();
  const std::size_t take = left < n ? static_cast<std::size_t>(left) : n;
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return static_cast<long>(take);
}

bool MemoryStream::Seek(std::int64_t offset) {
  if (offset < 0 && static_cast<std::uint64_t>(-offset) > pos_) return false;
  pos_ += offset;
  return true;
}

}  // namespace harlix::component::geodata::memconservative
