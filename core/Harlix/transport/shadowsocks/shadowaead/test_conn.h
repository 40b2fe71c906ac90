// A connection for the framing tests: reads are served from given bytes (in
// pieces of at most `read_size`), each write is kept as its own record, and
// the reads of the wrapped stream are counted. A write may come from a task
// on a worker while the test thread looks at the writes (a half-close sends
// its end chunk that way), so the records are kept under a lock and handed
// out as copies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"

namespace harlix::transport::shadowsocks::testing {

class RecordConn final : public net::NetConn {
 public:
  explicit RecordConn(std::string input = {}, size_t read_size = 1 << 20)
      : input_(std::move(input)), read_size_(read_size) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override { co_return ReadSome(buf); }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    std::lock_guard lk(mu_);
    writes_.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  Error Close() override { return {}; }
  net::SocketAddr LocalAddr() const override { return {}; }
  net::SocketAddr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  void SetInput(std::string input) {
    std::lock_guard lk(mu_);
    input_ = std::move(input);
    at_ = 0;
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::string Written() const {
    std::lock_guard lk(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  int Reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  Result<size_t> ReadSome(std::span<std::byte> buf) {
    std::lock_guard lk(mu_);
    ++reads_;
    if (buf.empty()) return 0;
    if (at_ == input_.size()) return Fail(errors::EndOfStream());
    const size_t n = std::min({buf.size(), input_.size() - at_, read_size_});
    std::copy_n(reinterpret_cast<const std::byte*>(input_.data() + at_), n, buf.begin());
    at_ += n;
    return n;
  }

  mutable std::mutex mu_;
  std::string input_;
  size_t read_size_;
  size_t at_ = 0;
  int reads_ = 0;
  std::vector<std::string> writes_;
};

inline std::vector<std::uint8_t> Hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string ToHex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[std::to_integer<int>(x) >> 4];
    s += d[std::to_integer<int>(x) & 15];
  }
  return s;
}

inline std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
inline std::span<const std::byte> Bytes(const std::vector<std::uint8_t>& v) { return std::as_bytes(std::span(v)); }

}  // namespace harlix::transport::shadowsocks::testing
