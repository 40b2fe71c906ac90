/*
 * Finds where a message head ends, works out how the body behind it is framed, and streams that
 * body on. ReadHead comes first and leaves the bytes past the head in the connection;
 * RequestFraming or ResponseFraming then turns the parsed fields into a Framing, and CopyBody
 * follows it. The copy must start on the connection the head was read from, since the body's first
 * bytes may already be buffered there. A body is passed through one scratch buffer and is not
 * collected in memory.
 */
#include "Harlix/listener/http/body.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/pool/alloc.h"

namespace harlix::listener::http {
namespace {

constexpr size_t kMaxLine = 4096;

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// One line (with its LF) of at most kMaxLine bytes.
Task<Result<std::string>> ReadLine(net::BufferedConn& c) {
  // Starts with one byte, so that Peek has to wait only when nothing at all is buffered.
  size_t n = 1;
  for (;;) {
    auto p = co_await c.Peek(n);
    if (!p) co_return Fail(p.error());
    auto it = std::find(p->begin(), p->end(), std::byte{'\n'});
    if (it != p->end()) {
      const size_t len = static_cast<size_t>(it - p->begin()) + 1;
      std::string line(reinterpret_cast<const char*>(p->data()), len);
      co_await c.Discard(len);
      co_return line;
    }
    // Looks at everything buffered next, and at one byte more than was just searched at the least,
    // so the following Peek brings in new input instead of returning the same bytes.
    n = std::max(p->size() + 1, c.Buffered());
    if (n > kMaxLine) co_return Fail(Error::New("HTTP line too long", ErrorKind::kInvalid));
  }
}

// `scratch` must not be empty: `want` would be 0 and `n` could never fall.
Task<Error> CopyExact(net::BufferedConn& src, net::NetConn& dst, std::uint64_t n, std::span<std::byte> scratch) {
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(n, scratch.size()));
    auto got = co_await src.Read(scratch.first(want));
    // The sender promised `n` more bytes, so an end of stream here means a truncated message and
    // must not pass for a normal end.
    if (!got) co_return got.error().Is(ErrorKind::kEOF) ? errors::UnexpectedEOF() : got.error();
    if (Error e = co_await net::WriteAll(dst, scratch.first(*got))) co_return e;
    n -= *got;
  }
  co_return Error();
}

// The end of the stream is what ends this body, so it counts as success; other read errors are
// passed on.
Task<Error> CopyUntilClose(net::BufferedConn& src, net::NetConn& dst, std::span<std::byte> scratch) {
  for (;;) {
    auto got = co_await src.Read(scratch);
    if (!got) co_return got.error().Is(ErrorKind::kEOF) ? Error() : got.error();
    if (Error e = co_await net::WriteAll(dst, scratch.first(*got))) co_return e;
  }
}

// A chunk-size line: hexadecimal digits, then optional extensions.
Result<std::uint64_t> ChunkSize(std::string_view line) {
  // "1a;name=x\r\n" is cut to "1a", which reads as 26.
  const size_t end = line.find_first_of(";\r\n");
  std::string_view digits = line.substr(0, end);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  std::uint64_t size = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
  // Sixteen hexadecimal digits fill 64 bits. The test of `p` refuses text that is only a number at
  // its start: "0x10" stops at the 'x'.
  if (digits.empty() || digits.size() > 16 || ec != std::errc() || p != digits.data() + digits.size()) {
    return Fail(Error::New("malformed chunk size", ErrorKind::kInvalid));
  }
  return size;
}

// Each size line is parsed before it is written, so a malformed one does not reach `dst`, and it
// is passed on as it came, extensions included.
Task<Error> CopyChunked(net::BufferedConn& src, net::NetConn& dst, std::span<std::byte> scratch) {
  for (;;) {
    auto line = co_await ReadLine(src);
    if (!line) co_return line.error();
    auto size = ChunkSize(*line);
    if (!size) co_return size.error();
    if (Error e = co_await net::WriteAll(dst, AsBytes(*line))) co_return e;
    if (*size == 0) break;
    // The chunk's data, then its CRLF: counted apart, as the largest size
    // leaves no room for the two in one count.
    if (Error e = co_await CopyExact(src, dst, *size, scratch)) co_return e;
    if (Error e = co_await CopyExact(src, dst, 2, scratch)) co_return e;
  }
  // Trailer fields up to the empty line.
  for (size_t fields = 0;; ++fields) {
    auto line = co_await ReadLine(src);
    if (!line) co_return line.error();
    // The count includes the empty line, so 256 trailer fields and the line that ends them still
    // pass.
    if (fields > kMaxHeaderFields) co_return Error::New("too many trailer fields", ErrorKind::kInvalid);
    if (Error e = co_await net::WriteAll(dst, AsBytes(*line))) co_return e;
    // Tested after the write, as `dst` needs the empty line too to see the end of the body.
    if (*line == "\r\n" || *line == "\n") co_return Error();
  }
}

