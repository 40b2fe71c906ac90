/*
 * Takes the server name out of a ClientHello by stepping over raw bytes, with no TLS library.
 * SniffTLS checks the five-byte record header, asks for more data until the first record is
 * complete and hands its payload to ReadClientHello. That walks the variable-length fields in wire
 * order to the extensions, checking a length against the bytes left before stepping over it.
 */
#include "Harlix/component/sniffer/tls_sniffer.h"

namespace harlix::component::sniffer {
namespace {

std::size_t U16(const std::uint8_t* p) { return (std::size_t{p[0]} << 8) | p[1]; }

}  // namespace

Result<std::string> SniffTLS(std::span<const std::byte> bytes) {
  const auto* d = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() < 5) return Fail(ErrNoClue());
  if (d[0] != 22 || d[1] != 3) return Fail(ErrNotTLS());
  const std::size_t length = U16(d + 3);
  // A length field of 512 asks for 517 bytes, the header included.
  if (bytes.size() < length + 5) return Fail(NeedAtLeastData(length + 5, ErrNoClue()));
  return ReadClientHello({d + 5, length});
}

Result<std::string> ReadClientHello(std::span<const std::uint8_t> m) {
  // type (1), length (3), version (2), random (32), then the session id.
  if (m.size() < 42) return Fail(ErrNoClue());
  const std::size_t session = m[38];
  if (session > 32) return Fail(ErrNoClue());
  // The session id starts at 4 + 2 + 32 + 1 = 39; two more bytes hold the suites length read next.
  if (m.size() < 41 + session) return Fail(ErrNoClue());
  std::size_t at = 39 + session;
  const std::size_t suites = U16(m.data() + at);
  at += 2;
  if (suites % 2 == 1 || suites > m.size() - at) return Fail(ErrNotClientHello());
  at += suites;
  if (at >= m.size()) return Fail(ErrNoClue());
  const std::size_t compression = m[at++];
  if (m.size() - at < compression) return Fail(ErrNoClue());
  at += compression;
  if (m.size() - at < 2) return Fail(ErrNotClientHello());
  const std::size_t ext_len = U16(m.data() + at);
  at += 2;
  if (ext_len != m.size() - at) return Fail(ErrNotClientHello());
  std::span<const std::uint8_t> ext = m.subspan(at);
  for (;;) {
    if (ext.empty()) return Fail(ErrNotTLS());
    if (ext.size() < 4) return Fail(ErrNotClientHello());
    const std::size_t type = U16(ext.data());
    const std::size_t n = U16(ext.data() + 2);
    if (n > ext.size() - 4) return Fail(ErrNotClientHello());
    if (type == 0) {
      // The list must fill the extension: an 11-byte name makes a 14-byte entry and n = 16.
      if (n < 2 || U16(ext.data() + 4) != n - 2) return Fail(ErrNotClientHello());
      std::span<const std::uint8_t> list = ext.subspan(6, n - 2);
      while (!list.empty()) {
        if (list.size() < 3) return Fail(ErrNotClientHello());
        const std::uint8_t name_type = list[0];
        const std::size_t k = U16(list.data() + 1);
        if (k > list.size() - 3) return Fail(ErrNotClientHello());
        if (name_type == 0) {
          std::string name(reinterpret_cast<const char*>(list.data() + 3), k);
          // Host names in this extension carry no trailing dot.
          if (!name.empty() && name.back() == '.') return Fail(ErrNotClientHello());
          return name;
        }
        list = list.subspan(3 + k);
      }
    }
    ext = ext.subspan(4 + n);
  }
}

}  // namespace harlix::component::sniffer
