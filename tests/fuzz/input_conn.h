// A connection for fuzz targets: hands out the input, then end of stream;
// swallows writes.
#pragma once

#include <cstring>
#include <span>
#include <vector>

#include "Harlix/common/net/conn.h"

namespace fuzz {

using namespace harlix;

// Reads advance one position through a private copy of the input and never wait, so the code under
// test runs straight on to the end. Closing ends reads early and makes writes fail.
class InputConn final : public net::NetConn {
 public:
  explicit InputConn(std::span<const std::byte> in) : in_(in.begin(), in.end()) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (closed_ || pos_ >= in_.size()) co_return Fail(errors::EndOfStream());
    // Ten bytes read through a 4-byte buffer come as 4, 4 and 2, then end of stream.
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (closed_) co_return Fail(errors::Closed());
    co_return buf.size();
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }
  net::SocketAddr LocalAddr() const override { return {}; }
  net::SocketAddr RemoteAddr() const override { return {}; }
  // Deadlines are accepted and ignored, since no read or write here waits.
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  std::vector<std::byte> in_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace fuzz
