// A growable byte builder for code that assembles headers and frames, and the
// process-wide pool that recycles builders (GetBuffer / PutBuffer).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace harlix::common::pool {

// A byte area with a write end and a read offset: writes append, reads take
// from the front. Not safe for concurrent use.
class ByteBuilder {
 public:
  // The unread bytes.
  std::span<const std::byte> Bytes() const { return {buf_.data() + off_, buf_.size() - off_}; }
  size_t Len() const { return buf_.size() - off_; }
  // Bytes the storage holds without growing.
  size_t Cap() const { return buf_.capacity(); }

  void Write(std::span<const std::byte> b);
  void WriteByte(std::byte b);
  void WriteString(std::string_view s);

  // Moves up to out.size() unread bytes into `out`; returns how many.
  size_t Read(std::span<std::byte> out);
  // The next unread byte; false when there is none.
  bool ReadByte(std::byte& out);
  // Steps back over the byte of the last successful ReadByte; false when the
  // last operation was not one.
  bool UnreadByte();

  // Empties the builder (length 0, read offset 0, no last read) and keeps its storage.
  void Reset();

 private:
  std::vector<std::byte> buf_;
  size_t off_ = 0;
  bool last_read_byte_ = false;
};

// Gives a builder back to the pool when its holder drops it.
struct BuilderReturn {
  void operator()(ByteBuilder* b) const;
};
using BuilderPtr = std::unique_ptr<ByteBuilder, BuilderReturn>;

// An empty builder from the pool (a new one when the pool has none). Dropping
// the pointer is PutBuffer, so every way out of the caller gives it back.
BuilderPtr GetBuffer();
// Resets `b` and returns it to the pool now.
void PutBuffer(BuilderPtr b);

}  // namespace harlix::common::pool
