// The least of HTTP/3 that talking to ngtcp2's sample programs takes: a
// control stream with empty settings, a GET request and a 200 response whose
// header sections use only QPACK's static table, and the frames of a
// response read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/quic/connection.h"

namespace harlix::transport::quic::h3 {

inline void PutVarint(std::vector<std::byte>& out, std::uint64_t v) {
  auto put = [&](std::uint64_t x, int bytes, std::uint8_t tag) {
    for (int i = bytes - 1; i >= 0; --i) {
      auto b = static_cast<std::uint8_t>(x >> (8 * i));
      if (i == bytes - 1) b |= tag;
      out.push_back(static_cast<std::byte>(b));
    }
  };
  if (v < 64) {
    put(v, 1, 0x00);
  } else if (v < 16384) {
    put(v, 2, 0x40);
  } else if (v < (1u << 30)) {
    put(v, 4, 0x80);
  } else {
    put(v, 8, 0xc0);
  }
}

inline void PutFrame(std::vector<std::byte>& out, std::uint64_t type, const std::vector<std::byte>& payload) {
  PutVarint(out, type);
  PutVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// A literal field line naming a static-table entry, with a short value.
inline void PutLiteral(std::vector<std::byte>& out, std::uint8_t static_index, const std::string& value) {
  out.push_back(static_cast<std::byte>(0x50 | static_index));
  out.push_back(static_cast<std::byte>(value.size()));
  for (char ch : value) out.push_back(static_cast<std::byte>(ch));
}

// Opens our control stream: its type and an empty SETTINGS frame.
inline Result<StreamPtr> OpenControl(Connection& c) {
  auto s = c.OpenUniStream();
  if (!s) return s;
  std::vector<std::byte> bytes{std::byte{0x00}};
  PutFrame(bytes, 0x04, {});
  (void)harlix::testing::RunTask((*s)->Write(bytes));
  return s;
}

// GET https://authority/path as one HEADERS frame.
inline std::vector<std::byte> Get(const std::string& authority, const std::string& path) {
  std::vector<std::byte> fields{std::byte{0}, std::byte{0}};
  fields.push_back(std::byte{0xc0 | 17});  // :method GET
  fields.push_back(std::byte{0xc0 | 23});  // :scheme https
  PutLiteral(fields, 0, authority);        // :authority
  PutLiteral(fields, 1, path);             // :path
  std::vector<std::byte> out;
  PutFrame(out, 0x01, fields);
  return out;
}

// A 200 response with `body` as one DATA frame.
inline std::vector<std::byte> Ok(const std::vector<std::byte>& body) {
  std::vector<std::byte> out;
  PutFrame(out, 0x01, {std::byte{0}, std::byte{0}, std::byte{0xc0 | 25}});  // :status 200
  PutFrame(out, 0x00, body);
  return out;
}

// The DATA payload of a whole response stream; false when a frame is cut.
inline bool BodyOf(const std::vector<std::byte>& stream, std::vector<std::byte>* body, int* headers) {
  size_t i = 0;
  auto varint = [&](std::uint64_t* v) {
    if (i >= stream.size()) return false;
    const auto first = std::to_integer<std::uint8_t>(stream[i]);
    const size_t len = size_t{1} << (first >> 6);
    if (i + len > stream.size()) return false;
    *v = first & 0x3f;
    for (size_t k = 1; k < len; ++k) *v = (*v << 8) | std::to_integer<std::uint8_t>(stream[i + k]);
    i += len;
    return true;
  };
  *headers = 0;
  while (i < stream.size()) {
    std::uint64_t type = 0, len = 0;
    if (!varint(&type) || !varint(&len) || i + len > stream.size()) return false;
    if (type == 0x00)
      body->insert(body->end(), stream.begin() + static_cast<std::ptrdiff_t>(i),
                   stream.begin() + static_cast<std::ptrdiff_t>(i + len));
    if (type == 0x01) ++*headers;
    i += len;
  }
  return true;
}

}  // namespace harlix::transport::quic::h3