// Looks at the end of the value, where the last coding stands, so "gzip, Chunked" matches. The
// length test keeps `te.end() - 7` inside the string.
bool IsChunked(const Header& h) {
  const std::string te = h.Get("Transfer-Encoding");
  return !te.empty() && te.size() >= 7 && std::equal(te.end() - 7, te.end(), "chunked", [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

// No value gives nullopt, which ResponseFraming has to tell from a length of 0. Repeated fields
// must agree: "5" and "5" give 5, "5" and "6" fail, and so does a single "5, 5", as the whole
// value must be digits.
Result<std::optional<std::uint64_t>> ContentLength(const Header& h) {
  std::optional<std::uint64_t> length;
  for (const auto& v : h.Values("Content-Length")) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || (length && *length != n)) {
      return Fail(Errorf("bad Content-Length %q", v));
    }
    length = n;
  }
  return length;
}

}  // namespace

Task<Result<std::string>> ReadHead(net::BufferedConn& c) {
  // A connection that has sent nothing yet holds no read buffer: where the
  // socket beneath can say when bytes are there, they are waited for first
  // (under the connection's read deadline), so a silent client costs no
  // more than its task.
  auto ready = co_await net::WaitFirstBytes(c);
  if (!ready) co_return Fail(ready.error());
  if (!*ready) co_return Fail(errors::EndOfStream());
  std::string head;
  // Gives the buffer back to the pool on every way out of the coroutine, errors included.
  struct Chunk {
    common::pool::Bytes b = common::pool::Get(net::BufferedReader::kDefaultSize);
    ~Chunk() { (void)common::pool::Put(std::move(b)); }
  } pooled;
  const std::span<std::byte> chunk = pooled.b.span();
  size_t searched = 0;
  for (;;) {
    // A read as large as the reader's buffer takes every buffered byte, so
    // the bytes past the head can be put back in front.
    auto got = co_await c.Read(chunk);
    if (!got) co_return Fail(got.error());
    head.append(reinterpret_cast<const char*>(chunk.data()), *got);
    // The end mark may be split between two reads, so the search steps back over the last bytes of
    // the part already searched.
    const size_t from = searched > 3 ? searched - 3 : 0;
    size_t end = head.find("\n\r\n", from);
    size_t bare = head.find("\n\n", from);
    // Whichever empty line comes first ends the head. In "GET / HTTP/1.1\r\n\r\n" the mark is
    // found at 15, so the head is 18 bytes long.
    if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
      end = bare + 2;
    } else if (end != std::string::npos) {
      end += 3;
    }
    if (end != std::string::npos) {
      if (end < head.size()) c.AppendData(AsBytes(std::string_view(head).substr(end)));
      head.resize(end);
      co_return head;
    }
    searched = head.size();
    if (head.size() > kMaxHeadBytes) co_return Fail(Error::New("HTTP head too large", ErrorKind::kInvalid));
  }
}

// Chunked framing wins, and Content-Length is then not looked at. An absent length and a length of
// 0 both mean no body.
Result<Framing> RequestFraming(const Header& h) {
  if (IsChunked(h)) return Framing{Framing::kChunked, 0};
  auto length = ContentLength(h);
  if (!length) return Fail(length.error());
  if (*length && **length > 0) return Framing{Framing::kLength, **length};
  return Framing{};
}

Result<Framing> ResponseFraming(const Header& h, std::string_view method, int status) {
  // These responses have no body whatever their fields say. A HEAD answer may state the length a
  // GET would have had, and waiting for those bytes would hang.
  if (method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304) return Framing{};
  if (IsChunked(h)) return Framing{Framing::kChunked, 0};
  auto length = ContentLength(h);
  if (!length) return Fail(length.error());
  if (*length) return **length > 0 ? Framing{Framing::kLength, **length} : Framing{};
  return Framing{Framing::kUntilClose, 0};
}

Task<Error> CopyBody(net::BufferedConn& src, net::NetConn& dst, Framing framing, std::span<std::byte> scratch) {
  switch (framing.kind) {
    case Framing::kNone:
      co_return Error();
    case Framing::kLength:
      co_return co_await CopyExact(src, dst, framing.length, scratch);
    case Framing::kChunked:
      co_return co_await CopyChunked(src, dst, scratch);
    case Framing::kUntilClose:
      co_return co_await CopyUntilClose(src, dst, scratch);
  }
  co_return Error();
}

}  // namespace harlix::listener::http
