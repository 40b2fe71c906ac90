// The list file scanner: walks the entries of a GeoIP or GeoSite list file,
// reading only each entry's tag, length and code and seeking over the rest,
// and returns the raw bytes of the first entry whose code matches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"

namespace harlix::component::geodata::memconservative {

// A readable, seekable byte stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to `n` bytes; 0 at the end; -1 on an error.
  virtual long Read(char* buf, std::size_t n) = 0;
  // Moves by `offset` from the current position; false on an error.
  virtual bool Seek(std::int64_t offset) = 0;
  // Bytes from the current position to the end.
  virtual std::uint64_t Remaining() const = 0;
};

// The scanner's failures, compared by identity.
const Error& ErrCodeNotFound();          // "code not found"
const Error& ErrFailedToReadBytes();     // "failed to read bytes"
const Error& ErrFailedToReadExpected();  // "failed to read expected length of bytes"
const Error& ErrInvalidGeodataFile();    // "invalid geodata file"
const Error& ErrInvalidVarint();         // "invalid geodata varint length"

// The raw bytes of the first entry whose code equals `code` ignoring letter
// case.
Result<std::string> EmitBytes(Stream& s, std::string_view code);

// EmitBytes on the file at `path` (opened read-only, closed on every way
// out); "failed to open file: %s, base error: %s" when it cannot be opened.
Result<std::string> Decode(const std::string& path, std::string_view code);

// A stream over bytes in memory.
class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::string_view data) : data_(data) {}
  long Read(char* buf, std::size_t n) override;
  bool Seek(std::int64_t offset) override;
  std::uint64_t Remaining() const override { return pos_ < data_.size() ? data_.size() - pos_ : 0; }

 private:
  std::string_view data_;
  std::uint64_t pos_ = 0;
};

}  // namespace harlix::component::geodata::memconservative
